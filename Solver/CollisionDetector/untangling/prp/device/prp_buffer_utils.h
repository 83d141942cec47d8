#pragma once
// The uint buffer utilities of the PRP path: clear, fill, bounded copy, and a
// block-wise exclusive scan that reserves each block's output range with one
// atomic add on a counter slot. The device kernels and the host twins are
// loops around the functions below; the element functions work on host spans
// and device views alike.
#include <cstdint>
#include <span>

#include "Solver/Utils/reduce_helper.h"
#include "tavra/compute.h"

namespace qlt {

template <typename Target>
inline void prp_fill_uint_element(uint32_t i, const Target& target, uint32_t value) {
    target[i] = value;
}

// Copies element i < count. count must fit both buffers: a larger one is a
// broken invariant of the caller, never a partial copy.
template <typename Source, typename Destination>
inline void prp_copy_uint_element(uint32_t i, const Source& source, const Destination& destination, uint32_t count) {
    tavra::compute::device_assert(count <= source.size() && count <= destination.size(),
                                  "PRP copy count exceeds its source or destination");
    if (i < count) destination[i] = source[i];
}

// One block of the scan: offsets of the block's lanes = the block's base + the
// exclusive prefix of their counts, where the base is counter's value before
// the block's total is added to it (atomically; also for a zero total).
template <typename Counts, typename Offsets>
inline void prp_block_exclusive_scan_uint_block(const tavra::compute::BlockContext& blk, const Counts& counts,
                                                const Offsets& offsets, uint32_t& counter) {
    ParallelIntrinsic::BlockArray<uint32_t> prefix;
    blk.for_each_lane([&](uint32_t lane, uint32_t tid) { prefix[lane] = counts[tid]; });
    uint32_t total = 0;
    ParallelIntrinsic::block_intrinsic_scan_exclusive(prefix, blk.active_lanes, prefix, total);
    // The first lane's reservation; the lane loop below is the barrier.
    const uint32_t base = tavra::compute::atomic_fetch_add(counter, total);
    blk.for_each_lane([&](uint32_t lane, uint32_t tid) { offsets[tid] = base + prefix[lane]; });
}

// Host twins over the first target.size() (counts.size()) elements. The scan
// takes its blocks in block order, so its ranges are in index order. The copy
// is fatal when count exceeds the source or the destination.
void host_clear_uint(std::span<uint32_t> target);
void host_fill_uint(std::span<uint32_t> target, uint32_t value);
void host_copy_uint(std::span<const uint32_t> source, std::span<uint32_t> destination, uint32_t count);
void host_block_exclusive_scan_uint(std::span<const uint32_t> counts, std::span<uint32_t> offsets,
                                    std::span<uint32_t> counter, uint32_t slot);

}  // namespace qlt

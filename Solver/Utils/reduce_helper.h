#pragma once
// Cooperative primitives of one 256-lane block of a block-form kernel
// (tavra::compute::BlockKernel1D). A block kernel keeps the per-lane values of
// a phase in arrays indexed by lane; the primitives read the block's active
// lanes only (lanes whose thread index is below the dispatch size), so the
// partial last block of a dispatch reduces and scans over the threads that
// exist. A warp is the 32-lane slice [32w, 32w + 32) of the block.
//
// Every call is one complete block-wide step: the phases that a GPU separates
// with barriers are the loops inside the call, so a kernel reads the results
// right after it, in the next lane loop.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "tavra/compute.h"

namespace qlt {

struct ParallelIntrinsic {
    static constexpr uint32_t block_size = 256;
    static constexpr uint32_t warp_size = 32;
    static constexpr uint32_t warps_per_block = block_size / warp_size;

    // Shared per-lane storage of a block, indexed by lane.
    template <typename T>
    using BlockArray = std::array<T, block_size>;

    // Warp operations: the combination of the warp's active lanes (1 to 32
    // values), the value that each active lane holds after the warp intrinsic.
    // The arithmetic is the block context's (tavra/compute/block_context.h): a
    // shuffle-down tree, so the result depends only on the values and the
    // number of active lanes.
    struct WarpReduceSum {
        template <typename T>
        static T combine(const T& a, const T& b) {
            return a + b;
        }
        template <typename T>
        T operator()(std::span<const T> lanes) const {
            return tavra::compute::detail::warp_tree_reduce(lanes, combine<T>);
        }
    };
    struct WarpReduceMin {
        template <typename T>
        static T combine(const T& a, const T& b) {
            return tavra::min(a, b);
        }
        template <typename T>
        T operator()(std::span<const T> lanes) const {
            return tavra::compute::detail::warp_tree_reduce(lanes, combine<T>);
        }
    };
    struct WarpReduceMax {
        template <typename T>
        static T combine(const T& a, const T& b) {
            return tavra::max(a, b);
        }
        template <typename T>
        T operator()(std::span<const T> lanes) const {
            return tavra::compute::detail::warp_tree_reduce(lanes, combine<T>);
        }
    };
    static constexpr WarpReduceSum warp_reduce_op_sum{};
    static constexpr WarpReduceMin warp_reduce_op_min{};
    static constexpr WarpReduceMax warp_reduce_op_max{};

    // Block-wide reduction of lanes [0, active_lanes) of `values` with a warp
    // operation: each warp is reduced, then the per-warp partials (in warp
    // order) are reduced once more with the same operation. The result is the
    // value that the block's thread 0 holds on a GPU; callers add it to the
    // destination once per block.
    template <typename T, typename WarpOp>
    static T block_intrinsic_reduce(const BlockArray<T>& values, uint32_t active_lanes, WarpOp) {
        check_active_lanes(active_lanes);
        return tavra::compute::detail::block_tree_reduce(values.data(), active_lanes,
                                                         WarpOp::template combine<T>);
    }

    // Block-wide exclusive prefix sum of lanes [0, active_lanes): prefixes[l] =
    // values[0] + ... + values[l - 1] (unsigned, wrapping) and total = the sum
    // over the active lanes. prefixes may alias values; lanes at and beyond
    // active_lanes are left untouched.
    static void block_intrinsic_scan_exclusive(const BlockArray<uint32_t>& values, uint32_t active_lanes,
                                               BlockArray<uint32_t>& prefixes, uint32_t& total) {
        check_active_lanes(active_lanes);
        total = tavra::compute::detail::exclusive_scan(values.data(), prefixes.data(), active_lanes,
                                                       tavra::compute::Plus{}, 0u);
    }

    // Bitonic sort of the block's 256 (index, key) pairs by key, in place,
    // ascending or descending; indices move with their keys. The network is the
    // GPU one step for step: entries with equal keys are never swapped, so their
    // relative order is valid but unspecified. All 256 entries take part
    // whatever the number of active lanes: callers pad with keys that sort last.
    static void block_bitonic_sort(BlockArray<uint16_t>& indices, BlockArray<uint64_t>& keys,
                                   bool ascending) {
        for (uint32_t k = 2; k <= block_size; k <<= 1) {
            for (uint32_t j = k >> 1; j > 0; j >>= 1) {
                // Thread t < t ^ j of the network compares entries t and t + j.
                // Those threads form chunks [base, base + j) with base a multiple
                // of 2j, and t & k (the direction) is the same across a chunk.
                for (uint32_t base = 0; base < block_size; base += 2 * j) {
                    const bool lower_gets_min = ((base & k) == 0) == ascending;
                    if (lower_gets_min)
                        compare_exchange_run(keys.data() + base, indices.data() + base, j,
                                             [](uint64_t a, uint64_t b) { return a > b; });
                    else
                        compare_exchange_run(keys.data() + base, indices.data() + base, j,
                                             [](uint64_t a, uint64_t b) { return a < b; });
                }
            }
        }
    }

private:
    // Entries q and q + j of the run, for q below j, swap when out_of_order(key
    // q, key q + j); equal keys stay. Branch-free: the network's data-dependent
    // swaps defeat branch prediction.
    template <typename OutOfOrder>
    static void compare_exchange_run(uint64_t* keys, uint16_t* indices, uint32_t j, OutOfOrder out_of_order) {
        for (uint32_t q = 0; q < j; ++q) {
            const uint64_t a = keys[q], b = keys[q + j];
            const uint64_t mask = 0 - uint64_t(out_of_order(a, b));
            const uint64_t dk = (a ^ b) & mask;
            keys[q] = a ^ dk;
            keys[q + j] = b ^ dk;
            const uint16_t ia = indices[q], ib = indices[q + j];
            const uint16_t di = uint16_t((ia ^ ib) & mask);
            indices[q] = ia ^ di;
            indices[q + j] = ib ^ di;
        }
    }

    static void check_active_lanes(uint32_t active_lanes) {
        if (active_lanes == 0 || active_lanes > block_size)
            tavra::fatal("block primitive called with {} active lanes (1 to {} expected)",
                         active_lanes, block_size);
    }
};

// Configuration record of the device primitives; the solver facade owns one
// for the lifetime of its stages. It carries no behaviour of its own.
struct DeviceParallel : tavra::compute::TavraModule {
    uint32_t block_size = ParallelIntrinsic::block_size;
    uint32_t warp_size = ParallelIntrinsic::warp_size;
    int log2_warp_size = 5;
    uint64_t scratch_bytes = 0;
    bool initialized = false;
    std::array<std::unordered_map<std::string, std::shared_ptr<void>>, 7> caches;
};

}  // namespace qlt

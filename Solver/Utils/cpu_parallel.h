#pragma once
// CPU loops over fiber tasks (the transfers between host and device are in
// buffer_transfer.h, the device-side buffer operations in buffer_op.h).
//
// A loop over [begin, end) is cut into blocks of block_size indices (256 unless
// the caller passes another size). The blocks are what the loops promise to
// callers: each block runs its indices in ascending order on one task, and a
// reduction keeps one partial per block that is combined on the calling thread
// in ascending block order, so a float reduction gives the same bits whatever
// the number of cores. How blocks are spread over tasks (the fiber layer lets
// one claim take a run of consecutive blocks) is not observable.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavra/core/logging.h"
#include "tavra/fiber/parallel.h"

namespace qlt::parallel_detail {

// A partial result that no two tasks share with std::vector<bool>'s packed
// bits.
template <typename T>
struct Slot {
    T value;
};

// Per-thread scratch for per-call arrays, so that reductions and scans on
// per-frame paths do not allocate once warmed up. A call takes the vector out
// of its thread's slot and puts it back when done: a nested call on the same
// thread finds the slot empty and uses a vector of its own. Arrays of one
// element type that a call holds at once take different tags.
template <typename T, int tag = 0>
class ScratchVector {
public:
    ScratchVector() : v_(std::exchange(slot(), {})) {}
    ~ScratchVector() {
        if (v_.capacity() >= slot().capacity()) slot() = std::move(v_);
    }
    ScratchVector(const ScratchVector&) = delete;
    ScratchVector& operator=(const ScratchVector&) = delete;
    std::vector<T>& get() { return v_; }

private:
    static std::vector<T>& slot() {
        thread_local std::vector<T> v;
        return v;
    }
    std::vector<T> v_;
};

inline uint32_t checked_loop_size(size_t size, const char* what) {
    if (size > std::numeric_limits<uint32_t>::max())
        tavra::fatal("{} over {} elements exceeds the 32-bit index range", what, size);
    return static_cast<uint32_t>(size);
}

}  // namespace qlt::parallel_detail

struct CpuParallel {
    static constexpr uint32_t default_block_size = 256;

    // Calls body(i) once for every i in [begin, end); returns when all calls
    // are done. An empty range returns at once.
    template <typename Body>
    static void parallel_for(uint32_t begin, uint32_t end, Body&& body,
                             uint32_t block_size = default_block_size) {
        for_blocks(begin, end, block_size, [&](uint64_t, uint32_t first, uint32_t last) {
            for (uint32_t i = first; i < last; ++i) body(i);
        });
    }

    // v[i] = value for every element.
    template <typename T>
    static void parallel_set(std::vector<T>& v, const T& value) {
        T* data = v.data();
        parallel_for(0, qlt::parallel_detail::checked_loop_size(v.size(), "parallel_set"),
                     [data, &value](uint32_t i) { data[i] = value; });
    }

    // dst[i] = src[i] for every element of dst; src must hold at least as many.
    template <typename T>
    static void parallel_copy(const std::vector<T>& src, std::vector<T>& dst) {
        if (src.size() < dst.size())
            tavra::fatal("parallel_copy source holds {} elements, fewer than the {} of the destination",
                         src.size(), dst.size());
        const T* from = src.data();
        T* to = dst.data();
        parallel_for(0, qlt::parallel_detail::checked_loop_size(dst.size(), "parallel_copy"),
                     [from, to](uint32_t i) { to[i] = from[i]; });
    }

    // The reduction of f(i) over [begin, end) with reduce, starting from init:
    // each block accumulates its indices in ascending order from init, and the
    // block partials are combined from init in ascending block order. init
    // must be an identity of reduce. An empty range returns init.
    template <typename T, typename F, typename Reduce>
    static T parallel_for_and_reduce(uint32_t begin, uint32_t end, F&& f, Reduce&& reduce,
                                     const T& init, uint32_t block_size = default_block_size) {
        using Slot = qlt::parallel_detail::Slot<T>;
        qlt::parallel_detail::ScratchVector<Slot> scratch;
        std::vector<Slot>& partials = scratch.get();
        partials.assign(block_count(begin, end, block_size), Slot{init});
        for_blocks(begin, end, block_size, [&](uint64_t block, uint32_t first, uint32_t last) {
            T acc = init;
            for (uint32_t i = first; i < last; ++i) acc = reduce(acc, f(i));
            partials[block].value = acc;
        });
        T result = init;
        for (const Slot& partial : partials) result = reduce(result, partial.value);
        return result;
    }

    // Sum of f(i) over [begin, end) in blocks of 256; zero for an empty range.
    template <typename F>
    static auto parallel_for_and_reduce_sum(uint32_t begin, uint32_t end, F&& f) {
        using T = std::decay_t<std::invoke_result_t<F&, uint32_t>>;
        return parallel_for_and_reduce(
            begin, end, f, [](const T& a, const T& b) { return a + b; }, T{});
    }

    // Computes v(i) = f(i) for every index, then calls g(i, s(i), v(i)) for
    // every index, where s(i) = init + v(begin) + ... + v(i) is the inclusive
    // running sum in index order. With f in {0, 1} this is stream compaction:
    // g stores i at position s - 1 when v = 1.
    template <typename T, typename F, typename G>
    static void parallel_for_and_scan(uint32_t begin, uint32_t end, F&& f, G&& g, const T& init,
                                      uint32_t block_size = default_block_size) {
        qlt::parallel_detail::ScratchVector<T, 0> value_scratch;
        qlt::parallel_detail::ScratchVector<T, 1> offset_scratch;
        std::vector<T>& values = value_scratch.get();
        std::vector<T>& offsets = offset_scratch.get();
        const uint64_t blocks = block_count(begin, end, block_size);
        values.resize(end > begin ? end - begin : 0);
        offsets.resize(blocks);
        // The running sum is formed per block, then the block sums are scanned
        // in block order: the same sums as one pass in index order, without a
        // serial pass over every index.
        for_blocks(begin, end, block_size, [&](uint64_t block, uint32_t first, uint32_t last) {
            T sum{};
            for (uint32_t i = first; i < last; ++i) {
                const T v = f(i);
                values[i - begin] = v;
                sum += v;
            }
            offsets[block] = sum;
        });
        T running = init;
        for (T& offset : offsets) {
            const T block_sum = offset;
            offset = running;
            running += block_sum;
        }
        for_blocks(begin, end, block_size, [&](uint64_t block, uint32_t first, uint32_t last) {
            T s = offsets[block];
            for (uint32_t i = first; i < last; ++i) {
                const T v = values[i - begin];
                s += v;
                g(i, s, v);
            }
        });
    }

private:
    static uint64_t block_count(uint32_t begin, uint32_t end, uint32_t block_size) {
        if (block_size == 0) tavra::fatal("CPU loop with block size 0");
        if (end < begin) tavra::fatal("CPU loop over reversed range [{}, {})", begin, end);
        const uint64_t n = end - begin;
        return (n + block_size - 1) / block_size;
    }

    // Runs block_body(block, first, last) for every block of [begin, end), on
    // fiber tasks; returns when all blocks are done.
    template <typename BlockBody>
    static void for_blocks(uint32_t begin, uint32_t end, uint32_t block_size, BlockBody&& block_body) {
        const uint64_t blocks = block_count(begin, end, block_size);
        if (blocks == 0) return;
        tavra::fiber::parallel(blocks, [&](size_t block) {
            const uint64_t first = begin + uint64_t(block) * block_size;
            const uint64_t last = std::min<uint64_t>(first + block_size, end);
            block_body(uint64_t(block), uint32_t(first), uint32_t(last));
        });
    }
};

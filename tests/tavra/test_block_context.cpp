/*
 * Runs warp and block scans, reductions and lane reads inside block kernels and compares them with
 * plain serial loops on the host. Each kernel fills lane arrays from thread ids, calls the
 * primitives and stores the results in buffers, which the host reads through data() right after
 * the submission. Blocks have 256 lanes and warps 32. The last test calls a hand-made context
 * outside a kernel to reach the fatal checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
struct BlockPrimitives : ::testing::TestWithParam<uint> {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
};

// Integer-valued floats below 2^24 sum exactly in any order, so the oracle can
// be formed in double.
float3 value_of(uint tid) { return float3{float(tid % 7), float(tid % 5) - 2.0f, 1.0f}; }

// A type without arithmetic: a scan under a caller's operation and identity.
struct Span {
    uint lo, hi;
};
struct Hull {
    Span operator()(const Span& a, const Span& b) const { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }
};
}  // namespace

// Dispatch sizes give full blocks, a partial last block and partial warps.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockPrimitives, ::testing::Values(1u, 31u, 33u, 256u, 300u, 1000u));

TEST_P(BlockPrimitives, WarpAndBlockExclusiveScansOfFloat3) {
    const uint n = GetParam();
    auto warp_prefix = device.create_buffer<float3>(n), block_prefix = device.create_buffer<float3>(n);
    // Rounds up so a partial block gets its slot: 300 threads need (300 + 255) / 256 = 2 blocks.
    const uint blocks = (n + 255) / 256;
    auto warp_totals = device.create_buffer<float3>(blocks * warps_per_block);
    auto block_totals = device.create_buffer<float3>(blocks);
    auto k = device.compile(BlockKernel1D{[](const BlockContext& blk, BufferView<float3> wp, BufferView<float3> bp,
                                             BufferView<float3> wt, BufferView<float3> bt) {
        LaneArray<float3> v, prefix;
        blk.for_each_lane([&](uint lane, uint tid) { v[lane] = value_of(tid); });
        std::array<float3, warps_per_block> totals;
        blk.warp_scan_exclusive_all(v, prefix, totals);
        blk.for_each_lane([&](uint lane, uint tid) { wp[tid] = prefix[lane]; });
        // Only warps with active lanes are stored: with 300 threads, block 1 has 44 lanes and
        // stores two totals.
        for (uint w = 0; w < blk.active_warps(); ++w) wt[blk.block_id * warps_per_block + w] = totals[w];
        // The block scan reuses prefix, so the warp prefixes must already be in wp.
        bt[blk.block_id] = blk.block_scan_exclusive(v, prefix);
        blk.for_each_lane([&](uint lane, uint tid) { bp[tid] = prefix[lane]; });
    }});
    stream << k(warp_prefix.view(), block_prefix.view(), warp_totals.view(), block_totals.view()).dispatch(n);
    for (uint b = 0; b < blocks; ++b) {
        double block_sum[3] = {}, warp_sum[3] = {};
        for (uint tid = 256 * b; tid < std::min(n, 256 * (b + 1)); ++tid) {
            if (tid % 32 == 0) warp_sum[0] = warp_sum[1] = warp_sum[2] = 0;
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(block_prefix.data()[tid][c], block_sum[c]) << tid;
                ASSERT_EQ(warp_prefix.data()[tid][c], warp_sum[c]) << tid;
                block_sum[c] += value_of(tid)[c];
                warp_sum[c] += value_of(tid)[c];
            }
            // A warp total is complete at its 32nd lane or at the last thread; with n = 300,
            // thread 299 closes slot 299 / 32 = 9.
            if (tid % 32 == 31 || tid + 1 == n) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(warp_totals.data()[tid / 32][c], warp_sum[c]) << tid;
            }
        }
        for (int c = 0; c < 3; ++c) EXPECT_EQ(block_totals.data()[b][c], block_sum[c]);
        EXPECT_EQ(block_totals.data()[b].padding, 0.0f);
    }
}

TEST_P(BlockPrimitives, ScansOfAnyTypeReductionsAndLaneReads) {
    const uint n = GetParam();
    auto hulls = device.create_buffer<Span>(n);
    auto reads = device.create_buffer<uint>(n);
    auto sums = device.create_buffer<uint>((n + 255) / 256);
    auto k = device.compile(BlockKernel1D{[](const BlockContext& blk, BufferView<Span> h, BufferView<uint> r,
                                             BufferView<uint> s) {
        LaneArray<Span> spans, prefix;
        LaneArray<uint> ids;
        blk.for_each_lane([&](uint lane, uint tid) {
            // lo falls and hi rises with tid, so the hull of a prefix is fixed by its last
            // element; 1000 - tid stays positive because n is at most 1000.
            spans[lane] = {1000 - tid, tid};
            ids[lane] = tid;
        });
        blk.block_scan_exclusive(spans, prefix, Hull{}, Span{~0u, 0u});
        blk.for_each_lane([&](uint lane, uint tid) {
            h[tid] = prefix[lane];
            // Read lane 0 of the own warp, as a segmented product reads its head.
            r[tid] = blk.warp_read(ids, lane, 0);
        });
        s[blk.block_id] = blk.block_reduce(ids) + blk.warp_reduce(0, ids, [](uint a, uint b) { return std::max(a, b); });
    }});
    stream << k(hulls.view(), reads.view(), sums.view()).dispatch(n);
    for (uint tid = 0; tid < n; ++tid) {
        const uint first = tid / 256 * 256;
        // The scan is exclusive, so a block's first thread gets the identity. Thread 258 covers
        // 256 and 257, so it expects lo = 1000 - 257 = 743 and hi = 257.
        const Span expect = tid == first ? Span{~0u, 0u} : Span{1000 - (tid - 1), tid - 1};
        ASSERT_EQ(hulls.data()[tid].lo, expect.lo) << tid;
        ASSERT_EQ(hulls.data()[tid].hi, expect.hi) << tid;
        ASSERT_EQ(reads.data()[tid], tid / 32 * 32) << tid;
    }
    for (uint b = 0; b * 256 < n; ++b) {
        const uint last = std::min(n, 256 * (b + 1)) - 1;
        uint sum = 0;
        for (uint tid = 256 * b; tid <= last; ++tid) sum += tid;
        // The second term is the largest id in warp 0, cut short by a partial block: for n = 33 it
        // is min(32, 31) = 31, and for n = 1 it is 0.
        EXPECT_EQ(sums.data()[b], sum + std::min(last, 256 * b + 31));
    }
}

TEST(BlockPrimitivesMisuse, ReadsOfMissingLanesAreFatal) {
    // With 40 active lanes, warp 1 holds only lanes 32 to 39, so its lane 7 is the last one that
    // can be read and lane 8 is fatal.
    const BlockContext blk{0, 0, 40, 40};
    LaneArray<uint> v{};
    EXPECT_EQ(blk.warp_read(v, 35, 7), v[39]);
    EXPECT_EQ(blk.active_lanes_of_warp(1), 8u);
    EXPECT_DEATH(blk.warp_read(v, 35, 8), "Warp read of lane 35 from lane 8: block 0 has 40 active lanes");
    EXPECT_DEATH(blk.warp_read(v, 3, 32), "Warp read of lane 3 from lane 32");
    EXPECT_DEATH(blk.warp_reduce(2, v), "Warp 2 of block 0 has no active lane \\(40 active lanes\\)");
}

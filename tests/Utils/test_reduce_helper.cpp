/*
 * Checks the block-wide primitives (reduce, exclusive scan and bitonic sort) on arrays of 256
 * lanes against serial loops or the standard sort. Reduce and scan take a count of active lanes
 * and must neither read a result from the lanes beyond it nor write there, so the tests plant
 * marker values in those lanes. The sort works in place on the full block and moves an index array
 * along with its keys. One test runs reduce and scan inside a compiled block kernel, where lanes
 * are loaded from buffers, processed and stored again.
 */
#include "Solver/Utils/reduce_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace qlt {
namespace {

using tavra::float2;
using tavra::float3;
using PI = ParallelIntrinsic;

// Active-lane counts that cover one lane, partial and full warps, a partial
// last warp and the full block.
constexpr uint32_t kActiveLaneCases[] = {1, 2, 31, 32, 33, 100, 200, 255, 256};

// Fills the whole block, not just the active lanes; callers overwrite the rest with garbage. C++
// does not fix the order in which the constructor arguments draw from d, so vector components may
// differ between compilers. That does no harm, because the expected results are computed from the
// array itself.
template <typename T>
PI::BlockArray<T> random_lanes(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    PI::BlockArray<T> a{};
    for (auto& v : a) {
        if constexpr (std::is_same_v<T, float>)
            v = d(rng);
        else if constexpr (std::is_same_v<T, float2>)
            v = float2(d(rng), d(rng));
        else
            v = float3(d(rng), d(rng), d(rng));
    }
    return a;
}

TEST(ParallelIntrinsic, SumOfOnesOverFullBlockIs256) {
    PI::BlockArray<float> ones;
    ones.fill(1.f);
    EXPECT_EQ(PI::block_intrinsic_reduce(ones, 256, PI::warp_reduce_op_sum), 256.f);
}

TEST(ParallelIntrinsic, FloatAndFloat2SumsMatchSerialOracleOnActiveLanes) {
    std::mt19937 rng(7);
    for (uint32_t active : kActiveLaneCases) {
        SCOPED_TRACE(active);
        auto a = random_lanes<float>(rng, -10.f, 10.f);
        auto b = random_lanes<float2>(rng, -10.f, 10.f);
        // Inactive lanes hold garbage that must not leak into the result.
        for (uint32_t l = active; l < 256; ++l) a[l] = b[l].x = b[l].y = std::nanf("");
        // The reference sums are kept in double, so their own rounding is tiny beside the float
        // tolerance.
        double exact = 0, abs_sum = 0, ex = 0, ey = 0, abs_xy = 0;
        for (uint32_t l = 0; l < active; ++l) {
            exact += a[l];
            abs_sum += std::abs(a[l]);
            ex += b[l].x;
            ey += b[l].y;
            abs_xy += std::abs(b[l].x) + std::abs(b[l].y);
        }
        // Any summation order of n floats is within n * 2^-24 * sum|v| of the exact sum.
        const double tol = 256 * 0x1p-24 * abs_sum;
        EXPECT_NEAR(PI::block_intrinsic_reduce(a, active, PI::warp_reduce_op_sum), exact, tol);
        const float2 s = PI::block_intrinsic_reduce(b, active, PI::warp_reduce_op_sum);
        // The bound uses the absolute values of both components together, which is somewhat looser
        // than needed for either one.
        EXPECT_NEAR(s.x, ex, 256 * 0x1p-24 * abs_xy);
        EXPECT_NEAR(s.y, ey, 256 * 0x1p-24 * abs_xy);
    }
}

TEST(ParallelIntrinsic, Float3MinMaxAreComponentwiseOverActiveLanes) {
    std::mt19937 rng(11);
    for (uint32_t active : kActiveLaneCases) {
        SCOPED_TRACE(active);
        auto a = random_lanes<float3>(rng, -5.f, 5.f);
        // Extremes outside the active lanes must be ignored.
        for (uint32_t l = active; l < 256; ++l) a[l] = float3(-1e30f, 1e30f, -1e30f);
        // The infinities are neutral starting values: the first active lane replaces both.
        float3 lo(INFINITY), hi(-INFINITY);
        for (uint32_t l = 0; l < active; ++l)
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], a[l][c]);
                hi[c] = std::max(hi[c], a[l][c]);
            }
        const float3 rmin = PI::block_intrinsic_reduce(a, active, PI::warp_reduce_op_min);
        const float3 rmax = PI::block_intrinsic_reduce(a, active, PI::warp_reduce_op_max);
        for (int c = 0; c < 3; ++c) {
            // Exact equality is right here, since minimum and maximum pick an input value and do
            // no rounding.
            EXPECT_EQ(rmin[c], lo[c]) << c;
            EXPECT_EQ(rmax[c], hi[c]) << c;
        }
    }
}

TEST(ParallelIntrinsic, ScanOfOnesGivesLaneIndexAndTotal256) {
    PI::BlockArray<uint32_t> ones, prefix{};
    ones.fill(1);
    uint32_t total = 0;
    PI::block_intrinsic_scan_exclusive(ones, 256, prefix, total);
    // The scan is exclusive: a lane receives the sum of the lanes before it, so lane 0 gets 0 and
    // the full sum appears in total alone.
    for (uint32_t l = 0; l < 256; ++l) ASSERT_EQ(prefix[l], l);
    EXPECT_EQ(total, 256u);
}

TEST(ParallelIntrinsic, ScanMatchesSerialOracleAndWraps) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> small(0, 9), huge(0, 0xFFFFFFFFu);
    for (uint32_t active : kActiveLaneCases) {
        for (bool wrap : {false, true}) {
            SCOPED_TRACE(testing::Message() << active << " wrap " << wrap);
            PI::BlockArray<uint32_t> v, prefix;
            // Large values overflow 32 bits after a few lanes. Unsigned addition wraps modulo 2^32
            // in any grouping, so the serial sum must still match exactly; small values stay at or
            // below 9 * 256 = 2304.
            for (auto& x : v) x = wrap ? huge(rng) : small(rng);
            // The marker lets the later loop detect a write beyond the active lanes.
            prefix.fill(0xDEADBEEF);
            uint32_t total = 0;
            PI::block_intrinsic_scan_exclusive(v, active, prefix, total);
            uint32_t run = 0;
            for (uint32_t l = 0; l < active; ++l) {
                ASSERT_EQ(prefix[l], run) << l;
                run += v[l];
            }
            EXPECT_EQ(total, run);
            for (uint32_t l = active; l < 256; ++l) ASSERT_EQ(prefix[l], 0xDEADBEEFu) << l;
            // In place: the prefixes overwrite the values.
            PI::BlockArray<uint32_t> inplace = v;
            uint32_t total2 = 0;
            // Input and output are the same array here, so the scan must not lose a value it still
            // needs when it stores a prefix.
            PI::block_intrinsic_scan_exclusive(inplace, active, inplace, total2);
            EXPECT_EQ(total2, total);
            for (uint32_t l = 0; l < active; ++l) ASSERT_EQ(inplace[l], prefix[l]);
        }
    }
}

struct SortCase {
    uint64_t key_range;  // keys drawn from [0, key_range): small ranges force duplicates
    bool ascending;
};

class BitonicSort : public testing::TestWithParam<SortCase> {};

TEST_P(BitonicSort, MatchesStdSortAndKeepsPairs) {
    const SortCase c = GetParam();
    // The seed differs for each case and is reproducible: range 4 gives 9 ascending and 8
    // descending.
    std::mt19937_64 rng(c.key_range * 2 + c.ascending);
    // The bounds are inclusive, hence the - 1, and key_range must not be 0. Range 1 makes all keys
    // 0, and range 4 must repeat keys among 256 lanes.
    std::uniform_int_distribution<uint64_t> d(0, c.key_range - 1);
    PI::BlockArray<uint16_t> idx;
    PI::BlockArray<uint64_t> keys, original;
    for (uint32_t t = 0; t < 256; ++t) {
        idx[t] = uint16_t(t);
        keys[t] = original[t] = d(rng);
    }
    PI::block_bitonic_sort(idx, keys, c.ascending);
    std::vector<uint64_t> expect(original.begin(), original.end());
    if (c.ascending)
        std::sort(expect.begin(), expect.end());
    else
        std::sort(expect.begin(), expect.end(), std::greater<>());
    std::vector<bool> seen(256, false);
    for (uint32_t t = 0; t < 256; ++t) {
        ASSERT_EQ(keys[t], expect[t]) << t;
        // The index still has to lead to its own key. The order of indices among equal keys is
        // left open, so this looks up the key instead of expecting a particular index.
        ASSERT_EQ(original[idx[t]], keys[t]) << "index " << idx[t] << " lost its key at " << t;
        // With 256 lanes and no repeated index, none can have been lost.
        ASSERT_FALSE(seen[idx[t]]) << "index " << idx[t] << " appears twice";
        seen[idx[t]] = true;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, BitonicSort,
                         testing::Values(SortCase{1, true}, SortCase{4, true}, SortCase{4, false},
                                         SortCase{300, true}, SortCase{~0ull, true},
                                         SortCase{~0ull, false}));

TEST(ParallelIntrinsic, SortedInputStaysOrDescendsWithLargestFirst) {
    PI::BlockArray<uint16_t> idx;
    PI::BlockArray<uint64_t> keys;
    for (uint32_t t = 0; t < 256; ++t) {
        idx[t] = uint16_t(t);
        keys[t] = 1000 + 3ull * t;
    }
    auto idx_up = idx;
    auto keys_up = keys;
    PI::block_bitonic_sort(idx_up, keys_up, true);
    EXPECT_EQ(idx_up, idx);
    EXPECT_EQ(keys_up, keys);
    PI::block_bitonic_sort(idx, keys, false);
    // The largest key, 1000 + 3 * 255 = 1765, started in lane 255, so that index must come first.
    EXPECT_EQ(idx[0], 255);
    for (uint32_t t = 0; t < 256; ++t) ASSERT_EQ(keys[t], 1000 + 3ull * (255 - t));
}

// With all keys equal, any exchange would show in idx, so the sort may swap only on a strict
// difference, in both directions. This says nothing about the order of equal keys mixed with
// others.
TEST(ParallelIntrinsic, EqualKeysAreNeverSwapped) {
    for (bool ascending : {true, false}) {
        PI::BlockArray<uint16_t> idx;
        PI::BlockArray<uint64_t> keys;
        keys.fill(77);
        for (uint32_t t = 0; t < 256; ++t) idx[t] = uint16_t(t);
        const auto before = idx;
        PI::block_bitonic_sort(idx, keys, ascending);
        EXPECT_EQ(idx, before) << ascending;
    }
}

// The primitives as a block kernel uses them: one call per block over its
// active lanes, the partial last block included.
TEST(ParallelIntrinsic, BlockKernelReducesAndScansEveryBlockOfADispatch) {
    tavra::compute::Context ctx{"."};
    auto device = ctx.create_device("cpu");
    auto stream = device.create_stream();
    for (uint32_t n : {1u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(n);
        // Rounds up so that a partial block counts: 257 elements need 2 blocks, the second with
        // one active lane, and 1000 need 4, the last with 232.
        const uint32_t blocks = (n + 255) / 256;
        auto in = device.create_buffer<uint32_t>(n);
        auto prefix = device.create_buffer<uint32_t>(n);
        auto sums = device.create_buffer<float>(blocks);
        auto totals = device.create_buffer<uint32_t>(blocks);
        std::vector<uint32_t> host(n);
        for (uint32_t i = 0; i < n; ++i) host[i] = (i * 7919u) % 13u;
        stream << in.copy_from(host);
        auto shader = device.compile(tavra::compute::BlockKernel1D{
            [](const tavra::compute::BlockContext& blk, tavra::compute::BufferView<uint32_t> in,
               tavra::compute::BufferView<uint32_t> prefix, tavra::compute::BufferView<float> sums,
               tavra::compute::BufferView<uint32_t> totals) {
                PI::BlockArray<uint32_t> v, p;
                PI::BlockArray<float> f;
                // The lane is the position inside the block and tid the position in the whole
                // dispatch, so arrays are indexed by lane and buffers by tid. Only active lanes
                // are filled, which is why the calls below pass active_lanes.
                blk.for_each_lane([&](uint32_t lane, uint32_t tid) {
                    v[lane] = in[tid];
                    f[lane] = float(in[tid]);
                });
                uint32_t total = 0;
                PI::block_intrinsic_scan_exclusive(v, blk.active_lanes, p, total);
                const float sum = PI::block_intrinsic_reduce(f, blk.active_lanes, PI::warp_reduce_op_sum);
                blk.for_each_lane([&](uint32_t lane, uint32_t tid) { prefix[tid] = p[lane]; });
                sums[blk.block_id] = sum;
                totals[blk.block_id] = total;
            }});
        stream << shader(in.view(), prefix.view(), sums.view(), totals.view()).dispatch(n);
        std::vector<uint32_t> got_prefix(n), got_totals(blocks);
        std::vector<float> got_sums(blocks);
        stream << prefix.copy_to(got_prefix) << sums.copy_to(got_sums)
               << totals.copy_to(got_totals) << tavra::compute::synchronize();
        for (uint32_t b = 0; b < blocks; ++b) {
            // The running sum restarts for every block, because prefixes do not carry over from
            // one block to the next.
            uint32_t run = 0;
            for (uint32_t i = b * 256; i < std::min(n, b * 256 + 256); ++i) {
                ASSERT_EQ(got_prefix[i], run) << i;
                run += host[i];
            }
            EXPECT_EQ(got_totals[b], run) << b;
            EXPECT_EQ(got_sums[b], float(run)) << b;  // small integers: exact in float
        }
    }
}

// A reduction needs at least one active lane, so a count of 0 must end the process instead of
// returning some value. The parentheses are escaped because the expected text is a regular
// expression.
TEST(ParallelIntrinsicDeathTest, BlockPrimitiveWithoutActiveLanesIsFatal) {
    PI::BlockArray<float> v{};
    EXPECT_DEATH(PI::block_intrinsic_reduce(v, 0, PI::warp_reduce_op_sum),
                 "block primitive called with 0 active lanes \\(1 to 256 expected\\)");
}

}  // namespace
}  // namespace qlt

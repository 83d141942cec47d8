#include "Solver/Core/matrix_triplet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace {

using namespace qlt::MatrixTriplet;
using qlt::MatrixTriplet3x3;
using tavra::float3;
using tavra::float3x3;

TEST(MatrixTriplet, HeaderThenNineColumnMajorFloats) {
    static_assert(offsetof(MatrixTriplet3x3, info) == 0);
    static_assert(offsetof(MatrixTriplet3x3, values) == 12);
    const float3x3 m = tavra::make_float3x3(1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f);
    const MatrixTriplet3x3 t = qlt::make_matrix_triplet(5, 9, 25, m);
    EXPECT_EQ(t.get_row_idx(), 5u);
    EXPECT_EQ(t.get_col_idx(), 9u);
    EXPECT_EQ(t.info[2], 25u);
    EXPECT_EQ(t.values[1], 2.f);  // row 1, column 0
    EXPECT_EQ(t.values[3], 4.f);  // row 0, column 1
    const float3x3 back = qlt::read_triplet_matrix(t);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(tavra::all(back[c] == m[c])) << c;
}

constexpr uint32_t last_slot_fields(uint32_t lane_or_warp, uint32_t position) {
    return (lane_or_warp << shift_first_lane_or_warp) | (position << shift_first_position);
}

struct FlagCase {
    uint32_t slot, row_first, row_last, expected;
};

// Fixed words at block and warp boundaries.
constexpr uint32_t F = flag_is_first_col_in_row, L = flag_is_last_col_in_row, X = flag_is_row_across_blocks,
                   V = flag_is_valid, W = flag_is_first_and_last_col_in_same_warp;
const FlagCase flag_cases[] = {
    // A row over slots 254..257 splits into two segments, one per block.
    {254, 254, 257, V | F | W},
    {255, 254, 257, V | L | X | W | last_slot_fields(30, 254)},
    {256, 254, 257, V | F | W},
    {257, 254, 257, V | L | X | W | last_slot_fields(0, 0)},
    // Slots 20..59 leave warp 0: the last slot names the first slot's warp, not its lane.
    {20, 20, 59, V | F},
    {21, 20, 59, V},
    {58, 20, 59, V},
    {59, 20, 59, V | L | last_slot_fields(0, 20)},
    // One-slot rows, inside a warp and on the warp and block edges.
    {100, 100, 100, V | F | L | W | last_slot_fields(4, 100)},
    {0, 0, 0, V | F | L | W | last_slot_fields(0, 0)},
    {31, 31, 31, V | F | L | W | last_slot_fields(31, 31)},
    {255, 255, 255, V | F | L | W | last_slot_fields(31, 255)},
    // Two slots straddling a warp edge: different warps.
    {31, 31, 32, V | F},
    {32, 31, 32, V | L | last_slot_fields(0, 31)},
    // A whole block: the last slot lies in warp 7, the first in warp 0.
    {0, 0, 255, V | F},
    {255, 0, 255, V | L | last_slot_fields(0, 0)},
    // A row over three blocks: the middle block is one full segment.
    {100, 100, 600, V | F},
    {255, 100, 600, V | L | X | last_slot_fields(3, 100)},
    {256, 100, 600, V | F},
    {300, 100, 600, V},
    {511, 100, 600, V | L | X | last_slot_fields(0, 0)},
    {512, 100, 600, V | F},
    {600, 100, 600, V | L | X | last_slot_fields(0, 0)},
    // A segment inside warp 5 of block 2, away from lane 0.
    {512 + 165, 512 + 165, 512 + 170, V | F | W},
    {512 + 170, 512 + 165, 512 + 170, V | L | W | last_slot_fields(5, 165)},
};

TEST(MatrixTriplet, FlagWordsAtBlockAndWarpBoundaries) {
    for (const FlagCase& c : flag_cases) {
        const uint32_t flags = make_triplet_property_in_block(c.slot, c.row_first, c.row_last);
        EXPECT_EQ(flags, c.expected) << "slot " << c.slot << " of row [" << c.row_first << ", " << c.row_last
                                     << "]: got 0x" << std::hex << flags << ", expected 0x" << c.expected;
        EXPECT_EQ(is_last_col_in_row(flags), (c.expected & L) != 0);
        EXPECT_EQ(is_first_and_last_col_in_same_warp(flags), (c.expected & W) != 0);
    }
}

// The flags are consumed by the segmented product: per block, an exclusive
// prefix sum over the slots, then on each segment's last slot the segment sum
// is prefix(last) - prefix(first) + own, where prefix(first) is fetched from
// the lane named in the flags (same warp) or from the per-warp entry stored by
// the first slot (segment leaves its warp). Bit 2 decides between an atomic and
// a plain write. With integer values, this must reproduce every row sum exactly
// for any row layout.
TEST(MatrixTriplet, FlagsLetASegmentedBlockReductionRecoverEveryRowSum) {
    std::mt19937 rng(2024);
    for (int layout = 0; layout < 50; ++layout) {
        // Rows of random lengths, including long ones that span several blocks.
        std::vector<uint32_t> row_of_slot, row_first, row_last;
        const uint32_t rows = 1 + rng() % 40;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t length = (rng() % 8 == 0) ? 1 + rng() % 700 : 1 + rng() % 40;
            row_first.push_back(uint32_t(row_of_slot.size()));
            for (uint32_t k = 0; k < length; ++k) row_of_slot.push_back(r);
            row_last.push_back(uint32_t(row_of_slot.size()) - 1);
        }
        const uint32_t used = uint32_t(row_of_slot.size());
        const uint32_t slots = (used + 255) / 256 * 256;  // padding slots carry flags 0

        std::vector<uint32_t> flags(slots, 0);
        std::vector<long> value(slots, 0), expected(rows, 0), got(rows, 0);
        std::vector<int> writes(rows, 0), plain_writes(rows, 0);
        for (uint32_t s = 0; s < used; ++s) {
            const uint32_t r = row_of_slot[s];
            flags[s] = make_triplet_property_in_block(s, row_first[r], row_last[r]);
            value[s] = long(rng() % 1000);
            expected[r] += value[s];
        }
        for (uint32_t block = 0; block < slots / 256; ++block) {
            const uint32_t base = block * 256;
            long prefix[256];
            long running = 0;
            for (uint32_t lane = 0; lane < 256; ++lane) {
                prefix[lane] = running;
                if (flags[base + lane] & V) running += value[base + lane];
            }
            long warp_start[8] = {};
            for (uint32_t lane = 0; lane < 256; ++lane) {
                const uint32_t f = flags[base + lane];
                if ((f & F) && !(f & W)) warp_start[lane / 32] = prefix[lane];
            }
            for (uint32_t lane = 0; lane < 256; ++lane) {
                const uint32_t f = flags[base + lane];
                if (!(f & L)) continue;
                const uint32_t s = base + lane;
                const uint32_t r = row_of_slot[s];
                const uint32_t field = (f >> shift_first_lane_or_warp) & 0xFF;
                const long start = (f & W) ? prefix[(lane / 32) * 32 + field] : warp_start[field];
                ASSERT_EQ((f & mask_first_position) >> shift_first_position,
                          std::max(row_first[r], base) - base);
                got[r] += prefix[lane] - start + value[s];
                ++writes[r];
                if (!(f & X)) ++plain_writes[r];
            }
        }
        for (uint32_t r = 0; r < rows; ++r) {
            EXPECT_EQ(got[r], expected[r]) << "layout " << layout << " row " << r;
            const bool spans_blocks = row_first[r] / 256 != row_last[r] / 256;
            // A plain write is only safe when it is the row's only write.
            EXPECT_EQ(plain_writes[r], spans_blocks ? 0 : 1) << "layout " << layout << " row " << r;
            EXPECT_EQ(writes[r], int(row_last[r] / 256 - row_first[r] / 256 + 1));
        }
    }
}

// Many threads add integer-valued blocks into a few slots: per-float atomics
// make every sum exact (all partial sums stay below 2^24) and leave headers alone.
TEST(MatrixTriplet, AtomicAddUnderContentionGivesExactSums) {
    tavra::compute::Context context;
    auto device = context.create_device("cpu");
    auto stream = device.create_stream();
    constexpr uint32_t slot_count = 5;
    constexpr uint32_t threads = 256 * 64;
    auto entry = [](uint32_t tid, uint32_t c, uint32_t r) { return float((tid % 13) + 3 * c + r); };

    for (bool through_buffer : {false, true}) {
        auto triplets = device.create_buffer<MatrixTriplet3x3>(slot_count);
        std::vector<MatrixTriplet3x3> host(slot_count);
        for (uint32_t s = 0; s < slot_count; ++s)
            host[s] = qlt::make_matrix_triplet(10 + s, 20 + s, make_triplet_property_in_block(s, 0, slot_count - 1),
                                               tavra::make_float3x3(0.5f));
        stream << triplets.copy_from(host);

        auto add_block = [&](uint32_t tid, auto&& target) {
            float3x3 m;
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t r = 0; r < 3; ++r) m[c][r] = entry(tid, c, r);
            qlt::atomic_add_triplet_matrix(target, tid % slot_count, m);
        };
        if (through_buffer) {
            auto shader = device.compile(tavra::compute::Kernel1D{[&](uint32_t tid) { add_block(tid, triplets); }});
            stream << shader().dispatch(threads);
        } else {
            auto shader = device.compile(tavra::compute::Kernel1D{
                [&](uint32_t tid, tavra::compute::BufferView<MatrixTriplet3x3> view) { add_block(tid, view); }});
            stream << shader(triplets.view()).dispatch(threads);
        }

        std::vector<MatrixTriplet3x3> out(slot_count);
        stream << triplets.copy_to(out) << tavra::compute::synchronize();
        for (uint32_t s = 0; s < slot_count; ++s) {
            EXPECT_EQ(out[s].info, host[s].info) << "slot " << s;
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t r = 0; r < 3; ++r) {
                    float expected = (c == r) ? 0.5f : 0.f;
                    for (uint32_t tid = s; tid < threads; tid += slot_count) expected += entry(tid, c, r);
                    EXPECT_EQ(out[s].values[3 * c + r], expected)
                        << "slot " << s << " row " << r << " column " << c << (through_buffer ? " (buffer)" : " (view)");
                }
        }
    }
}

}  // namespace

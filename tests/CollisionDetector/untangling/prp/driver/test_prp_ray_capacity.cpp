#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_ray_capacity.h"

TEST(PrpRayCapacity, FirstCapacityFollowsTheTaskCountTiers) {
    struct Case {
        std::vector<uint32_t> counts;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{10, 1, 1, 0}, 4096},                       // max(8 * 10, 4096, 4 * 3)
        {std::vector<uint32_t>(8, 1000), 8000},      // 8 * 1000 over the floor
        {std::vector<uint32_t>(9, 1000), 4000},      // 4 * 1000
        {std::vector<uint32_t>(23, 100), 1024},      // floor 1024
        {std::vector<uint32_t>(24, 100), 8192},      // floor 8192
        {std::vector<uint32_t>(24, 1000), 16000},    // 16 * 1000
        {{4000000000u, 4000000000u}, 1048576},       // products past 32 bits are capped, not wrapped
    };
    for (const Case& c : cases) EXPECT_EQ(qlt::prp_first_ray_capacity(c.counts), c.expected) << c.counts.size();
}

// A retry takes the largest count as its capacity, at least twice the last
// one and never past the cap; the sums are formed in 64 bits.
TEST(PrpRayCapacity, GrowthReachesTheCountedHitsAndIsCappedAndOverflowIsStrict) {
    struct Case {
        uint32_t capacity, largest, expected;
    };
    const Case cases[] = {
        {1, 5000, 5000},                 // one slot: straight to the count
        {8192, 9000, 16384},             // a count just past the slots: doubled
        {8192, 100000, 100000},          // far past: the count, not a double
        {700000, 700001, 1048576},       // a double past the cap
        {1024, 3000000, 1048576},        // a count past the cap
        {1048576, 1048577, 1048576},     // at the cap it stays
        {0x80000000u, 0xFFFFFFFFu, 1048576},  // products past 32 bits are capped, not wrapped
    };
    for (const Case& c : cases)
        EXPECT_EQ(qlt::prp_next_ray_capacity(c.capacity, c.largest), c.expected) << c.capacity << " " << c.largest;
    EXPECT_FALSE(qlt::prp_ray_capacity_overflowed({4096, 0, 17}, 4096));
    EXPECT_TRUE(qlt::prp_ray_capacity_overflowed({4096, 4097}, 4096));
}

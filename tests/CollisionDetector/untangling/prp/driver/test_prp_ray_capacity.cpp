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

TEST(PrpRayCapacity, DoublingIsCappedAndOverflowIsStrict) {
    std::vector<uint32_t> steps{1024};
    while (steps.back() < qlt::prp_max_task_ray_capacity) steps.push_back(qlt::prp_next_ray_capacity(steps.back()));
    EXPECT_EQ(steps.size(), 11u);  // 1024 .. 1048576
    EXPECT_EQ(qlt::prp_next_ray_capacity(700000), 1048576u);
    EXPECT_EQ(qlt::prp_next_ray_capacity(1048576), 1048576u);
    uint32_t c = 8192;
    for (uint32_t attempt = 1; attempt < qlt::prp_max_ray_attempts; attempt++) c = qlt::prp_next_ray_capacity(c);
    EXPECT_EQ(c, 1048576u);  // reached on the eighth attempt
    EXPECT_FALSE(qlt::prp_ray_capacity_overflowed({4096, 0, 17}, 4096));
    EXPECT_TRUE(qlt::prp_ray_capacity_overflowed({4096, 4097}, 4096));
}

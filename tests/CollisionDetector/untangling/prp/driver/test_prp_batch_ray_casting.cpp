#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tests/CollisionDetector/untangling/prp/driver/prp_batch_rig.h"

using namespace qlt::prp_driver_test;

// The counts of a complete cast: per task and per type those of the brute-force
// casts, all of them inside the tasks' candidate rows; a tiny first capacity
// retries by doubling to the same counts.
TEST(PrpBatchRayCasting, CountsMatchBruteForceWithAndWithoutRetries) {
    BatchRig rig;
    const std::vector<PrpRawHit> expected = prp_brute_force_hits(rig.b);
    std::array<uint32_t, 2> per_task{};
    std::array<uint32_t, 3> per_type{};
    for (const PrpRawHit& h : expected) {
        per_task[std::get<0>(h)]++;
        per_type[std::get<1>(h) >> 30]++;
    }
    const uint32_t most = std::max(per_task[0], per_task[1]);
    ASSERT_GT(most, 128u);
    for (const uint32_t first : {0u, most / 5, most}) {
        const uint64_t retries_before = rig.params->prp_debug_info.uint_stats["prp_ray_retry_count"];
        const qlt::PrpBatchRayCounts c = rig.cast(first);
        EXPECT_EQ(c.raw_counts, (std::vector<uint32_t>{per_task[0], per_task[1]})) << first;
        EXPECT_EQ(c.valid_counts, c.raw_counts);
        EXPECT_EQ(c.valid_offsets, (std::vector<uint32_t>{0, per_task[0]}));
        EXPECT_EQ(c.type_counts, (std::array<uint32_t, 4>{per_type[0], per_type[1], per_type[2], uint32_t(expected.size())}));
        EXPECT_EQ(c.prefix_total, expected.size());
        EXPECT_EQ(c.dropped_traversal_reports, 0u);
        EXPECT_GE(c.capacity, most);
        uint32_t attempts = 1;
        for (uint32_t cap = first ? first : c.capacity; cap < most; cap *= 2) attempts++;
        EXPECT_EQ(c.attempts, attempts) << first;
        EXPECT_EQ(rig.params->prp_debug_info.uint_stats["prp_ray_retry_count"] - retries_before, attempts - 1);
        EXPECT_EQ(rig.params->prp_debug_info.uint_stats["prp_ray_max_task_hits"], most);
        EXPECT_GE(rig.buffers.prp_runtime_uint2_indices.size(), expected.size());
    }
    EXPECT_GT(rig.params->prp_debug_info.uint_stats["prp_ray_retry_count"], 0u);
    // One task alone: its own counts, the other task's requests refused.
    EXPECT_DEATH(rig.cast(0, {1}), "GPU PRP request task id 1 out of range for 1 active tasks\\.");
    const qlt::PrpBatchRayCounts none = rig.cast(0, {});
    EXPECT_EQ(none.task_count, 0u);
    EXPECT_EQ(none.attempts, 0u);
}

TEST(PrpBatchRayCasting, UnfitCombosAndEndlessOverflowAreFatal) {
    BatchRig rig;
    const qlt::PrpBatchRayCounts c = rig.cast(0);
    const uint32_t most = std::max(c.raw_counts[0], c.raw_counts[1]);
    // Eight casts from a capacity whose seventh double is still short.
    EXPECT_DEATH(rig.cast(std::max(1u, most / 256)),
                 "GPU PRP raycast capacity did not converge after 8 retries for 2 active tasks\\.");
    rig.runtimes[1].combo_terminal[0] = 1;
    EXPECT_DEATH(rig.cast(0), "Combo idx 0 is already converged for contour 1");
    rig.runtimes[1].combo_ids = {1};
    EXPECT_DEATH(rig.cast(0), "Combo idx 0 is not active for contour 1");
}

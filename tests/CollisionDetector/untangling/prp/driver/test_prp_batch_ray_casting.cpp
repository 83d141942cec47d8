#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tests/CollisionDetector/untangling/prp/driver/prp_batch_rig.h"

using namespace qlt::prp_driver_test;

namespace {

// The raw hits the last cast stored, sorted.
std::vector<PrpRawHit> stored_hits(BatchRig& rig, const qlt::PrpBatchRayCounts& c) {
    PrpCastLists l;
    l.C = c.capacity;
    l.counts = c.raw_counts;
    const size_t slots = size_t(c.capacity) * c.task_count;
    l.ids.resize(slots);
    l.attrs.resize(slots);
    l.tasks.resize(slots);
    rig.d.stream << rig.buffers.prp_batch_uint2_indices.view(0, slots).copy_to(l.ids)
                 << rig.buffers.prp_batch_hit_attrs.view(0, slots).copy_to(l.attrs)
                 << rig.buffers.prp_batch_hit_combo_id.view(0, slots).copy_to(l.tasks);
    rig.d.stream.synchronize();
    return prp_stored_hits(l);
}

}  // namespace

// The counts of a complete cast: per task and per type those of the brute-force
// casts, all of them inside the tasks' candidate rows; a first capacity short
// of the hits casts once more, with room for the counted hits, to the same
// counts.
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
        const uint32_t attempts = first != 0 && first < most ? 2 : 1;
        EXPECT_EQ(c.attempts, attempts) << first;
        if (attempts == 2) {
            EXPECT_EQ(c.capacity, most) << "the counted hits, not a double of " << first;
        }
        EXPECT_GE(c.capacity, most);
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

// A first capacity of one slot per task, far below the hits (doubling alone
// would need eight retries past 128): the second cast holds the counted hits
// and stores the same hits as a cast that needed no retry, the brute-force
// ones.
TEST(PrpBatchRayCasting, ATinyFirstCapacityRetriesOnceToTheSameHits) {
    BatchRig rig;
    const qlt::PrpBatchRayCounts c = rig.cast(0);
    ASSERT_EQ(c.attempts, 1u);
    const std::vector<PrpRawHit> expected = stored_hits(rig, c);
    EXPECT_EQ(expected, prp_brute_force_hits(rig.b));
    const uint32_t most = std::max(c.raw_counts[0], c.raw_counts[1]);
    ASSERT_GT(most, 128u);
    const qlt::PrpBatchRayCounts tiny = rig.cast(1);
    EXPECT_EQ(tiny.attempts, 2u);
    EXPECT_EQ(tiny.capacity, most);
    EXPECT_EQ(tiny.raw_counts, c.raw_counts);
    EXPECT_EQ(tiny.valid_counts, c.valid_counts);
    EXPECT_EQ(tiny.valid_offsets, c.valid_offsets);
    EXPECT_EQ(tiny.type_counts, c.type_counts);
    EXPECT_EQ(tiny.prefix_total, c.prefix_total);
    EXPECT_EQ(stored_hits(rig, tiny), expected);
}

TEST(PrpBatchRayCasting, UnfitCombosAreFatal) {
    BatchRig rig;
    rig.runtimes[1].combo_terminal[0] = 1;
    EXPECT_DEATH(rig.cast(0), "Combo idx 0 is already converged for contour 1");
    rig.runtimes[1].combo_ids = {1};
    EXPECT_DEATH(rig.cast(0), "Combo idx 0 is not active for contour 1");
}

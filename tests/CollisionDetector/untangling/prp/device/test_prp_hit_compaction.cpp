/*
 * Checks the kernel that packs flagged hits to the front of its output lists, on each path that
 * for_each_prp_path hands to the test. Seeded random lists go through prp_run_compaction, and the
 * counter and sentinel-filled outputs are then held against what the flags predict. One test
 * covers outputs with room for every hit, the other outputs that are too small or have no input at
 * all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_hit_compaction.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_kernel_paths.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float4;
using tavra::uint2;

namespace {

// The four input lists run in parallel, one entry per hit, and the three outputs share one
// capacity. The counter is a single entry that has to start at zero, since the tests compare it
// directly with the number of kept hits.
struct PrpCompactionLists {
    std::vector<uint2> ids;
    std::vector<float4> attrs;
    std::vector<uint32_t> tasks, flags;
    std::vector<uint2> out_ids;
    std::vector<float4> out_attrs;
    std::vector<uint32_t> out_tasks, counter{0};
};

// count hits, about half kept; outputs of `capacity` entries filled with a
// sentinel.
PrpCompactionLists prp_compaction_lists(uint32_t count, uint32_t capacity, uint32_t seed) {
    std::mt19937 rng(seed);
    PrpCompactionLists l;
    for (uint32_t i = 0; i < count; ++i) {
        // The top two bits hold a type from 0 to 2 and the rest the input position, so type 2 at
        // position 5 gives 0x80000005. This makes ids unique and lets a test trace an output slot
        // back to its input.
        l.ids.push_back({(rng() % 3u) << 30 | i, uint32_t(rng() % 1000u)});
        l.attrs.push_back({float(i), 0.5f, float(rng() % 100u) * 0.01f, 0.0f});
        l.tasks.push_back(rng() % 5u);
        // Kept hits carry 1, 2 or 3, so a kernel that took only the value 1 as kept would fail.
        l.flags.push_back(rng() % 2u ? uint32_t(1 + rng() % 3u) : 0u);
    }
    l.out_ids.assign(capacity, uint2{0xEEEEEEEEu, 0xEEEEEEEEu});
    l.out_attrs.assign(capacity, float4{-1.0f, -1.0f, -1.0f, -1.0f});
    // Input tasks lie between 0 and 4, so this value can only mean a slot that was not written.
    l.out_tasks.assign(capacity, 0xEEEEEEEEu);
    return l;
}

template <typename Binder>
void prp_run_compaction(PrpKernelDevice& d, Binder& bind, PrpCompactionLists& l) {
    // The four inputs are bound through as_const and the outputs and counter as writable lists;
    // the order of the arguments has to follow the record's fields.
    const typename Binder::template record<PrpCompactValidHitsKernelArguments> a{
        bind(std::as_const(l.ids)), bind(std::as_const(l.attrs)), bind(std::as_const(l.tasks)),
        bind(std::as_const(l.flags)), bind(l.out_ids), bind(l.out_attrs), bind(l.out_tasks), bind(l.counter),
        uint32_t(l.ids.size())};
    run_prp_kernel(
        d, bind, [](const auto& args) { host_compact_valid_hits(args); }, d.shaders.shader_compact_valid_hits, a,
        a.count);
}

using PrpHitRecord = std::tuple<uint32_t, uint32_t, float, float, float, float, uint32_t>;
// A tuple gives the hits an order for std::sort and compares id, attributes and task together, so
// a slot mixing two hits matches nothing.
PrpHitRecord prp_record(const uint2& id, const float4& attr, uint32_t task) {
    return {id.x, id.y, attr.x, attr.y, attr.z, attr.w, task};
}

}  // namespace

TEST(PrpHitCompaction, KeptHitsAreTheStablePartitionOfTheInputInAnyOrderAndInOrderOnOneTask) {
    PrpKernelDevice d;
    const PrpCompactionLists start = prp_compaction_lists(1500, 1500, 7);
    // Holds every input hit, flagged or not; the partitioned indices pick from it.
    std::vector<PrpHitRecord> kept;
    for (size_t i = 0; i < start.ids.size(); ++i)
        kept.push_back(prp_record(start.ids[i], start.attrs[i], start.tasks[i]));
    std::vector<uint32_t> order(kept.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Flags {0, 2, 0, 1} would turn the order into 1, 3, 0, 2 with the end after the 3, so hits 1
    // and 3 are expected, in that order.
    const auto end = std::stable_partition(order.begin(), order.end(), [&](uint32_t i) { return start.flags[i] != 0; });
    std::vector<PrpHitRecord> expected;
    for (auto it = order.begin(); it != end; ++it) expected.push_back(kept[*it]);

    for (size_t tasks : {size_t{1}, size_t{8}}) {
        tavra::fiber::TaskLimit limit(tasks);
        for_each_prp_path(d, [&](auto& bind) {
            // Each path needs a fresh copy, with the counter at zero and the sentinels in place.
            PrpCompactionLists l = start;
            prp_run_compaction(d, bind, l);
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            ASSERT_EQ(l.counter[0], expected.size()) << path;
            std::vector<PrpHitRecord> got;
            for (size_t s = 0; s < expected.size(); ++s)
                got.push_back(prp_record(l.out_ids[s], l.out_attrs[s], l.out_tasks[s]));
            // Past the kept hits the outputs are untouched.
            for (size_t s = expected.size(); s < l.out_ids.size(); ++s) ASSERT_EQ(l.out_tasks[s], 0xEEEEEEEEu);
            if (tasks == 1) {
                EXPECT_EQ(got, expected) << path << ": one task takes the slots in input order";
            } else {
                // With several tasks the slot order is not fixed, so only the set of hits is
                // compared.
                std::vector<PrpHitRecord> sorted_got = got, sorted_expected = expected;
                std::sort(sorted_got.begin(), sorted_got.end());
                std::sort(sorted_expected.begin(), sorted_expected.end());
                EXPECT_EQ(sorted_got, sorted_expected) << path;
            }
        });
    }
}

TEST(PrpHitCompaction, AFullOutputIsNeverWrittenPastAndTheCounterCountsEveryKeptHit) {
    PrpKernelDevice d;
    struct Case {
        uint32_t count, capacity;
    };
    // In turn: far more kept hits than slots, no slots at all, and no input.
    for (const Case c : {Case{600, 10}, Case{600, 0}, Case{0, 4}})
        for_each_prp_path(d, [&](auto& bind) {
            PrpCompactionLists l = prp_compaction_lists(c.count, c.capacity, 11);
            const uint32_t kept = uint32_t(std::count_if(l.flags.begin(), l.flags.end(), [](uint32_t f) { return f; }));
            prp_run_compaction(d, bind, l);
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            EXPECT_EQ(l.counter[0], kept) << path << " count " << c.count;
            const uint32_t written = std::min(kept, c.capacity);
            for (uint32_t s = 0; s < c.capacity; ++s) {
                const bool filled = l.out_tasks[s] != 0xEEEEEEEEu;
                // The filled slots have to form a prefix without gaps.
                EXPECT_EQ(filled, s < written) << path << " slot " << s;
                if (filled) {
                    // A written slot holds one kept input hit, whole.
                    const uint32_t i = l.out_ids[s].x & 0x3FFFFFFFu;
                    // The position recovered from the id allows this check whichever hits won the
                    // slots.
                    EXPECT_NE(l.flags[i], 0u);
                    EXPECT_EQ(l.out_ids[s].y, l.ids[i].y);
                    EXPECT_EQ(l.out_attrs[s].x, l.attrs[i].x);
                    EXPECT_EQ(l.out_tasks[s], l.tasks[i]);
                }
            }
        });
}

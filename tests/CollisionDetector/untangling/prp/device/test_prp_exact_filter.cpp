/*
 * Tests the exact hit filter in its two passes, first counting the valid hits per task and type,
 * then scattering them into a compact list. A random batch supplies raw slots and candidate rows,
 * and a plain loop over the slots yields the expected records. The test turns the expected counts
 * into write cursors between the passes, because the scatter pass uses the same counters as the
 * places to write to. Order within a task is left open, so records are sorted before they are
 * compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_exact_filter.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_kernel_paths.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float4;
using tavra::uint2;

namespace {

// Raw hit slots of n tasks of `capacity` slots, their counts, and three
// candidate rows per task.
struct PrpRawBatch {
    uint32_t n = 0, capacity = 0;
    std::vector<uint2> ids;
    std::vector<float4> attrs;
    std::vector<uint32_t> counts, offsets;
    std::vector<uint32_t> face_prefix, face_ids, edge_prefix, edge_ids, src_prefix, src_ids;
};

PrpRawBatch prp_raw_batch(const std::vector<uint32_t>& counts, uint32_t capacity, uint32_t seed) {
    std::mt19937 rng(seed);
    PrpRawBatch b;
    b.n = uint32_t(counts.size());
    b.capacity = capacity;
    b.counts = counts;
    uint32_t running = 0;
    // Offsets are the exclusive sum of the counts as given, without a limit at the capacity:
    // counts of 5, 0, 8 and 3 give 0, 5, 5 and 13.
    for (uint32_t c : counts) b.offsets.push_back(running), running += c;
    const auto rows = [&](std::vector<uint32_t>& prefix, std::vector<uint32_t>& ids) {
        prefix = {0};
        for (uint32_t t = 0; t < b.n; ++t) {
            // Each id below 40 enters a row with a chance of about one half, so a random hit is
            // about as likely to pass as to fail. Ids within a row are ascending and unique.
            for (uint32_t e = 0; e < 40; ++e)
                if (rng() % 2u) ids.push_back(e);
            prefix.push_back(uint32_t(ids.size()));
        }
    };
    rows(b.face_prefix, b.face_ids);
    rows(b.edge_prefix, b.edge_ids);
    rows(b.src_prefix, b.src_ids);
    // Slots beyond a task's count are filled as well, so a pass that reads too far finds plausible
    // hits and gets wrong counts.
    for (uint32_t s = 0; s < b.n * capacity; ++s) {
        const uint32_t type = rng() % 9u == 0 ? 3u : rng() % 3u;  // type 3 is never valid
        b.ids.push_back({type << 30 | uint32_t(rng() % 40u), uint32_t(rng() % 40u)});
        // The first attribute is the slot's own index, which tells two hits with equal ids apart
        // and shows whether attributes travelled with their ids.
        b.attrs.push_back({float(s), float(rng() % 7u), 0.5f, 0.0f});
    }
    return b;
}

using PrpRecord = std::tuple<uint32_t, uint32_t, uint32_t, float, float>;  // task, ids, attrs x y

// The valid stored records of each task, by a plain loop over the raw slots.
std::vector<std::vector<PrpRecord>> prp_valid_records(const PrpRawBatch& b, uint32_t type_counts[4]) {
    std::vector<std::vector<PrpRecord>> out(b.n);
    const auto in_row = [](const std::vector<uint32_t>& prefix, const std::vector<uint32_t>& ids, uint32_t t,
                           uint32_t e) {
        // Searches only the part of ids between prefix[t] and prefix[t + 1], so an id listed for
        // another task does not count.
        return std::find(ids.begin() + prefix[t], ids.begin() + prefix[t + 1], e) != ids.begin() + prefix[t + 1];
    };
    std::fill(type_counts, type_counts + 4, 0u);
    for (uint32_t t = 0; t < b.n; ++t)
        for (uint32_t j = 0; j < std::min(b.counts[t], b.capacity); ++j) {
            // Tasks have fixed blocks of slots: with a capacity of 8, hit 2 of task 1 is in slot
            // 10.
            const uint32_t s = t * b.capacity + j;
            const uint2 h = b.ids[s];
            const uint32_t type = h.x >> 30, a = h.x & 0x3FFFFFFFu;
            // Types 0 and 1 look up the destination, in the face and the edge row; type 2 looks up
            // the source, with its type bits removed.
            const bool valid = type == 0   ? in_row(b.face_prefix, b.face_ids, t, h.y)
                               : type == 1 ? in_row(b.edge_prefix, b.edge_ids, t, h.y)
                               : type == 2 ? in_row(b.src_prefix, b.src_ids, t, a)
                                           : false;
            if (!valid) continue;
            out[t].emplace_back(t, h.x, h.y, b.attrs[s].x, b.attrs[s].y);
            // The fourth counter holds the total of all types. It is free for that, because type 3
            // hits were dropped above.
            type_counts[type]++, type_counts[3]++;
        }
    return out;
}

// Counters of one pass: per task, four type counters, the overflow flag.
struct PrpFilterLists {
    std::vector<uint32_t> task_counters, type_counters, overflow{0};
    std::vector<uint2> out_ids;
    std::vector<float4> out_attrs;
    std::vector<uint32_t> out_tasks;
};

// Runs one pass in the given mode. The counters in l are both input and output, so the caller sets
// them before each pass: zeros for counting, start positions for scattering. The output lists must
// be sized beforehand.
template <typename Binder>
void prp_run_filter(PrpKernelDevice& d, Binder& bind, const PrpRawBatch& b, PrpFilterLists& l, uint32_t mode,
                    uint32_t thread_limit, uint32_t compact_capacity) {
    const typename Binder::template record<PrpExactFilterKernelArguments> a{
        bind(b.ids), bind(b.attrs), bind(b.counts), bind(b.offsets), bind(b.face_prefix), bind(b.face_ids),
        bind(b.edge_prefix), bind(b.edge_ids), bind(b.src_prefix), bind(b.src_ids), bind(l.task_counters),
        bind(l.type_counters), bind(l.overflow), bind(l.out_ids), bind(l.out_attrs), bind(l.out_tasks),
        b.capacity, b.n, thread_limit, compact_capacity, mode};
    run_prp_kernel(
        d, bind, [](const auto& args) { host_indexed_exact_filter(args); }, d.shaders.shader_indexed_exact_filter, a,
        thread_limit);
}

}  // namespace

TEST(PrpExactFilter, CountAndScatterPassesKeepExactlyTheHostFiltersRecordsTaskByTask) {
    PrpKernelDevice d;
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;
        uint32_t capacity;
    };
    // Counts above the capacity (an overflowed attempt): the count pass reads
    // each task's own slots only.
    const Case cases[] = {{"sound", {5, 0, 8, 3}, 8}, {"an empty first task", {0, 6, 1}, 8},
                          {"overflowed attempt", {12, 3, 9}, 8}, {"one slot each", {1, 1}, 1}};
    for (const Case& c : cases)
        for (size_t tasks : {size_t{1}, size_t{8}}) {
            tavra::fiber::TaskLimit limit(tasks);
            const PrpRawBatch b = prp_raw_batch(c.counts, c.capacity, 3);
            uint32_t type_counts[4];
            const std::vector<std::vector<PrpRecord>> valid = prp_valid_records(b, type_counts);
            for_each_prp_path(d, [&](auto& bind) {
                SCOPED_TRACE(testing::Message() << std::remove_reference_t<decltype(bind)>::name << " " << c.name);
                PrpFilterLists l;
                l.task_counters.assign(b.n, 0u);
                l.type_counters.assign(4, 0u);
                // Counting uses one thread per slot, filled or not, so tasks * capacity threads,
                // and no output space.
                prp_run_filter(d, bind, b, l, prp_exact_count_pass, b.n * b.capacity, 0);
                std::vector<uint32_t> valid_counts, valid_offsets;
                uint32_t total = 0;
                for (const auto& r : valid) {
                    valid_counts.push_back(uint32_t(r.size()));
                    // The offset is taken before the count is added, so an empty task shares its
                    // offset with the next one.
                    valid_offsets.push_back(total);
                    total += uint32_t(r.size());
                }
                EXPECT_EQ(l.task_counters, valid_counts);
                EXPECT_EQ(l.type_counters, std::vector<uint32_t>(type_counts, type_counts + 4));
                EXPECT_EQ(l.overflow[0], 0u);
                // When a count exceeds the capacity, some hits were not stored and the raw offsets
                // no longer match the slots, so this case ends after the count pass. With counts
                // 12, 3 and 9 at capacity 8 that applies; a count equal to the capacity goes on.
                if (c.capacity < *std::max_element(c.counts.begin(), c.counts.end())) return;

                // Scatter with the cursors at the valid offsets, one thread per
                // stored raw hit.
                l.task_counters = valid_offsets;
                l.out_ids.assign(total, {});
                l.out_attrs.assign(total, {});
                // The fill value is no task index, so an output slot that was not written fails
                // the comparison.
                l.out_tasks.assign(total, 0xEEEEEEEEu);
                uint32_t raw_total = 0;
                for (uint32_t cnt : c.counts) raw_total += cnt;
                // The capacity equals the number of valid hits, so a single surplus write would
                // raise the overflow flag.
                prp_run_filter(d, bind, b, l, prp_exact_scatter_pass, raw_total, total);
                EXPECT_EQ(l.overflow[0], 0u);
                for (uint32_t t = 0; t < b.n; ++t) {
                    std::vector<PrpRecord> got;
                    for (uint32_t k = valid_offsets[t]; k < valid_offsets[t] + valid_counts[t]; ++k)
                        got.emplace_back(l.out_tasks[k], l.out_ids[k].x, l.out_ids[k].y, l.out_attrs[k].x,
                                         l.out_attrs[k].y);
                    // Threads of one task may take its output slots in any order; only the set of
                    // records in the task's range is fixed.
                    std::sort(got.begin(), got.end());
                    std::vector<PrpRecord> want = valid[t];
                    std::sort(want.begin(), want.end());
                    EXPECT_EQ(got, want) << "task " << t;
                }
            });
        }
}

TEST(PrpExactFilter, AScatterPastTheCompactCapacityWritesNothingAndSetsTheFlagAndNoTasksDoNothing) {
    PrpKernelDevice d;
    const PrpRawBatch b = prp_raw_batch({8, 8}, 8, 4);
    uint32_t type_counts[4];
    const std::vector<std::vector<PrpRecord>> valid = prp_valid_records(b, type_counts);
    const uint32_t total = type_counts[3];
    // With four or fewer valid hits nothing would overflow and the checks below would lose their
    // meaning.
    ASSERT_GT(total, 4u);
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        PrpFilterLists l;
        // Cursors start where the valid hits of each task belong, so together the two tasks aim at
        // slots 0 to total - 1 exactly once.
        l.task_counters = {0, uint32_t(valid[0].size())};
        l.type_counters.assign(4, 0u);
        // The lists are longer than the capacity passed to the kernel, so a write past the
        // capacity lands in memory that the test can inspect.
        l.out_ids.assign(total, {});
        l.out_attrs.assign(total, {});
        l.out_tasks.assign(total, 0xEEEEEEEEu);
        const uint32_t capacity = 4;
        prp_run_filter(d, bind, b, l, prp_exact_scatter_pass, 16, capacity);
        EXPECT_EQ(l.overflow[0], 1u) << path;
        // Exactly the first four slots are written: a hit whose place is within the capacity is
        // still stored, even though others overflow.
        for (uint32_t k = 0; k < total; ++k) EXPECT_EQ(l.out_tasks[k] != 0xEEEEEEEEu, k < capacity) << path << " " << k;

        // With no task every thread ends at once.
        PrpRawBatch none = b;
        // The lists keep their contents and 16 threads still start, so only the task count of zero
        // can stop the work.
        none.n = 0;
        PrpFilterLists m;
        m.task_counters.assign(2, 0u);
        m.type_counters.assign(4, 0u);
        prp_run_filter(d, bind, none, m, prp_exact_count_pass, 16, 0);
        EXPECT_EQ(m.type_counters, std::vector<uint32_t>(4, 0u)) << path;
        EXPECT_EQ(m.task_counters, std::vector<uint32_t>(2, 0u)) << path;
    });
}

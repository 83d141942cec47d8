/*
 * Checks which component a task ends up with and which hits keep their flags. Two tests run the
 * whole culling sequence on folded cloth and compare with a host oracle, once with coverage
 * computed in one go and once in small chunks. The last test feeds the selection kernel hand-made
 * root records, so that single criteria decide. The order of choice is larger coverage, more kept
 * hits, smaller high key word, smaller low key word, smaller root. A root number equal to H stands
 * for no component.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_selection.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cluster_culling_fixture.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;

// Besides the chosen root, the number of attached components of a task and the size of its largest
// one are compared, for three random batches and for task limits 1 and 8.
TEST(PrpComponentSelection, EachTaskKeepsTheHitsOfTheComponentTheRuleChoosesWhateverTheTaskCount) {
    PrpKernelDevice d;
    for (uint32_t seed : {41u, 42u, 43u}) {
        const PrpCullingBatch b = prp_culling_batch(untangling_scenes::cloth_folded_through_itself(4), 3, 150, seed);
        const PrpCullingOracle o = prp_culling_oracle(b);
        for (size_t tasks : {size_t{1}, size_t{8}}) {
            tavra::fiber::TaskLimit limit(tasks);
            for_each_prp_path(d, [&](auto& bind) {
                const char* path = std::remove_reference_t<decltype(bind)>::name;
                const PrpCullingLists l = prp_run_culling(d, bind, b, b.D);
                for (uint32_t t = 0; t < b.n; ++t) {
                    SCOPED_TRACE(testing::Message() << path << " seed " << seed << " task " << t);
                    const uint32_t r = o.selected[t];
                    EXPECT_EQ(l.selected_roots[t], r);
                    // Recomputed from the oracle's components. Only attached ones of this task
                    // count, and largest goes by all their hits, not by the kept ones.
                    uint32_t count = 0, largest = 0;
                    for (const auto& [root, k] : o.components)
                        if (k.task == t && k.attached) ++count, largest = std::max(largest, k.hits);
                    EXPECT_EQ(l.component_count[t], count);
                    EXPECT_EQ(l.largest_hits[t], largest);
                    // b.H is one past the last root. The reset values are the worst of their
                    // criterion: zero where the larger value wins, 0xFFFFFFFF where the smaller
                    // key wins.
                    if (r == b.H) {
                        EXPECT_EQ(l.selected_coverage[t], 0u);
                        EXPECT_EQ(l.selected_hits[t], 0u);
                        EXPECT_EQ(l.selected_keys[t], 0xFFFFFFFFu);
                        EXPECT_EQ(l.selected_key_highs[t], 0xFFFFFFFFu);
                        EXPECT_EQ(l.selected_geom[t], 0.0f);
                        continue;
                    }
                    const PrpCullingOracle::Component& k = o.components.at(r);
                    EXPECT_EQ(l.selected_coverage[t], k.coverage);
                    // The selected hit count is that of the kept hits, unlike largest_hits above.
                    EXPECT_EQ(l.selected_hits[t], k.kept);
                    EXPECT_EQ((uint64_t(l.selected_key_highs[t]) << 32) | l.selected_keys[t], k.key);
                    EXPECT_EQ(l.selected_geom[t], k.geom);
                }
                EXPECT_EQ(l.flags, o.flags) << path << " seed " << seed;
            });
        }
    }
}

// Coverage in chunks of 1, 3 and 7 dense numbers, fewer than the valid
// components: every component's coverage that of the rules, and the same
// choice and flags as from one chunk.
TEST(PrpComponentSelection, CoverageInChunksSmallerThanTheComponentCountFollowsTheRules) {
    // The run with a single chunk is the reference for the chunked ones. Chunking may change how
    // coverage is gathered but not a single result.
    PrpKernelDevice d;
    const PrpCullingBatch b = prp_culling_batch(untangling_scenes::cloth_folded_through_itself(4), 3, 150, 41);
    const PrpCullingOracle o = prp_culling_oracle(b);
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        const PrpCullingLists whole = prp_run_culling(d, bind, b, b.D);
        for (const uint32_t chunk : {1u, 3u, 7u}) {
            SCOPED_TRACE(testing::Message() << path << " chunk " << chunk);
            const PrpCullingLists l = prp_run_culling(d, bind, b, b.D, 0, chunk);
            // More than 2 * chunk valid components need at least three chunks, for example 15 or
            // more components at a chunk of 7. Without this a run could pass with no chunk
            // boundary crossed.
            ASSERT_GT(l.valid_count[0], 2 * chunk);
            for (const auto& [root, k] : o.components)
                if (k.attached) EXPECT_EQ(l.root_coverage[root], k.coverage) << "root " << root;
            // Compares the whole list, so it also covers the entries of roots without an attached
            // component, which the loop above skips.
            EXPECT_EQ(l.root_coverage, whole.root_coverage);
            EXPECT_EQ(l.selected_roots, whole.selected_roots);
            EXPECT_EQ(l.selected_coverage, whole.selected_coverage);
            EXPECT_EQ(l.flags, o.flags);
        }
    });
}

TEST(PrpComponentSelection, TiesFallToKeptHitsThenTheKeyThenTheRootAndATaskWithoutComponentsLosesItsHits) {
    PrpKernelDevice d;
    // One hand-made root record. The two key words are separate so that a case can set them
    // against each other.
    struct Root {
        uint32_t task, hits, kept, coverage, key_high, key_low;
    };
    struct Case {
        const char* name;
        std::vector<Root> roots;  // root i; hits 0 or task 9 mark no component
        uint32_t selected;        // of task 0
    };
    // H doubles as the value for no selection. The cases fill at most two of the five roots, and
    // the rest keep their reset values and must not win.
    const uint32_t none = 5;  // H
    // In the first five cases root 1 wins on the named criterion, ties on those before it and
    // loses on those after it, so criteria taken in the wrong order would pick root 0. With the
    // key words (3, 0) against (2, 9), root 1 wins by 2 < 3 although its low word is larger.
    const std::vector<Case> cases{
        {"coverage first", {{0, 9, 9, 3, 0, 0}, {0, 1, 1, 5, 7, 7}}, 1},
        {"then kept hits", {{0, 9, 5, 2, 0, 0}, {0, 9, 7, 2, 7, 7}}, 1},
        {"zero coverage falls to kept hits", {{0, 9, 5, 0, 0, 0}, {0, 9, 7, 0, 7, 7}}, 1},
        {"then the high key word", {{0, 9, 7, 2, 3, 0}, {0, 9, 7, 2, 2, 9}}, 1},
        {"then the low key word", {{0, 9, 7, 2, 2, 9}, {0, 9, 7, 2, 2, 8}}, 1},
        {"then the smallest root", {{0, 9, 7, 2, 2, 8}, {0, 9, 7, 2, 2, 8}}, 0},
        {"other tasks do not compete", {{1, 9, 9, 9, 0, 0}, {0, 1, 1, 1, 5, 5}}, 1},
        {"no valid component", {{0, 0, 0, 0, 0, 0}, {1, 4, 4, 4, 0, 0}}, none},
    };
    for_each_prp_path(d, [&](auto& bind) {
        using Binder = std::remove_reference_t<decltype(bind)>;
        for (const Case& c : cases) {
            std::vector<uint32_t> task(none, 0xFFFFFFFFu), hits(none, 0u), kept(none, 0u), attached(none, 0u),
                coverage(none, 0u), high(none, ~0u), low(none, ~0u), count(2, 0u), largest(2, 0u);
            for (size_t r = 0; r < c.roots.size(); ++r) {
                const Root& x = c.roots[r];
                task[r] = x.task, hits[r] = x.hits, kept[r] = x.kept, coverage[r] = x.coverage;
                high[r] = x.key_high, low[r] = x.key_low, attached[r] = x.hits > 0;
            }
            // Five lists of two tasks each, packed into one vector and bound as slices: coverage
            // and kept hits start at 0, the two key words at ~0 and the root at none. Task 0's
            // root is therefore best[8].
            std::vector<uint32_t> best{0, 0, 0, 0, ~0u, ~0u, ~0u, ~0u, none, none};
            // Only the pass number changes between the five runs. The values in best carry over
            // from one to the next, so it must be set up once before the loop and not inside it.
            for (uint32_t pass = 0; pass < 5; ++pass) {
                const typename Binder::template record<PrpComponentSelectionKernelArguments> a{
                    bind(std::as_const(task)), bind(std::as_const(hits)), bind(std::as_const(attached)),
                    bind(std::as_const(coverage)), bind(std::as_const(kept)), bind(std::as_const(low)),
                    bind(std::as_const(high)), bind(best, 0, 2), bind(best, 2, 2), bind(best, 4, 2),
                    bind(best, 6, 2), bind(best, 8, 2), bind(count), bind(largest), pass, none};
                run_prp_kernel(
                    d, bind, [](const auto& args) { host_component_selection(args); },
                    d.shaders.shader_component_selection, a, none);
            }
            EXPECT_EQ(best[8], c.selected) << Binder::name << ": " << c.name;
        }
    });
}

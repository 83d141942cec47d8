// The adaptive k-ring expansion with scripted callbacks: when a runtime
// finishes, how rings grow and stop at their limits, pruning against the best
// eligible result, the statistics, and the fatal ends; then once with the host
// callbacks on a shared scene.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

// A process-wide parameter record for the length of a test.
struct ExpansionParams {
    // A new record for each test that declares this struct, so debug switches and statistics do
    // not carry over. Tests change settings through this pointer.
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    ExpansionParams() { set_scene_params_ptr(params); }
};

PrpStandardContourRuntime scripted_runtime(uint32_t combos, std::array<uint32_t, 2> start,
                                           std::array<uint32_t, 2> limit) {
    // The per-combo flags start at 1 and the current levels at 77, all values a run has to
    // overwrite. A run that skipped its reset would leave them visible to the checks.
    PrpStandardContourRuntime r;
    r.combo_dirs.assign(combos, tavra::float3{0, 1, 0});
    // Combo ids index the per-combo arrays, so they must stay below the number of combos.
    for (uint32_t c = 0; c < combos; c++) r.combo_ids.push_back(c);
    r.combo_terminal.assign(combos, 1);
    r.objective_pruned.assign(combos, 1);
    r.combo_present.assign(combos, 1);
    r.combo_results.resize(combos);
    r.initial_kring = start;
    // No test starts at 77, so seeing it later means the initial levels were not copied.
    r.kring = {77, 77};
    r.kring_limit = limit;
    return r;
}

// A result with the given normalised objective (coverage 1) and frontier hops;
// objective +inf makes it invalid.
PRPMinContourHitInfo scripted_result(float objective, uint32_t hop_src, uint32_t hop_dst) {
    // The frontier hops steer the expansion: a hop equal to the side's current level means the
    // hits touched the outermost ring, and a smaller one means they ended inside it.
    PRPMinContourHitInfo r;
    r.hits.resize(1);
    r.hit_count = 1;
    // Differs from the single kept hit so that the statistics cannot confuse the two counts.
    r.unculled = 3;
    r.objective = objective;
    r.coverage = 1.0f;
    r.covered_anchor_count = r.boundary_anchor_count = 1;
    r.max_frontier_hop_src = hop_src;
    r.max_frontier_hop_dst = hop_dst;
    return r;
}

// Records the levels each build saw and answers each (runtime, combo, kring)
// with `answer`.
struct Script {
    using Answer = std::function<PRPMinContourHitInfo(uint32_t n, uint32_t combo, std::array<uint32_t, 2> k)>;
    // Keeps a pointer to the caller's runtimes, and both callbacks capture this object, so the
    // vector and the script must outlive a run.
    Script(std::vector<PrpStandardContourRuntime>* r, Answer a) : runtimes(r), answer(std::move(a)) {}
    std::vector<PrpStandardContourRuntime>* runtimes;
    Answer answer;
    std::vector<std::map<uint32_t, std::array<uint32_t, 2>>> builds;  // per build: runtime -> kring
    std::vector<std::pair<uint32_t, uint32_t>> evaluations;           // (combo, batch size)

    // Stores the levels as they stand when the build is called, which lets a test replay the
    // growth afterwards. Successive runs append to the same list.
    PrpCandidateBuilder builder() {
        return [this](const std::vector<uint32_t>& ids) {
            auto& b = builds.emplace_back();
            for (const uint32_t n : ids) b[n] = (*runtimes)[n].kring;
        };
    }
    PrpComboEvaluator evaluator() {
        return [this](const std::vector<uint32_t>& ids, uint32_t combo, bool within) {
            EXPECT_TRUE(within);
            evaluations.emplace_back(combo, uint32_t(ids.size()));
            // The result list is indexed by runtime number, not by position in ids, so it is as
            // long as the runtimes and leaves default entries for those not asked about.
            std::vector<PRPMinContourHitInfo> out(runtimes->size());
            for (const uint32_t n : ids) out[n] = answer(n, combo, (*runtimes)[n].kring);
            return out;
        };
    }
    // Drives the real expansion loop with the two scripted callbacks; the summary argument is
    // passed straight on.
    void run(const std::vector<uint32_t>& ids, bool summary = true) {
        evaluate_current_runtime_directions_template(*runtimes, ids, summary, builder(), evaluator());
    }
};

// With no combo to evaluate there is no eligible result, so the runtime ends both finished and
// exhausted. The build still happens once.
TEST(PrpKringExpansion, RuntimeWithoutCombosFinishesExhaustedAfterOneBuild) {
    ExpansionParams live;
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(0, {3, 3}, {9, 9})};
    Script s{&rts, [](uint32_t, uint32_t, auto) { return PRPMinContourHitInfo{}; }};
    s.run({0});
    EXPECT_EQ(s.builds.size(), 1u);
    EXPECT_TRUE(s.evaluations.empty());
    EXPECT_TRUE(rts[0].expansion_finished);
    EXPECT_TRUE(rts[0].expansion_exhausted);
    EXPECT_EQ(rts[0].kring, (std::array<uint32_t, 2>{3, 3})) << "started from the initial levels";
}

TEST(PrpKringExpansion, ResultsInsideTheirRingsFinishAtTheFirstLevel) {
    ExpansionParams live;
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(3, {3, 3}, {9, 9}), scripted_runtime(2, {4, 2}, {9, 9})};
    // Hop 1 is below all four starting levels 3, 3, 4 and 2, so no ring is touched and nothing has
    // to grow.
    Script s{&rts, [](uint32_t n, uint32_t c, auto) { return scripted_result(1.0f + float(c + n), 1, 1); }};
    s.run({0, 1});
    EXPECT_EQ(s.builds.size(), 1u);
    // Combos 0 and 1 exist on both runtimes and are evaluated in batches of two. Combo 2 exists on
    // runtime 0 alone.
    EXPECT_EQ(s.evaluations,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 2}, {2, 1}}))
        << "one batch per combo of the runtimes that have it";
    for (uint32_t n = 0; n < 2; n++) {
        const auto& r = rts[n];
        EXPECT_TRUE(r.expansion_finished);
        EXPECT_FALSE(r.expansion_exhausted);
        for (const uint32_t c : r.combo_ids) {
            const PRPMinContourHitInfo& res = r.combo_results[c];
            EXPECT_TRUE(res.eligible);
            EXPECT_FALSE(res.full_mesh_evaluated);
            // The script leaves the indices and the level count unset, so these values come from
            // the expansion itself.
            EXPECT_EQ(res.contour_idx, n);
            EXPECT_EQ(res.combo_idx, c);
            EXPECT_EQ(res.expansion_level_count, 1u);
            EXPECT_EQ(r.combo_terminal[c], 1);
            EXPECT_EQ(r.combo_present[c], 1);
            EXPECT_EQ(r.objective_pruned[c], 0) << "terminal combos are never pruned";
        }
    }
}

TEST(PrpKringExpansion, TheTouchedSideDoublesUpToItsLimit) {
    ExpansionParams live;
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(1, {0, 3}, {5, 9})};
    // The hits always reach the outermost source ring.
    Script s{&rts, [](uint32_t, uint32_t, std::array<uint32_t, 2> k) { return scripted_result(1.0f, k[0], 0); }};
    s.run({0});
    std::vector<uint32_t> levels;
    // Index 0 of the stored pair is the source side of runtime 0.
    for (const auto& b : s.builds) levels.push_back(b.at(0)[0]);
    // Level 0 grows to 1, after which each step doubles. The step from 4 would give 8 and is cut
    // to the limit 5.
    EXPECT_EQ(levels, (std::vector<uint32_t>{0, 1, 2, 4, 5}));
    for (const auto& b : s.builds) EXPECT_EQ(b.at(0)[1], 3u) << "the other side keeps its level";
    const PRPMinContourHitInfo& res = rts[0].combo_results[0];
    EXPECT_TRUE(res.eligible) << "at its limit the source side no longer counts as a frontier";
    // The count includes the first evaluation at level 0, so it matches the five builds.
    EXPECT_EQ(res.expansion_level_count, 5u);
    EXPECT_FALSE(rts[0].expansion_exhausted);
}

TEST(PrpKringExpansion, InvalidResultsGrowBothSidesUntilBothReachTheirLimits) {
    ExpansionParams live;
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(2, {1, 3}, {2, 4})};
    // Both hops are 0 and lie inside the rings, so the growth here comes from the invalid
    // objective, not from a touched ring.
    Script s{&rts, [](uint32_t, uint32_t, auto) { return scripted_result(INFINITY, 0, 0); }};
    s.run({0});
    ASSERT_EQ(s.builds.size(), 2u);
    // Level 1 doubles to 2, and 3 would double to 6 but is cut to 4. Both limits are reached in
    // one step.
    EXPECT_EQ(s.builds[1].at(0), (std::array<uint32_t, 2>{2, 4}));
    for (uint32_t c = 0; c < 2; c++) {
        // The limits here are 2 and 4, so this flag goes by reaching the limits and not by the
        // unlimited level.
        EXPECT_TRUE(rts[0].combo_results[c].full_mesh_evaluated);
        EXPECT_FALSE(rts[0].combo_results[c].eligible);
        EXPECT_EQ(rts[0].combo_terminal[c], 1);
    }
    EXPECT_TRUE(rts[0].expansion_finished);
    EXPECT_TRUE(rts[0].expansion_exhausted) << "no eligible result";
}

TEST(PrpKringExpansion, CombosNoBetterThanTheBestEligibleArePruned) {
    ExpansionParams live;
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(3, {1, 1}, {8, 8})};
    // Combo 0 is eligible at once with q = 1; combos 1 (q = 2) and 2 (q =
    // 0.5) touch the source frontier.
    Script s{&rts, [](uint32_t, uint32_t c, std::array<uint32_t, 2> k) {
                 const float q[3] = {1.0f, 2.0f, 0.5f};
                 // Combo 0 reports hop 0 and is done at level 1. The others report the current
                 // source level and so ask for more until their side is at its limit.
                 return scripted_result(q[c], c == 0 ? 0 : k[0], 0);
             }};
    s.run({0});
    const auto& r = rts[0];
    // Once combo 0 sets the best value 1, combo 1 with 2 cannot improve on it and stops. Combo 2
    // with 0.5 still can, so it keeps growing.
    EXPECT_EQ(r.objective_pruned, (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(r.combo_results[1].expansion_level_count, 1u) << "pruned after the first level";
    EXPECT_TRUE(r.combo_results[2].eligible) << "the better combo grew until its ring limit";
    EXPECT_EQ(r.combo_results[2].kring_src, 0xFFFFFFFFu) << "the scripted results keep their own levels";
    // The last level comes from combo 2 alone, through 1, 2, 4 and 8.
    EXPECT_EQ(r.kring[0], 8u);
    EXPECT_FALSE(r.expansion_exhausted);
}

TEST(PrpKringExpansion, StatisticsWithPrpDebugAndTheSummarySwitch) {
    ExpansionParams live;
    SceneParams& p = *live.params;
    // The source side passes through levels 0, 1 and 2 and then stops at its limit, which gives
    // three recorded ranges.
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(1, {0, 2}, {2, 9})};
    Script s{&rts, [](uint32_t, uint32_t, std::array<uint32_t, 2> k) { return scripted_result(1.0f, k[0], 0); }};
    s.run({0});
    EXPECT_TRUE(p.prp_debug_info.uint_stats.empty()) << "nothing without prp_debug";
    p.prp_debug = true;
    // The summary is written at info level and would not reach the captured output under a
    // stricter setting.
    tavra::log_level_info();
    testing::internal::CaptureStderr();
    // Both runs evaluate the same levels, so the second writes the same statistics keys with the
    // same values.
    s.run({0}, false);
    s.run({0}, true);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto& u = p.prp_debug_info.uint_stats;
    for (uint32_t level = 0; level < 3; level++) {
        const std::string prefix = fmt::format("prp.c0.combo0.range{}.", level);
        // Ranges 0, 1 and 2 have source levels 0, 1 and 2. The shift is undefined for range 0,
        // hence the separate case.
        EXPECT_EQ(u.at(prefix + "k_src"), level == 0 ? 0u : 1u << (level - 1));
        EXPECT_EQ(u.at(prefix + "k_dst"), 2u);
        EXPECT_EQ(u.at(prefix + "raw_hits"), 3u);
        EXPECT_EQ(u.at(prefix + "kept_hits"), 1u);
        EXPECT_EQ(u.at(prefix + "covered_anchors"), 1u);
        EXPECT_EQ(u.at(prefix + "anchors"), 1u);
    }
    EXPECT_EQ(u.count("prp.c0.combo0.range3.k_src"), 0u);
    // Only the run with the summary switch logs the best combo.
    size_t lines = 0;
    // Each search restarts one character past the last match. After the first hit the pattern is
    // shorter, so a summary line for another combo would be counted as well.
    for (size_t at = log.find("Contour 0: combo 0, k "); at != std::string::npos; at = log.find("Contour 0: combo", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << log;
}

TEST(PrpKringExpansion, HostCallbacksFinishEveryContourOfAScene) {
    prp_test::Scene scene(untangling_scenes::crossing_squares(8));
    prp_test::Evaluation e(scene, {tavra::float3{0, 1, 0}, tavra::float3{0, -1, 0}, tavra::float3{1, 0, 0}});
    const auto ids = e.all_contours();
    // The same loop as above, now with the callbacks that search the scene's meshes, so levels and
    // results come from actual geometry.
    evaluate_current_runtime_directions_template(e.runtimes, ids, true, prp_host_candidate_builder(e.context, e.runtimes),
                                                 prp_host_combo_evaluator(e.context, e.runtimes));
    bool any_response = false;
    for (const uint32_t n : ids) {
        const auto& r = e.runtimes[n];
        EXPECT_TRUE(r.expansion_finished);
        // Growth never takes a side below the level it started from.
        for (uint32_t s = 0; s < 2; s++) EXPECT_GE(r.kring[s], r.initial_kring[s]);
        // A single contour may end without an eligible result; the scene as a whole must have at
        // least one.
        any_response = any_response || !r.expansion_exhausted;
        for (const uint32_t c : r.combo_ids) {
            EXPECT_EQ(r.combo_present[c], 1);
            // A result kept as final is eligible or saw both whole rings.
            if (r.combo_terminal[c]) {
                EXPECT_TRUE(r.combo_results[c].eligible || r.combo_results[c].full_mesh_evaluated);
            }
        }
    }
    // Guards against a run in which all contours end exhausted and the checks above still hold.
    EXPECT_TRUE(any_response);
    // The re-evaluation callback gives the same results.
    const auto first = e.runtimes;
    // Works on the same runtimes, so the earlier results had to be copied first. The comparison
    // covers all combos, including pruned ones.
    evaluate_directions_callback(e.context, e.runtimes, ids);
    for (const uint32_t n : ids)
        for (const uint32_t c : first[n].combo_ids) {
            EXPECT_EQ(e.runtimes[n].combo_results[c].hits.size(), first[n].combo_results[c].hits.size());
            EXPECT_EQ(e.runtimes[n].combo_results[c].objective, first[n].combo_results[c].objective);
        }
}

TEST(PrpKringExpansionDeathTest, BrokenCallsAreFatal) {
    ExpansionParams live;
    // Each side needs 33 steps to its limit: 0 to 1, then 31 doublings to 2^31, then the cut to
    // 0xFFFFFFFF because 2^32 does not fit. Two sides in turn make 66, one more than the loop
    // allows.
    std::vector<PrpStandardContourRuntime> rts{scripted_runtime(1, {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu})};
    // Each level the hits reach exactly one growable ring: source first, then
    // target, one doubling per level, so the rings need 66 levels.
    Script s{&rts, [](uint32_t, uint32_t, std::array<uint32_t, 2> k) {
                 // Once the source is at its limit the hits move to the target ring, so one side
                 // grows at a time and the number of levels is as large as possible.
                 return k[0] != 0xFFFFFFFFu ? scripted_result(1.0f, k[0], 0) : scripted_result(1.0f, 0, k[1]);
             }};
    EXPECT_DEATH(s.run({0}), "PRP expansion exceeded 65 levels for contours \\[0\\]\\.");
    EXPECT_DEATH(s.run({1}), "PRP k-ring expansion of runtime 1 beyond 1 runtimes\\.");
    // The empty braces pass a callback with no target.
    EXPECT_DEATH(evaluate_current_runtime_directions_template(rts, {0}, false, {}, s.evaluator()),
                 "PRP k-ring expansion needs a candidate builder and an evaluator\\.");
    // The arrays have room for combo 0 alone, so id 1 is the first one out of range.
    rts[0].combo_ids = {1};
    EXPECT_DEATH(s.run({0}), "Invalid PRP combo 1 for contour 0\\.");
    // Restores a valid id; otherwise the next check would end at the combo error before reaching
    // the evaluator.
    rts[0].combo_ids = {0};
    // Returns an empty list, although a result is looked up by runtime number and even runtime 0
    // needs one entry.
    const PrpComboEvaluator short_list = [](const std::vector<uint32_t>&, uint32_t, bool) {
        return std::vector<PRPMinContourHitInfo>{};
    };
    EXPECT_DEATH(evaluate_current_runtime_directions_template(rts, {0}, false, s.builder(), short_list),
                 "PRP evaluator returned 0 results for runtime 0 of combo 0\\.");
}

}  // namespace
}  // namespace qlt

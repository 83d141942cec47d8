/*
 * Checks how the best result is picked from a list of per-combo results. A helper builds a record
 * that qualifies, and the tests change single fields to see whether it still does. Qualifying
 * records are then ranked by objective over coverage squared, depth, cost, hit count and combo
 * index, smaller being better. The pick comes back as an iterator, which is the list's end when
 * nothing qualifies.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"

namespace qlt {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
// NaN is unordered against everything, so a plain less-than cannot rank it. The NaN rows below pin
// down what happens instead.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A result that qualifies, with normalised objective q (coverage 1).
PRPMinContourHitInfo valid_result(uint32_t combo, float q, float depth = 0.1f, float cost = 1.0f,
                                  uint32_t hits = 4) {
    // One default hit is enough for a nonempty list, and hit_count is set separately from it. With
    // coverage 1 the normalised value is q / 1 = q, so callers set the ranking value directly.
    PRPMinContourHitInfo r;
    r.combo_idx = combo;
    r.eligible = true;
    r.hits.resize(1);
    r.covered_anchor_count = 2;
    r.boundary_anchor_count = 2;
    r.coverage = 1.0f;
    r.objective = q;
    r.depth = depth;
    r.cost = cost;
    r.hit_count = hits;
    return r;
}

// The k-ring levels start at all ones, meaning no limit, and frontier_converged starts true while
// the other flags start false. With coverage 0 the quotient is undefined and is reported as
// infinity, so an empty record ranks behind any finite one.
TEST(PrpContourResult, DefaultRecordIsAnEmptyResultWithUnlimitedLevels) {
    const PRPMinContourHitInfo r;
    EXPECT_EQ(r.kring_src, 0xFFFFFFFFu);
    EXPECT_EQ(r.kring_dst, 0xFFFFFFFFu);
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_FALSE(r.eligible || r.terminal || r.full_mesh_evaluated || r.self_collision_flipped);
    EXPECT_EQ(r.objective, 0.0f);
    EXPECT_TRUE(r.hits.empty());
    EXPECT_FALSE(prp_has_valid_hits(r));
    EXPECT_FALSE(prp_has_full_coverage(r));
    EXPECT_EQ(prp_normalized_objective(r), inf);  // coverage 0
}

TEST(PrpContourResult, NormalizedObjectiveIsObjectiveOverCoverageSquaredInDouble) {
    // A float record paired with the double value expected from it.
    struct Case {
        float objective, coverage;
        double expected;  // +inf where not defined
    };
    // Row one: 2 / 0.5^2 = 8. Row four: 1e-20 / 1e-50 = 1e30, which needs the square taken in
    // double. Row five: 1e30 / 1e-10 = 1e40, above the float maximum of about 3.4e38, hence
    // infinity.
    const Case cases[] = {
        {2.0f, 0.5f, 8.0},
        {0.0f, 0.25f, 0.0},
        {3.0f, 1.0f, 3.0},
        {1e-20f, 1e-25f, 1e30},  // coverage^2 underflows in float
        {1e30f, 1e-5f, INFINITY},  // beyond FLT_MAX
        {FLT_MAX, 1.0f, FLT_MAX},
        {nan, 1.0f, INFINITY},
        {inf, 1.0f, INFINITY},
        {1.0f, inf, INFINITY},
        {1.0f, nan, INFINITY},
        {1.0f, 0.0f, INFINITY},
        {1.0f, -0.5f, INFINITY},
    };
    for (const auto& c : cases) {
        PRPMinContourHitInfo r;
        r.objective = c.objective;
        r.coverage = c.coverage;
        const double q = prp_normalized_objective(r);
        // Infinite values need an exact comparison because inf minus inf is NaN. For finite values
        // the tolerance is relative, so an expected 0 must be hit exactly.
        if (std::isinf(c.expected))
            EXPECT_EQ(q, c.expected) << c.objective << " / " << c.coverage << "^2";
        else  // one float rounding of the double quotient
            EXPECT_NEAR(q, c.expected, 1e-7 * c.expected) << c.objective << " / " << c.coverage << "^2";
    }
}

TEST(PrpContourResult, ValidHitsAndFullCoveragePredicates) {
    using Edit = std::function<void(PRPMinContourHitInfo&)>;
    // Each edit starts from a qualifying record, so a rejection can be blamed on that edit alone.
    struct Case {
        const char* what;
        Edit edit;
        bool valid;
    };
    const Case cases[] = {
        {"qualifying", [](auto&) {}, true},
        {"not eligible", [](auto& r) { r.eligible = false; }, false},
        {"no hits", [](auto& r) { r.hits.clear(); }, false},
        {"no covered pair", [](auto& r) { r.covered_anchor_count = 0; }, false},
        {"objective NaN", [](auto& r) { r.objective = nan; }, false},
        {"objective inf", [](auto& r) { r.objective = inf; }, false},
        {"coverage 0", [](auto& r) { r.coverage = 0.0f; }, false},
        {"coverage negative", [](auto& r) { r.coverage = -1.0f; }, false},
        {"coverage NaN", [](auto& r) { r.coverage = nan; }, false},
        {"coverage inf", [](auto& r) { r.coverage = inf; }, false},
        {"terminal does not matter", [](auto& r) { r.terminal = true; }, true},
    };
    for (const auto& c : cases) {
        auto r = valid_result(0, 1.0f);
        c.edit(r);
        EXPECT_EQ(prp_has_valid_hits(r), c.valid) << c.what;
        // Not qualifying alone, and never chosen over a later qualifying entry.
        const std::vector<PRPMinContourHitInfo> alone{r};
        // For a list of one, the search returns its begin if the record qualifies and its end if
        // not.
        EXPECT_EQ(find_best_result_in_combo_results(alone) == alone.begin(), c.valid) << c.what;
        // The second entry is worse in every ranking field, so it can win only when the edited
        // record is not a candidate at all.
        const std::vector<PRPMinContourHitInfo> pair{r, valid_result(1, 1e6f, 9.0f, 9.0f, 99)};
        EXPECT_EQ(find_best_result_in_combo_results(pair) - pair.begin(), c.valid ? 0 : 1) << c.what;
    }

    struct Coverage {
        uint32_t covered, total;
        bool full;
    };
    // Full coverage needs at least one boundary anchor: 0 of 0 does not count as full.
    for (const auto& c : {Coverage{0, 0, false}, Coverage{3, 3, true}, Coverage{2, 3, false}}) {
        PRPMinContourHitInfo r;
        r.covered_anchor_count = c.covered;
        r.boundary_anchor_count = c.total;
        EXPECT_EQ(prp_has_full_coverage(r), c.full) << c.covered << "/" << c.total;
    }
}

// A later criterion is consulted only when the earlier ones tie, so most rows give the expected
// loser better values further down the chain.
TEST(PrpContourResult, BestResultFollowsTheComparisonChain) {
    struct Case {
        const char* what;
        std::vector<PRPMinContourHitInfo> list;
        long best;  // index, -1: end
    };
    const float q_overflow = 1e30f;  // with coverage 1e-5 its q is +inf
    // Still qualifies, since objective and coverage are finite and positive, although the quotient
    // 1e30 / 1e-10 overflows. Cost 0 and one hit would win the later steps, so losing must come
    // from the quotient.
    auto overflowing = [&](uint32_t combo, float depth = 0.0f) {
        auto r = valid_result(combo, q_overflow, depth, 0.0f, 1);
        r.coverage = 1e-5f;
        return r;
    };
    // Near 1, a gap of 2e-5 decides on q but 5e-6 counts as a tie and passes to depth. Near 0 a
    // gap of 5e-8 is also a tie, as it is for depth. Infinite or NaN values lose to finite ones,
    // and two of them tie.
    const Case cases[] = {
        {"empty list", {}, -1},
        {"only defaults", {PRPMinContourHitInfo{}, PRPMinContourHitInfo{}}, -1},
        {"single entry", {PRPMinContourHitInfo{}, valid_result(1, 5.0f)}, 1},
        {"smaller q wins", {valid_result(0, 2.0f), valid_result(1, 1.0f, 9.0f, 9.0f, 99)}, 1},
        {"larger q loses", {valid_result(0, 1.0f, 9.0f, 9.0f, 99), valid_result(1, 2.0f)}, 0},
        {"finite q beats overflow to inf", {overflowing(0), valid_result(1, 1e6f, 9.0f, 9.0f, 99)}, 1},
        {"inf q never beats finite q", {valid_result(0, 1e6f, 9.0f, 9.0f, 99), overflowing(1)}, 0},
        {"two inf q: depth decides", {overflowing(0, 0.5f), overflowing(1, 0.1f)}, 1},
        {"q beyond tolerance decides", {valid_result(0, 1.0f, 0.0f), valid_result(1, 1.0f - 2e-5f, 9.0f)}, 1},
        {"q within tolerance: depth decides", {valid_result(0, 1.0f, 0.2f), valid_result(1, 1.0f - 5e-6f, 0.3f)},
         0},
        {"q within absolute tolerance", {valid_result(0, 0.0f, 0.2f), valid_result(1, 5e-8f, 0.1f)}, 1},
        {"depth within tolerance: cost decides",
         {valid_result(0, 1.0f, 0.1f, 2.0f), valid_result(1, 1.0f, 0.1f + 5e-8f, 1.0f)},
         1},
        {"finite depth beats NaN depth", {valid_result(0, 1.0f, nan, 0.0f), valid_result(1, 1.0f, 5.0f, 9.0f)}, 1},
        {"NaN depth never beats finite", {valid_result(0, 1.0f, 5.0f, 9.0f), valid_result(1, 1.0f, nan, 0.0f)}, 0},
        {"finite cost beats inf cost", {valid_result(0, 1.0f, 0.1f, inf, 1), valid_result(1, 1.0f, 0.1f, 7.0f, 9)},
         1},
        {"cost tie: fewer hits win", {valid_result(0, 1.0f, 0.1f, 1.0f, 5), valid_result(1, 1.0f, 0.1f, 1.0f, 4)},
         1},
        {"hit tie: smaller combo wins", {valid_result(3, 1.0f), valid_result(2, 1.0f)}, 1},
        {"full tie keeps the first", {valid_result(2, 1.0f), valid_result(2, 1.0f), valid_result(2, 1.0f)}, 0},
        {"two NaN costs pass on to hits", {valid_result(0, 1.0f, 0.1f, nan, 5), valid_result(1, 1.0f, 0.1f, nan, 3)},
         1},
        {"best is carried along the list",
         {valid_result(0, 3.0f), valid_result(1, 1.0f), PRPMinContourHitInfo{}, valid_result(2, 2.0f)},
         1},
    };
    for (const auto& c : cases) {
        const auto it = find_best_result_in_combo_results(c.list);
        // Turns the iterator into an index, with -1 for the end, so that failures print a readable
        // number.
        const long got = it == c.list.end() ? -1 : long(it - c.list.begin());
        EXPECT_EQ(got, c.best) << c.what;
    }
}

}  // namespace
}  // namespace qlt

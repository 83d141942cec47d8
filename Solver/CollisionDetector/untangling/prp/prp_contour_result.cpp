/*
 * Decides which evaluated combo of a contour is best. The search skips results without valid hits
 * and lets each remaining one challenge the best so far through a chain of comparisons, where a
 * later criterion counts only if the earlier ones are undecided. The functions keep no state and
 * do not change the results.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace qlt {

namespace {

enum class Verdict { candidate_wins, best_stays, undecided };

// Smaller wins beyond a tolerance relative to the larger magnitude; a finite
// value beats a non-finite one; two non-finite values pass on.
Verdict compare_smaller(float best, float candidate) {
    const bool best_finite = std::isfinite(best), candidate_finite = std::isfinite(candidate);
    if (best_finite != candidate_finite) return candidate_finite ? Verdict::candidate_wins : Verdict::best_stays;
    if (!best_finite) return Verdict::undecided;
    const double b = best, c = candidate;
    // For best = 2 the tolerance is about 2.01e-5: a candidate of 1.9999 wins, while 1.99999 is
    // undecided. The constant part keeps a margin when both values are near 0.
    const double tol = 1e-5 * std::max(std::abs(b), std::abs(c)) + 1e-7;
    if (c + tol < b) return Verdict::candidate_wins;
    if (b + tol < c) return Verdict::best_stays;
    return Verdict::undecided;
}

bool candidate_wins(const PRPMinContourHitInfo& best, const PRPMinContourHitInfo& candidate) {
    for (const Verdict v : {compare_smaller(prp_normalized_objective(best), prp_normalized_objective(candidate)),
                            compare_smaller(best.depth, candidate.depth), compare_smaller(best.cost, candidate.cost)})
        if (v != Verdict::undecided) return v == Verdict::candidate_wins;
    // From here on the comparison is exact. Equal combo indices return false, which keeps the
    // current best.
    if (candidate.hit_count != best.hit_count) return candidate.hit_count < best.hit_count;
    return candidate.combo_idx < best.combo_idx;
}

}  // namespace

bool prp_has_valid_hits(const PRPMinContourHitInfo& result) {
    return result.eligible && !result.hits.empty() && result.covered_anchor_count != 0 &&
           std::isfinite(result.objective) && std::isfinite(result.coverage) && result.coverage > 0.0f;
}

bool prp_has_full_coverage(const PRPMinContourHitInfo& result) {
    return result.boundary_anchor_count != 0 && result.boundary_anchor_count == result.covered_anchor_count;
}

float prp_normalized_objective(const PRPMinContourHitInfo& result) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (!std::isfinite(result.objective) || !std::isfinite(result.coverage) || !(result.coverage > 0.0f)) return inf;
    // Widened before squaring: a coverage of 1e-25 squares to 0 in float.
    const double coverage = result.coverage;
    // Dividing by the squared coverage penalises partial coverage: an objective of 2 at coverage
    // 0.5 becomes 8.
    const double q = double(result.objective) / (coverage * coverage);
    // Checked before narrowing, because converting a double beyond the float range is undefined
    // behaviour.
    if (!std::isfinite(q) || q > double(FLT_MAX)) return inf;
    return float(q);
}

std::vector<PRPMinContourHitInfo>::const_iterator find_best_result_in_combo_results(
    const std::vector<PRPMinContourHitInfo>& results) {
    auto best = results.end();
    for (auto it = results.begin(); it != results.end(); ++it) {
        if (!prp_has_valid_hits(*it)) continue;
        // end() stands for no best yet and must be tested first, since it cannot be dereferenced.
        if (best == results.end() || candidate_wins(*best, *it)) best = it;
    }
    return best;
}

}  // namespace qlt

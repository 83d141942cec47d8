/*
 * Runs a level-by-level loop over a shrinking set of active runtimes: candidates are rebuilt at
 * each runtime's current kring, each combo is evaluated in one batch over the runtimes that still
 * have it open, and then each runtime either stops or grows its rings. State between levels lives
 * in the runtimes, in combo_results and the flags combo_present, combo_terminal and
 * objective_pruned, all indexed by combo id. The order build, evaluate, decide matters: evaluation
 * works on the lists just built, and the decision reads the flags just written and changes kring
 * for the next build.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

namespace {

// Relies on combo_ids being in ascending order. In an unsorted list an id could be missed, its
// combo would never enter a batch, and decide would then stop with a fatal error because the combo
// is not present.
bool has_combo(const PrpStandardContourRuntime& r, uint32_t combo) {
    return std::binary_search(r.combo_ids.begin(), r.combo_ids.end(), combo);
}

// Clears what an earlier expansion left behind, so a runtime can be expanded repeatedly. Slots of
// combos that are not in combo_ids keep their content.
void reset_runtime(PrpStandardContourRuntime& r, uint32_t n) {
    for (uint32_t s = 0; s < 2; s++) {
        r.candidate_verts[s].clear();
        r.candidate_edges[s].clear();
        r.candidate_faces[s].clear();
    }
    r.expansion_finished = false;
    r.kring = r.initial_kring;
    r.expansion_exhausted = false;
    const size_t combos = r.combo_dirs.size();
    for (const uint32_t c : r.combo_ids) {
        // The later loops index these arrays by combo id without further checks, so a bad id has
        // to be caught here.
        if (c >= combos || c >= r.combo_terminal.size() || c >= r.objective_pruned.size() ||
            c >= r.combo_results.size() || c >= r.combo_present.size())
            fatal("Invalid PRP combo {} for contour {}.", c, n);
        r.combo_terminal[c] = 0;
        r.objective_pruned[c] = 0;
        r.combo_results[c] = PRPMinContourHitInfo{};
        r.combo_present[c] = 0;
    }
}

// One side's next level: double (0 grows to 1), capped at the limit.
uint32_t grown_level(uint32_t k, uint32_t limit) {
    // The product is taken in 64 bits so that doubling a level of 2^31 or more cannot wrap to a
    // small number before the cap. With a limit of 10 the levels run 0, 1, 2, 4, 8, 10.
    const uint64_t doubled = k == 0 ? 1 : 2 * uint64_t(k);
    return uint32_t(std::min<uint64_t>(doubled, limit));
}

// Decides what runtime n does next; true when it stays active with grown rings.
bool decide(PrpStandardContourRuntime& r, uint32_t n) {
    // With no combo to evaluate there is nothing to grow for, so the runtime ends at once and
    // counts as exhausted.
    if (r.combo_ids.empty()) {
        r.expansion_finished = r.expansion_exhausted = true;
        return false;
    }
    float best = std::numeric_limits<float>::infinity();
    bool found = false;
    for (const uint32_t c : r.combo_ids) {
        const PRPMinContourHitInfo& res = r.combo_results[c];
        if (!r.combo_present[c] || !prp_has_valid_hits(res)) continue;
        const float q = prp_normalized_objective(res);
        best = found ? std::min(best, q) : q;
        found = true;
    }
    // The negated comparison prunes ties and NaN objectives as well as worse ones. With a best of
    // 2.0, an open combo at 2.0 is pruned, while one at 1.5 stays open and may still win on larger
    // rings.
    if (found)
        for (const uint32_t c : r.combo_ids)
            if (!r.combo_terminal[c] && r.combo_present[c] && !(prp_normalized_objective(r.combo_results[c]) < best))
                r.objective_pruned[c] = 1;

    const uint32_t k0 = r.kring[0], k1 = r.kring[1], L0 = r.kring_limit[0], L1 = r.kring_limit[1];
    bool live = false, grow[2] = {false, false};
    for (const uint32_t c : r.combo_ids) {
        if (!r.combo_present[c]) fatal("PRP contour {} combo {} was not evaluated.", n, c);
        if (r.combo_terminal[c] || r.objective_pruned[c]) continue;
        live = true;
        const PRPMinContourHitInfo& res = r.combo_results[c];
        const bool valid = prp_result_is_valid(res);
        // An invalid result asks both sides to grow, a valid one only the sides whose hits reach
        // the outermost ring. At levels 2/4 with limits 8/8 and frontier hops 2 and 1, only side 0
        // grows, giving 4/4.
        if (k0 < L0 && (!valid || res.max_frontier_hop_src >= k0)) grow[0] = true;
        if (k1 < L1 && (!valid || res.max_frontier_hop_dst >= k1)) grow[1] = true;
    }
    if (!live) {
        r.expansion_finished = true;
        r.expansion_exhausted = !found;
        return false;
    }
    const uint32_t n0 = grow[0] ? grown_level(k0, L0) : k0;
    const uint32_t n1 = grow[1] ? grown_level(k1, L1) : k1;
    // An open combo is either invalid or at the frontier of a side below its limit, so at least
    // one side must have grown. No growth means the flags and the levels disagree, and the loop
    // would repeat the same level.
    if (n0 <= k0 && n1 <= k1) fatal("PRP expansion stalled for contour {} at k {}/{}.", n, k0, k1);
    r.kring = {n0, n1};
    return true;
}

}  // namespace

bool prp_result_is_valid(const PRPMinContourHitInfo& r) {
    return !r.hits.empty() && r.covered_anchor_count != 0 && std::isfinite(r.objective) && std::isfinite(r.coverage) &&
           r.coverage > 0.0f;
}

void evaluate_current_runtime_directions_template(std::vector<PrpStandardContourRuntime>& runtimes,
                                                  const std::vector<uint32_t>& ids, bool summary,
                                                  const PrpCandidateBuilder& build, const PrpComboEvaluator& evaluate) {
    if (!build || !evaluate) fatal("PRP k-ring expansion needs a candidate builder and an evaluator.");
    size_t combo_count = 0;
    for (const uint32_t n : ids) {
        if (n >= runtimes.size()) fatal("PRP k-ring expansion of runtime {} beyond {} runtimes.", n, runtimes.size());
        reset_runtime(runtimes[n], n);
        // The runtimes may have combo tables of different sizes, so the combo loop runs to the
        // largest and has_combo skips the runtimes that lack an id.
        combo_count = std::max(combo_count, runtimes[n].combo_dirs.size());
    }
    SceneParams& params = *get_scene_params();
    auto& uint_stats = params.prp_debug_info.uint_stats;
    std::vector<uint32_t> active = ids, next, batch;
    for (uint32_t level = 0;;) {
        build(active);
        for (uint32_t t = 0; t < combo_count; t++) {
            batch.clear();
            for (const uint32_t n : active) {
                const PrpStandardContourRuntime& r = runtimes[n];
                // A final or pruned combo is not evaluated again and keeps the result of the level
                // at which it was closed.
                if (has_combo(r, t) && !r.combo_terminal[t] && !r.objective_pruned[t]) batch.push_back(n);
            }
            if (batch.empty()) continue;
            std::vector<PRPMinContourHitInfo> results = evaluate(batch, t, true);
            for (const uint32_t n : batch) {
                // Results are indexed by runtime id, not by position in the batch: a batch of
                // runtimes 2 and 5 needs at least 6 entries.
                if (n >= results.size())
                    fatal("PRP evaluator returned {} results for runtime {} of combo {}.", results.size(), n, t);
                PrpStandardContourRuntime& r = runtimes[n];
                PRPMinContourHitInfo& res = results[n];
                const uint32_t k0 = r.kring[0], k1 = r.kring[1], L0 = r.kring_limit[0], L1 = r.kring_limit[1];
                res.contour_idx = n;
                res.combo_idx = t;
                res.expansion_level_count = level + 1;
                res.full_mesh_evaluated = k0 >= L0 && k1 >= L1;
                // A side already at its limit does not count, since it has no further ring to add.
                // At levels 2/2 with limits 6/2, frontier hops 1 and 2 leave the result eligible,
                // but hops 2 and 2 do not.
                const bool at_frontier =
                    (k0 < L0 && res.max_frontier_hop_src >= k0) || (k1 < L1 && res.max_frontier_hop_dst >= k1);
                res.eligible = prp_result_is_valid(res) && !at_frontier;
                // Once both sides are at their limits the result is final even if it is invalid,
                // because larger rings are not available.
                r.combo_terminal[t] = res.full_mesh_evaluated || res.eligible;
                r.combo_present[t] = 1;
                if (params.prp_debug) {
                    const std::string prefix = fmt::format("prp.c{}.combo{}.range{}.", n, t, level);
                    uint_stats[prefix + "k_src"] = k0;
                    uint_stats[prefix + "k_dst"] = k1;
                    uint_stats[prefix + "raw_hits"] = res.unculled;
                    uint_stats[prefix + "kept_hits"] = res.hit_count;
                    uint_stats[prefix + "covered_anchors"] = res.covered_anchor_count;
                    uint_stats[prefix + "anchors"] = res.boundary_anchor_count;
                }
                // The entry is moved out of the batch results, so ids must be distinct: a repeated
                // id would read an emptied entry.
                r.combo_results[t] = std::move(res);
            }
        }
        next.clear();
        for (const uint32_t n : active)
            if (decide(runtimes[n], n)) next.push_back(n);
        level++;
        if (next.empty()) break;
        // Levels 0 to 64 may run. The check comes after the empty test, so an expansion that
        // finishes on the last permitted level is accepted.
        if (level >= prp_max_expansion_levels)
            fatal("PRP expansion exceeded {} levels for contours {}.", prp_max_expansion_levels, next);
        std::swap(active, next);
    }
    if (!params.prp_debug || !summary) return;
    for (const uint32_t n : ids) {
        const auto& results = runtimes[n].combo_results;
        const auto best = find_best_result_in_combo_results(results);
        if (best == results.end()) {
            tavra::log_info("Contour {}: no usable Cluster Culling response.", n);
        } else {
            tavra::log_info("Contour {}: combo {}, k {}/{}, hits {}, coverage {}/{}, objective {}.", n, best->combo_idx,
                            best->kring_src, best->kring_dst, best->hit_count, best->covered_anchor_count,
                            best->boundary_anchor_count, prp_normalized_objective(*best));
        }
    }
}

PrpCandidateBuilder prp_host_candidate_builder(const PrpEvaluationContext& context,
                                               std::vector<PrpStandardContourRuntime>& runtimes) {
    // Both references are captured, so the context and the vector must outlive the returned
    // callback.
    return [&context, &runtimes](const std::vector<uint32_t>& ids) {
        prp_build_candidates_for_contours(runtimes, ids, context.mesh, context.sim);
    };
}

PrpComboEvaluator prp_host_combo_evaluator(const PrpEvaluationContext& context,
                                           std::vector<PrpStandardContourRuntime>& runtimes) {
    return [&context, &runtimes](const std::vector<uint32_t>& ids, uint32_t combo, bool restrict_to_kring) {
        return evaluate_batched_contours_of_single_combo(context, runtimes, ids, combo, restrict_to_kring);
    };
}

// The callbacks and the loop must share the same vector, because the loop changes kring and the
// callbacks read it from there. Earlier results of the listed combos are discarded.
void evaluate_directions_callback(const PrpEvaluationContext& context,
                                  std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint32_t>& ids) {
    evaluate_current_runtime_directions_template(runtimes, ids, false, prp_host_candidate_builder(context, runtimes),
                                                 prp_host_combo_evaluator(context, runtimes));
}

}  // namespace qlt

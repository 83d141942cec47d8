/*
 * Improves the direction of each runtime's best combo by repeated trial steps. One iteration
 * proposes a step per runtime from the hits of its current result, swaps the trial direction into
 * the runtime, re-evaluates the proposals in one call, and then keeps or undoes each. Optimiser
 * state and undo data are indexed by runtime, and the combo chosen at the start stays the same
 * throughout. A runtime drops out when no useful step can be proposed or its trust radius reaches
 * the minimum.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_direction_optimization.h"

#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"
#include "Solver/Core/errors.h"

namespace qlt {

namespace {

using RayCasting::HitInfo;
using tavra::float3;

// Radii are lengths in the tangent plane of a unit direction, so 0.3 allows a turn of about
// atan(0.3) = 16.7 degrees and 1.0 one of 45 degrees. Starting from 0.3, five rejections in a row
// reach the minimum: 0.15, 0.075, 0.0375, 0.01875, then 0.01.
constexpr float initial_radius = 0.3f, min_radius = 0.01f, max_radius = 1.0f;

struct OptimizerState {
    // The default lies beyond any real combo list, so a state that was never assigned a combo is
    // skipped by the range check in the loop.
    uint32_t combo = 0xFFFFFFFFu;  // the combo being optimised
    uint32_t trials = 0;
    uint32_t accepted = 0;
    float radius = initial_radius;
    bool done = false;
};

// What a trial must restore when it is rejected.
struct Trial {
    PRPMinContourHitInfo baseline;
    float3 direction;
    // The runtime's own list, set aside while it holds just the optimised combo.
    std::vector<uint32_t> combo_ids;
    float predicted = 0.0f;  // predicted decrease of the model
    float gradient_norm = 0.0f;
};

float norm2(float a, float b) { return std::sqrt(a * a + b * b); }

// The trial direction of one runtime, or false when its optimisation ends.
bool propose_step(const PRPMinContourHitInfo& r, float3 d, const SimulationData<std::vector>* sim,
                  const std::vector<float>& masses, OptimizerState& st, float3& trial, float& predicted,
                  float& gradient_norm) {
    // Without hits there is no cost to model, so the optimisation of this runtime ends.
    if (r.hits.empty() || !is_usable_direction(d)) return false;
    d = d * (1.0f / std::sqrt(tavra::dot(d, d)));
    float3 G{0.0f, 0.0f, 0.0f};
    float H[3][3] = {};
    uint32_t counted = 0;
    for (const HitInfo& h : r.hits) {
        // The sign of the normal does not matter: flipping it also flips c, which cancels in both
        // the gradient and the Hessian. Winding order therefore has no effect on the step.
        const float3 nh = get_hit_characteristic_normal(h, sim->sa_x.data());
        const float len = tavra::length(nh);
        if (!std::isfinite(len) || len < 1e-8f) continue;
        const float3 n = nh * (1.0f / len);
        const float c = tavra::dot(d, n);
        // A direction almost parallel to the hit's plane would make t / c explode, so such a hit
        // is left out of the model.
        if (!std::isfinite(std::abs(c)) || std::abs(c) < 1e-6f) continue;
        const float w = compute_effective_inverse_mass_weight(h, masses);
        if (!std::isfinite(w) || !(w > 1e-8f)) continue;
        const float t = h.dist;
        // The factor 2 / w from differentiating (t + offset)^2 / w.
        const float a = 1.0f / w + 1.0f / w;
        // Chain rule with dt/dd = -(t / c) n. For t = 0.01, c = 0.5, w = 2 and an offset of 0.003,
        // a is 1 and the factor on n is -0.02 * 0.013 = -0.00026.
        G = G + n * ((-t / c) * (t + prp_cost_offset) * a);
        // Squared first derivative t^2 plus the second-derivative part 2t (t + offset), both over
        // c^2. With the numbers above this is (0.0003 + 0.00006) * 4 = 0.00144.
        const float k = (3.0f * t * t + 2.0f * prp_cost_offset * t) * (a / (c * c));
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) H[i][j] += k * n[i] * n[j];
        counted++;
    }
    if (counted == 0) return false;
    // The part of the gradient along d would just change the length of the direction, so it is
    // removed.
    const float3 Gt = G - d * tavra::dot(G, d);
    // The helper axis must not be nearly parallel to d, or the cross product would vanish; for d =
    // (0, 1, 0) the x axis is used.
    const float3 ref = std::abs(d.y) < 0.9f ? float3{0.0f, 1.0f, 0.0f} : float3{1.0f, 0.0f, 0.0f};
    const float3 e1 = tavra::normalize(tavra::cross(ref, d));
    const float3 e2 = tavra::normalize(tavra::cross(d, e1));
    const float g1 = tavra::dot(Gt, e1), g2 = tavra::dot(Gt, e2);
    const float gn = norm2(g1, g2);
    if (!std::isfinite(gn) || gn < 1e-6f) return false;
    const auto quad = [&](const float3& u, const float3& v) {
        float s = 0.0f;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) s += u[i] * H[i][j] * v[j];
        return s;
    };
    const float A = quad(e1, e1), B = quad(e1, e2), C = quad(e2, e1), D = quad(e2, e2);
    const float det = A * D - B * C;
    float s1, s2;
    // A positive determinant together with A > 0 means the 2x2 Hessian is positive definite, so
    // the Newton step leads to a minimum of the model. It is solved by Cramer's rule.
    if (std::isfinite(det) && det > 1e-10f && A > 0.0f) {
        s1 = -(D * g1 - B * g2) / det;
        s2 = -(A * g2 - C * g1) / det;
    } else {
        // Curvature along the gradient. When positive, alpha is the exact minimiser on that line;
        // otherwise the model has no minimum there and the step is made about as long as the trust
        // radius.
        const float kappa = (A * g1 + B * g2) * g1 + (D * g2 + C * g1) * g2;
        const float alpha = kappa > 1e-10f ? gn * gn / kappa : st.radius / (gn + 1e-20f);
        s1 = -alpha * g1;
        s2 = -alpha * g2;
    }
    const float sn = norm2(s1, s2);
    if (!std::isfinite(sn) || sn < 1e-7f) return false;
    // Scales both components alike, so the heading is kept: a step of length 0.6 at radius 0.3 is
    // halved.
    if (sn > st.radius) s1 *= st.radius / sn, s2 *= st.radius / sn;
    trial = d + e1 * s1 + e2 * s2;
    if (!is_usable_direction(trial)) return false;
    // First-order decrease -(g . s), without the curvature term. A value clamped to zero cannot
    // widen the radius later.
    predicted = std::max(0.0f, -(g1 * s1 + g2 * s2));
    gradient_norm = gn;
    return true;
}

}  // namespace

float3 get_hit_characteristic_normal(const HitInfo& h, const float3* x) {
    // Not normalised: its length is twice the triangle's area, so a degenerate face gives a vector
    // near zero, which the step proposal skips.
    const auto face_normal = [&](const uint32_t* v) { return tavra::cross(x[v[1]] - x[v[0]], x[v[2]] - x[v[0]]); };
    switch (h.type) {
        case 0: return face_normal(h.dst_verts);
        case 2: return face_normal(h.src_verts);
        case 1: {
            const float3 n = tavra::cross(x[h.src_verts[1]] - x[h.src_verts[0]], x[h.dst_verts[1]] - x[h.dst_verts[0]]);
            if (tavra::length(n) >= 1e-8f) return n;
            const float b0 = h.weights[0], b1 = h.weights[1];
            // Each weight belongs to the first vertex of its edge: b1 = 0.25 takes a quarter of
            // the first hit vertex and three quarters of the second.
            const float3 on_dst = x[h.dst_verts[0]] * b1 + x[h.dst_verts[1]] * (1.0f - b1);
            const float3 on_src = x[h.src_verts[0]] * b0 + x[h.src_verts[1]] * (1.0f - b0);
            return on_dst - on_src;
        }
        default: return float3{0.0f, 1.0f, 0.0f};
    }
}

// The ids must be distinct. A repeated id would save the trial direction and the one-combo list as
// if they were the originals, and the rollback would restore those.
void prp_optimize_runtime_directions(std::vector<PrpStandardContourRuntime>& runtimes,
                                     const std::vector<uint32_t>& ids, const MeshData<std::vector>* mesh,
                                     const SimulationData<std::vector>* sim, uint32_t iterations,
                                     const PrpDirectionEvaluation& reevaluate) {
    if (iterations == 0 || ids.empty()) return;
    if (!reevaluate) fatal("PRP direction optimisation needs a re-evaluation callback.");
    std::vector<OptimizerState> state(runtimes.size());
    for (const uint32_t n : ids) {
        if (n >= runtimes.size()) fatal("PRP direction optimisation of runtime {} beyond {} runtimes.", n, runtimes.size());
        const auto& results = runtimes[n].combo_results;
        // The best result's combo_idx is used below as an index into both combo_results and
        // combo_dirs, so it has to match its position there.
        const auto best = find_best_result_in_combo_results(results);
        if (best == results.end() || best->hits.empty())
            state[n].done = true;
        else
            state[n].combo = best->combo_idx;
    }
    std::vector<Trial> trials(runtimes.size());
    std::vector<uint32_t> trial_ids;
    for (uint32_t it = 0; it < iterations; it++) {
        trial_ids.clear();
        for (const uint32_t n : ids) {
            OptimizerState& st = state[n];
            PrpStandardContourRuntime& r = runtimes[n];
            if (st.done || st.combo >= r.combo_results.size()) continue;
            const PRPMinContourHitInfo& res = r.combo_results[st.combo];
            Trial& t = trials[n];
            float3 trial_dir;
            if (!propose_step(res, res.sep_dir, sim, mesh->sa_vert_mass, st, trial_dir, t.predicted,
                              t.gradient_norm)) {
                st.done = true;
                continue;
            }
            st.trials++;
            // Copied before the re-evaluation overwrites this entry of combo_results.
            t.baseline = res;
            t.direction = r.combo_dirs[st.combo];
            t.combo_ids = r.combo_ids;
            r.combo_dirs[st.combo] = trial_dir * (1.0f / std::sqrt(tavra::dot(trial_dir, trial_dir)));
            // Restricts the re-evaluation to the optimised combo, leaving the other combos out of
            // the trial.
            r.combo_ids = {st.combo};
            trial_ids.push_back(n);
        }
        if (trial_ids.empty()) break;
        reevaluate(runtimes, trial_ids);
        for (const uint32_t n : trial_ids) {
            OptimizerState& st = state[n];
            PrpStandardContourRuntime& r = runtimes[n];
            Trial& t = trials[n];
            // Restored whether or not the trial wins, so later steps see the runtime's full combo
            // list again.
            r.combo_ids = std::move(t.combo_ids);
            PRPMinContourHitInfo& fresh = r.combo_results[st.combo];
            const std::vector<PRPMinContourHitInfo> pair{t.baseline, fresh};
            // If neither entry is chosen the search returns the end, which also counts as a
            // rejection.
            const bool accept = find_best_result_in_combo_results(pair) == pair.begin() + 1;
            if (accept) {
                st.accepted++;
                fresh.opt_iter_count = st.trials;
                fresh.opt_accepted_count = st.accepted;
                r.combo_dirs[st.combo] = fresh.sep_dir;
                const float gain = prp_normalized_objective(t.baseline) - prp_normalized_objective(fresh);
                // With a prediction of 0.04 and a gain of 0.036 the ratio is 0.9, so a radius of
                // 0.3 becomes 0.6 and a further such step stops at 1.0. An accepted step with a
                // smaller gain leaves the radius as it is.
                if (t.predicted > 1e-20f && gain / t.predicted > 0.75f) st.radius = std::min(2.0f * st.radius, max_radius);
            } else {
                fresh = std::move(t.baseline);
                // Written after the rollback, because the restored baseline carries the counts
                // from before this trial.
                fresh.opt_iter_count = st.trials;
                fresh.opt_accepted_count = st.accepted;
                r.combo_dirs[st.combo] = t.direction;
                st.radius = 0.5f * st.radius > min_radius ? 0.5f * st.radius : min_radius;
                if (st.radius <= min_radius || t.gradient_norm < 1e-6f) st.done = true;
            }
        }
    }
}

}  // namespace qlt

// Direction optimisation: the hit normals, the trust region on a scripted
// re-evaluation (rejections restore the result exactly and halve the radius,
// acceptances keep the new direction), the guards that end a runtime at once,
// and a real scene through the host re-evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Solver/CollisionDetector/untangling/prp/search/prp_direction_optimization.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;
using tavra::float3;

// Tests the direction optimiser mostly on a tiny hand-built world, where a scripted callback takes
// the place of ray casting. optimizer_hit makes zeroed hit records, and OptimizerWorld holds one
// runtime with one direction and one result. Its optimize method hands the callback to
// prp_optimize_runtime_directions, which calls it once per trial; the callback logs the direction
// and writes the result to be accepted or rejected. The last scene test uses the real host
// evaluator and checks only that no result gets worse.
HitInfo optimizer_hit(int32_t type, std::array<uint32_t, 3> src, std::array<uint32_t, 3> dst, float b0, float b1,
                      float dist) {
    HitInfo h;
    std::memset(&h, 0, sizeof(h));
    h.type = type;
    std::copy(src.begin(), src.end(), h.src_verts);
    std::copy(dst.begin(), dst.end(), h.dst_verts);
    h.weights[0] = b0, h.weights[1] = b1;
    h.dist = dist;
    return h;
}

// The slots with index 9 lie past the five positions, so the function must not read them. For the
// parallel edges the weights 0.25 and 0.5 belong to the first vertices, which puts the source
// point at (0.75, 0, 0) and the hit point at (0.5, 1, 0), a difference of (-0.25, 1, 0).
TEST(PrpDirectionOptimization, HitNormals) {
    const std::vector<float3> x{float3{0, 0, 0}, float3{1, 0, 0}, float3{0, 1, 0}, float3{0, 0, 1}, float3{1, 1, 0}};
    const auto n = [&](const HitInfo& h) { return get_hit_characteristic_normal(h, x.data()); };
    EXPECT_TRUE(all(n(optimizer_hit(0, {3, 9, 9}, {0, 1, 2}, 0, 0, 0)) == float3{0, 0, 1})) << "the hit face";
    EXPECT_TRUE(all(n(optimizer_hit(2, {0, 2, 1}, {3, 9, 9}, 0, 0, 0)) == float3{0, 0, -1})) << "the source face";
    EXPECT_TRUE(all(n(optimizer_hit(1, {0, 1, 9}, {2, 3, 9}, 0, 0, 0)) == float3{0, -1, -1})) << "x cross (z - y)";
    // Parallel edges (0 -> 1 and 2 -> 4): from the source point to the hit point.
    EXPECT_TRUE(all(n(optimizer_hit(1, {0, 1, 9}, {2, 4, 9}, 0.25f, 0.5f, 0)) == float3{-0.25f, 1, 0}));
    // A type that is none of the three known ones falls back to straight up, whatever its vertices
    // are.
    EXPECT_TRUE(all(n(optimizer_hit(5, {0, 1, 2}, {0, 1, 2}, 0, 0, 0)) == float3{0, 1, 0}));
}

// One runtime with one combo whose best result holds a VF hit on a face
// tilted 45 degrees about z, cast along +y.
struct OptimizerWorld {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    MeshData<std::vector> mesh;
    SimulationData<std::vector> sim;
    std::vector<PrpStandardContourRuntime> runtimes{1};
    std::vector<float3> trial_dirs;  // the direction of each re-evaluation

    explicit OptimizerWorld(float3 face_normal_tilt = float3{1, 1, 0}) {
        set_scene_params_ptr(params);
        // Face (0, 1, 2) with normal along the tilt; vertex 3 casts onto it.
        const float3 n = tavra::normalize(face_normal_tilt);
        // u and v are perpendicular to n and u cross v gives n, so the face (0, u, v) has exactly
        // the wanted normal. For the default tilt u is about (0.71, -0.71, 0) and v is (0, 0, -1).
        // A tilt along z would make the first cross product zero and must not be used.
        const float3 u = tavra::normalize(tavra::cross(n, float3{0, 0, 1}));
        const float3 v = tavra::cross(n, u);
        sim.sa_x = {float3{0, 0, 0}, u, v, float3{0, -1, 0}};
        mesh.num_verts = 4;
        mesh.sa_vert_mass.assign(4, 1.0f);
        PrpStandardContourRuntime& r = runtimes[0];
        // Directions, ids and results are parallel lists, so each gets exactly one entry.
        r.combo_dirs = {float3{0, 1, 0}};
        r.combo_ids = {0};
        r.combo_results.resize(1);
        r.combo_results[0] = result_along(float3{0, 1, 0}, 1.0f);
    }
    // The record is eligible and fully covered, so it can be chosen as the best result, and only
    // direction and objective vary between trials. The stored hit direction stays at +y whatever d
    // is.
    static PRPMinContourHitInfo result_along(float3 d, float objective) {
        PRPMinContourHitInfo res;
        res.sep_dir = d;
        res.hits = {optimizer_hit(0, {3, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 1, 2}, 0.3f, 0.3f, 0.5f)};
        res.hits[0].dir[1] = 1.0f;
        res.hit_count = 1;
        res.objective = objective;
        res.coverage = 1.0f;
        res.covered_anchor_count = res.boundary_anchor_count = 1;
        res.eligible = true;
        return res;
    }
    // Answers every trial with objective(direction).
    PrpDirectionEvaluation answering(std::function<float(float3)> objective) {
        // The lambda captures this, so the world must outlive the callback. It also checks that a
        // trial reaches the evaluator as a single combo with id 0 and its direction in slot 0.
        return [this, objective](std::vector<PrpStandardContourRuntime>& rts, const std::vector<uint32_t>& ids) {
            EXPECT_EQ(ids, std::vector<uint32_t>{0});
            EXPECT_EQ(rts[0].combo_ids, std::vector<uint32_t>{0});
            const float3 d = rts[0].combo_dirs[0];
            trial_dirs.push_back(d);
            rts[0].combo_results[0] = result_along(d, objective(d));
        };
    }
    void optimize(uint32_t iterations, const PrpDirectionEvaluation& cb) {
        prp_optimize_runtime_directions(runtimes, {0}, &mesh, &sim, iterations, cb);
    }
};

// The tangent of the angle between d and the y axis: a step of 0.3 from +y gives a direction along
// (0.3, 1, 0), and 0.3 comes back whether or not it is normalised. d.y must not be 0.
float tangent_step(const float3& d) { return std::sqrt(d.x * d.x + d.z * d.z) / std::abs(d.y); }

TEST(PrpDirectionOptimization, RejectedTrialsRestoreTheResultAndHalveTheRadius) {
    OptimizerWorld w;
    const PRPMinContourHitInfo before = w.runtimes[0].combo_results[0];
    // The constant 2 is worse than the starting objective of 1, so each trial is rejected. Twenty
    // iterations are allowed, but after the fifth rejection the radius would be 0.009375 and the
    // loop stops early.
    w.optimize(20, w.answering([](float3) { return 2.0f; }));
    ASSERT_EQ(w.trial_dirs.size(), 5u) << "0.3, 0.15, 0.075, 0.0375, 0.01875, then the floor ends it";
    float radius = 0.3f;
    for (const float3& d : w.trial_dirs) {
        // Measuring from the y axis works for all trials only because each one starts again from
        // the restored +y direction.
        EXPECT_NEAR(tangent_step(d), radius, 1e-4f);
        EXPECT_NEAR(tavra::length(d), 1.0f, 1e-6f);
        radius *= 0.5f;
    }
    const PRPMinContourHitInfo& after = w.runtimes[0].combo_results[0];
    EXPECT_EQ(std::memcmp(after.hits.data(), before.hits.data(), sizeof(HitInfo)), 0);
    EXPECT_EQ(after.objective, before.objective);
    EXPECT_TRUE(all(after.sep_dir == before.sep_dir));
    EXPECT_TRUE(all(w.runtimes[0].combo_dirs[0] == float3{0, 1, 0}));
    EXPECT_EQ(after.opt_iter_count, 5u);
    EXPECT_EQ(after.opt_accepted_count, 0u);
    EXPECT_EQ(w.runtimes[0].combo_ids, std::vector<uint32_t>{0});
}

TEST(PrpDirectionOptimization, AcceptedTrialsKeepTheirDirection) {
    OptimizerWorld w;
    // Better the more the direction leans towards the face normal's x.
    w.optimize(2, w.answering([](float3 d) { return 1.0f - d.x; }));
    ASSERT_EQ(w.trial_dirs.size(), 2u);
    const PrpStandardContourRuntime& r = w.runtimes[0];
    EXPECT_TRUE(all(r.combo_dirs[0] == w.trial_dirs.back()));
    EXPECT_TRUE(all(r.combo_results[0].sep_dir == w.trial_dirs.back()));
    EXPECT_EQ(r.combo_results[0].opt_iter_count, 2u);
    EXPECT_EQ(r.combo_results[0].opt_accepted_count, 2u);
    // The first step gained more than predicted: the second one may reach twice as far.
    EXPECT_NEAR(tangent_step(w.trial_dirs[0]), 0.3f, 1e-4f);
    // The second step starts from the first accepted direction, so its length is the tangent of
    // the angle between the two and not of the angle to the y axis. The radius has doubled from
    // 0.3 to 0.6.
    EXPECT_NEAR(std::tan(std::acos(tavra::dot(w.trial_dirs[0], w.trial_dirs[1]))), 0.6f, 1e-3f);
    EXPECT_GT(w.trial_dirs.back().x, w.trial_dirs.front().x) << "each step starts from the accepted one";
    EXPECT_GT(w.trial_dirs.front().x, 0.0f) << "down the cost gradient";
}

TEST(PrpDirectionOptimization, RuntimesWithNothingToOptimiseStayUntouched) {
    // One counter serves both worlds below, so a single call in any of the three cases fails the
    // check at the end.
    int calls = 0;
    const PrpDirectionEvaluation count = [&](auto&, const auto&) { calls++; };
    {
        OptimizerWorld w;
        // With zero iterations nothing may run even though the result is eligible. The next call
        // has iterations left but no eligible result.
        w.optimize(0, count);
        w.runtimes[0].combo_results[0].eligible = false;  // no best result
        w.optimize(4, count);
    }
    {
        // A face edge-on to the ray: |c| below 1e-6 for every hit.
        OptimizerWorld w(float3{1, 0, 0});
        // The normal along x is perpendicular to the +y ray, so its only hit gives no usable
        // slope, and the runtime ends before a first trial is counted.
        w.optimize(4, count);
        EXPECT_EQ(w.runtimes[0].combo_results[0].opt_iter_count, 0u);
    }
    EXPECT_EQ(calls, 0);
}

TEST(PrpDirectionOptimization, HostReevaluationOnAScene) {
    prp_test::Scene scene(untangling_scenes::crossing_squares(8));
    prp_test::Evaluation e(scene, {float3{0, 1, 0}, float3{0, -1, 0}, float3{0.6f, 0.8f, 0}});
    const auto ids = e.all_contours();
    // The optimiser improves existing results, so the three starting directions must be evaluated
    // first to fill combo_results.
    evaluate_current_runtime_directions_template(e.runtimes, ids, false, prp_host_candidate_builder(e.context, e.runtimes),
                                                 prp_host_combo_evaluator(e.context, e.runtimes));
    std::vector<float> before;
    for (const uint32_t n : ids) {
        const auto best = find_best_result_in_combo_results(e.runtimes[n].combo_results);
        // A contour without a best result gets infinity, which keeps before aligned with the
        // contour numbers and lets any later result pass the comparison.
        before.push_back(best == e.runtimes[n].combo_results.end() ? INFINITY : prp_normalized_objective(*best));
    }
    prp_optimize_runtime_directions(e.runtimes, ids, &scene.rig.host_mesh, &scene.rig.host_sim, 3,
                                    [&](auto& rts, const auto& trial) { evaluate_directions_callback(e.context, rts, trial); });
    for (const uint32_t n : ids) {
        const auto& r = e.runtimes[n];
        // A trial can narrow the runtime to a single combo, so afterwards ids and directions must
        // again match in number.
        EXPECT_EQ(r.combo_ids.size(), r.combo_dirs.size()) << "restored";
        const auto best = find_best_result_in_combo_results(r.combo_results);
        if (best == r.combo_results.end()) continue;
        // The relative tolerance covers rounding in large objectives, and the added 1e-7 covers
        // those close to zero, where a relative one would allow almost nothing.
        EXPECT_LE(prp_normalized_objective(*best), before[n] * (1.0f + 1e-5f) + 1e-7f) << "never worse";
        EXPECT_LE(best->opt_accepted_count, best->opt_iter_count);
        // combo_idx is used as an index into combo_dirs, so the best result must still point to
        // its own direction, which has to be of unit length.
        EXPECT_NEAR(tavra::length(r.combo_dirs[best->combo_idx]), 1.0f, 1e-5f);
    }
}

TEST(PrpDirectionOptimizationDeathTest, EmptyCallbackIsFatalWhenThereIsWork) {
    OptimizerWorld w;
    // The world has an eligible result and one iteration is requested, so the optimiser does need
    // the callback and must stop on the empty one.
    EXPECT_DEATH(w.optimize(1, {}), "PRP direction optimisation needs a re-evaluation callback\\.");
}

}  // namespace
}  // namespace qlt

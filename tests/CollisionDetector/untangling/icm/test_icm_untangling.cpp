// ICM terms on detected intersections: the assembled right-hand side, the
// diagonal blocks and the off-diagonal product against central differences of
// the penalty energy in double, and the shape of the directions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Solver/CollisionDetector/untangling/icm/icm_untangling.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/penalty_differences.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using tavra::float3;
using untangling_test::Rig;

std::array<float, 3> icm_components(float3 v) { return {v.x, v.y, v.z}; }

// Penalty of all pairs at the step dx (per DOF), from the pair fields stage 3
// left, in double.
double icm_penalty(const Rig& rig, const std::vector<double>& dx) {
    double e = 0.0;
    for (uint32_t p = 0; p < rig.ef_count(); p++) {
        const auto& pair = rig.host_collision.narrow_phase_list_ef[p];
        const double d[3] = {pair.gradient[0], pair.gradient[1], pair.gradient[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (pair.stiffness == 0.0f) continue;
        const auto w = icm::pair_weights<double>(pair.weights[0], pair.weights[1], pair.weights[2]);
        double s = 0.0;
        for (int i = 0; i < 5; i++) {
            const uint32_t v = pair.indices[i] & icm::vertex_id_mask;
            for (int c = 0; c < 3; c++) s += w[i] * d[c] / len * dx[3 * v + c];
        }
        e += 0.5 * double(pair.stiffness) * (s - len) * (s - len);
    }
    return e;
}

struct IcmRun {
    Rig rig;
    explicit IcmRun(MeshData<std::vector> mesh, bool accumulate) : rig(std::move(mesh)) {
        rig.detect_and_preprocess();
        intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
        const uint32_t V = rig.host_mesh.num_verts;
        rig.host_sim.sa_cgB.assign(V, float3{0.0f, 0.0f, 0.0f});
        rig.host_sim.sa_cgA_diag.assign(V, tavra::float3x3{});
        icm::host_resolve_ICM(rig.host_collision, rig.host_untangling, rig.host_mesh, rig.host_sim, accumulate);
    }
    // y = diagonal blocks x + off-diagonal product x, on the host or through
    // the device product over the uploaded pairs.
    std::vector<float3> apply(const std::vector<float3>& x, bool device) {
        std::vector<float3> y(x.size());
        for (size_t v = 0; v < x.size(); v++) {
            const auto& m = rig.host_sim.sa_cgA_diag[v];
            y[v] = m[0] * x[v].x + m[1] * x[v].y + m[2] * x[v].z;
        }
        if (!device) {
            icm::host_spmv_ICM(rig.host_collision, rig.host_untangling, x, y, false);
            return y;
        }
        const uint32_t n = rig.ef_count();
        auto pairs = untangling_test::upload(rig.device, rig.stream, rig.host_collision.narrow_phase_list_ef);
        auto xd = untangling_test::upload(rig.device, rig.stream, x);
        auto yd = untangling_test::upload(rig.device, rig.stream, y);
        const icm::SpmvShader shader = icm::compile_spmv_shader(rig.device, {});
        icm::device_spmv_ICM(rig.stream, shader, pairs.view(0, n), n, xd.view(), yd.view());
        return rig.download(yd, y.size());
    }
};

class IcmScenes : public ::testing::TestWithParam<bool> {};

TEST_P(IcmScenes, AssembledTermsMatchCentralDifferencesOfThePenalty) {
    IcmRun run(untangling_scenes::crossing_squares(6), GetParam());
    Rig& rig = run.rig;
    const uint32_t n = rig.ef_count();
    ASSERT_GT(n, 0u);
    uint32_t active = 0;
    for (uint32_t p = 0; p < n; p++) active += rig.host_collision.narrow_phase_list_ef[p].stiffness != 0.0f;
    ASSERT_GT(active, 0u);

    untangling_test::expect_terms_match_penalty_differences(
        rig.host_sim.sa_cgB, [&](const std::vector<double>& dx) { return icm_penalty(rig, dx); },
        [&](const std::vector<float3>& b, bool device) { return run.apply(b, device); }, 7, 4);
}

TEST_P(IcmScenes, DirectionsAreShortAndSharedAlongAContourWhenAccumulated) {
    IcmRun run(untangling_scenes::box_through_cloth(6), GetParam());
    const Rig& rig = run.rig;
    const auto& u = rig.host_untangling;
    const auto& pairs = rig.host_collision.narrow_phase_list_ef;
    ASSERT_GT(rig.ef_count(), 0u);
    for (uint32_t p = 0; p < rig.ef_count(); p++) {
        const float3 d{pairs[p].gradient[0], pairs[p].gradient[1], pairs[p].gradient[2]};
        if (pairs[p].stiffness == 0.0f) {
            EXPECT_EQ(icm_components(d), (std::array<float, 3>{0.0f, 1.0f, 0.0f})) << "pair " << p;
            continue;
        }
        EXPECT_LT(tavra::length(d), 0.01f) << "pair " << p;
        EXPECT_GE(tavra::dot(d, d), 1e-12f) << "pair " << p;
        if (!GetParam()) continue;
        const uint32_t q = u.intersection_contours[u.ef_pair_contour_index[p]].front();
        const float3 dq{pairs[q].gradient[0], pairs[q].gradient[1], pairs[q].gradient[2]};
        const float sign = u.ef_pair_mesh_index[p] == u.ef_pair_mesh_index[q] ? 1.0f : -1.0f;
        for (int c = 0; c < 3; c++) EXPECT_FLOAT_EQ(d[c], sign * dq[c]) << "pair " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Accumulation, IcmScenes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Accumulated" : "PerPair"; });

TEST(IcmProduct, LeavesOutTheDiagonalTermOfEachVertex) {
    IcmRun run(untangling_scenes::crossing_squares(6), false);
    Rig& rig = run.rig;
    // Keep only the first pair that takes part.
    uint32_t first = 0;
    while (first < rig.ef_count() && rig.host_collision.narrow_phase_list_ef[first].stiffness == 0.0f) first++;
    ASSERT_LT(first, rig.ef_count());
    std::swap(rig.host_collision.narrow_phase_list_ef[0], rig.host_collision.narrow_phase_list_ef[first]);
    rig.host_collision.narrow_phase_collision_count[1] = 1;
    const auto& pair = rig.host_collision.narrow_phase_list_ef[0];
    const uint32_t V = rig.host_mesh.num_verts;
    for (int i = 0; i < 5; i++) {
        const uint32_t v = pair.indices[i] & icm::vertex_id_mask;
        std::vector<float3> x(V, float3{0.0f, 0.0f, 0.0f}), y(V, float3{0.0f, 0.0f, 0.0f});
        x[v] = {0.3f, -0.7f, 0.5f};
        icm::host_spmv_ICM(rig.host_collision, rig.host_untangling, x, y, true);
        EXPECT_EQ(icm_components(y[v]), (std::array<float, 3>{0.0f, 0.0f, 0.0f})) << "vertex " << i;
        for (int j = 0; j < 5; j++) {
            const uint32_t o = pair.indices[j] & icm::vertex_id_mask;
            if (o != v) EXPECT_GT(tavra::length(y[o]), 0.0f) << "vertex " << i << " row " << j;
        }
    }
}

TEST(IcmStageOne, EndPointPairsAndEdgesWithoutUsableFacesGetNoPush) {
    Rig rig(untangling_scenes::crossing_squares(6));
    rig.detect_and_preprocess();
    ASSERT_GT(rig.ef_count(), 0u);
    auto pair = rig.host_collision.narrow_phase_list_ef[0];
    const tavra::uint2 key = rig.host_collision.narrow_phase_list_ef_indices[0];
    for (float t : {0.0f, 1.0f}) {
        auto end_pair = pair;
        end_pair.weights[0] = t;
        icm::pair_direction_and_stiffness(end_pair, key, rig.host_mesh, rig.host_sim.sa_x);
        EXPECT_EQ(end_pair.stiffness, 0.0f) << "t " << t;
        EXPECT_EQ(end_pair.gradient, (std::array<float, 3>{0.0f, 0.0f, 0.0f})) << "t " << t;
    }
    MeshData<std::vector> lonely = rig.host_mesh;
    lonely.edge_adj_faces[key.x].assign(2, 0xFFFFFFFFu);
    icm::pair_direction_and_stiffness(pair, key, lonely, rig.host_sim.sa_x);
    EXPECT_EQ(pair.gradient, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_GT(pair.stiffness, 0.0f);
}

}  // namespace
}  // namespace qlt

namespace qlt {
namespace {

TEST(IcmResolverProduct, AddsOnlyWhenIcmOrTheGiaPairResponseIsOn) {
    untangling_test::Rig rig(untangling_scenes::crossing_squares(6));
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    const uint32_t V = rig.host_mesh.num_verts, n = rig.ef_count();
    rig.host_sim.sa_cgB.assign(V, tavra::float3{0.0f, 0.0f, 0.0f});
    rig.host_sim.sa_cgA_diag.assign(V, tavra::float3x3{});
    rig.resolver.host_resolve_ICM(rig.device, rig.stream);
    const std::vector<CollisionPair::EfPair> pairs(rig.host_collision.narrow_phase_list_ef.begin(),
                                                   rig.host_collision.narrow_phase_list_ef.begin() + n);
    rig.stream << rig.collision.narrow_phase_list_ef.view(0, n).copy_from(pairs);
    std::vector<tavra::float3> x(V);
    for (uint32_t v = 0; v < V; v++) x[v] = {0.1f * float(v % 7), 1.0f, -0.2f * float(v % 3)};
    auto xd = untangling_test::upload(rig.device, rig.stream, x);

    struct Case {
        bool icm, gia, gia_ef, adds;
    };
    for (const Case c : {Case{true, false, false, true}, Case{false, true, true, true}, Case{false, true, false, false},
                         Case{false, false, true, false}}) {
        rig.params->use_untangling_ICM = c.icm;
        rig.params->use_untangling_GIA = c.gia;
        rig.params->GIA_use_EF_response = c.gia_ef;
        std::vector<tavra::float3> y(V, tavra::float3{0.0f, 0.0f, 0.0f});
        rig.resolver.host_spmv(rig.stream, x, y);
        auto yd = untangling_test::upload(rig.device, rig.stream, y);
        rig.resolver.device_spmv(rig.stream, xd.view(), yd.view());
        const std::vector<tavra::float3> y_device = rig.download(yd, V);
        double host_sum = 0.0, device_sum = 0.0;
        for (uint32_t v = 0; v < V; v++) host_sum += tavra::length(y[v]), device_sum += tavra::length(y_device[v]);
        const std::string what = ::testing::PrintToString(std::vector<bool>{c.icm, c.gia, c.gia_ef});
        if (c.adds) {
            EXPECT_GT(host_sum, 0.0) << what;
            // The device product starts from the host result, so it doubles it.
            EXPECT_NEAR(device_sum, 2.0 * host_sum, 1e-4 * host_sum) << what;
        } else {
            EXPECT_EQ(host_sum, 0.0) << what;
            EXPECT_EQ(device_sum, 0.0) << what;
        }
    }
}

}  // namespace
}  // namespace qlt

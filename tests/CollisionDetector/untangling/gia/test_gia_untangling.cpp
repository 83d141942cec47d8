// GIA response: the point-triangle push on a table of regions and
// degeneracies; on detected intersections the assembled right-hand side,
// diagonal blocks and untangling product against central differences of the
// penalty in double; which pairs push, the BIBI override, affine pairs left
// out, and determinism over task counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

#include "Solver/CollisionDetector/untangling/gia/gia_untangling.h"
#include "Solver/CollisionDetector/untangling/icm/icm_untangling.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/gia/gia_test_pass.h"
#include "tests/CollisionDetector/untangling/penalty_differences.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt::gia_untangling_test {
namespace {

using tavra::float3;
using untangling_test::Rig;

constexpr uint32_t mask = icm::vertex_id_mask;

std::array<float, 3> parts(float3 v) { return {v.x, v.y, v.z}; }
float3 direction_of(const CollisionPair::EfPair& p) { return {p.gradient[0], p.gradient[1], p.gradient[2]}; }

TEST(GiaPush, PointsFromTheClosestPointOfTheTriangleWithABoundedLength) {
    const float3 A{0.0f, 0.0f, 0.0f}, B{1.0f, 0.0f, 0.0f}, C{0.0f, 1.0f, 0.0f};
    const float r = 0.002f / std::sqrt(2.0f);
    struct Case {
        const char* where;
        float3 P;
        float3 push;
    };
    for (const Case& c : {
             Case{"above the interior", {0.25f, 0.25f, 0.5f}, {0.0f, 0.0f, 0.002f}},
             Case{"just above the interior", {0.25f, 0.25f, 0.0005f}, {0.0f, 0.0f, 0.0015f}},
             Case{"in the interior", {0.25f, 0.25f, 0.0f}, {0.0f, 0.0f, 0.0f}},
             Case{"beyond AB", {0.5f, -1.0f, 0.0f}, {0.0f, -0.002f, 0.0f}},
             Case{"beyond AC", {-1.0f, 0.5f, 0.0f}, {-0.002f, 0.0f, 0.0f}},
             Case{"beyond BC", {1.0f, 1.0f, 0.0f}, {r, r, 0.0f}},
             Case{"beyond B", {2.0f, -1.0f, 0.0f}, {r, -r, 0.0f}},
             Case{"beyond A", {-1.0f, -1.0f, 0.0f}, {-r, -r, 0.0f}},
             Case{"beyond C, off the plane", {-0.5f, 3.0f, 1.0f}, tavra::normalize(float3{-0.5f, 2.0f, 1.0f}) * 0.002f},
         }) {
        const float3 got = gia::point_triangle_push(c.P, A, B, C);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], c.push[i], 1e-8f) << c.where << " component " << i;
    }
}

TEST(GiaPush, DegenerateTrianglesAndEdgesUseTheCentroidAndTheMidpoint) {
    const float3 A{0.0f, 0.0f, 0.0f}, B{1.0f, 0.0f, 0.0f}, C{2.0f, 0.0f, 0.0f};
    const float3 w = gia::closest_point_weights({1.0f, 0.0f, 1.0f}, A, B, C);
    EXPECT_EQ(std::bit_cast<uint32_t>(w.x), 0x3eaaaaa9u);
    EXPECT_EQ(std::bit_cast<uint32_t>(w.y), 0x3eaaaaabu);
    EXPECT_EQ(std::bit_cast<uint32_t>(w.z), 0x3eaaaaabu);
    const float3 push = gia::point_triangle_push({1.0f, 0.0f, 1.0f}, A, B, C);
    EXPECT_NEAR(push.z, 0.002f, 1e-7f);
    EXPECT_NEAR(push.x, 0.0f, 1e-7f);
    // A tiny triangle whose edge BC is below the length threshold: past it,
    // the midpoint of BC.
    const float3 Bc{5e-5f, 0.0f, 0.0f}, Cc{0.0f, 5e-5f, 0.0f};
    const float3 wc = gia::closest_point_weights({1.0f, 1.0f, 0.0f}, A, Bc, Cc);
    EXPECT_EQ(wc.x, 0.0f);
    EXPECT_EQ(wc.y, 0.5f);
    EXPECT_EQ(wc.z, 0.5f);
}

// Penalty of all pairs at the step dx (per DOF), from the pair fields the
// assembly left, in double: 1/2 k (n . sum w_i dx_i + |g|)^2.
double gia_penalty(const Rig& rig, const std::vector<double>& dx) {
    double e = 0.0;
    for (uint32_t p = 0; p < rig.ef_count(); p++) {
        const auto& pair = rig.host_collision.narrow_phase_list_ef[p];
        if (pair.stiffness == 0.0f) continue;
        const double g[3] = {pair.gradient[0], pair.gradient[1], pair.gradient[2]};
        const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const auto w = icm::pair_weights<double>(pair.weights[0], pair.weights[1], pair.weights[2]);
        double s = 0.0;
        for (int i = 0; i < 5; i++) {
            const uint32_t v = pair.indices[i] & mask;
            for (int c = 0; c < 3; c++) s += w[i] * g[c] / len * dx[3 * v + c];
        }
        e += 0.5 * double(pair.stiffness) * (s + len) * (s + len);
    }
    return e;
}

struct GiaRun {
    Rig rig;
    explicit GiaRun(MeshData<std::vector> mesh, const std::vector<VertexToDofMap>& vert_to_dof = {})
        : rig(std::move(mesh)) {
        untangling_test::run_gia_regions(rig);
        const uint32_t V = rig.host_mesh.num_verts;
        rig.host_sim.sa_cgB.assign(V, float3{0.0f, 0.0f, 0.0f});
        rig.host_sim.sa_cgA_diag.assign(V, tavra::float3x3{});
        rig.host_sim.sa_vert_to_dof = vert_to_dof;
        rig.resolver.host_resolve_GIA(rig.device, rig.stream);
    }
    // y = diagonal blocks x + the resolver's untangling product, host or
    // device.
    std::vector<float3> apply(const std::vector<float3>& x, bool device) {
        std::vector<float3> y(x.size());
        for (size_t v = 0; v < x.size(); v++) {
            const auto& m = rig.host_sim.sa_cgA_diag[v];
            y[v] = m[0] * x[v].x + m[1] * x[v].y + m[2] * x[v].z;
        }
        if (!device) {
            rig.resolver.host_spmv(rig.stream, x, y);
            return y;
        }
        const uint32_t n = rig.ef_count();
        rig.resolver.upload_ef_pairs(rig.device, rig.stream, "test pairs");
        auto xd = untangling_test::upload(rig.device, rig.stream, x);
        auto yd = untangling_test::upload(rig.device, rig.stream, y);
        EXPECT_EQ(n, rig.ef_count());
        rig.resolver.device_spmv(rig.stream, xd.view(), yd.view());
        return rig.download(yd, y.size());
    }
};

struct Scene {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
};

class GiaResponseScenes : public ::testing::TestWithParam<Scene> {};

TEST_P(GiaResponseScenes, AssembledTermsMatchCentralDifferencesOfThePenalty) {
    GiaRun run(GetParam().build(7));
    Rig& rig = run.rig;
    const uint32_t n = rig.ef_count();
    ASSERT_GT(n, 0u);
    uint32_t active = 0;
    for (uint32_t p = 0; p < n; p++) active += rig.host_collision.narrow_phase_list_ef[p].stiffness != 0.0f;
    ASSERT_GT(active, 0u);

    untangling_test::expect_terms_match_penalty_differences(
        rig.host_sim.sa_cgB, [&](const std::vector<double>& dx) { return gia_penalty(rig, dx); },
        [&](const std::vector<float3>& b, bool device) { return run.apply(b, device); }, 11, 3);
}

TEST_P(GiaResponseScenes, ResponseDoesNotDependOnTheTaskCount) {
    auto run = [&](bool one_task) {
        std::optional<tavra::fiber::TaskLimit> limit;
        if (one_task) limit.emplace(1);
        GiaRun r(GetParam().build(9));
        return std::make_tuple(std::vector<CollisionPair::EfPair>(r.rig.host_collision.narrow_phase_list_ef.begin(),
                                                                  r.rig.host_collision.narrow_phase_list_ef.begin() +
                                                                      r.rig.ef_count()),
                               r.rig.host_sim.sa_cgB, r.rig.host_sim.sa_cgA_diag);
    };
    const auto [pairs1, b1, d1] = run(true);
    const auto [pairs, b, d] = run(false);
    ASSERT_FALSE(pairs.empty());
    ASSERT_EQ(pairs1.size(), pairs.size());
    EXPECT_EQ(0, std::memcmp(pairs1.data(), pairs.data(), pairs.size() * sizeof(pairs[0])));
    EXPECT_EQ(0, std::memcmp(b1.data(), b.data(), b.size() * sizeof(b[0])));
    EXPECT_EQ(0, std::memcmp(d1.data(), d.data(), d.size() * sizeof(d[0])));
}

INSTANTIATE_TEST_SUITE_P(Scenes, GiaResponseScenes,
                         ::testing::Values(Scene{"box_through_cloth", untangling_scenes::box_through_cloth},
                                           Scene{"vertical_through_horizontal",
                                                 untangling_scenes::vertical_through_horizontal},
                                           Scene{"crossing_squares", untangling_scenes::crossing_squares}),
                         [](const auto& info) { return std::string(info.param.name); });

// Outside BIBI contours: a pair pushes exactly the edge vertices in its own
// side's region, when its face carries the other side's key, which every
// face the curve passes does (also on a side that encloses no vertex).
TEST(GiaResponse, PairsPushTheirEdgeVerticesInTheirRegionWhenTheFaceCarriesTheOtherKey) {
    GiaRun run(untangling_scenes::box_through_cloth(7));
    const Rig& rig = run.rig;
    const auto& u = rig.host_untangling;
    const auto& x = rig.host_sim.sa_x;
    const auto& csr = u.vert_region_indices_csr;
    ASSERT_EQ(u.contour_infos.size(), 1u);
    ASSERT_NE(u.contour_infos[0].type, ContourType::BIBI);
    uint32_t pushing = 0;
    for (uint32_t p = 0; p < rig.ef_count(); p++) {
        const auto& pair = rig.host_collision.narrow_phase_list_ef[p];
        const tavra::uint2 key = rig.host_collision.narrow_phase_list_ef_indices[p];
        const uint32_t own = 2 * u.ef_pair_contour_index[p] + u.ef_pair_mesh_index[p], other = own ^ 1u;
        ASSERT_TRUE(gia::has_region_key(u.face_region_indices_csr, key.y, other)) << "pair " << p;
        float3 expected{0.0f, 0.0f, 0.0f};
        const float3 A = x[pair.indices[2] & mask], B = x[pair.indices[3] & mask], C = x[pair.indices[4] & mask];
        for (int i = 0; i < 2; i++)
            if (gia::has_region_key(csr, pair.indices[i] & mask, own))
                expected = expected + gia::point_triangle_push(x[pair.indices[i] & mask], A, B, C);
        const float t = pair.weights[0];
        if (tavra::dot(expected, expected) < 1e-12f || t == 0.0f || t == 1.0f) {
            EXPECT_EQ(parts(direction_of(pair)), (std::array<float, 3>{0.0f, 1.0f, 0.0f})) << "pair " << p;
            EXPECT_EQ(pair.stiffness, 0.0f) << "pair " << p;
            continue;
        }
        pushing++;
        EXPECT_EQ(parts(direction_of(pair)), parts(expected)) << "pair " << p;
        // Each push is 0.001 to 0.002 long; the two of one edge may cancel.
        EXPECT_LE(tavra::length(expected), 0.004f * 1.001f) << "pair " << p;
        EXPECT_EQ(pair.stiffness, 0.5f * (rig.host_mesh.sa_edge_area[key.x] + rig.host_mesh.sa_face_area[key.y]) * 1e6f);
    }
    EXPECT_GT(pushing, 0u);
}

TEST(GiaResponse, BibiContourPairsShareTheVectorBetweenItsBoundaryPairs) {
    GiaRun run(untangling_scenes::crossing_squares(7));
    const Rig& rig = run.rig;
    const auto& u = rig.host_untangling;
    ASSERT_EQ(u.contour_infos.size(), 1u);
    const ContourInfo& info = u.contour_infos[0];
    ASSERT_EQ(info.type, ContourType::BIBI);
    ASSERT_EQ(info.boundary_pairs.size(), 2u);
    const auto& pairs = rig.host_collision.narrow_phase_list_ef;
    const auto& x = rig.host_sim.sa_x;
    auto point = [&](uint32_t p) {
        const double t = pairs[p].weights[0];
        std::array<double, 3> q{};
        for (int c = 0; c < 3; c++)
            q[c] = (1 - t) * x[pairs[p].indices[1] & mask][c] + t * x[pairs[p].indices[0] & mask][c];
        return q;
    };
    uint32_t p0 = info.boundary_pairs[0], p1 = info.boundary_pairs[1];
    if (u.ef_pair_mesh_index[p0] == 1) std::swap(p0, p1);
    ASSERT_EQ(u.ef_pair_mesh_index[p0], 0u);
    const auto a = point(p0), b = point(p1);
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double N = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    ASSERT_GT(N, 1e-6);
    for (uint32_t p : u.intersection_contours[0]) {
        if (pairs[p].stiffness == 0.0f) continue;  // t at an end of the edge
        const double sign = u.ef_pair_mesh_index[p] == 0 ? -1.0 : 1.0;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(pairs[p].gradient[c], sign * d[c] / N * std::min(N + 0.001, 0.002), 1e-7)
                << "pair " << p << " component " << c;
    }
}

TEST(GiaResponse, PairsTouchingAnAffineBodyAddNothing) {
    MeshData<std::vector> mesh = untangling_scenes::box_through_cloth(6);
    std::vector<VertexToDofMap> map(mesh.num_verts);
    const uint32_t box = mesh.prefix_num_verts[1] - mesh.prefix_num_verts[0] == 8 ? 0 : 1;
    for (uint32_t v = 0; v < mesh.num_verts; v++)
        map[v] = mesh.sa_vert_mesh_id[v] == box ? VertexToDofMap::make_affine(0) : VertexToDofMap::make_soft(v);
    GiaRun run(std::move(mesh), map);
    const Rig& rig = run.rig;
    ASSERT_GT(rig.ef_count(), 0u);
    for (uint32_t p = 0; p < rig.ef_count(); p++) {
        const auto& pair = rig.host_collision.narrow_phase_list_ef[p];
        EXPECT_EQ(parts(direction_of(pair)), (std::array<float, 3>{0.0f, 1.0f, 0.0f})) << "pair " << p;
        EXPECT_EQ(pair.stiffness, 0.0f) << "pair " << p;
    }
    for (const float3& b : rig.host_sim.sa_cgB) EXPECT_EQ(parts(b), (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace qlt::gia_untangling_test

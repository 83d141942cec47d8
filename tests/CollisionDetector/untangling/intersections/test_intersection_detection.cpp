// Edge-face intersection detection against a double-precision brute force,
// its cheap rejections, crossings next to the boundaries, the consistency of
// crossings through shared edges and corners, and the bounded append.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

#include "Solver/CollisionDetector/untangling/intersections/intersection_detection.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using untangling_test::Rig;
using Key = std::pair<uint32_t, uint32_t>;

// Does segment p-q cross triangle (a, b, c)? Cramer's rule in double
// precision; ends on the plane and crossings through the boundary count as
// none.
bool crosses(const tavra::float3& p, const tavra::float3& q, const tavra::float3& a, const tavra::float3& b,
             const tavra::float3& c, double& s_out, std::array<double, 3>& bary) {
    auto d = [](const tavra::float3& u, const tavra::float3& v) {
        return std::array<double, 3>{double(u.x) - v.x, double(u.y) - v.y, double(u.z) - v.z};
    };
    const auto e1 = d(b, a), e2 = d(c, a), dir = d(q, p), s = d(p, a);
    auto det3 = [](const std::array<double, 3>& x, const std::array<double, 3>& y, const std::array<double, 3>& z) {
        return x[0] * (y[1] * z[2] - y[2] * z[1]) - x[1] * (y[0] * z[2] - y[2] * z[0]) +
               x[2] * (y[0] * z[1] - y[1] * z[0]);
    };
    const std::array<double, 3> md{-dir[0], -dir[1], -dir[2]};
    const double D = det3(e1, e2, md);
    if (D == 0.0) return false;
    const double u = det3(s, e2, md) / D, v = det3(e1, s, md) / D, t = det3(e1, e2, s) / D;
    if (!(std::min(t, 1 - t) > 0.0 && std::min({1 - u - v, u, v}) > 0.0)) return false;
    s_out = t;
    bary = {1 - u - v, u, v};
    return true;
}

std::set<Key> brute_force(const MeshData<std::vector>& md, const std::vector<tavra::float3>& x) {
    std::set<Key> keys;
    for (uint32_t e = 0; e < md.num_edges; e++)
        for (uint32_t f = 0; f < md.num_faces; f++) {
            const tavra::uint2 E = md.sa_edges[e];
            const tavra::uint3 F = md.sa_faces[f];
            if (E.x == F.x || E.x == F.y || E.x == F.z || E.y == F.x || E.y == F.y || E.y == F.z) continue;
            double s;
            std::array<double, 3> bary;
            if (crosses(x[E.x], x[E.y], x[F.x], x[F.y], x[F.z], s, bary)) keys.insert({e, f});
        }
    return keys;
}

struct SceneCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    uint32_t n;
};

class DetectionScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(DetectionScenes, ReportsExactlyTheBruteForceCrossingsWithMatchingKeysAndWeights) {
    Rig rig(GetParam().build(GetParam().n));
    rig.all_candidates();
    rig.detect();
    const std::set<Key> expected = brute_force(rig.host_mesh, rig.host_sim.sa_x);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(rig.ef_count(), expected.size());
    const auto pairs = rig.download(rig.collision.narrow_phase_list_ef, rig.ef_count());
    const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, rig.ef_count());
    std::set<Key> found;
    for (size_t i = 0; i < keys.size(); i++) {
        found.insert({keys[i].x, keys[i].y});
        const tavra::uint2 E = rig.host_mesh.sa_edges[keys[i].x];
        const tavra::uint3 F = rig.host_mesh.sa_faces[keys[i].y];
        const CollisionPair::EfPair& p = pairs[i];
        EXPECT_EQ(p.indices, (std::array<uint32_t, 5>{E.x, E.y, F.x, F.y, F.z}));
        double s;
        std::array<double, 3> bary;
        const auto& x = rig.host_sim.sa_x;
        ASSERT_TRUE(crosses(x[E.x], x[E.y], x[F.x], x[F.y], x[F.z], s, bary));
        EXPECT_NEAR(p.weights[0], 1.0 - s, 1e-5);
        EXPECT_NEAR(p.weights[1], bary[0], 1e-5);
        EXPECT_NEAR(p.weights[2], bary[1], 1e-5);
        EXPECT_EQ(p.gradient, (std::array<float, 3>{0, 0, 0}));
        EXPECT_EQ(p.stiffness, 0.0f);
    }
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Scenes, DetectionScenes,
                         ::testing::Values(SceneCase{"vertical_through_horizontal",
                                                     untangling_scenes::vertical_through_horizontal, 6},
                                           SceneCase{"crossing_squares", untangling_scenes::crossing_squares, 7},
                                           SceneCase{"box_through_cloth", untangling_scenes::box_through_cloth, 6},
                                           SceneCase{"cloth_folded_through_itself",
                                                     untangling_scenes::cloth_folded_through_itself, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntersectionDetection, AppendStopsAtTheSmallerOfPairAndKeyCapacityAndKeepsCounting) {
    const MeshData<std::vector> md = untangling_scenes::box_through_cloth(6);
    Rig full(md);
    full.all_candidates();
    full.detect();
    const uint32_t total = full.ef_count();
    ASSERT_GT(total, 8u);
    // Pair list larger than the key list, and the reverse: neither is written
    // past its end, the count is the true total, and key i still names pair i.
    for (auto [pair_cap, key_cap] : {std::pair{8u, 5u}, std::pair{5u, 8u}}) {
        Rig rig(md, pair_cap, key_cap);
        const std::vector<tavra::uint2> sentinel(key_cap, tavra::uint2{0xDEADu, 0xBEEFu});
        rig.stream << rig.collision.narrow_phase_list_ef_indices.copy_from(sentinel);
        rig.all_candidates();
        rig.detect();
        EXPECT_EQ(rig.ef_count(), total);
        const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, key_cap);
        const auto pairs = rig.download(rig.collision.narrow_phase_list_ef, pair_cap);
        for (uint32_t i = 0; i < 5; i++) {
            const tavra::uint2 E = md.sa_edges[keys[i].x];
            EXPECT_EQ(pairs[i].indices[0], E.x);
            EXPECT_EQ(pairs[i].indices[1], E.y);
        }
        for (uint32_t i = 5; i < key_cap; i++) EXPECT_EQ(keys[i].x + keys[i].y, 0xDEADu + 0xBEEFu);
        for (uint32_t i = 5; i < pair_cap; i++) EXPECT_EQ(pairs[i].indices[0], 0u);
    }
}

TEST(IntersectionDetection, CheapRejectionsAndCrossingsNextToTheBoundaries) {
    using intersection::ef_candidate_rejected;
    const tavra::uint2 edge{0, 1};
    const tavra::uint3 face{2, 3, 4};
    const VertexProperty free{}, fixed = VertexProperty::make(0, true, false);
    const VertexProperty body0 = VertexProperty::make(3, false, true), body1 = VertexProperty::make(4, false, true);
    EXPECT_TRUE(ef_candidate_rejected({0, 3}, face, free, free, 1, 1));  // shares a corner
    EXPECT_TRUE(ef_candidate_rejected(edge, face, fixed, fixed, 1, 1));
    EXPECT_FALSE(ef_candidate_rejected(edge, face, fixed, free, 1, 1));
    EXPECT_TRUE(ef_candidate_rejected(edge, face, body0, body0, 1, 1));
    EXPECT_FALSE(ef_candidate_rejected(edge, face, body0, body1, 1, 1));
    EXPECT_TRUE(ef_candidate_rejected(edge, face, free, free, 0, 0));
    EXPECT_FALSE(ef_candidate_rejected(edge, face, free, free, 0, 1e-3f));

    // Triangle in the plane z = 0; vertical edges through chosen weights,
    // crossing at parameter s from xa to xb.
    const tavra::float3 y0{0, 0, 0}, y1{1, 0, 0}, y2{0, 1, 0};
    auto at = [&](float b0, float b1, float s) {
        const float b2 = 1.0f - b0 - b1;
        const tavra::float3 p = y0 * b0 + y1 * b1 + y2 * b2;
        const tavra::float3 xa = p + tavra::float3{0, 0, -s}, xb = p + tavra::float3{0, 0, 1.0f - s};
        CollisionPair::EfPair pair;
        const bool hit = intersection::segment_triangle_ef_pair(edge, face, xa, xb, y0, y1, y2, pair);
        return std::pair{hit, pair};
    };
    struct Case {
        float b0, b1, s;
        bool hit;
    };
    // Inside; a hair from the triangle's boundary and from an end of the edge
    // (still crossings: the contact barrier does not hold elements that
    // close); outside. Exactly on the boundary or the plane: the tie-break
    // tests below.
    for (const Case& c : {Case{0.4f, 0.3f, 0.25f, true}, Case{0.5f, 0.49995f, 0.25f, true},
                          Case{0.4f, 0.3f, 0.99995f, true}, Case{0.5f, 0.6f, 0.25f, false}}) {
        const auto [hit, pair] = at(c.b0, c.b1, c.s);
        ASSERT_EQ(hit, c.hit) << c.b0 << " " << c.b1 << " " << c.s;
        if (!hit) continue;
        EXPECT_NEAR(pair.weights[0], 1.0f - c.s, 1e-6);
        EXPECT_NEAR(pair.weights[1], c.b0, 1e-6);
        EXPECT_NEAR(pair.weights[2], c.b1, 1e-6);
    }
}

// Segments through (or a rounding away from) an edge shared by two faces, or
// a corner shared by a fan of six, cross exactly one of those faces: the
// curve of intersection never loses or doubles a point where it runs across
// the mesh's edges, exactly through them included.
TEST(IntersectionDetection, ACrossingThroughOrNextToASharedEdgeOrCornerIsFoundInExactlyOneFace) {
    // Corner 0 at the origin, a fan of six faces (0, k, k + 1) around it in
    // the plane z = 0, slightly warped so that no face is axis-aligned.
    std::vector<tavra::float3> y{{0.0f, 0.0f, 0.0f}};
    for (int k = 0; k < 6; k++) {
        const float a = 0.3f + 1.0471976f * float(k);
        y.push_back({std::cos(a), std::sin(a), 0.01f * float(k % 3)});
    }
    std::vector<tavra::uint3> fan;
    for (uint32_t k = 0; k < 6; k++) fan.push_back({0, 1 + k, 1 + (k + 1) % 6});
    uint32_t seed = 12345;
    auto uniform = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    uint32_t exact = 0;
    for (int trial = 0; trial < 2000; trial++) {
        // Through a point on spoke (0, 1 + k) (or the corner itself), nudged
        // by a few roundings or (every third trial) not at all, tilted at
        // random or (every fifth) vertical.
        const uint32_t k = uint32_t(trial % 6);
        const float along = trial % 7 == 0 ? 0.0f : 0.99f * uniform();
        tavra::float3 p = y[1 + k] * along;
        if (trial % 3 != 0) p = p + tavra::float3{(uniform() - 0.5f) * 1e-7f, (uniform() - 0.5f) * 1e-7f, 0.0f};
        const tavra::float3 tilt =
            trial % 5 == 0 ? tavra::float3{0.0f, 0.0f, 1.0f} : tavra::float3{uniform() - 0.5f, uniform() - 0.5f, 1.0f};
        const tavra::float3 xa = p - tilt * 0.3f, xb = p + tilt * 0.7f;
        uint32_t hits = 0;
        for (const tavra::uint3& f : fan) {
            CollisionPair::EfPair pair;
            if (!intersection::segment_triangle_ef_pair({10, 11}, f, xa, xb, y[f.x], y[f.y], y[f.z], pair)) continue;
            hits++;
            for (float w : {pair.weights[1], pair.weights[2], 1.0f - pair.weights[1] - pair.weights[2]})
                EXPECT_GE(w, -1e-6f) << "trial " << trial;
        }
        ASSERT_EQ(hits, 1u) << "trial " << trial;
        exact += intersection::canonical_orientation({10, 11, 0, 1 + k}, {xa, xb, y[0], y[1 + k]}).volume == 0.0;
    }
    EXPECT_GE(exact, 15u) << "vertical lines exactly through the corner";
}

// A vertex exactly in the plane of a square of two faces, with one edge up
// and one down: the tie-break puts the vertex on one side, so exactly one of
// the two edges crosses, in exactly one face, where the vertex lies in the
// square (on its diagonal included); none where it lies outside.
TEST(IntersectionDetection, AVertexOnTheFacePlaneIsPutOnOneSideByTheTieBreak) {
    const std::vector<tavra::float3> y{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<tavra::uint3> faces{{0, 1, 2}, {1, 3, 2}};
    for (const auto& [x, y_, inside] : {std::tuple{0.2f, 0.3f, true}, std::tuple{0.5f, 0.5f, true},
                                        std::tuple{0.7f, 0.9f, true}, std::tuple{2.0f, 2.0f, false}}) {
        const tavra::float3 on{x, y_, 0.0f}, up{x + 0.1f, y_, 1.0f}, down{x, y_ - 0.1f, -1.0f};
        uint32_t hits = 0;
        for (const tavra::uint3& f : faces) {
            for (const auto& [edge, end] : {std::pair{tavra::uint2{4, 5}, up}, std::pair{tavra::uint2{6, 4}, down}}) {
                CollisionPair::EfPair pair;
                const bool hit =
                    edge.x == 4 ? intersection::segment_triangle_ef_pair(edge, f, on, end, y[f.x], y[f.y], y[f.z], pair)
                                : intersection::segment_triangle_ef_pair(edge, f, end, on, y[f.x], y[f.y], y[f.z], pair);
                hits += hit;
                if (hit)
                    for (float w : pair.weights) EXPECT_TRUE(w >= 0.0f && w <= 1.0f) << x << " " << y_;
            }
        }
        EXPECT_EQ(hits, inside ? 1u : 0u) << x << " " << y_;
    }
}

TEST(IntersectionDetection, TouchingVertexFaceContactBecomesOnePairPerVertexEdge) {
    MeshData<std::vector> md = untangling_scenes::vertical_through_horizontal(4);
    Rig rig(md);
    rig.params->ignore_near_zero_dist_pairs = false;
    // Vertex 5 of the horizontal cloth (interior, 6 edges) touching face 0 of
    // the vertical one at weights (0.2, 0.3, 0.5), 1e-6 away.
    const uint32_t p = 5, f = md.num_faces - 1;
    const tavra::uint3 F = md.sa_faces[f];
    const auto& x = rig.host_sim.sa_x;
    const tavra::float3 point = x[F.x] * 0.2f + x[F.y] * 0.3f + x[F.z] * 0.5f + tavra::float3{1e-6f, 0, 0};
    rig.host_sim.sa_x[p] = point;
    rig.stream << rig.positions.copy_from(rig.host_sim.sa_x);
    CollisionPair::CollisionPairTemplate contact{};
    contact.indices = {p, F.x, F.y, F.z};
    contact.set_collision_type(CollisionPair::PT);
    contact.coeffs = {0, 0, 0.2f, 0.3f};
    CollisionPair::CollisionPairTemplate far = contact;
    far.coeffs = {0, 0, 0.25f, 0.3f};  // 5 cm from the vertex
    const std::vector<CollisionPair::CollisionPairTemplate> contacts{contact, far};
    const std::vector<tavra::uint2> contact_keys{{p, f}, {p, f}};
    rig.stream << rig.collision.narrow_phase_list.view(0, 2).copy_from(contacts)
               << rig.collision.narrow_phase_list_indices.view(0, 2).copy_from(contact_keys);
    rig.host_collision.broad_phase_collision_count[2] = 2;
    std::vector<uint32_t> counts(12, 0);
    counts[0] = 2;
    rig.detect();  // zeroes the counts; write the contact count back and rerun the query alone
    rig.stream << rig.collision.narrow_phase_collision_count.copy_from(counts);
    rig.resolver.ef_dcd_intersection_query(rig.stream, rig.positions.view(), rig.edges.view(), rig.faces.view(),
                                           rig.flags.view(), rig.d_hat.view());
    rig.stream << rig.collision.narrow_phase_collision_count.copy_to(counts);
    const auto& adj = md.vert_adj_edges[p];
    ASSERT_EQ(counts[1], adj.size());
    const auto pairs = rig.download(rig.collision.narrow_phase_list_ef, counts[1]);
    const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, counts[1]);
    std::vector<uint32_t> edges_seen;
    for (uint32_t i = 0; i < counts[1]; i++) {
        edges_seen.push_back(keys[i].x);
        EXPECT_EQ(keys[i].y, f);
        const tavra::uint2 E = md.sa_edges[keys[i].x];
        EXPECT_EQ(pairs[i].weights[0], E.x == p ? 1.0f : 0.0f);
        EXPECT_NEAR(pairs[i].weights[1], 0.2f, 1e-7);
        EXPECT_NEAR(pairs[i].weights[2], 0.3f, 1e-7);
    }
    std::sort(edges_seen.begin(), edges_seen.end());
    EXPECT_EQ(edges_seen, adj);
}

}  // namespace
}  // namespace qlt

// The curve drawing of an untangling pass: contour curves of detected
// intersections on the shared scenes, and hand-built records for the response
// pairs, the colours and the broken-record check.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_curves.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
// Named, so that the helpers cannot meet a neighbour's in the folder's unity unit.
namespace curves_test {

using CollisionPair::CollisionPairTemplate;
using untangling_test::Rig;

struct Curves {
    std::vector<CurvePoint> vertices{{9.0f, 9.0f, 9.0f}};  // stale content the call must drop
    std::vector<CurveEdge> edges{{7, 7}};
    std::vector<CurvePoint> colors{{0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}};

    void draw(const Rig& rig) { rig.resolver.get_intersection_curves(vertices, edges, colors); }
};

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

std::array<double, 3> weighted(const std::vector<tavra::float3>& x, std::initializer_list<std::pair<uint32_t, double>> terms) {
    std::array<double, 3> p{};
    for (const auto& [v, w] : terms)
        for (int c = 0; c < 3; c++) p[c] += w * double(x[v][c]);
    return p;
}

std::array<double, 3> widen(const CurvePoint& p) { return {p[0], p[1], p[2]}; }

struct CurveCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    bool closed;
};

class CurveScenes : public ::testing::TestWithParam<CurveCase> {};

// One vertex per EF pair at the point where its edge meets its face, one
// polyline (closed for the box, open for the squares) with every segment
// drawn from both ends, in the colour of contour 0.
TEST_P(CurveScenes, OnePolylineThroughThePairsIntersectionPoints) {
    Rig rig(GetParam().build(7));
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    rig.resolver.host_identify_contour_type(rig.device, rig.stream);
    const uint32_t n = rig.ef_count();
    ASSERT_GT(n, 3u);
    Curves c;
    c.draw(rig);

    ASSERT_EQ(c.vertices.size(), n);
    ASSERT_EQ(c.colors.size(), c.edges.size());
    const auto& x = rig.host_sim.sa_x;
    const float cell = 1.6f / 6.0f;  // largest grid spacing of the scenes
    constexpr uint32_t m = CollisionPairTemplate::mask_vertex_index;
    for (uint32_t p = 0; p < n; p++) {
        const CollisionPair::EfPair& pair = rig.host_collision.narrow_phase_list_ef[p];
        const uint32_t e0 = pair.indices[0] & m, e1 = pair.indices[1] & m;
        const double t = pair.weights[0], a = pair.weights[1], b = pair.weights[2];
        const auto on_edge = weighted(x, {{e0, t}, {e1, 1.0 - t}});
        const auto on_face = weighted(x, {{pair.indices[2] & m, a}, {pair.indices[3] & m, b},
                                          {pair.indices[4] & m, 1.0 - a - b}});
        EXPECT_LT(distance(widen(c.vertices[p]), on_edge), 1e-6) << "pair " << p;
        EXPECT_LT(distance(widen(c.vertices[p]), on_face), 1e-5) << "pair " << p;
    }

    std::map<uint32_t, std::set<uint32_t>> neighbours;
    std::multiset<std::pair<uint32_t, uint32_t>> directed;
    for (size_t i = 0; i < c.edges.size(); i++) {
        const auto [a, b] = c.edges[i];
        ASSERT_LT(std::max(a, b), n);
        EXPECT_EQ(c.colors[i], curve_palette[0]);
        ASSERT_NE(a, b) << "no pair of a curve is isolated";
        EXPECT_LT(distance(widen(c.vertices[a]), widen(c.vertices[b])), 2.0 * cell);
        neighbours[a].insert(b);
        directed.insert({a, b});
    }
    for (const auto& [a, b] : directed) EXPECT_EQ(directed.count({a, b}), directed.count({b, a}));
    ASSERT_EQ(neighbours.size(), n) << "every pair is on the curve";
    uint32_t ends = 0;
    for (const auto& [v, adjacent] : neighbours) {
        EXPECT_LE(adjacent.size(), 2u) << "pair " << v;
        ends += adjacent.size() == 1;
    }
    EXPECT_EQ(ends, GetParam().closed ? 0u : 2u);

    rig.params->untangling_process_contours_count = 0;
    c.draw(rig);
    EXPECT_EQ(c.vertices.size(), n);
    EXPECT_TRUE(c.edges.empty() && c.colors.empty());
}

INSTANTIATE_TEST_SUITE_P(Scenes, CurveScenes,
                         ::testing::Values(CurveCase{"crossing_squares", untangling_scenes::crossing_squares, false},
                                           CurveCase{"box_through_cloth", untangling_scenes::box_through_cloth, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records filled by hand: three EF pairs with points 10 + p on x, and a
// response list, on the four vertices of the crossing squares' first cells.
struct HandRig : Rig {
    HandRig() : Rig(untangling_scenes::crossing_squares(3)) {
        host_sim.sa_vert_contact_offset.assign(host_mesh.num_verts, 0.01f);
        host_untangling.target_point_template_pairs.clear();
        host_untangling.target_point_template_pairs_indices.clear();
    }
    void set_pairs(std::vector<std::vector<uint32_t>> adjacency, std::vector<uint32_t> contours) {
        const auto n = static_cast<uint32_t>(adjacency.size());
        host_collision.narrow_phase_collision_count[1] = n;
        host_collision.narrow_phase_list_ef.assign(n, {});
        for (uint32_t p = 0; p < n; p++) host_collision.narrow_phase_list_ef[p].indices = {p, p + 1, 4, 5, 6};
        host_untangling.ef_pair_pos_3d.clear();
        for (uint32_t p = 0; p < n; p++) host_untangling.ef_pair_pos_3d.push_back({10.0f + float(p), 0.0f, 0.0f});
        host_untangling.ef_pair_adj_pairs_ext = std::move(adjacency);
        host_untangling.ef_pair_contour_index = std::move(contours);
    }
    void add_response(uint32_t type, tavra::uint4 ids, float a, float b, uint32_t z) {
        CollisionPairTemplate pair{};
        pair.indices = ids;
        pair.set_collision_type(type);
        pair.coeffs = {1.0f, 1.0f, a, b};
        host_untangling.target_point_template_pairs.push_back(pair);
        host_untangling.target_point_template_pairs_indices.push_back({ids.x, ids.y, z, 0});
    }
};

TEST(IntersectionCurves, NothingToDrawGivesEmptyLists) {
    HandRig rig;
    rig.set_pairs({}, {});
    Curves c;
    c.draw(rig);
    EXPECT_TRUE(c.vertices.empty() && c.edges.empty() && c.colors.empty());
}

TEST(IntersectionCurves, ContourSegmentsByContourIndexWithIsolatedPairsDrawnToThemselves) {
    HandRig rig;
    rig.params->untangling_process_contours_count = 13;
    // Pair 0 is alone, 1 - 2 are adjacent, 3 has no contour and 4 a contour
    // beyond the count: neither is drawn.
    rig.set_pairs({{}, {2}, {1}, {1}, {2}}, {12, 12, 12, 0xFFFFFFFFu, 13});
    rig.add_response(CollisionPair::PT, {0, 1, 2, 3}, 0.2f, 0.3f, 0);
    Curves c;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    c.draw(rig);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.vertices.size(), 2u + 5u);
    for (uint32_t p = 0; p < 5; p++) EXPECT_EQ(c.vertices[2 + p], (CurvePoint{10.0f + float(p), 0.0f, 0.0f}));
    EXPECT_EQ(c.edges, (std::vector<CurveEdge>{{0, 1}, {2, 2}, {3, 4}, {4, 3}}));
    ASSERT_EQ(c.colors.size(), 4u);
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(c.colors[i], (CurvePoint{0.0f, 0.0f, 1.0f}));
    EXPECT_NE(log.find("Pair idx 0: Contour idx = 12, is_loop_vertex = false, EF = uint2(0, 1) / uint3(4, 5, 6), "
                       "no adjacent pair"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Pair idx 1:"), std::string::npos);

    // Without contour indices every pair is drawn in grey.
    rig.set_pairs({{1}, {0}}, {});
    c.draw(rig);
    EXPECT_EQ(c.colors, (std::vector<CurvePoint>{curve_palette[1], curve_grey, curve_grey}));
}

// Response pairs: the two points each connects, black when they are closer
// than the two contact offsets, else the colour of (z / 2 + 1) mod 10.
TEST(IntersectionCurves, ResponsePairsJoinTheirTwoPoints) {
    HandRig rig;
    rig.set_pairs({}, {});
    const auto& x = rig.host_sim.sa_x;
    struct Case {
        uint32_t type;
        tavra::uint4 ids;
        float a, b;
        uint32_t z;
    };
    // The crossing squares at n = 3: vertices 0-8 on one cloth, 9-17 on the other.
    const std::vector<Case> cases{{CollisionPair::PT, {0, 9, 10, 12}, 0.2f, 0.3f, 2 * 512 + 3 * 2 + 1},
                                  {CollisionPair::EE, {0, 1, 9, 12}, 0.25f, 0.6f, 18},
                                  {CollisionPair::PP, {0, 0, 1, 0}, 0.0f, 0.0f, 4},
                                  {CollisionPair::PT, {4, 4, 4, 4}, 0.2f, 0.3f, 4}};
    for (const Case& k : cases) rig.add_response(k.type, k.ids, k.a, k.b, k.z);
    Curves c;
    c.draw(rig);
    ASSERT_EQ(c.vertices.size(), 2 * cases.size());
    ASSERT_EQ(c.edges.size(), cases.size());
    const std::array<std::array<double, 3>, 2> expected[] = {
        {weighted(x, {{0, 1.0}}), weighted(x, {{9, 0.2}, {10, 0.3}, {12, 0.5}})},
        {weighted(x, {{0, 0.25}, {1, 0.75}}), weighted(x, {{9, 0.6}, {12, 0.4}})},
        {std::array<double, 3>{}, std::array<double, 3>{}},
        {weighted(x, {{4, 1.0}}), weighted(x, {{4, 1.0}})}};
    for (uint32_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(c.edges[i], (CurveEdge{2 * i, 2 * i + 1}));
        EXPECT_LT(distance(widen(c.vertices[2 * i]), expected[i][0]), 1e-6) << "pair " << i;
        EXPECT_LT(distance(widen(c.vertices[2 * i + 1]), expected[i][1]), 1e-6) << "pair " << i;
    }
    // z = 2 * 512 + 7: (z >> 1) + 1 = 516, colour 6; z = 18: colour 0. A pair
    // at the origin (type 1) and a point on its own triangle are black.
    EXPECT_EQ(c.colors, (std::vector<CurvePoint>{curve_palette[6], curve_palette[0], curve_black, curve_black}));
}

TEST(IntersectionCurvesDeathTest, AnAdjacentPairBeyondTheCountIsABrokenRecord) {
    HandRig rig;
    rig.set_pairs({{1}, {0}, {5}}, {0, 0, 0});
    Curves c;
    EXPECT_DEATH(c.draw(rig), "Adj pair idx 5 out of range 3");
}

}  // namespace curves_test
}  // namespace qlt

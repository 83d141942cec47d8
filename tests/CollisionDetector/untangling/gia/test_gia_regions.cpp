// GIA regions on the shared intersecting scenes, against what the geometry
// gives by hand, a multi-source breadth-first oracle and, for a closed curve
// inside both surfaces, a flood fill of each surface's part beyond the other; the split of an edge
// crossed several times, loop vertices and unclassified contours on a
// hand-made pair list; the packed lists' form; determinism over task counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <set>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"
#include "Solver/CollisionDetector/untangling/gia/gia_regions.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/gia/gia_test_pass.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"
#include "tests/SimulationSolver/untangling_step_scenes.h"

namespace qlt::gia_regions_test {
namespace {

using untangling_test::region_keys;
using untangling_test::Rig;

std::array<uint32_t, 2> ends_of(tavra::uint2 e) { return {e.x, e.y}; }

// Vertices holding key `key` in the vertex list.
std::set<uint32_t> holders(const Rig& rig, uint32_t key) {
    std::set<uint32_t> out;
    const auto& csr = rig.host_untangling.vert_region_indices_csr;
    for (uint32_t v = 0; v < rig.host_mesh.num_verts; v++) {
        const auto keys = region_keys(csr, v);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) out.insert(v);
    }
    return out;
}

// The mesh of the edges of side k of contour c (one per side in these scenes).
uint32_t side_mesh(const Rig& rig, uint32_t c, uint32_t k) {
    const auto& u = rig.host_untangling;
    for (uint32_t p : u.intersection_contours[c])
        if (u.ef_pair_mesh_index[p] == k)
            return rig.host_mesh.sa_edge_mesh_id[rig.host_collision.narrow_phase_list_ef_indices[p].x];
    ADD_FAILURE() << "contour " << c << " has no pair of side " << k;
    return 0;
}

// Ends of the edges of side k of contour c.
std::set<uint32_t> crossing_edge_ends(const Rig& rig, uint32_t c, uint32_t k) {
    const auto& u = rig.host_untangling;
    std::set<uint32_t> ends;
    for (uint32_t p : u.intersection_contours[c]) {
        if (u.ef_pair_mesh_index[p] != k) continue;
        const tavra::uint2 e = rig.host_mesh.sa_edges[rig.host_collision.narrow_phase_list_ef_indices[p].x];
        ends.insert({e.x, e.y});
    }
    return ends;
}

// Vertices within `depth` edges of `seeds`, never walking an edge that a pair
// of contour c crosses.
std::set<uint32_t> band(const Rig& rig, uint32_t c, const std::set<uint32_t>& seeds, uint32_t depth) {
    const MeshData<std::vector>& mesh = rig.host_mesh;
    std::set<uint32_t> crossed;
    for (uint32_t p : rig.host_untangling.intersection_contours[c])
        crossed.insert(rig.host_collision.narrow_phase_list_ef_indices[p].x);
    std::map<uint32_t, uint32_t> dist;
    std::queue<uint32_t> q;
    for (uint32_t s : seeds) dist[s] = 0, q.push(s);
    while (!q.empty()) {
        const uint32_t v = q.front();
        q.pop();
        if (dist[v] == depth) continue;
        for (uint32_t e = 0; e < mesh.num_edges; e++) {
            const tavra::uint2 ends = mesh.sa_edges[e];
            if (crossed.count(e) || (ends.x != v && ends.y != v)) continue;
            const uint32_t w = ends.x == v ? ends.y : ends.x;
            if (dist.emplace(w, dist[v] + 1).second) q.push(w);
        }
    }
    std::set<uint32_t> out;
    for (const auto& [v, d] : dist) out.insert(v);
    return out;
}

struct Scene {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
};

class GiaRegionScenes : public ::testing::TestWithParam<Scene> {};

TEST_P(GiaRegionScenes, PackedListsAreAscendingUnionsOverTheirVerticesAndCurveAndKeysStayOnTheirSide) {
    Rig rig(GetParam().build(7));
    untangling_test::run_gia_regions(rig);
    const auto& u = rig.host_untangling;
    const MeshData<std::vector>& mesh = rig.host_mesh;
    const uint32_t n = rig.ef_count(), nc = uint32_t(u.intersection_contours.size());
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t code = u.ef_pair_region_code[i];
        EXPECT_EQ(code >> 2, u.ef_pair_contour_index[i]) << "pair " << i;
        EXPECT_EQ((code >> 1) & 1u, u.ef_pair_mesh_index[i]) << "pair " << i;
    }

    struct List {
        const char* name;
        const std::vector<uint32_t>& csr;
        uint32_t count;
    };
    for (const List& l : {List{"vert", u.vert_region_indices_csr, mesh.num_verts},
                          List{"edge", u.edge_region_indices_csr, mesh.num_edges},
                          List{"face", u.face_region_indices_csr, mesh.num_faces}}) {
        ASSERT_GT(l.csr.size(), size_t(l.count)) << l.name;
        ASSERT_EQ(l.csr[0], l.count + 1) << l.name;
        ASSERT_EQ(l.csr[l.count], l.csr.size()) << l.name;
        for (uint32_t i = 0; i < l.count; i++) {
            ASSERT_LE(l.csr[i], l.csr[i + 1]) << l.name << " " << i;
            const auto keys = region_keys(l.csr, i);
            EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end())
                << l.name << " " << i << " not strictly ascending";
            for (uint32_t key : keys) EXPECT_LT(key, 2 * nc) << l.name << " " << i;
        }
    }
    // The elements a curve runs through on side k: the edges of that side's
    // pairs, their faces, and the faces of the other side's pairs.
    std::map<uint32_t, std::set<uint32_t>> curve_edges, curve_faces;
    for (uint32_t p = 0; p < n; p++) {
        const tavra::uint2 key = rig.host_collision.narrow_phase_list_ef_indices[p];
        const uint32_t own = 2 * u.ef_pair_contour_index[p] + u.ef_pair_mesh_index[p];
        curve_edges[key.x].insert(own);
        for (uint32_t g : mesh.edge_adj_faces[key.x]) curve_faces[g].insert(own);
        curve_faces[key.y].insert(own ^ 1u);
    }
    auto merged = [&](std::set<uint32_t> s, std::initializer_list<uint32_t> verts) {
        for (uint32_t v : verts)
            for (uint32_t key : region_keys(u.vert_region_indices_csr, v)) s.insert(key);
        return std::vector<uint32_t>(s.begin(), s.end());
    };
    for (uint32_t e = 0; e < mesh.num_edges; e++)
        EXPECT_EQ(region_keys(u.edge_region_indices_csr, e),
                  merged(curve_edges[e], {mesh.sa_edges[e].x, mesh.sa_edges[e].y}))
            << "edge " << e;
    for (uint32_t f = 0; f < mesh.num_faces; f++) {
        const tavra::uint3 t = mesh.sa_faces[f];
        EXPECT_EQ(region_keys(u.face_region_indices_csr, f), merged(curve_faces[f], {t.x, t.y, t.z})) << "face " << f;
    }
    for (uint32_t c = 0; c < nc; c++)
        for (uint32_t k = 0; k < 2; k++) {
            const std::set<uint32_t> h = holders(rig, 2 * c + k);
            EXPECT_FALSE(h.empty()) << "contour " << c << " side " << k;
            const uint32_t m = side_mesh(rig, c, k);
            for (uint32_t v : h) EXPECT_EQ(mesh.sa_vert_mesh_id[v], m) << "key " << 2 * c + k << " vertex " << v;
        }
}

TEST_P(GiaRegionScenes, RegionsDoNotDependOnTheTaskCount) {
    auto run = [&](bool one_task) {
        std::optional<tavra::fiber::TaskLimit> limit;
        if (one_task) limit.emplace(1);
        Rig rig(GetParam().build(9));
        untangling_test::run_gia_regions(rig);
        return rig.host_untangling;
    };
    const UntanglingData<std::vector> one = run(true), all = run(false);
    ASSERT_FALSE(one.ef_pair_region_code.empty());
    EXPECT_EQ(one.ef_pair_region_code, all.ef_pair_region_code);
    EXPECT_EQ(one.region_vertex_sets, all.region_vertex_sets);
    EXPECT_EQ(one.vert_region_indices_csr, all.vert_region_indices_csr);
    EXPECT_EQ(one.edge_region_indices_csr, all.edge_region_indices_csr);
    EXPECT_EQ(one.face_region_indices_csr, all.face_region_indices_csr);
    ASSERT_EQ(one.split_vertex_positions.size(), all.split_vertex_positions.size());
    EXPECT_EQ(0, std::memcmp(one.split_vertex_positions.data(), all.split_vertex_positions.data(),
                             one.split_vertex_positions.size() * sizeof(tavra::float3)));
}

INSTANTIATE_TEST_SUITE_P(Scenes, GiaRegionScenes,
                         ::testing::Values(Scene{"box_through_cloth", untangling_scenes::box_through_cloth},
                                           Scene{"vertical_through_horizontal",
                                                 untangling_scenes::vertical_through_horizontal},
                                           Scene{"crossing_squares", untangling_scenes::crossing_squares}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GiaRegions, ClosedCurveKeysTheClothInsideTheBoxAndOneCapOfTheBox) {
    for (uint32_t n : {6u, 9u, 16u}) {
        Rig rig(untangling_scenes::box_through_cloth(n));
        testing::internal::CaptureStderr();
        untangling_test::run_gia_regions(rig);
        const std::string log = testing::internal::GetCapturedStderr();
        // At n = 6: 12 cloth vertices inside the box against 24 outside; two
        // caps of 4.
        if (n == 6) {
            EXPECT_NE(log.find("Contour 0 [Closed] (mesh_closed=[true,true]): Invalid region pair uint2(0, 2), "
                               "NumVerts = 12 - 4 (Compared to 24 = 4)"),
                      std::string::npos)
                << log;
        }
        const auto& u = rig.host_untangling;
        ASSERT_EQ(u.contour_infos.size(), 1u) << "n " << n;
        ASSERT_EQ(u.contour_infos[0].type, ContourType::Closed) << "n " << n;
        const MeshData<std::vector>& mesh = rig.host_mesh;
        const std::vector<tavra::float3>& x = rig.host_sim.sa_x;
        for (uint32_t k = 0; k < 2; k++) {
            const uint32_t m = side_mesh(rig, 0, k);
            const std::set<uint32_t> h = holders(rig, k);
            ASSERT_FALSE(h.empty()) << "n " << n << " side " << k;
            std::set<uint32_t> expected;
            if (mesh.prefix_num_verts[m + 1] - mesh.prefix_num_verts[m] == 8) {
                // The box: the cloth cuts it into two caps of four corners;
                // the flood fills one of them (the even one of the tie).
                const float y = x[*h.begin()].y;
                for (uint32_t v = mesh.prefix_num_verts[m]; v < mesh.prefix_num_verts[m + 1]; v++)
                    if (x[v].y == y) expected.insert(v);
                EXPECT_EQ(expected.size(), 4u);
            } else {
                // The cloth: the part inside the box's footprint is the
                // smaller.
                for (uint32_t v = mesh.prefix_num_verts[m]; v < mesh.prefix_num_verts[m + 1]; v++)
                    if (std::abs(x[v].x) < 0.5f && std::abs(x[v].z) < 0.5f) expected.insert(v);
            }
            EXPECT_EQ(h, expected) << "n " << n << " side " << k;
        }
    }
}

// The part of each surface of the dome scene that lies beyond the other
// surface, from the geometry alone: the flat square's vertices under the
// domed one (its height found in the triangle above them) and the domed
// square's vertices above the flat one. A flood over the surface's own edges
// from a corner through vertices on the right side reaches everything else;
// what it does not reach is the part the curve encloses.
std::set<uint32_t> enclosed_by_geometry(const MeshData<std::vector>& mesh, const std::vector<tavra::float3>& x,
                                        uint32_t m, uint32_t flat, float half_side) {
    // Height of the other (domed) surface over (px, pz), when one of its
    // triangles covers the point.
    auto domed_height = [&](float px, float pz, double& y) {
        for (uint32_t f = 0; f < mesh.num_faces; f++) {
            if (mesh.sa_face_mesh_id[f] == flat) continue;
            const tavra::uint3 t = mesh.sa_faces[f];
            const tavra::float3 a = x[t.x], b = x[t.y], c = x[t.z];
            const double d = (double(b.x) - a.x) * (double(c.z) - a.z) - (double(c.x) - a.x) * (double(b.z) - a.z);
            const double u = ((double(px) - a.x) * (double(c.z) - a.z) - (double(c.x) - a.x) * (double(pz) - a.z)) / d;
            const double v = ((double(b.x) - a.x) * (double(pz) - a.z) - (double(px) - a.x) * (double(b.z) - a.z)) / d;
            if (u < 0.0 || v < 0.0 || u + v > 1.0) continue;
            y = a.y + u * (double(b.y) - a.y) + v * (double(c.y) - a.y);
            return true;
        }
        return false;
    };
    auto beyond = [&](uint32_t v) {
        if (m != flat) return x[v].y > 0.0f && std::abs(x[v].x) < half_side && std::abs(x[v].z) < half_side;
        double y = 0.0;
        return domed_height(x[v].x, x[v].z, y) && y > 0.0;
    };
    const uint32_t first = mesh.prefix_num_verts[m], last = mesh.prefix_num_verts[m + 1];
    std::set<uint32_t> reached{first};  // a corner, outside the curve
    std::queue<uint32_t> q;
    q.push(first);
    while (!q.empty()) {
        const uint32_t v = q.front();
        q.pop();
        for (uint32_t e : mesh.vert_adj_edges[v]) {
            const uint32_t w = mesh.sa_edges[e].x == v ? mesh.sa_edges[e].y : mesh.sa_edges[e].x;
            if (!beyond(w) && reached.insert(w).second) q.push(w);
        }
    }
    std::set<uint32_t> enclosed;
    for (uint32_t v = first; v < last; v++)
        if (!reached.count(v)) {
            EXPECT_TRUE(beyond(v)) << "vertex " << v << " cut off on the right side: the curve is not one loop";
            enclosed.insert(v);
        }
    return enclosed;
}

// A closed curve inside both surfaces: each side's region is exactly the
// part the curve encloses, including a single vertex, and a side on which
// the curve encloses no vertex (a loop around a crossing of two edges) has
// no region at all rather than the whole surface.
TEST(GiaRegions, ClosedCurveRegionsHoldTheVerticesTheCurveEnclosesOnEachSide) {
    using untangling_step_scenes::DomeShape;
    struct Case {
        DomeShape shape;
        size_t smallest;  // fewest enclosed vertices on a side
    };
    const Case cases[] = {
        {{9}, 9},
        {{20}, 44},
        {{12, 0.6f, 0.012f, 0.02f, 0.3f, 0.3f}, 4},
        // The apex alone pierces, through a flat vertex right under it, then
        // moved off it: the curve lies in the flat square's faces around the
        // apex and encloses none of its vertices.
        {{9, 0.6f, 0.019f, 0.02f, 0.3f, 0.07f}, 1},
        {{9, 0.6f, 0.019f, 0.02f, 0.3f, 0.07f, 0.0225f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shape.n << " x " << c.shape.n << ", depth " << c.shape.depth);
        Rig rig(untangling_scenes::build(untangling_step_scenes::dome_through_square(c.shape)));
        testing::internal::CaptureStderr();
        untangling_test::run_gia_regions(rig);
        const std::string log = testing::internal::GetCapturedStderr();
        const auto& u = rig.host_untangling;
        ASSERT_EQ(u.contour_infos.size(), 1u);
        ASSERT_EQ(u.contour_infos[0].type, ContourType::Closed);
        const MeshData<std::vector>& mesh = rig.host_mesh;
        const uint32_t flat = mesh.sa_vert_mesh_id[0];  // sorted first: the flat square
        for (uint32_t v = mesh.prefix_num_verts[flat]; v < mesh.prefix_num_verts[flat + 1]; v++)
            ASSERT_EQ(rig.host_sim.sa_x[v].y, 0.0f);
        // The surface of each side, from the first pair: its edge's and its face's.
        const uint32_t p = u.intersection_contours[0].front(), l = u.ef_pair_mesh_index[p];
        const tavra::uint2 key = rig.host_collision.narrow_phase_list_ef_indices[p];
        uint32_t side_mesh[2];
        side_mesh[l] = mesh.sa_edge_mesh_id[key.x];
        side_mesh[1 - l] = mesh.sa_face_mesh_id[key.y];
        size_t sizes[2];
        for (uint32_t k = 0; k < 2; k++) {
            const std::set<uint32_t> enclosed =
                enclosed_by_geometry(mesh, rig.host_sim.sa_x, side_mesh[k], flat, 0.5f * c.shape.size);
            EXPECT_EQ(holders(rig, k), enclosed) << "side " << k;
            sizes[k] = enclosed.size();
        }
        EXPECT_EQ(std::min(sizes[0], sizes[1]), c.smallest);
        EXPECT_NE(log.find(fmt::format("NumVerts = {} - {}", sizes[0], sizes[1])), std::string::npos) << log;
        if (sizes[0] == 0) EXPECT_NE(log.find("Invalid region pair uint2(4294967295, "), std::string::npos) << log;
        if (sizes[1] == 0) EXPECT_NE(log.find(", 4294967295), NumVerts"), std::string::npos) << log;
    }
}

TEST(GiaRegions, OpenSidesKeepTheBandTwoEdgesAroundTheContourOnBothParts) {
    for (auto build : {untangling_scenes::crossing_squares, untangling_scenes::vertical_through_horizontal}) {
        Rig rig(build(10));
        untangling_test::run_gia_regions(rig);
        const auto& u = rig.host_untangling;
        ASSERT_EQ(u.contour_infos.size(), 1u);
        uint32_t open_sides = 0;
        for (uint32_t k = 0; k < 2; k++) {
            if (u.contour_infos[0].mesh_closed[k]) continue;
            open_sides++;
            const std::set<uint32_t> h = holders(rig, k);
            EXPECT_EQ(h, band(rig, 0, crossing_edge_ends(rig, 0, k), 2)) << "side " << k;
            // Strictly inside the oracle's depth-3 band: the limit bites.
            EXPECT_LT(h.size(), band(rig, 0, crossing_edge_ends(rig, 0, k), 3).size()) << "side " << k;
        }
        EXPECT_GT(open_sides, 0u);
    }
}

TEST(GiaRegions, ClosedSideOfABbiiContourKeepsOnlyTheSeedsOnOneSideOfTheCut) {
    for (uint32_t n : {7u, 12u}) {
        Rig rig(untangling_scenes::vertical_through_horizontal(n));
        untangling_test::run_gia_regions(rig);
        const auto& u = rig.host_untangling;
        ASSERT_EQ(u.contour_infos.size(), 1u) << "n " << n;
        const ContourInfo& info = u.contour_infos[0];
        ASSERT_EQ(info.type, ContourType::BBII) << "n " << n;
        const uint32_t k = info.mesh_closed[0] ? 0 : 1;
        ASSERT_TRUE(info.mesh_closed[k]) << "n " << n;
        // The vertical cloth is cut by the plane y = 0 of the horizontal one.
        std::set<uint32_t> below, above;
        for (uint32_t v : crossing_edge_ends(rig, 0, k)) (rig.host_sim.sa_x[v].y < 0.0f ? below : above).insert(v);
        ASSERT_FALSE(below.empty()) << "n " << n;
        ASSERT_FALSE(above.empty()) << "n " << n;
        const std::set<uint32_t> h = holders(rig, k);
        EXPECT_TRUE(h == below || h == above) << "n " << n << " " << ::testing::PrintToString(h);
        EXPECT_EQ(h.size(), std::min(below.size(), above.size())) << "n " << n;
    }
}

// Three pairs of one contour on one edge (listed out of order along it), a
// loop-vertex pair at that edge's first vertex, and an unclassified contour.
TEST(GiaRegions, SplitsAnEdgeAtMidpointsAndSeedsNeitherLoopVerticesNorUnclassifiedContours) {
    Rig rig(untangling_scenes::crossing_squares(6));
    const MeshData<std::vector>& mesh = rig.host_mesh;
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges;
    // An interior edge of the first cloth and a face of the second.
    uint32_t e = 0;
    while (mesh.edge_adj_faces[e].size() != 2 || mesh.sa_edge_mesh_id[e] != 0) e++;
    const tavra::uint2 ab = mesh.sa_edges[e];
    uint32_t h = 0;  // another edge at the first vertex
    while (h == e || (mesh.sa_edges[h].x != ab.x && mesh.sa_edges[h].y != ab.x)) h++;
    uint32_t other = 0;  // an edge away from both
    while (mesh.sa_edge_mesh_id[other] != 0 || mesh.sa_edges[other].x == ab.x || mesh.sa_edges[other].y == ab.x ||
           mesh.sa_edges[other].x == ab.y || mesh.sa_edges[other].y == ab.y)
        other++;
    const uint32_t f = mesh.prefix_num_faces[1];
    const tavra::uint3 F = mesh.sa_faces[f];

    auto& c = rig.host_collision;
    auto pair = [&](tavra::uint2 edge, float t) {
        CollisionPair::EfPair p;
        p.make_ef_pair(edge, F, {t, 1.0f - t}, {0.2f, 0.3f, 0.5f});
        return p;
    };
    c.narrow_phase_list_ef = {pair(ab, 0.25f), pair(ab, 0.75f), pair(ab, 0.5f), ef_adjacency::make_loop_vertex_pair(ab.x),
                              pair(mesh.sa_edges[other], 0.5f)};
    c.narrow_phase_list_ef_indices = {{e, f}, {e, f}, {e, f}, {h, f}, {other, f}};
    c.narrow_phase_collision_count[1] = 5;
    auto& u = rig.host_untangling;
    u.intersection_contours = {{0, 1, 2, 3}, {4}};
    u.ef_pair_contour_index = {0, 0, 0, 0, 1};
    u.ef_pair_mesh_index = {0, 0, 0, 0, 0};
    u.contour_infos.assign(2, ContourInfo{});
    u.contour_infos[0].type = ContourType::BIBI;
    u.contour_infos[0].loop_pairs = {3};
    u.contour_infos[1].type = ContourType::Undefined;

    rig.resolver.host_identify_region(rig.device, rig.stream);
    // Parities alternate along the edge (pairs 1, 2, 0), the lowest pair
    // having parity 1.
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(u.ef_pair_region_code[i] >> 1, i == 4 ? 2u : 0u) << "pair " << i;
    EXPECT_EQ(u.ef_pair_region_code[0] & 1u, 1u);
    EXPECT_EQ(u.ef_pair_region_code[1] & 1u, 1u);
    EXPECT_EQ(u.ef_pair_region_code[2] & 1u, 0u);
    testing::internal::CaptureStderr();
    rig.resolver.host_flood_filling(rig.device, rig.stream);
    const std::string log = testing::internal::GetCapturedStderr();
    // Side 1 has no pairs, so neither part has a vertex; the unclassified
    // contour logs nothing.
    EXPECT_NE(log.find(fmt::format("Contour 0 [BIBI  ] (mesh_closed=[false,false]): Invalid region pair uint2(0, "
                                   "4294967295), NumVerts = {} - 0 (Compared to 0 = 0)",
                                   u.region_vertex_sets[0].size())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Contour 1"), std::string::npos) << log;

    const auto& x = rig.host_sim.sa_x;
    auto at = [&](float t) { return x[ab.y] * (1.0f - t) + x[ab.x] * t; };
    ASSERT_EQ(u.split_vertex_positions.size(), nv + 5 + 2);
    // Along the edge from its first vertex: pairs 1 (t = 0.75), 2, 0.
    const tavra::float3 m0 = (at(0.75f) + at(0.5f)) * 0.5f, m1 = (at(0.5f) + at(0.25f)) * 0.5f;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(u.split_vertex_positions[nv + 5][i], m0[i]);
        EXPECT_EQ(u.split_vertex_positions[nv + 6][i], m1[i]);
    }
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(ends_of(u.ef_pair_split_edge[i]), (std::array<uint32_t, 2>{ne + i, f})) << "pair " << i;
    EXPECT_EQ(ends_of(u.split_edges[ne + 1]), (std::array<uint32_t, 2>{ab.x, nv + 5}));
    EXPECT_EQ(ends_of(u.split_edges[ne + 2]), (std::array<uint32_t, 2>{nv + 5, nv + 6}));
    EXPECT_EQ(ends_of(u.split_edges[ne + 0]), (std::array<uint32_t, 2>{nv + 6, ab.y}));
    EXPECT_EQ(ends_of(u.split_edges[ne + 3]), (std::array<uint32_t, 2>{ab.x, ab.x}));

    // Pair 1 (even) would seed the loop vertex ab.x; pair 0 (odd) seeds ab.y
    // into the even set; the middle pair seeds nothing.
    ASSERT_EQ(u.region_seed_sets.size(), 8u);
    EXPECT_EQ(u.region_seed_sets[0], (std::set<uint32_t>{ab.y}));
    EXPECT_TRUE(u.region_seed_sets[1].empty());
    for (uint32_t r = 4; r < 8; r++) EXPECT_TRUE(u.region_seed_sets[r].empty()) << "code " << r;
    // The loop vertex is two edges from ab.y around e, yet never entered.
    EXPECT_EQ(u.region_vertex_sets[0].count(ab.x), 0u);
    EXPECT_GT(u.region_vertex_sets[0].size(), 1u);
    const std::set<uint32_t> key0 = holders(rig, 0);
    EXPECT_EQ(key0, u.region_vertex_sets[0]);
    EXPECT_TRUE(holders(rig, 1).empty());
    EXPECT_TRUE(holders(rig, 2).empty());
    EXPECT_TRUE(holders(rig, 3).empty());
}

TEST(GiaRegions, RegionChoiceTakesTheSmallerPartAndTheEvenOneOnATie) {
    struct Choice {
        size_t even_size, odd_size;
        uint32_t choice;
    };
    for (const Choice& c : {Choice{0, 0, gia::no_region}, Choice{0, 3, 9}, Choice{3, 0, 8}, Choice{5, 3, 9},
                            Choice{3, 5, 8}, Choice{4, 4, 8}})
        EXPECT_EQ(gia::choose_region(8, c.even_size, c.odd_size), c.choice) << c.even_size << " " << c.odd_size;
}

TEST(GiaRegions, NoPairsGiveOneEmptyListPerElement) {
    Rig rig(untangling_scenes::crossing_squares(4));
    rig.host_collision.narrow_phase_collision_count[1] = 0;
    rig.resolver.host_identify_region(rig.device, rig.stream);
    rig.resolver.host_flood_filling(rig.device, rig.stream);
    const auto& u = rig.host_untangling;
    const MeshData<std::vector>& mesh = rig.host_mesh;
    EXPECT_EQ(u.vert_region_indices_csr, std::vector<uint32_t>(mesh.num_verts + 1, mesh.num_verts + 1));
    EXPECT_EQ(u.edge_region_indices_csr, std::vector<uint32_t>(mesh.num_edges + 1, mesh.num_edges + 1));
    EXPECT_EQ(u.face_region_indices_csr, std::vector<uint32_t>(mesh.num_faces + 1, mesh.num_faces + 1));
}

}  // namespace
}  // namespace qlt::gia_regions_test

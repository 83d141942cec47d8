// The casts the CPU evaluator requests, checked against double-precision
// brute force over every source and target: with the scene at the origin and
// moved 100 m away, where a float coordinate's rounding (7.6e-6 m) exceeds
// margins sized for the origin.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/search/prp_cast_requests.h"
#include "tests/CollisionDetector/geometry/geometry_oracles.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using RayCasting::BatchedEdgeRayRequest;
using RayCasting::BatchedVertRayRequest;
using RayCasting::CachedBVH;
using RayCasting::HitInfo;
using RayCasting::invalid_id;
using tavra::float3;
using test::to_d;
using test::Verdict;

constexpr float cast_max_distance = 1.0f;  // the evaluator's

struct OffsetCase {
    const char* name;
    float3 offset;
};
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
const OffsetCase offset_cases[] = {
    {"at_the_origin", {0.0f, 0.0f, 0.0f}},
    {"100_m_along_x", {100.0f, 0.0f, 0.0f}},
    {"100_m_along_y", {0.0f, 100.0f, 0.0f}},
    {"100_m_along_a_diagonal", {57.7f, -57.7f, 57.7f}},
};

// Two objects of flat faces on the planes of their boxes' sides, so that a
// vertex ray across a flat target meets it on the far side of its box,
// right before the cut.
const std::pair<const char*, MeshData<std::vector> (*)()> scenes[] = {
    {"vertical_through_horizontal", [] { return untangling_scenes::vertical_through_horizontal(8); }},
    {"box_through_cloth", [] { return untangling_scenes::box_through_cloth(7); }},
};

// The same turned about (1, 2, 3) by 0.7 rad, so that every projection on
// a turned axis rounds: an edge swept across a flat target parallel to it
// meets it at the end of its sweep.
const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
float3 turned(const float3& p, bool on) {
    const Eigen::Vector3d q = on ? Eigen::Vector3d(turn * to_d(p)) : to_d(p);
    return {float(q.x()), float(q.y()), float(q.z())};
}

// The (turned) axes, across the flat faces, and two directions across none.
std::vector<float3> directions(bool turned_scene) {
    std::vector<float3> out;
    for (const float3& a : {float3{0, 1, 0}, float3{0, -1, 0}, float3{1, 0, 0}, float3{-1, 0, 0}})
        out.push_back(tavra::normalize(turned(a, turned_scene)));
    out.push_back(tavra::normalize(float3{0.27f, -0.94f, 0.21f}));
    out.push_back(tavra::normalize(float3{-0.81f, 0.36f, -0.46f}));
    return out;
}

// Hits the casts found against what they must find: a crossing clear of
// every boundary (test::classify) must be found, and none found may be
// outside every boundary.
struct Tally {
    size_t must = 0, found_must = 0;
};

// A hit found may be anything but a miss by more than the margin; a ray or
// sweep in the plane of what it meets (sine below 1e-3) touches it or not
// as rounding decides.
bool allowed(const test::Expected& x) { return x.verdict != Verdict::MustNot || x.sine < 1e-3; }

struct FarScene {
    MeshData<std::vector> mesh;
    std::vector<float3> x;
    std::array<std::vector<uint32_t>, 2> verts, faces, edges;  // per object, ascending

    FarScene(MeshData<std::vector> m, bool turned_scene, const float3& offset) : mesh(std::move(m)) {
        for (const float3& p : mesh.sa_rest_x) x.push_back(turned(p, turned_scene) + offset);
        for (uint32_t v = 0; v < mesh.num_verts; v++) verts[mesh.sa_vert_mesh_id[v]].push_back(v);
        for (uint32_t f = 0; f < mesh.num_faces; f++) faces[mesh.sa_face_mesh_id[f]].push_back(f);
        for (uint32_t e = 0; e < mesh.num_edges; e++) edges[mesh.sa_vert_mesh_id[mesh.sa_edges[e].x]].push_back(e);
    }
};

// VF rays from object `side`'s vertices at the other's faces, or FV rays
// (reversed) against d.
void check_vertex_rays(const FarScene& s, uint32_t side, const float3& d, bool reversed, Tally& tally) {
    const std::vector<uint32_t>& targets = s.faces[1 - side];
    CachedBVH bvh;
    bvh.build(targets, s.x, s.mesh.sa_faces);
    std::vector<uint64_t> nodes;
    bvh.collect_target_nodes(targets, nodes);
    const PrpCastLists lists{&s.verts[side], &targets, nullptr, invalid_id, &nodes};
    std::vector<BatchedVertRayRequest> requests;
    prp_append_vertex_ray_requests(requests, 0, lists, d, reversed, s.x, s.mesh.sa_faces);
    ASSERT_EQ(requests.size(), s.verts[side].size());
    const auto hits = bvh.ray_cast_from_verts_batched(requests, s.mesh.sa_faces, 1, cast_max_distance, nullptr)[0];
    const float3 cast = reversed ? -d : d;
    const auto oracle = [&](uint32_t v, uint32_t f) {
        const tavra::uint3 fv = s.mesh.sa_faces[f];
        return test::vert_oracle(to_d(s.x[v]), to_d(s.x[v]) + double(cast_max_distance) * to_d(cast), to_d(s.x[fv.x]),
                                 to_d(s.x[fv.y]), to_d(s.x[fv.z]), cast_max_distance);
    };
    std::map<std::pair<uint32_t, uint32_t>, const HitInfo*> found;
    for (const HitInfo& h : hits) {
        ASSERT_EQ(h.type, reversed ? 2 : 0);
        const uint32_t v = reversed ? h.dst_id : h.src_id, f = reversed ? h.src_id : h.dst_id;
        EXPECT_TRUE(found.emplace(std::pair{v, f}, &h).second) << "duplicate hit " << v << " " << f;
        EXPECT_TRUE(allowed(oracle(v, f))) << "vertex " << v << " face " << f;
    }
    for (const uint32_t v : s.verts[side])
        for (const uint32_t f : targets) {
            const test::Expected e = oracle(v, f);
            if (e.verdict != Verdict::Must) continue;
            tally.must++;
            const auto it = found.find({v, f});
            if (it == found.end()) continue;
            tally.found_must++;
            EXPECT_NEAR(it->second->dist, e.dist, 1e-4) << "vertex " << v << " face " << f;
        }
}

// Object `side`'s edges swept along d at the other's edges.
void check_edge_sweeps(const FarScene& s, uint32_t side, const float3& d, Tally& tally) {
    const std::vector<uint32_t>& targets = s.edges[1 - side];
    CachedBVH bvh;
    bvh.build(targets, s.x, s.mesh.sa_edges);
    std::vector<uint64_t> nodes;
    bvh.collect_target_nodes(targets, nodes);
    const PrpCastLists lists{&s.edges[side], &targets, nullptr, invalid_id, &nodes};
    std::vector<BatchedEdgeRayRequest> requests;
    prp_append_edge_sweep_requests(requests, 0, lists, d, s.x, s.mesh.sa_edges);
    ASSERT_EQ(requests.size(), s.edges[side].size());
    const auto hits = bvh.ray_cast_from_edges_batched(requests, s.mesh.sa_edges, s.mesh.sa_edges, 1,
                                                      cast_max_distance, nullptr)[0];
    const auto oracle = [&](uint32_t e, uint32_t g) {
        const tavra::uint2 se = s.mesh.sa_edges[e], te = s.mesh.sa_edges[g];
        return test::edge_oracle(to_d(s.x[se.x]), to_d(s.x[se.y]), to_d(s.x[te.x]), to_d(s.x[te.y]), to_d(d),
                                 cast_max_distance);
    };
    std::map<std::pair<uint32_t, uint32_t>, const HitInfo*> found;
    for (const HitInfo& h : hits) {
        ASSERT_EQ(h.type, 1);
        EXPECT_TRUE(found.emplace(std::pair{h.src_id, h.dst_id}, &h).second)
            << "duplicate hit " << h.src_id << " " << h.dst_id;
        EXPECT_TRUE(allowed(oracle(h.src_id, h.dst_id))) << "edge " << h.src_id << " edge " << h.dst_id;
    }
    for (const uint32_t e : s.edges[side])
        for (const uint32_t g : targets) {
            const test::Expected x = oracle(e, g);
            if (x.verdict != Verdict::Must) continue;
            tally.must++;
            const auto it = found.find({e, g});
            if (it == found.end()) continue;
            tally.found_must++;
            EXPECT_NEAR(it->second->dist, x.dist, 1e-4) << "edge " << e << " edge " << g;
        }
}

class PrpCastRequestsOffsets : public testing::TestWithParam<OffsetCase> {};

// Each kind as the evaluator issues it (VF, EE from side 0, FV from side 1)
// with either object as side 0: every hit the brute force must find.
TEST_P(PrpCastRequestsOffsets, CastsFindEveryHitOfTheBruteForce) {
    Tally vertex, edge;
    for (const auto& [name, build] : scenes)
        for (const bool turned_scene : {false, true}) {
            const FarScene s(build(), turned_scene, GetParam().offset);
            for (uint32_t side = 0; side < 2; side++)
                for (const float3& d : directions(turned_scene)) {
                    SCOPED_TRACE(testing::Message() << name << (turned_scene ? " turned" : "") << ", side " << side
                                                    << ", direction (" << d.x << ", " << d.y << ", " << d.z << ")");
                    check_vertex_rays(s, side, d, false, vertex);
                    check_vertex_rays(s, 1 - side, d, true, vertex);
                    check_edge_sweeps(s, side, d, edge);
                }
        }
    EXPECT_EQ(vertex.found_must, vertex.must) << "vertex rays: " << vertex.must - vertex.found_must << " lost";
    EXPECT_EQ(edge.found_must, edge.must) << "edge sweeps: " << edge.must - edge.found_must << " lost";
    EXPECT_GT(vertex.must, 200u);
    EXPECT_GT(edge.must, 200u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, PrpCastRequestsOffsets, testing::ValuesIn(offset_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qlt

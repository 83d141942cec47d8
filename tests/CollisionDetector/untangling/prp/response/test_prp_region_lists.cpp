// PRP region lists against a serial oracle on a scene's EF pairs and hand-made
// response pairs of each kind, on any task count; pairs without a contour give
// no code; the empty pass; the fatal checks.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "Solver/CollisionDetector/untangling/prp/response/prp_region_lists.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"
#include "tests/CollisionDetector/untangling/region_lists.h"

namespace qlt {
namespace {

using CollisionPair::CollisionPairTemplate;

// Response pairs and their index records, kept parallel: record k describes pair k. The kind is 0
// for vertex-face, 1 for face-vertex and 2 for edge-edge.
struct RegionCase {
    std::vector<CollisionPairTemplate> pairs;
    std::vector<tavra::uint4> indices;
    void add(tavra::uint4 ids, uint32_t contour, uint32_t side, uint32_t kind) {
        CollisionPairTemplate p;
        p.indices = ids;
        // The type bit sits on the fourth vertex id of an edge-edge pair and on the third of the
        // other kinds, so the ids have to be masked before they are used as vertex indices.
        p.indices[kind == 2 ? 3 : 2] |= CollisionPairTemplate::mask_type_bit;
        pairs.push_back(p);
        // Word z holds the contour from bit 9 up, the direction class above bit 0 and the side in
        // bit 0. Contour 2, side 0 gives 1024 + 10 + 0 = 1034. The class 5 is a filler that must
        // not reach the region codes.
        indices.push_back({0, 0, (contour << 9) | (5u << 1) | side, kind});
    }
};

// Per vertex the codes as sets, serially, then the unions.
std::array<region_test::Keys, 3> region_oracle(const RegionCase& rc, const prp_test::Scene& s) {
    const auto& m = s.rig.host_mesh;
    const auto& u = s.rig.host_untangling;
    std::vector<std::set<uint32_t>> vert(m.num_verts);
    for (size_t k = 0; k < rc.pairs.size(); k++) {
        const tavra::uint4 r = rc.indices[k];
        // A region code is twice the contour plus the side, so g ^ 1 is the other side of the same
        // contour: contour 7, side 1 gives 15, and its opposite is 14.
        const uint32_t g = 2 * (r.z >> 9) + (r.z & 1);
        const tavra::uint4 v = rc.pairs[k].indices & 0x7FFFFFFFu;
        // One row per kind, one column per vertex of the pair. The side in the record belongs to
        // the element that cast the ray: the vertex in row 0, the face in row 1, the first edge in
        // row 2. The element that was hit gets the opposite code.
        const uint32_t codes[3][4] = {{g, g ^ 1, g ^ 1, g ^ 1}, {g ^ 1, g, g, g}, {g, g, g ^ 1, g ^ 1}};
        for (int j = 0; j < 4; j++) vert[v[j]].insert(codes[r.w][j]);
    }
    for (size_t i = 0; i < u.ef_pair_mesh_index.size(); i++) {
        // Without this skip the doubled marker would wrap to 0xFFFFFFFE or its neighbour and enter
        // the lists as a code.
        if (u.ef_pair_contour_index[i] == 0xFFFFFFFFu) continue;
        // The side label of an EF pair is that of its edge: both edge ends take the code, and the
        // three face corners take the opposite one.
        const uint32_t code = 2 * u.ef_pair_contour_index[i] + u.ef_pair_mesh_index[i];
        const tavra::uint2 key = s.rig.host_collision.narrow_phase_list_ef_indices[i];
        for (const uint32_t v : {m.sa_edges[key.x].x, m.sa_edges[key.x].y}) vert[v].insert(code);
        for (const uint32_t v : {m.sa_faces[key.y].x, m.sa_faces[key.y].y, m.sa_faces[key.y].z}) vert[v].insert(code ^ 1);
    }
    std::array<region_test::Keys, 3> out;  // vertices, edges, faces
    for (const auto& set : vert) out[0].emplace_back(set.begin(), set.end());
    // Edges and faces carry no codes of their own, only the union over their vertices. The sets
    // keep each list sorted and free of duplicates, as the packed form is compared entry by entry.
    for (const tavra::uint2 e : m.sa_edges) {
        std::set<uint32_t> set(vert[e.x]);
        set.insert(vert[e.y].begin(), vert[e.y].end());
        out[1].emplace_back(set.begin(), set.end());
    }
    for (const tavra::uint3 f : m.sa_faces) {
        std::set<uint32_t> set(vert[f.x]);
        for (const uint32_t v : {f.y, f.z}) set.insert(vert[v].begin(), vert[v].end());
        out[2].emplace_back(set.begin(), set.end());
    }
    return out;
}

// Runs the construction on the scene's EF pairs together with the case's response pairs; the three
// lists are left in the scene's host untangling data.
void apply(const RegionCase& rc, prp_test::Scene& s) {
    host_apply_untangling_constraint(rc.pairs, rc.indices, s.rig.host_collision.narrow_phase_list_ef_indices,
                                     &s.rig.host_mesh, &s.rig.host_untangling);
}

TEST(PrpRegionLists, MatchASerialOracleOnAnyTaskCount) {
    prp_test::Scene s(untangling_scenes::box_through_cloth(7));
    const auto& m = s.rig.host_mesh;
    auto& u = s.rig.host_untangling;
    ASSERT_GT(u.ef_pair_mesh_index.size(), 3u);
    u.ef_pair_contour_index[1] = 0xFFFFFFFFu;  // a pair outside every contour
    RegionCase rc;
    const tavra::uint3 f = m.sa_faces[5];
    const tavra::uint2 e0 = m.sa_edges[3], e1 = m.sa_edges[40];
    rc.add({0, f.x, f.y, f.z}, 2, 0, 0);
    rc.add({9, f.x, f.y, f.z}, 2, 0, 1);
    rc.add({e0.x, e0.y, e1.x, e1.y}, 7, 1, 2);
    rc.add({0, f.x, f.y, f.z}, 2, 0, 0);  // the same codes twice
    // Taken only after the contour index was changed above, because the oracle reads the same
    // scene data as the construction.
    const auto expected = region_oracle(rc, s);
    // A count of 0 sets no limit. All rounds write to the same scene, so each call also has to
    // replace the lists of the round before instead of adding to them.
    for (const size_t tasks : {size_t(1), size_t(2), size_t(0)}) {
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        apply(rc, s);
        EXPECT_EQ(u.vert_region_indices_csr, region_test::pack(expected[0]));
        EXPECT_EQ(u.edge_region_indices_csr, region_test::pack(expected[1]));
        EXPECT_EQ(u.face_region_indices_csr, region_test::pack(expected[2]));
    }
    // The hand-made pairs in the vertex lists: a VF pair of contour 2 side 0
    // gives its ray vertex 4 and its face 5; an FV pair of the same contour and
    // side gives its hit vertex 5 and its face 4.
    const auto& vl = u.vert_region_indices_csr;
    // The offsets count from the start of the whole array, its offset table included, so they are
    // used as positions without adding V + 1.
    const auto codes_of = [&](uint32_t v) { return std::vector<uint32_t>(vl.begin() + vl[v], vl.begin() + vl[v + 1]); };
    const auto has = [&](uint32_t v, uint32_t code) {
        const auto c = codes_of(v);
        return std::find(c.begin(), c.end(), code) != c.end();
    };
    EXPECT_TRUE(has(0, 4) && has(f.x, 5) && has(9, 5) && has(f.x, 4));
    // Contour 7, side 1: the first edge gets 2 * 7 + 1 = 15, the second edge 14.
    EXPECT_TRUE(has(e0.x, 15) && has(e1.y, 14));
    for (uint32_t v = 0; v < m.num_verts; v++) {
        const auto c = codes_of(v);
        EXPECT_TRUE(std::is_sorted(c.begin(), c.end()) && std::adjacent_find(c.begin(), c.end()) == c.end()) << v;
        for (const uint32_t code : c) EXPECT_LT(code, 2 * 8u) << "no code of a pair without a contour";
    }
}

TEST(PrpRegionLists, AnEmptyPassGivesOffsetsOnly) {
    prp_test::Scene s(untangling_scenes::crossing_squares(4));
    auto& u = s.rig.host_untangling;
    // Only the side labels are cleared; that alone has to make the pass empty.
    u.ef_pair_mesh_index.clear();
    apply({}, s);
    const uint32_t V = s.rig.host_mesh.num_verts;
    // With no codes, every offset points just behind the table of V + 1 offsets, which is also the
    // end of the array.
    EXPECT_EQ(u.vert_region_indices_csr, std::vector<uint32_t>(V + 1, V + 1));
    EXPECT_EQ(u.face_region_indices_csr.size(), s.rig.host_mesh.num_faces + 1);
}

TEST(PrpRegionListsDeathTest, MismatchedListsAreFatal) {
    prp_test::Scene s(untangling_scenes::crossing_squares(6));
    RegionCase rc;
    rc.add({0, 1, 2, 3}, 0, 0, 0);
    rc.indices.push_back({});
    EXPECT_DEATH(apply(rc, s), "PRP response pair/index count mismatch before CCD cull upload: 1 pairs vs 2 indices\\.");
    rc.indices.pop_back();
    auto& u = s.rig.host_untangling;
    const uint32_t n = uint32_t(u.ef_pair_mesh_index.size());
    // A label has to be 0 or 1, since it is added to twice the contour: 2 would yield a code of
    // the next contour.
    u.ef_pair_mesh_index[0] = 2;
    EXPECT_DEATH(apply(rc, s), fmt::format("EF pair 0 of contour {} has invalid side label 2\\.", u.ef_pair_contour_index[0]));
    // The bad label of pair 0 is still in place, so the message expected next also shows that the
    // list lengths are checked before the labels.
    u.ef_pair_contour_index.pop_back();
    EXPECT_DEATH(apply(rc, s), fmt::format("EF region upload expects {} pair indices and contour indices, got {} EF "
                                           "indices and {} contour indices\\.",
                                           n, s.rig.host_collision.narrow_phase_list_ef_indices.size(), n - 1));
}

}  // namespace
}  // namespace qlt

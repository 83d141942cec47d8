// Contour classes from EF pair chains, host normals against a double oracle,
// and the per-vertex contour side keys, on hand-built chains and on the
// shared intersecting scenes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using tavra::float3;
using untangling_test::Rig;

// One pair of a hand-built chain: 'o' ordinary or 'l' loop vertex, its
// boundary byte, side label and neighbour count.
struct ChainPair {
    // Only 'l' is tested when the pair is built; any other character yields two different edge
    // endpoints.
    char kind;
    // Nonzero means the pair's edge lies on the mesh boundary. For a loop pair this is also the
    // byte expected back in the loop bytes.
    uint8_t boundary;
    // Matters once two boundary pairs meet without a loop: equal labels give class 7, different
    // ones class 6.
    uint32_t label;
    // Length of the pair's adjacency list. Exactly one neighbour makes an ordinary interior pair
    // an open end; 0 and 3 do not.
    uint32_t neighbours;
};

// One table row: a chain stored by pair index, the order in which the contour walks it, and what
// the classifier must return for it.
struct ChainCase {
    const char* name;
    std::vector<ChainPair> chain;
    std::vector<uint32_t> order;  // contour order; empty: index order
    uint32_t type;
    // Expected output bytes, one per loop pair, in contour order rather than index order.
    std::vector<uint8_t> loop_bytes;
};

// The expected class follows from how many loop pairs and boundary pairs the contour holds, then
// from side labels or open ends. A pair can count as both: lb alone is one loop plus one boundary
// and gives class 4, while b0 with lb is one loop plus two boundaries and gives class 5.
TEST(PrpContourClassification, ClassTableOverChainShapes) {
    // Building blocks for the rows. An inner pair has two neighbours, and end differs from o in
    // its neighbour count alone.
    const ChainPair o{'o', 0, 0, 2}, end{'o', 0, 0, 1}, l{'l', 0, 0, 2}, lb{'l', 1, 0, 2};
    // b0 and b1 differ only in side label, so swapping one for the other isolates the label
    // comparison. Both have a single neighbour, as the last pair of a chain does.
    const ChainPair b0{'o', 1, 0, 1}, b1{'o', 1, 1, 1};
    // An open end matters only without boundary pairs: {o, end, o} drops from class 1 to 0 and
    // {end, l, o} from 2 to 0, yet {b0, l, end} stays class 4. Counts outside the known
    // combinations, such as three loops or three boundaries, fall to class 0.
    const std::vector<ChainCase> cases = {
        {"empty", {}, {}, 1, {}},
        {"closed ring", {o, o, o}, {}, 1, {}},
        {"zero or many neighbours", {{'o', 0, 0, 0}, o, {'o', 0, 1, 3}}, {}, 1, {}},
        {"one open end", {o, end, o}, {}, 0, {}},
        {"eight", {o, l, o}, {}, 2, {0}},
        {"loop pair never an open end", {o, {'l', 0, 0, 1}, o}, {}, 2, {0}},
        {"eight with open end", {end, l, o}, {}, 0, {0}},
        {"LL", {l, o, l}, {}, 3, {0, 0}},
        {"three loops", {l, l, l, o}, {}, 0, {0, 0, 0}},
        {"one boundary", {b0, o, o}, {}, 0, {}},
        {"BBII 0 0", {b0, end, b0}, {}, 7, {}},
        {"BBII 1 1", {b1, o, b1}, {}, 7, {}},
        {"BIBI", {b0, end, b1}, {}, 6, {}},
        {"BIBI in contour order", {b1, o, b0}, {2, 1, 0}, 6, {}},
        {"boundary loop alone is BLI", {o, lb, o}, {}, 4, {1}},
        {"BLI", {b0, l, end}, {}, 4, {0}},
        {"Cross", {b0, l, b1}, {}, 5, {0}},
        {"boundary loop plus boundary is Cross", {b0, lb}, {}, 5, {1}},
        {"three boundary", {b0, b1, b0}, {}, 0, {}},
        {"three boundary one loop", {b0, b1, b0, l}, {}, 0, {0}},
        {"one boundary two loops", {l, b0, lb}, {}, 0, {0, 1}},
        {"loop bytes in contour order", {lb, o, l}, {2, 1, 0}, 0, {0, 1}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = uint32_t(c.chain.size());
        // Pairs, labels, adjacency and boundary bytes are parallel lists indexed by pair id, so
        // all four get length n.
        std::vector<CollisionPair::EfPair> pairs(n);
        std::vector<uint32_t> labels(n), order = c.order;
        std::vector<std::vector<uint32_t>> adjacency(n);
        std::vector<uint8_t> boundary(n);
        for (uint32_t i = 0; i < n; i++) {
            const ChainPair& p = c.chain[i];
            // Loop-vertex ids compare as stored: equal flag bits too.
            pairs[i].indices = p.kind == 'l' ? std::array<uint32_t, 5>{0x80000007u, 0x80000007u, 1, 2, 3}
                                             : std::array<uint32_t, 5>{7, 0x80000007u, 1, 2, 3};
            labels[i] = p.label;
            boundary[i] = p.boundary;
            // Repeats one valid pair id to reach the wanted list length, so a row varies the
            // neighbour count and nothing else. The modulo keeps the last pair's neighbour in
            // range: with n = 3, pair 2 points to pair 0.
            adjacency[i].assign(p.neighbours, (i + 1) % n);
        }
        // The empty chain also arrives here, and its order stays empty because n is 0.
        if (order.empty())
            for (uint32_t i = 0; i < n; i++) order.push_back(i);
        // A fresh output list per row, so bytes of an earlier row cannot hide a missing write.
        std::vector<uint8_t> bytes;
        EXPECT_EQ(classify_contour_type(pairs, labels, adjacency, boundary, bytes, order, 5), c.type);
        EXPECT_EQ(bytes, c.loop_bytes);
    }
}

// Pair ids and vertex ids beyond their lists are broken invariants, not reads
// past the end.
TEST(PrpContourClassification, OutOfRangeIdsAreFatal) {
    // Labels and adjacency cover both pairs but the boundary list covers one, so pair 1 of contour
    // {0, 1} is the first id past a list's end.
    const std::vector<CollisionPair::EfPair> pairs(2);
    const std::vector<uint32_t> labels(2, 0);
    const std::vector<std::vector<uint32_t>> adjacency(2);
    const std::vector<uint8_t> boundary(1, 0);
    std::vector<uint8_t> bytes;
    EXPECT_DEATH(classify_contour_type(pairs, labels, adjacency, boundary, bytes, {0, 1}, 0),
                 "Contour pair 1 out of range 1.");
    // From here one small setup is broken in three ways in turn. EXPECT_DEATH runs its statement
    // in a child process, so the parent's data is unchanged afterwards and can be edited for the
    // next check.
    MeshData<std::vector> m;
    // The pair names vertices 0 to 4, so four vertices leave id 4 one past the end.
    m.num_verts = 4;
    CollisionData<std::vector> c;
    c.narrow_phase_list_ef.resize(1);
    c.narrow_phase_list_ef[0].indices = {0, 1, 2, 3, 4};
    c.narrow_phase_collision_count.assign(12, 0);
    // Slot 1 of the collision counts holds the number of EF pairs.
    c.narrow_phase_collision_count[1] = 1;
    UntanglingData<std::vector> u;
    u.ef_pair_contour_index = {0};
    u.ef_pair_mesh_index = {0};
    std::vector<std::vector<uint32_t>> keys;
    EXPECT_DEATH(prp_build_vertex_boundary_flags(&c, &u, &m, keys), "ConcurrentNestedVector index 4 out of range 4.");
    // A fifth vertex removes the previous failure, so the run now depends on the side label.
    m.num_verts = 5;
    // Sides are 0 or 1. A label of 2 in contour 0 would give key 2 * 0 + 2 = 2, which is the key
    // of contour 1, side 0.
    u.ef_pair_mesh_index = {2};
    EXPECT_DEATH(prp_build_vertex_boundary_flags(&c, &u, &m, keys), "EF pair 0 of contour 0 has invalid side label 2\\.");
    // With no labels left, the list lengths disagree with the pair count, and the message reports
    // all three sizes.
    u.ef_pair_mesh_index.clear();
    EXPECT_DEATH(prp_build_vertex_boundary_flags(&c, &u, &m, keys), "with 1 pairs, 1 contour ids and 0 side labels");
}

// Test parameter: the name becomes the suffix of the generated test, and the function pointer
// builds the mesh inside the test body.
struct ClassificationScene {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
};

class PrpClassificationScenes : public ::testing::TestWithParam<ClassificationScene> {};

// The PRP class of every contour agrees with the class the contour builder
// gives it, with the boundary bytes taken from the pairs' mesh edges.
TEST_P(PrpClassificationScenes, AgreesWithTheContourBuilder) {
    Rig rig(GetParam().build(6));
    // The steps run in dependency order: detection supplies the pairs, contour construction links
    // them, and the type step classifies the finished contours.
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    rig.resolver.host_identify_contour_type(rig.device, rig.stream);
    const auto& u = rig.host_untangling;
    const auto& c = rig.host_collision;
    const uint32_t n = rig.ef_count();
    // An edge with at most one adjacent face is a boundary edge. The x part of a pair's key is its
    // mesh edge index, so one adjacent face gives 1 and two give 0.
    std::vector<uint8_t> boundary(n);
    for (uint32_t i = 0; i < n; i++)
        boundary[i] = rig.host_mesh.edge_adj_faces[c.narrow_phase_list_ef_indices[i].x].size() <= 1 ? 1 : 0;
    // Copies just the n counted pairs, since the host list may be longer than the count.
    const std::vector<CollisionPair::EfPair> pairs(c.narrow_phase_list_ef.begin(),
                                                   c.narrow_phase_list_ef.begin() + n);
    // Without a contour the loop below would run zero times and the test would pass without
    // comparing anything.
    ASSERT_FALSE(u.intersection_contours.empty());
    for (uint32_t k = 0; k < u.intersection_contours.size(); k++) {
        // Compares the loop bytes as well as the class, so the order of loop pairs along the
        // contour has to agree too.
        std::vector<uint8_t> bytes;
        EXPECT_EQ(classify_contour_type(pairs, u.ef_pair_mesh_index, u.ef_pair_adj_pairs_ext, boundary, bytes,
                                        u.intersection_contours[k], k),
                  uint32_t(u.contour_infos[k].type))
            << "contour " << k;
        EXPECT_EQ(bytes, u.contour_infos[k].loop_pair_boundary_flags) << "contour " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, PrpClassificationScenes,
    ::testing::Values(ClassificationScene{"box_through_cloth", untangling_scenes::box_through_cloth},
                      ClassificationScene{"vertical_through_horizontal", untangling_scenes::vertical_through_horizontal},
                      ClassificationScene{"crossing_squares", untangling_scenes::crossing_squares},
                      ClassificationScene{"cloth_folded_through_itself", untangling_scenes::cloth_folded_through_itself}),
    [](const auto& info) { return std::string(info.param.name); });

using ClsDouble3 = std::array<double, 3>;

// Unit vector, or zero when the squared length is at most 1e-20, that is a length up to 1e-10. For
// {3, 0, 4}: s = 25, r = 0.2, result {0.6, 0, 0.8}.
ClsDouble3 cls_normalized(const ClsDouble3& n) {
    const double s = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (s <= 1e-20) return {0, 0, 0};
    const double r = 1.0 / std::sqrt(s);
    return {n[0] * r, n[1] * r, n[2] * r};
}

// Normals from the per-element face lists in double precision.
void cls_oracle_normals(const MeshData<std::vector>& m, const std::vector<float3>& x,
                        std::vector<ClsDouble3>& faces, std::vector<ClsDouble3>& edges,
                        std::vector<ClsDouble3>& verts) {
    // Face normals come first because edge and vertex normals are weighted sums of them.
    faces.resize(m.num_faces);
    for (uint32_t f = 0; f < m.num_faces; f++) {
        const auto t = m.sa_faces[f];
        ClsDouble3 a, b;
        // Widening to double before subtracting keeps float rounding out of the two edge vectors.
        for (int d = 0; d < 3; d++) {
            a[d] = double(x[t[1]][d]) - x[t[0]][d];
            b[d] = double(x[t[2]][d]) - x[t[0]][d];
        }
        // Cross product of the edges leaving corner 0. Corners (0,0,0), (1,0,0), (0,1,0) give a =
        // (1,0,0), b = (0,1,0) and the normal (0,0,1).
        ClsDouble3 n = cls_normalized({a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]});
        // Any nonzero orientation reverses the face. Doing it before the sums lets edges and
        // vertices inherit the flip.
        if (m.sa_mesh_face_orientation[m.sa_face_mesh_id[f]] != 0)
            for (double& v : n) v = -v;
        faces[f] = n;
    }
    // Sums face normals weighted by the mesh's stored areas, not by areas measured at x, then
    // normalises. An empty list or a cancelling sum gives zero.
    const auto weighted = [&](const std::vector<uint32_t>& list) {
        ClsDouble3 s{0, 0, 0};
        for (uint32_t f : list)
            for (int d = 0; d < 3; d++) s[d] += double(m.sa_face_area[f]) * faces[f][d];
        return cls_normalized(s);
    };
    // Edge and vertex lists are appended to, so contents left by an earlier call must go first.
    edges.clear();
    verts.clear();
    for (const auto& list : m.edge_adj_faces) edges.push_back(weighted(list));
    for (const auto& list : m.vert_adj_faces) verts.push_back(weighted(list));
}

// The tolerance is per component and leaves room for float rounding against the double oracle. An
// ASSERT here ends this helper, not the calling test.
void cls_expect_near(const std::vector<float3>& got, const std::vector<ClsDouble3>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        for (int d = 0; d < 3; d++) ASSERT_NEAR(got[i][d], want[i][d], 2e-5) << what << " " << i << " axis " << d;
}

// Output lists presized to the mesh, as the function under test checks their lengths. They are
// filled with 9, which no component of a unit or zero normal can equal, so an entry left unwritten
// fails the comparison.
struct ClsNormals {
    std::vector<float3> faces, edges, verts;
    explicit ClsNormals(const MeshData<std::vector>& m)
        : faces(m.num_faces, float3{9, 9, 9}), edges(m.num_edges, float3{9, 9, 9}), verts(m.num_verts, float3{9, 9, 9}) {}
};

TEST(PrpHostNormals, MatchTheDoubleOracleForEveryOrientation) {
    MeshData<std::vector> m = untangling_scenes::box_through_cloth(5);
    // A second mesh must exist so that flipping mesh 0 leaves some faces unflipped.
    ASSERT_GE(m.num_meshes, 2u);
    SimulationData<std::vector> sim;
    sim.sa_x = m.sa_rest_x;
    // Bend the surfaces so that neighbouring faces disagree.
    for (uint32_t v = 0; v < m.num_verts; v++)
        sim.sa_x[v] = sim.sa_x[v] + float3{0.03f * std::sin(1.7f * v), 0.02f * std::cos(2.3f * v), 0.025f * std::sin(0.9f * v + 1)};
    // Copied before any orientation is assigned below, so it serves as the reference the flipped
    // results are compared with.
    const MeshData<std::vector> plain = m;
    // Values 1 and 2 must act alike: the test is for nonzero, not for one particular value.
    for (uint32_t orientation : {0u, 1u, 2u}) {
        SCOPED_TRACE(orientation);
        m.sa_mesh_face_orientation.assign(m.num_meshes, 0u);
        m.sa_mesh_face_orientation[0] = orientation;
        ClsNormals got(m);
        prp_compute_host_normals(&m, &sim, got.faces, got.edges, got.verts);
        std::vector<ClsDouble3> faces, edges, verts;
        cls_oracle_normals(m, sim.sa_x, faces, edges, verts);
        cls_expect_near(got.faces, faces, "face");
        cls_expect_near(got.edges, edges, "edge");
        cls_expect_near(got.verts, verts, "vertex");
        // Either orientation value reverses the object's faces.
        ClsNormals ref(plain);
        prp_compute_host_normals(&plain, &sim, ref.faces, ref.edges, ref.verts);
        for (uint32_t f = 0; f < m.num_faces; f++) {
            // Only faces of mesh 0 change sign. Negating a float is exact, which is why equality
            // is asserted instead of a tolerance.
            const float sign = (orientation != 0 && m.sa_face_mesh_id[f] == 0) ? -1.0f : 1.0f;
            for (int d = 0; d < 3; d++) ASSERT_EQ(got.faces[f][d], sign * ref.faces[f][d]) << "face " << f;
        }
    }
    // Swapping a face's winding negates its normal.
    ClsNormals before(plain);
    prp_compute_host_normals(&plain, &sim, before.faces, before.edges, before.verts);
    MeshData<std::vector> swapped = plain;
    // Exchanging corners 1 and 2 exchanges the two edge vectors of the cross product, which
    // changes nothing but its sign.
    std::swap(swapped.sa_faces[3][1], swapped.sa_faces[3][2]);
    ClsNormals after(swapped);
    prp_compute_host_normals(&swapped, &sim, after.faces, after.edges, after.verts);
    for (int d = 0; d < 3; d++) EXPECT_EQ(after.faces[3][d], -before.faces[3][d]);
}

// Two faces over the same three vertices with opposite windings and equal
// areas cancel on every shared edge and vertex; a degenerate face is zero.
TEST(PrpHostNormals, CancellingAndDegenerateFacesGiveZero) {
    MeshData<std::vector> m;
    m.num_meshes = 1;
    m.num_verts = 4;
    m.num_faces = 3;
    m.num_edges = 3;
    // Faces 0 and 1 are the same triangle wound both ways. Face 2 repeats corner 3, so its two
    // edge vectors are equal and their cross product is exactly zero.
    m.sa_faces = {{0, 1, 2}, {0, 2, 1}, {0, 3, 3}};
    m.sa_face_mesh_id = {0, 0, 0};
    m.sa_mesh_face_orientation = {0};
    // Equal areas make the opposed normals cancel: 0.5 * (0,0,1) + 0.5 * (0,0,-1) = 0. The weight
    // of face 2 has no effect on a zero normal.
    m.sa_face_area = {0.5f, 0.5f, 1e-7f};
    // Offsets and entries share one array, and the offsets count from its start. Three edges need
    // four offsets, so edge 0 reads positions 4 and 5, which hold faces 0 and 1.
    m.sa_edge_adj_faces_csr = {4, 6, 8, 10, 0, 1, 0, 1, 0, 1};
    // Same layout with five offsets: vertex 0 reads positions 5 to 7 (faces 0, 1, 2) and vertex 3
    // reads position 12 (face 2).
    m.sa_vert_adj_faces_csr = {5, 8, 10, 12, 13, 0, 1, 2, 0, 1, 0, 1, 2};
    SimulationData<std::vector> sim;
    sim.sa_x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    ClsNormals got(m);
    prp_compute_host_normals(&m, &sim, got.faces, got.edges, got.verts);
    EXPECT_EQ(got.faces[0][2], 1.0f);
    EXPECT_EQ(got.faces[1][2], -1.0f);
    for (int d = 0; d < 3; d++) {
        EXPECT_EQ(got.faces[2][d], 0.0f);
        for (uint32_t e = 0; e < 3; e++) EXPECT_EQ(got.edges[e][d], 0.0f) << "edge " << e;
        for (uint32_t v = 0; v < 3; v++) EXPECT_EQ(got.verts[v][d], 0.0f) << "vertex " << v;
    }
    EXPECT_EQ(got.verts[3][0], 0.0f);  // only the degenerate face touches it
    // One missing edge entry is enough for the size check, whose message lists the three lengths
    // held and the three required.
    got.edges.pop_back();
    EXPECT_DEATH(prp_compute_host_normals(&m, &sim, got.faces, got.edges, got.verts),
                 "PRP normal lists hold 3 / 2 / 4 entries for 3 faces, 3 edges and 4 vertices.");
}

// Serial reference: the same keys gathered into ordered sets.
std::vector<std::vector<uint32_t>> cls_oracle_keys(const CollisionData<std::vector>& c,
                                                   const UntanglingData<std::vector>& u, uint32_t num_verts) {
    // An ordered set per vertex both sorts the keys and drops repeats, which is the form the lists
    // under test must have.
    std::vector<std::set<uint32_t>> sets(num_verts);
    for (uint32_t i = 0; i < c.narrow_phase_collision_count[1]; i++) {
        const auto& ids = c.narrow_phase_list_ef[i].indices;
        // Pairs whose edge ends are the same stored id (loop vertices) and pairs without a contour
        // add no keys.
        if (ids[0] == ids[1] || u.ef_pair_contour_index[i] == 0xFFFFFFFFu) continue;
        // Packs contour and side into one number: contour 3, side 1 gives 2 * 3 + 1 = 7.
        const uint32_t key = 2 * u.ef_pair_contour_index[i] + u.ef_pair_mesh_index[i];
        // The first two ids are the edge's ends and take the key; the other three are the face's
        // corners on the opposite side, reached by flipping the low bit (7 becomes 6). The top bit
        // is a flag and is masked off before indexing.
        for (int j = 0; j < 5; j++) sets[ids[j] & 0x7fffffffu].insert(j < 2 ? key : key ^ 1u);
    }
    std::vector<std::vector<uint32_t>> lists;
    for (const auto& s : sets) lists.emplace_back(s.begin(), s.end());
    return lists;
}

TEST(PrpVertexBoundaryKeys, HandBuiltPairs) {
    MeshData<std::vector> m;
    // Sets the number of output lists: one per vertex, including any that no pair touches.
    m.num_verts = 10;
    CollisionData<std::vector> c;
    UntanglingData<std::vector> u;
    const auto pair = [](std::array<uint32_t, 5> ids) {
        CollisionPair::EfPair p;
        p.indices = ids;
        return p;
    };
    c.narrow_phase_list_ef = {
        pair({0, 1, 2, 3, 4}),                         // contour 1, side 0
        pair({2, 5, 0, 6, 7}),                         // same contour: 0 and 2 on both sides
        pair({0, 1, 2, 3, 4}),                         // repeats the first pair's keys
        pair({8, 8, 9, 9, 9}),                         // loop vertex: no key
        pair({0x80000009u, 1, 0x80000008u, 3, 4}),     // flagged ids, contour 3 side 1
        pair({5, 6, 7, 8, 9}),                         // outside every contour
        pair({3, 4, 5, 6, 7}),                         // beyond the pair count
    };
    c.narrow_phase_collision_count.assign(12, 0);
    // Six of the seven pairs count. The last would add keys 4 and 5 for contour 2, and neither is
    // expected below.
    c.narrow_phase_collision_count[1] = 6;
    // The loop pair sits in contour 0, so failing to skip it would show up as key 0 or 1.
    u.ef_pair_contour_index = {1, 1, 1, 0, 3, 0xFFFFFFFFu, 2};
    u.ef_pair_mesh_index = {0, 0, 0, 0, 1, 0, 0};
    // Starts with three stale lists to prove that the call resizes the output and discards old
    // contents.
    std::vector<std::vector<uint32_t>> keys(3, std::vector<uint32_t>{42});
    prp_build_vertex_boundary_flags(&c, &u, &m, keys);
    // Vertex 1 is an edge end in contour 1, side 0 (key 2) and in contour 3, side 1 (key 7).
    // Vertex 3 is a face corner in the same pairs and gets the opposite keys 3 and 6.
    const std::vector<std::vector<uint32_t>> want = {
        {2, 3}, {2, 7}, {2, 3}, {3, 6}, {3, 6}, {2}, {3}, {3}, {6}, {7},
    };
    EXPECT_EQ(keys, want);
}

// On an intersecting scene the lists are the serial reference's,
// whatever the number of tasks.
TEST(PrpVertexBoundaryKeys, SceneKeysMatchTheSerialReferenceAcrossTaskCounts) {
    Rig rig(untangling_scenes::cloth_folded_through_itself(8));
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    ASSERT_GT(rig.ef_count(), 0u);
    const auto want = cls_oracle_keys(rig.host_collision, rig.host_untangling, rig.host_mesh.num_verts);
    // Counts vertices with at least one key, since a comparison of all-empty lists would prove
    // nothing.
    size_t touched = 0;
    for (const auto& list : want) touched += list.empty() ? 0 : 1;
    ASSERT_GT(touched, 0u);
    for (uint32_t tasks : {1u, 2u, 3u, 8u}) {
        // The limit is declared inside the loop body, so it covers one task count and ends before
        // the next.
        tavra::fiber::TaskLimit limit(tasks);
        std::vector<std::vector<uint32_t>> keys;
        prp_build_vertex_boundary_flags(&rig.host_collision, &rig.host_untangling, &rig.host_mesh, keys);
        EXPECT_EQ(keys, want) << tasks << " tasks";
    }
}

// Both host steps time themselves under their profile scopes.
TEST(PrpVertexBoundaryKeys, NormalsAndKeysOpenTheirProfileScopes) {
    Rig rig(untangling_scenes::crossing_squares(4));
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    // Clears what the setup recorded, leaving the two calls below as the source of the rows.
    reset_prp_profile_stats();
    ClsNormals normals(rig.host_mesh);
    prp_compute_host_normals(&rig.host_mesh, &rig.host_sim, normals.faces, normals.edges, normals.verts);
    std::vector<std::vector<uint32_t>> keys;
    prp_build_vertex_boundary_flags(&rig.host_collision, &rig.host_untangling, &rig.host_mesh, keys);
    // A set ignores row order and repeats, yet the equality check still fails on any extra scope.
    std::set<std::string> paths;
    for (const PrpProfileRow& row : snapshot_prp_profile_rows()) paths.insert(row.path);
    EXPECT_EQ(paths, (std::set<std::string>{"utils/compute_normals", "utils/compute_vert_in_boundary_flag"}));
    // Profile rows outlive the calls that made them, so they are cleared for tests that run later
    // in the process.
    reset_prp_profile_stats();
}

}  // namespace
}  // namespace qlt

// Hit adjacency of PRP contour tasks: the topology predicates on a hand-built
// square pair, the adjacency rules case by case, and the whole relation
// against a brute-force oracle that reads only face and edge vertex ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/CollisionDetector/untangling/prp/prp_test_hits.h"
#include "Solver/CollisionDetector/untangling/prp/prp_hit_adjacency.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;
using Buckets = std::vector<std::vector<uint32_t>>;

// Two 3 x 3 grids, the source below the target.
MeshData<std::vector> two_grids() {
    // The source is listed first, so its vertices take ids 0..8 and those of the target start at
    // prefix_num_verts[1], which is 9. The tests write target vertices as t + 0..8.
    const float h = 0.5f;
    return untangling_scenes::build(
        {untangling_scenes::grid(3, {0.0f, 0.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "source"),
         untangling_scenes::grid(3, {0.0f, 1.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "target")});
}

// The ends may be given in either order. A miss records a failure but does not stop the test, so
// with the returned 0 the checks that follow run on an unrelated edge and may fail as well.
uint32_t edge_of(const MeshData<std::vector>& m, uint32_t a, uint32_t b) {
    for (uint32_t e = 0; e < m.num_edges; e++)
        if ((m.sa_edges[e].x == a && m.sa_edges[e].y == b) || (m.sa_edges[e].x == b && m.sa_edges[e].y == a))
            return e;
    ADD_FAILURE() << "no edge " << a << "-" << b;
    return 0;
}

// The vertices may come in any order but must be three different ids; with a repeated id the first
// face holding the other two would match. As in edge_of, a miss is recorded and 0 is returned.
uint32_t face_of(const MeshData<std::vector>& m, uint32_t a, uint32_t b, uint32_t c) {
    for (uint32_t f = 0; f < m.num_faces; f++) {
        const tavra::uint3 t = m.sa_faces[f];
        auto has = [&](uint32_t v) { return t.x == v || t.y == v || t.z == v; };
        if (has(a) && has(b) && has(c)) return f;
    }
    ADD_FAILURE() << "no face " << a << "-" << b << "-" << c;
    return 0;
}

// Arguments are type, source primitive, hit primitive. Type 0 is a vertex against a face (VF),
// type 1 an edge against an edge (EE) and type 2 a face against a vertex (FV).
constexpr auto hit = prp_test_hit;

// Buckets by source primitive, with stride 1 and offset 0.
struct Filed {
    Buckets verts, edges, faces;
    Filed(const MeshData<std::vector>& m, const std::vector<HitInfo>& hits)
        : verts(m.num_verts), edges(m.num_edges), faces(m.num_faces) {
        // Hits are filed by rising index, so each bucket is sorted, and several hits of one
        // primitive share its bucket.
        for (uint32_t i = 0; i < hits.size(); i++) {
            // A type other than 0 or 1 goes to the face buckets, so the type 7 hit used further
            // down is filed under face 1. The source id must lie within the chosen list, since the
            // index is not checked.
            const HitInfo& h = hits[i];
            (h.type == 0 ? verts : h.type == 1 ? edges : faces)[h.src_id].push_back(i);
        }
    }
};

// The buckets are rebuilt from the hit list on each call, so they match the indices in it. Leaving
// out the labels passes null, which switches the label filter off.
std::vector<uint32_t> adjacent(const MeshData<std::vector>& m, const std::vector<HitInfo>& hits, uint32_t i,
                               const std::vector<uint32_t>* labels = nullptr, uint32_t label = 0) {
    const Filed b(m, hits);
    return find_adjacent_hits(hits, i, &m, b.verts, b.edges, b.faces, 1, 0, labels, label);
}

TEST(PrpTopologyPredicates, AnswerFromTheMeshLists) {
    const MeshData<std::vector> m = two_grids();
    // Source grid vertices 0..8 (row-major, 3 per row), cells split along 1-3.
    const uint32_t f013 = face_of(m, 0, 1, 3), f134 = face_of(m, 1, 3, 4);
    // Edge 1-3 is the diagonal shared by faces 013 and 134, while 1-2 belongs to face 124 only.
    // That lets the cases separate sharing a face from merely sharing a vertex.
    const uint32_t e01 = edge_of(m, 0, 1), e13 = edge_of(m, 1, 3), e03 = edge_of(m, 0, 3), e14 = edge_of(m, 1, 4),
                   e12 = edge_of(m, 1, 2);
    struct Case {
        const char* what;
        // The predicates have one signature, so a single table can drive them all. For the
        // "contains" ones the container comes first and the contained primitive second.
        bool (*predicate)(const MeshData<std::vector>*, uint32_t, uint32_t);
        uint32_t a, b;
        bool expected;
    };
    const Case cases[] = {
        {"edge 0-1 has 0", edge_contains_vert, e01, 0, true},
        {"edge 0-1 has 1", edge_contains_vert, e01, 1, true},
        {"edge 0-1 lacks 3", edge_contains_vert, e01, 3, false},
        {"face 013 has 3", face_contains_vert, f013, 3, true},
        {"face 013 lacks 4", face_contains_vert, f013, 4, false},
        {"face 134 has 4", face_contains_vert, f134, 4, true},
        {"face 013 has side 1-3", face_contains_edge, f013, e13, true},
        {"face 134 has side 1-3", face_contains_edge, f134, e13, true},
        {"face 013 lacks 1-4", face_contains_edge, f013, e14, false},
        {"0-1 and 0-3 share face 013", edges_adjacent, e01, e03, true},
        {"0-1 and 1-4 share no face", edges_adjacent, e01, e14, false},
        {"0-1 and 1-2 share a vertex only", edges_adjacent, e01, e12, false},
        {"an edge is not adjacent to itself", edges_adjacent, e13, e13, false},
        {"0 and 1 are joined", verts_adjacent, 0, 1, true},
        {"1 and 3 are joined", verts_adjacent, 1, 3, true},
        {"0 and 4 are not", verts_adjacent, 0, 4, false},
        {"0 and 0 are not", verts_adjacent, 0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.predicate(&m, c.a, c.b), c.expected) << c.what;
}

TEST(PrpTopologyPredicates, VectorsBecomeListsInComponentOrder) {
    EXPECT_EQ(vec_to_list(tavra::uint2{7, 3}), (std::vector<uint32_t>{7, 3}));
    EXPECT_EQ(vec_to_list(tavra::uint3{5, 0, 9}), (std::vector<uint32_t>{5, 0, 9}));
    // The repeated 4 and the 0xFFFFFFFF both stay: the conversion neither removes duplicates nor
    // filters special values.
    EXPECT_EQ(vec_to_list(tavra::uint4{4, 4, 1, 0xFFFFFFFFu}), (std::vector<uint32_t>{4, 4, 1, 0xFFFFFFFFu}));
}

// One pair of hits per case; adjacency must hold both ways or neither.
TEST(PrpHitAdjacency, RulesPerPairOfHitTypes) {
    const MeshData<std::vector> m = two_grids();
    // Source and target vertices must not be mixed up: a VF hit takes its vertex from 0..8 and its
    // face from the target, and an FV hit the other way round.
    const uint32_t t = m.prefix_num_verts[1];  // target vertices t + 0..8
    const uint32_t sf013 = face_of(m, 0, 1, 3), sf134 = face_of(m, 1, 3, 4), sf124 = face_of(m, 1, 2, 4);
    const uint32_t tf013 = face_of(m, t, t + 1, t + 3), tf134 = face_of(m, t + 1, t + 3, t + 4);
    const uint32_t se01 = edge_of(m, 0, 1), se03 = edge_of(m, 0, 3), se14 = edge_of(m, 1, 4),
                   se13 = edge_of(m, 1, 3);
    const uint32_t te01 = edge_of(m, t, t + 1), te13 = edge_of(m, t + 1, t + 3), te03 = edge_of(m, t, t + 3),
                   te14 = edge_of(m, t + 1, t + 4);
    struct Case {
        const char* what;
        HitInfo a, b;
        bool adjacent;
    };
    // Between hits of one type, a link keeps one side of the pair fixed and moves the other to a
    // neighbour, so moving both or neither gives no link. Between types, each primitive must
    // contain or lie on its counterpart: VF (1, face 013) links to FV (face 134, t + 3) because
    // vertex 1 is on face 134 and t + 3 is on target face 013.
    const Case cases[] = {
        {"VF: neighbouring vertices, same face", hit(0, 0, tf013), hit(0, 1, tf013), true},
        {"VF: neighbouring vertices, other faces", hit(0, 0, tf013), hit(0, 1, tf134), false},
        {"VF: same vertex, other faces", hit(0, 0, tf013), hit(0, 0, tf134), false},
        {"VF: same face, vertices without an edge", hit(0, 0, tf134), hit(0, 4, tf134), false},
        {"FV: same face, neighbouring hit vertices", hit(2, sf013, t + 1), hit(2, sf013, t + 3), true},
        {"FV: same face, same hit vertex", hit(2, sf013, t + 1), hit(2, sf013, t + 1), false},
        {"FV: neighbouring faces, neighbouring hit vertices", hit(2, sf013, t + 1), hit(2, sf134, t + 3), false},
        {"VF-FV: each vertex on the other's face", hit(0, 1, tf013), hit(2, sf134, t + 3), true},
        {"VF-FV: FV vertex off the VF face", hit(0, 1, tf013), hit(2, sf134, t + 4), false},
        {"VF-FV: VF vertex off the FV face", hit(0, 0, tf013), hit(2, sf134, t + 3), false},
        {"VF-EE: vertex on the edge, hit edge on the face", hit(0, 1, tf013), hit(1, se14, te13), true},
        {"VF-EE: hit edge off the face", hit(0, 1, tf013), hit(1, se14, te14), false},
        {"VF-EE: vertex off the edge", hit(0, 0, tf013), hit(1, se14, te13), false},
        {"EE: same source edge, hit edges of one face", hit(1, se13, te01), hit(1, se13, te03), true},
        {"EE: same source edge, same hit edge", hit(1, se13, te01), hit(1, se13, te01), false},
        {"EE: same source edge, hit edges of no face", hit(1, se13, te01), hit(1, se13, te14), false},
        {"EE: source edges of one face, same hit edge", hit(1, se01, te13), hit(1, se03, te13), true},
        {"EE: source edges of no common face, same hit edge", hit(1, se01, te13), hit(1, se14, te13), false},
        {"EE: both pairs neighbouring, neither equal", hit(1, se01, te01), hit(1, se03, te03), false},
        {"EE-FV: source edge off the face, vertex on the hit edge", hit(1, se13, te14), hit(2, sf124, t + 4),
         false},
        {"EE-FV: source edge side of the face, vertex on the hit edge", hit(1, se14, te14), hit(2, sf124, t + 4),
         true},
        {"EE-FV: vertex off the hit edge", hit(1, se14, te13), hit(2, sf124, t + 4), false},
    };
    for (const Case& c : cases) {
        // The pair gets indices 0 and 1, so a link shows as {1} when asked from hit 0 and as {0}
        // from hit 1. The queried hit sits in the buckets too, so these lists also show that it
        // never reports itself.
        const std::vector<HitInfo> hits{c.a, c.b};
        const std::vector<uint32_t> expect_a = c.adjacent ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
        const std::vector<uint32_t> expect_b = c.adjacent ? std::vector<uint32_t>{0} : std::vector<uint32_t>{};
        EXPECT_EQ(adjacent(m, hits, 0), expect_a) << c.what;
        EXPECT_EQ(adjacent(m, hits, 1), expect_b) << c.what << " (reversed)";
    }
}

TEST(PrpHitAdjacency, ListsInRuleOrderAndFiltersSelfLabelsAndUnknownTypes) {
    const MeshData<std::vector> m = two_grids();
    const uint32_t t = m.prefix_num_verts[1];
    const uint32_t tf013 = face_of(m, t, t + 1, t + 3), sf134 = face_of(m, 1, 3, 4);
    const uint32_t se14 = edge_of(m, 1, 4), te13 = edge_of(m, t + 1, t + 3);
    // Query 3 (VF at vertex 1) has an EE, an FV and two VF neighbours, filed
    // so that the rule order differs from the index order.
    std::vector<HitInfo> hits{hit(1, se14, te13), hit(2, sf134, t + 3), hit(0, 0, tf013), hit(0, 1, tf013),
                              hit(0, 3, tf013), hit(7, 1, tf013)};
    // The two VF neighbours come in the order of vertex 1's neighbour list.
    const auto& ring = m.vert_adj_verts[1];
    // Hit 2 lies on vertex 0 and hit 4 on vertex 3. Which vertex comes first depends on how the
    // mesh lists were built, so the expected order is read from the mesh and not assumed.
    const bool zero_first = std::find(ring.begin(), ring.end(), 0u) < std::find(ring.begin(), ring.end(), 3u);
    const std::vector<uint32_t> vf = zero_first ? std::vector<uint32_t>{2, 4} : std::vector<uint32_t>{4, 2};
    // The order is VF neighbours first, then the FV hit 1, then the EE hit 0.
    EXPECT_EQ(adjacent(m, hits, 3), (std::vector<uint32_t>{vf[0], vf[1], 1, 0}));

    // There is one label per hit: hits 1 and 2 carry 1, the others 0. The unfiltered set {2, 4, 1,
    // 0} therefore splits into {4, 0} for label 0 and {2, 1} for label 1, with the order kept.
    const std::vector<uint32_t> labels{0, 1, 1, 0, 0, 0};
    EXPECT_EQ(adjacent(m, hits, 3, &labels, 0), (std::vector<uint32_t>{4, 0}));
    // The queried hit 3 itself has label 0 and still gets neighbours here, so the filter looks at
    // the candidates and not at the query.
    EXPECT_EQ(adjacent(m, hits, 3, &labels, 1), (std::vector<uint32_t>{2, 1}));
    // A type outside 0..2 has no neighbours and is nobody's neighbour.
    EXPECT_TRUE(adjacent(m, hits, 5).empty());
    // A vertex whose neighbours carry no hits.
    EXPECT_TRUE(adjacent(m, {hit(0, 8, tf013)}, 0).empty());
}

TEST(PrpHitAdjacency, StrideAndOffsetSelectOneTaskOfSharedBuckets) {
    const MeshData<std::vector> m = two_grids();
    const uint32_t t = m.prefix_num_verts[1];
    const uint32_t tf013 = face_of(m, t, t + 1, t + 3);
    // Two tasks interleaved: primitive p of task k in bucket 2 p + k.
    const std::vector<HitInfo> hits{hit(0, 0, tf013), hit(0, 1, tf013), hit(0, 3, tf013)};
    // With two tasks each primitive needs two buckets, so all three lists are twice as long as the
    // mesh counts.
    Buckets verts(2 * m.num_verts), edges(2 * m.num_edges), faces(2 * m.num_faces);
    // Hits 0 and 1 belong to task 1 and land in buckets 1 and 3; hit 2 belongs to task 0 and lands
    // in bucket 6. By the VF rule all three would be neighbours of each other.
    verts[2 * 0 + 1].push_back(0);
    verts[2 * 1 + 1].push_back(1);
    verts[2 * 3 + 0].push_back(2);
    // Hit 2 lies on a joined vertex and the same face but is filed for task 0, so task 1 must not
    // see it.
    EXPECT_EQ(find_adjacent_hits(hits, 0, &m, verts, edges, faces, 2, 1, nullptr, 0), (std::vector<uint32_t>{1}));
    // Vertices 0 and 1 next to this hit carry hits only in the buckets of task 1, so task 0 finds
    // nothing.
    EXPECT_TRUE(find_adjacent_hits(hits, 2, &m, verts, edges, faces, 2, 0, nullptr, 0).empty());
    EXPECT_EQ(find_adjacent_hits(hits, 1, &m, verts, edges, faces, 2, 1, nullptr, 0), (std::vector<uint32_t>{0}));
}

// The relation in words, from face and edge vertex ids alone.
struct Oracle {
    // The mesh is held by reference and has to outlive the oracle.
    const MeshData<std::vector>& m;
    bool in_face(uint32_t f, uint32_t v) const {
        const tavra::uint3 t = m.sa_faces[f];
        return t.x == v || t.y == v || t.z == v;
    }
    bool edge_in_face(uint32_t e, uint32_t f) const {
        // Testing the two ends is enough, because any two corners of a triangle are joined by one
        // of its sides.
        return in_face(f, m.sa_edges[e].x) && in_face(f, m.sa_edges[e].y);
    }
    bool on_edge(uint32_t e, uint32_t v) const { return m.sa_edges[e].x == v || m.sa_edges[e].y == v; }
    bool joined(uint32_t a, uint32_t b) const {
        for (const tavra::uint2 e : m.sa_edges)
            if ((e.x == a && e.y == b) || (e.x == b && e.y == a)) return true;
        return false;
    }
    bool one_face(uint32_t a, uint32_t b) const {
        // An edge lies in its own faces, so without this test it would count as its own neighbour
        // and two hits on the same edge pair would be linked.
        if (a == b) return false;
        for (uint32_t f = 0; f < m.num_faces; f++)
            if (edge_in_face(a, f) && edge_in_face(b, f)) return true;
        return false;
    }
    bool operator()(const HitInfo& a, const HitInfo& b) const {
        // Swapping puts the lower type first, so the switch needs only one order of each pair and
        // the relation is symmetric between types. The swapped call cannot swap again.
        if (a.type > b.type) return (*this)(b, a);
        // The code is 3 * a.type + b.type: 0 is VF-VF, 1 VF-EE, 2 VF-FV, 4 EE-EE, 5 EE-FV and 8
        // FV-FV. For types 0..2 the values 3, 6 and 7 cannot occur after the swap.
        const int pair = a.type * 3 + b.type;
        switch (pair) {
            case 0: return joined(a.src_id, b.src_id) && a.dst_id == b.dst_id;
            case 1: return on_edge(b.src_id, a.src_id) && edge_in_face(b.dst_id, a.dst_id);
            case 2: return in_face(b.src_id, a.src_id) && in_face(a.dst_id, b.dst_id);
            // The two halves exclude each other, because one_face is false for equal edges.
            case 4:
                return (a.src_id == b.src_id && one_face(a.dst_id, b.dst_id)) ||
                       (one_face(a.src_id, b.src_id) && a.dst_id == b.dst_id);
            case 5: return edge_in_face(a.src_id, b.src_id) && on_edge(a.dst_id, b.dst_id);
            case 8: return a.src_id == b.src_id && joined(a.dst_id, b.dst_id);
            default: return false;
        }
    }
};

// Dense random hits between the two sides of each shared scene: every list is
// the oracle's set, without repeats, and the relation is symmetric.
TEST(PrpHitAdjacency, MatchesTheOracleOnTheSharedScenes) {
    const MeshData<std::vector> scenes[] = {untangling_scenes::vertical_through_horizontal(5),
                                            untangling_scenes::crossing_squares(5),
                                            untangling_scenes::cloth_folded_through_itself(4)};
    for (const MeshData<std::vector>& m : scenes) {
        // Sides: first and last object (the same one for the folded cloth);
        // a few primitives each so that most hits have neighbours.
        const uint32_t last = m.num_meshes - 1;
        // Draws from the first count primitives of one object, or from all of them if it has
        // fewer. With prefix {0, 25, 50}, object 1 and count 16 the ids are 25..40. The object
        // must own at least one primitive, or the remainder would divide by zero.
        auto pick = [](const std::vector<uint32_t>& prefix, uint32_t object, uint32_t count, std::mt19937& rng) {
            const uint32_t first = prefix[object], n = std::min(count, prefix[object + 1] - first);
            return first + uint32_t(rng() % n);
        };
        // The generator restarts with the same seed for each scene, so adding or reordering scenes
        // does not change the hits of the others.
        std::mt19937 rng(7);
        std::vector<HitInfo> hits;
        // About 200 hits per type fall on at most 16 x 16 = 256 pairs, so repeated hits are
        // likely; they must not be linked to each other, only to the same neighbours.
        for (uint32_t i = 0; i < 600; i++) {
            const int32_t type = int32_t(rng() % 3);
            const auto& verts = m.prefix_num_verts;
            const auto& edges = m.prefix_num_edges;
            const auto& faces = m.prefix_num_faces;
            const auto& src_prefix = type == 0 ? verts : type == 1 ? edges : faces;
            // The hit side mirrors the source side: vertices meet faces, edges meet edges, and
            // faces meet vertices.
            const auto& dst_prefix = type == 0 ? faces : type == 1 ? edges : verts;
            hits.push_back(hit(type, pick(src_prefix, 0, 16, rng), pick(dst_prefix, last, 16, rng)));
        }
        const Filed b(m, hits);
        const Oracle oracle{m};
        std::vector<std::vector<uint32_t>> lists(hits.size());
        size_t links = 0;
        for (uint32_t i = 0; i < hits.size(); i++) {
            lists[i] = find_adjacent_hits(hits, i, &m, b.verts, b.edges, b.faces, 1, 0, nullptr, 0);
            // The expected list is built by rising j and so is already sorted.
            std::vector<uint32_t> expected;
            for (uint32_t j = 0; j < hits.size(); j++)
                if (j != i && oracle(hits[i], hits[j])) expected.push_back(j);
            // A copy is sorted for the comparison because the function returns rule order.
            // Duplicates survive sorting, so a neighbour listed twice fails here.
            std::vector<uint32_t> got = lists[i];
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << "hit " << i << " of type " << hits[i].type;
            links += got.size();
        }
        // Links are counted from both ends. Without this bound a scene with hardly any neighbours
        // would compare empty lists and pass without testing much.
        EXPECT_GT(links, hits.size());  // the scene exercises the rules
        // This needs a loop of its own: a neighbour j may come after i, and its list exists only
        // once the loop above has finished.
        for (uint32_t i = 0; i < hits.size(); i++)
            for (const uint32_t j : lists[i])
                EXPECT_EQ(std::count(lists[j].begin(), lists[j].end(), i), 1) << i << " in " << j;
    }
}

}  // namespace
}  // namespace qlt

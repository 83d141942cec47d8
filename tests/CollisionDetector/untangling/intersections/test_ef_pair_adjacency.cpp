// Pair adjacency along intersection curves, degenerate removal, loop
// vertices, points and curve lengths, and the packed index list.
#include <gtest/gtest.h>

#include <algorithm>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using untangling_test::Rig;

// Runs detection and host preprocessing on small cloth scenes and checks the graph that links
// edge-face pairs into curves: neighbours, points, curve lengths and the removal of a stray pair.
// The scene tests work through Rig and read its host records, and the first also compares them
// with the device lists. The loop-vertex and packing tests call the ef_adjacency functions
// directly on a mesh or on literals. expect_symmetric requires each neighbour to list the pair
// back.
void expect_symmetric(const std::vector<std::vector<uint32_t>>& adj) {
    for (uint32_t i = 0; i < adj.size(); i++)
        for (uint32_t j : adj[i]) {
            // Has to be fatal because the next line indexes adj with j. It leaves only this
            // helper; the calling test goes on.
            ASSERT_LT(j, adj.size());
            EXPECT_NE(std::find(adj[j].begin(), adj[j].end(), i), adj[j].end()) << i << " lists " << j;
        }
}

TEST(EfPairAdjacency, OpenCurveIsOnePathWhoseCurveLengthsAddUpToItsLength) {
    Rig rig(untangling_scenes::vertical_through_horizontal(6));
    rig.detect_and_preprocess();
    const uint32_t n = rig.ef_count();
    ASSERT_GT(n, 4u);
    const auto& u = rig.host_untangling;
    ASSERT_EQ(u.ef_pair_adj_pairs_ext.size(), n);
    EXPECT_TRUE(u.loop_vertex_pairs.empty());
    expect_symmetric(u.ef_pair_adj_pairs_ext);
    uint32_t ends = 0;
    float total = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        const auto& list = u.ef_pair_adj_pairs_ext[i];
        ASSERT_GE(list.size(), 1u);
        ASSERT_LE(list.size(), 2u);
        ends += list.size() == 1;
        EXPECT_EQ(u.ef_pair_adj_pairs[i].x, list[0]);
        // The fixed-size record holds the first two neighbours, with 0xFFFFFFFF in the second slot
        // at an end of the curve.
        EXPECT_EQ(u.ef_pair_adj_pairs[i].y, list.size() > 1 ? list[1] : 0xFFFFFFFFu);
        // Points lie on the intersection line x = 0.5137, y = 0.
        EXPECT_NEAR(u.ef_pair_pos_3d[i].x, 0.5137f, 1e-5);
        EXPECT_NEAR(u.ef_pair_pos_3d[i].y, 0.0f, 1e-5);
        total += u.ef_pair_curve_length[i];
    }
    // Each pair has one or two neighbours, so two ends in total mean a single open path. A
    // separate closed loop would not change this count, but would add to the total length.
    EXPECT_EQ(ends, 2u);
    // The path runs between the vertical cloth's side edges, z = 0.2129 to 0.8129.
    EXPECT_NEAR(total, 0.6f, 1e-4);
    // Host and device lists agree, keys included, after the write-back.
    const auto pairs = rig.download(rig.collision.narrow_phase_list_ef, n);
    const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(pairs[i].indices, rig.host_collision.narrow_phase_list_ef[i].indices);
        EXPECT_EQ(keys[i].x, rig.host_collision.narrow_phase_list_ef_indices[i].x);
        EXPECT_EQ(keys[i].y, rig.host_collision.narrow_phase_list_ef_indices[i].y);
    }
}

TEST(EfPairAdjacency, ClosedCurveGivesEveryPairTwoNeighbours) {
    Rig rig(untangling_scenes::box_through_cloth(6));
    rig.detect_and_preprocess();
    const auto& adj = rig.host_untangling.ef_pair_adj_pairs_ext;
    ASSERT_GT(adj.size(), 8u);
    expect_symmetric(adj);
    for (const auto& list : adj) EXPECT_EQ(list.size(), 2u);
}

TEST(EfPairAdjacency, IsolatedDegeneratePairIsRemovedOnlyWithNearZeroCandidates) {
    for (bool ignore_near_zero : {true, false}) {
        Rig rig(untangling_scenes::vertical_through_horizontal(6));
        rig.params->ignore_near_zero_dist_pairs = ignore_near_zero;
        rig.all_candidates();
        rig.detect();
        // Downloading apart from the preprocessing leaves room to add a pair to the host lists in
        // between.
        rig.resolver.download_intersection_list(rig.stream);
        const uint32_t n = rig.ef_count();
        // A touching candidate far from the curve: edge 0 against the last face.
        auto& host = rig.host_collision;
        // Keeps the downloaded size and grows only if slot n would not fit.
        host.narrow_phase_list_ef.resize(std::max<size_t>(host.narrow_phase_list_ef.size(), n + 1));
        host.narrow_phase_list_ef_indices.resize(host.narrow_phase_list_ef.size());
        const tavra::uint2 E = rig.host_mesh.sa_edges[0];
        const uint32_t f = rig.host_mesh.num_faces - 1;
        const tavra::uint3 F = rig.host_mesh.sa_faces[f];
        // Edge weight 1 puts the point on vertex E.x, which makes the pair degenerate.
        host.narrow_phase_list_ef[n].make_ef_pair(E, F, {1.0f, 0.0f}, {0.3f, 0.3f, 0.4f});
        host.narrow_phase_list_ef_indices[n] = {0, f};
        // Slot 1 counts the edge-face pairs; without this update the added record would lie past
        // the end of the list.
        host.narrow_phase_collision_count[1] = n + 1;
        rig.resolver.host_preprocess_ef_pairs(rig.device, rig.stream);
        EXPECT_EQ(rig.ef_count(), ignore_near_zero ? n + 1 : n);
    }
    CollisionPair::EfPair p;
    auto degenerate = [&](float t, float u, float v) {
        p.weights = {t, u, v};
        return ef_adjacency::is_degenerate_ef_pair(p);
    };
    EXPECT_FALSE(degenerate(0.5f, 0.3f, 0.3f));
    EXPECT_TRUE(degenerate(0.99995f, 0.3f, 0.3f));
    EXPECT_TRUE(degenerate(0.5f, 0.00005f, 0.3f));
    // The third face weight is implied: 1 - 0.5 - 0.49995 = 0.00005, so the pair is degenerate
    // although u and v are both large.
    EXPECT_TRUE(degenerate(0.5f, 0.5f, 0.49995f));
}

TEST(EfPairAdjacency, CurveThroughASharedVertexIsALoopVertex) {
    const MeshData<std::vector> md = untangling_scenes::vertical_through_horizontal(4);
    // Interior vertex 5 of the horizontal grid: G is a face at 5, a the edge
    // of G opposite 5, F another face at 5 that does not hold a.
    const uint32_t f = 5;
    const auto& faces = md.vert_adj_faces[f];
    const uint32_t G = faces[0];
    const tavra::uint3 ge = md.sa_face_edges[G];
    uint32_t a = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < 3; k++) {
        const tavra::uint2 e = md.sa_edges[ge[k]];
        if (e.x != f && e.y != f) a = ge[k];
    }
    ASSERT_NE(a, 0xFFFFFFFFu);
    const uint32_t F = faces.back();
    ASSERT_NE(F, G);
    std::vector<ef_adjacency::LoopDetection> found;
    ef_adjacency::find_loop_vertex(a, F, 7, md, found);
    ASSERT_EQ(found.size(), 1u);  // the face across a does not hold vertex 5
    EXPECT_EQ(found[0].vertex, f);
    EXPECT_EQ(found[0].pair, 7u);
    EXPECT_EQ(found[0].key.y, F);
    const tavra::uint2 h = md.sa_edges[found[0].key.x];
    EXPECT_TRUE(h.x == f || h.y == f);
    // The loop key must name an edge of G that touches vertex 5, not a itself. The three members
    // of ge are searched as an array.
    EXPECT_TRUE(std::find(&ge.x, &ge.x + 3, found[0].key.x) != &ge.x + 3);
}

TEST(EfPairAdjacency, RegionCsrPacksAbsoluteOffsetsThenEntries) {
    EXPECT_EQ(ef_adjacency::build_region_csr({}), (std::vector<uint32_t>{1}));
    // Three regions need four offsets, so entries start at index 4. Region 0 spans 4 to 5, the
    // empty region 5 to 5 and the last 5 to 7, followed by the entries 5, 6, 7.
    EXPECT_EQ(ef_adjacency::build_region_csr({{5}, {}, {6, 7}}), (std::vector<uint32_t>{4, 5, 5, 7, 5, 6, 7}));
}

}  // namespace
}  // namespace qlt

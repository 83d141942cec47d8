// Download of detected pairs into host lists that mirror the device capacity,
// and the fatal check of their ids.
#include <gtest/gtest.h>

#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using untangling_test::Rig;

// Checks that downloaded pair lists take the size of the device capacity, not of the pair count,
// and that an id outside the mesh ends the process with a message naming the pair. The first test
// runs real detection through Rig; the death test fills a bare mesh and pair list by hand, since
// only the counts matter there.
TEST(EfPairDownload, HostListsMirrorTheCapacityAndHoldTheDetectedPairs) {
    Rig rig(untangling_scenes::vertical_through_horizontal(6), 40);
    rig.all_candidates();
    rig.detect();
    rig.host_collision.narrow_phase_list_ef.resize(3);  // from an earlier, smaller capacity
    rig.resolver.download_intersection_list(rig.stream);
    const uint32_t n = rig.ef_count();
    ASSERT_GT(n, 0u);
    EXPECT_EQ(rig.host_collision.narrow_phase_list_ef.size(), 40u);
    EXPECT_EQ(rig.host_collision.narrow_phase_list_ef_indices.size(), 40u);
    const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, n);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(rig.host_collision.narrow_phase_list_ef_indices[i].x, keys[i].x);
}

TEST(EfPairDownloadDeathTest, AnIdOutsideTheMeshIsFatalAndNamesThePair) {
    MeshData<std::vector> mesh;
    mesh.num_verts = 10;
    mesh.num_edges = 20;
    mesh.num_faces = 30;
    CollisionData<std::vector> c;
    c.narrow_phase_list_ef.resize(2);
    c.narrow_phase_list_ef_indices = {{1, 2}, {3, 4}};
    // With the flag bit masked off, the first vertex is 1, and 9 is the last valid id of 10
    // vertices.
    c.narrow_phase_list_ef[0].indices = {0x80000001u, 2, 3, 4, 9};  // flag bit: still in range
    // Vertex 10 equals the vertex count, the first id out of range. Edge 3 and face 4 are valid,
    // so only the vertex can fail.
    c.narrow_phase_list_ef[1].indices = {1, 2, 3, 10, 5};
    validate_ef_pair(0, c, mesh);
    EXPECT_DEATH(validate_ef_pair(1, c, mesh),
                 "Invalid EF pair: pair_idx = 1, edge_id = 3, face_id = 4, edge = uint2\\(1, 2\\), face = "
                 "uint3\\(3, 10, 5\\) \\. Num Verts/Edges/Faces = 10/20/30");
    c.narrow_phase_list_ef_indices[0] = {20, 2};
    EXPECT_DEATH(validate_ef_pair(0, c, mesh), "pair_idx = 0, edge_id = 20");
}

}  // namespace
}  // namespace qlt

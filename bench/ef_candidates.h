/*
 * Builds a tree over the rig's faces once, in the constructor, and lets query() fill the rig's
 * edge-face list from it. The results stay in the rig, the pairs on the device and their count
 * also on the host, so the rig must outlive this object. The face boxes date from construction:
 * once the positions move, a new object is needed.
 */
#pragma once
// Edge-face candidates of an untangling rig from a face LBVH with no margin:
// what the intersection detection reads. Shared by the untangling benchmarks.
#include <span>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "Solver/CollisionDetector/broad_phase/lbvh.h"

namespace qlt::bench {

// face_tree points at this object's own face_data, so the object must not be moved.
struct EfCandidateQuery {
    untangling_test::Rig& rig;
    LbvhDeviceData face_data;
    LBVH face_tree;
    tavra::compute::Buffer<float> zeros;

    explicit EfCandidateQuery(untangling_test::Rig& r) : rig(r) {
        auto& device = rig.device;
        auto& stream = rig.stream;
        AsyncCompiler compiler{device};
        face_data.allocate(device, rig.host_mesh.num_faces, LBVHTreeType::Face);
        stream << face_data.sa_num_leaves.copy_from(std::span(&face_data.num_leaves, 1));
        face_tree.lbvh_data = &face_data;
        face_tree.compile(compiler);
        zeros = untangling_test::upload(device, stream, std::vector<float>(rig.host_mesh.num_verts, 0.0f));
        // Room for 16 candidates per edge on average, two indices each: 1000 edges give 32000
        // entries.
        rig.collision.broad_phase_list_ef = device.create_buffer<uint32_t>(2 * 16 * size_t(rig.host_mesh.num_edges));
        face_tree.reduce_face_tree_aabb(stream, rig.positions.view(), rig.faces.view());
        face_tree.construct_tree(stream);
        face_tree.update_face_tree_leave_aabb(stream, zeros.view(), rig.positions.view(), rig.positions.view(),
                                              rig.faces.view());
        face_tree.refit(stream);
        stream << tavra::compute::synchronize();
    }

    // Queries the candidates into the rig; false when its list is too small.
    bool query() {
        auto& broad = rig.host_collision.broad_phase_collision_count;
        const std::vector<uint32_t> zero_counts(8, 0u);
        rig.stream << rig.collision.broad_phase_collision_count.copy_from(zero_counts);
        face_tree.broad_phase_query_from_edges_unculled(rig.stream, rig.positions.view(), rig.positions.view(),
                                                        rig.edges.view(),
                                                        rig.collision.broad_phase_collision_count.view(4, 1),
                                                        rig.collision.broad_phase_list_ef.view(), zeros.view(),
                                                        zeros.view());
        rig.stream << rig.collision.broad_phase_collision_count.copy_to(broad) << tavra::compute::synchronize();
        // The count is in pairs, the size in indices: with 32000 entries, 16000 pairs fit and
        // 16001 return false.
        return 2 * size_t(broad[4]) <= rig.collision.broad_phase_list_ef.size();
    }
};

}  // namespace qlt::bench

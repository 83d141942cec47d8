#pragma once
// An untangling rig with everything a device PRP pass reads on the device:
// the whole mesh record, the positions, the three normal buffers and the
// face and edge trees of the broad phase over the rest positions, all wired
// into the rig's resolver.
#include <span>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"

namespace qlt::prp_driver_test {

// What a device pass reads on the device beyond an untangling rig's records,
// wired into the rig's resolver. The rig must outlive it.
struct DevicePassRecords {
    LbvhDeviceData face_tree, edge_tree;

    explicit DevicePassRecords(untangling_test::Rig& rig) {
        auto& d = rig.device;
        auto& s = rig.stream;
        Initializer::upload_mesh_buffers(d, s, &rig.host_mesh, &rig.mesh);
        const MeshData<std::vector>& m = rig.host_mesh;
        rig.sim.sa_x = untangling_test::upload(d, s, rig.host_sim.sa_x);
        rig.untangling.face_normals = d.create_buffer<tavra::float3>(std::max(m.num_faces, 1u));
        rig.untangling.edge_normals = d.create_buffer<tavra::float3>(std::max(m.num_edges, 1u));
        rig.untangling.vert_normals = d.create_buffer<tavra::float3>(std::max(m.num_verts, 1u));
        build_trees(rig);
        rig.resolver.lbvh_data_face = &face_tree;
        rig.resolver.lbvh_data_edge = &edge_tree;
    }

    // The trees over the positions sa_x (no thickness).
    void build_trees(untangling_test::Rig& rig) {
        AsyncCompiler compiler{rig.device};
        const auto thickness =
            untangling_test::upload(rig.device, rig.stream, std::vector<float>(rig.host_sim.sa_x.size(), 0.0f));
        const auto x = rig.sim.sa_x.view();
        for (LBVHTreeType type : {LBVHTreeType::Face, LBVHTreeType::Edge}) {
            const bool face = type == LBVHTreeType::Face;
            LbvhDeviceData& data = face ? face_tree : edge_tree;
            data.allocate(rig.device, face ? rig.host_mesh.num_faces : rig.host_mesh.num_edges, type);
            rig.stream << data.sa_num_leaves.copy_from(std::span(&data.num_leaves, 1));
            LBVH tree;
            tree.lbvh_data = &data;
            tree.compile(compiler);
            if (face) {
                tree.reduce_face_tree_aabb(rig.stream, x, rig.faces.view());
                tree.construct_tree(rig.stream);
                tree.update_face_tree_leave_aabb(rig.stream, thickness.view(), x, x, rig.faces.view());
            } else {
                tree.reduce_edge_tree_aabb(rig.stream, x, rig.edges.view());
                tree.construct_tree(rig.stream);
                tree.update_edge_tree_leave_aabb(rig.stream, thickness.view(), x, x, rig.edges.view());
            }
            tree.refit(rig.stream);
        }
        rig.stream << tavra::compute::synchronize();
    }
};

// A scene with its device records, its pairs detected over every candidate
// and preprocessed.
struct DevicePassRig {
    untangling_test::Rig rig;
    DevicePassRecords records;

    explicit DevicePassRig(MeshData<std::vector> md, uint32_t ef_capacity = 4096)
        : rig(std::move(md), ef_capacity), records(rig) {
        rig.detect_and_preprocess();
        rig.resolver.host_clear();
    }
};

}  // namespace qlt::prp_driver_test

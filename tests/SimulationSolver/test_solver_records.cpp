/*
 * Checks how the solver's records are sized, which of them are filled or released, and what is
 * logged while they are set up. The fixture's scene gives the counts from which the collision
 * capacities are derived, and the untangling records are examined before and after they are sized
 * explicitly. A separate test fills a host record by hand to verify its byte total, then allocates
 * a small device record. The last test initialises the solver again and follows its log from stage
 * to stage.
 */
#include <gtest/gtest.h>

#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;

TEST_F(FacadeFixture, CollisionCapacitiesFollowTheSceneCounts) {
    const auto& m = mesh();
    const uint32_t V = m.num_verts, E = m.num_edges, D = sim().num_dof;
    // Widened to 64 bits before adding, so the multiples of S below are computed in 64 bits too.
    const uint64_t S = uint64_t(V) + E;
    ASSERT_EQ(V, 21u);
    // The 13 soft vertices have one DOF entry each and the box's 8 vertices share 4, so D is 17
    // while V is 21. Mixing up the two counts therefore shows in the sizes below.
    ASSERT_EQ(D, 13u + 4u);
    const auto& host = solver.solver_data.host_collision_data;
    const auto& dev = solver.solver_data.collision_data;
    EXPECT_EQ(host.broad_phase_collision_count.size(), 8u);
    EXPECT_EQ(dev.broad_phase_collision_count.size(), 8u);
    EXPECT_EQ(dev.narrow_phase_collision_count.size(), 12u);
    EXPECT_EQ(dev.friction_pair_count.size(), 1u);
    EXPECT_EQ(dev.contact_energy.size(), 4u);
    EXPECT_EQ(dev.ccd_toi_buffer.size(), D);
    EXPECT_EQ(host.ccd_toi_buffer.size(), D);
    EXPECT_EQ(dev.vert_scratch.size(), V);
    EXPECT_EQ(dev.pervert_collision_count2.size(), D);
    // Offsets need one entry more than there are DOFs, 18 here, so that the last range has an end.
    EXPECT_EQ(dev.pervert_adj_offset.size(), D + 1);
    EXPECT_EQ(host.pervert_adj_offset2.size(), D + 1);
    EXPECT_EQ(dev.broad_phase_list_vf.size(), 4 * V);
    EXPECT_EQ(dev.broad_phase_list_ee.size(), 4 * E);
    EXPECT_EQ(dev.broad_phase_list_ef.size(), 4 * E);
    EXPECT_EQ(dev.narrow_phase_list.size(), 2 * S);
    EXPECT_EQ(dev.narrow_phase_list_indices.size(), 2 * S);
    EXPECT_EQ(dev.contact_triplet_data.sa_triplet_info.size(), 8 * S);
    EXPECT_EQ(dev.contact_triplet_data.sa_cgA_contact_offdiag_triplet_indices2.size(), 24 * S);
    EXPECT_EQ(dev.narrow_phase_list_block.size(), 2 * S);
    EXPECT_EQ(dev.narrow_phase_list_anchor.size(), 2 * S);
    EXPECT_EQ(dev.narrow_phase_list_ef.size(), E);
    EXPECT_EQ(dev.narrow_phase_list_ef_indices.size(), E);
    // Fewer than 128 vertices and edges still get 256 contact triplets.
    ASSERT_LT(S, 128u);
    // The byte test below pairs 4,000 vertices and edges with 8,000 triplets, twice the sum. With
    // S under 128 that rule would give fewer than 256, so this scene shows the lower bound
    // instead.
    EXPECT_EQ(host.contact_triplet_data.sa_cgA_contact_offdiag_triplet.size(), 256u);
    EXPECT_EQ(dev.contact_triplet_data.sa_cgA_contact_offdiag_triplet.size(), 256u);
    // The host record keeps the candidate and pair lists empty.
    EXPECT_TRUE(host.narrow_phase_list.empty());
    EXPECT_TRUE(host.broad_phase_list_vf.empty());

    // The set-up's own lists go once the records are uploaded.
    const auto& hs = solver.solver_data.host_sim_data;
    EXPECT_TRUE(hs.hessian_adj_lists.empty() && hs.hessian_adj_packed.empty());
    EXPECT_TRUE(hs.bending_edges.quadratic_form.empty());
    for_each_block([](const auto& b) { EXPECT_TRUE(b.dof_elements.empty()) << b.name; }, hs);
    EXPECT_TRUE(m.sa_dihedral_edges.empty() && m.sa_vert_volume.empty() && m.sa_fixed_stiffness.empty());
    // The untangling records wait for a pass that finds intersecting pairs.
    for_each_field([](const RecordField& f, const auto& h, const auto& d) {
        // Host and device fields are visited in pairs: before sizing, the host side has no
        // elements and the device side no buffer.
        EXPECT_TRUE(h.empty()) << f.name;
        EXPECT_FALSE(d.valid()) << f.name;
    }, solver.solver_data.host_untangling_data, solver.solver_data.untangling_data);
    // Sizes the untangling records directly, without running a pass, so the capacities can be read
    // below.
    solver.solver_helper.intersection_resolver.size_records(solver.device());
    const auto& u = solver.solver_data.untangling_data;
    // Two entries per vertex plus a closing one: 2 * 21 + 1 = 43.
    EXPECT_EQ(u.vert_region_indices_csr.size(), 2 * V + 1);
    EXPECT_EQ(u.edge_region_indices_csr.size(), 2 * E + 1);
    EXPECT_EQ(u.face_region_indices_csr.size(), 2 * m.num_faces + 1);
    EXPECT_EQ(u.ef_pair_pos_3d.size(), E);
    EXPECT_EQ(u.contour_count.size(), 1u);
    EXPECT_EQ(solver.solver_data.host_untangling_data.ef_pair_mesh_index.size(), E);
    EXPECT_EQ(solver.solver_data.host_untangling_data.vert_region_indices_csr.size(), 2 * V + 1);

    // The trees hold their leaf count in their device word.
    for (const auto* tree : {&solver.solver_data.lbvh_data_face, &solver.solver_data.lbvh_data_edge}) {
        uint32_t leaves = 0;
        // The copy only completes with the synchronize at the end of the stream, so leaves must
        // not be read before it. Its initial 0 would expose a copy that did not happen.
        solver.stream() << tree->sa_num_leaves.view(0, 1).copy_to(std::span(&leaves, 1)) << tavra::compute::synchronize();
        EXPECT_EQ(leaves, tree->num_leaves);
    }
    EXPECT_EQ(solver.solver_data.lbvh_data_face.num_leaves, m.num_faces);
    EXPECT_EQ(solver.solver_data.lbvh_data_edge.num_leaves, E);
}

TEST(SolverRecords, ByteTotalsLeaveTheWorkBuffersOutAndAreLoggedHostFirst) {
    // 1,000 vertices, 3,000 edges and 1,000 DOFs: 8,000 contact triplets and
    // 48 * 8000 + 4 * (27 + 7 * 1000) bytes on the host.
    CollisionData<std::vector> host;
    // These four counters hold 8 + 12 + 1 + 4 = 25 entries; the extra entry in each of the two
    // offset arrays brings the constant part to 27.
    host.broad_phase_collision_count.resize(8);
    host.narrow_phase_collision_count.resize(12);
    host.friction_pair_count.resize(1);
    host.contact_energy.resize(4);
    host.ccd_toi_buffer.resize(1000);
    host.vert_scratch.resize(1000);
    for (auto* v : {&host.pervert_adj_scratch, &host.pervert_adj_scratch2, &host.pervert_collision_count,
                    &host.pervert_collision_count2})
        v->resize(1000);
    host.pervert_adj_offset.resize(1001);
    host.pervert_adj_offset2.resize(1001);
    host.contact_triplet_data.sa_cgA_contact_offdiag_triplet.resize(8000);
    // 48 * 8000 = 384000 and 4 * 7027 = 28108 add up to 412108. Eight arrays of about 1000 entries
    // were resized but only seven are counted, so a work buffer stays out of the total.
    EXPECT_EQ(host.get_momery_bytes(), 412108u);

    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    CollisionData<tavra::compute::Buffer> record;
    ::testing::internal::CaptureStderr();
    // With 10 and 20 as the counts, the narrow-phase list checked below gets 2 * (10 + 20) = 60
    // entries, while this call leaves the off-diagonal triplet buffer unallocated.
    allocate_collision_buffers(record, device, 10, 20, true, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Allocated collision buffer size 0 MB"), std::string::npos) << log;
    EXPECT_EQ(log.find("GB"), std::string::npos);
    EXPECT_FALSE(record.contact_triplet_data.sa_cgA_contact_offdiag_triplet.valid());
    EXPECT_EQ(record.narrow_phase_list.size(), 60u);
}

TEST_F(FacadeFixture, InitialisationLogsItsStagesInOrder) {
    ::testing::internal::CaptureStderr();
    init_solver(solver);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Each search starts after the previous match, which makes this a check of order and not just
    // of presence.
    size_t at = 0;
    const std::string face_tree = fmt::format("Allocate for Face-LBVH data : num_leaves = {}", mesh().num_faces);
    const std::string edge_tree = fmt::format("Allocate for Edge-LBVH data : num_leaves = {}", mesh().num_edges);
    for (const std::string& line : {face_tree, edge_tree,
                             std::string{"Allocated collision buffer size 0 MB"},
                             std::string{"Allocated collision buffer size 0 MB"}, std::string{"JIT Compiling Energy Kernels..."},
                             std::string{"JIT Compiling LBVH construction kernels..."},
                             std::string{"JIT Compiling Narrow Phase Detector..."},
                             std::string{"JIT Compiling Solver..."},
                             std::string{"JIT Compiling Intersection Resolver..."}}) {
        const size_t found = log.find(line, at);
        // Has to be fatal: npos + 1 wraps to 0, and the next search would start again from the top
        // of the log.
        ASSERT_NE(found, std::string::npos) << line << " missing after position " << at << " of\n" << log;
        // Stepping past the match lets the collision buffer line, listed twice, count only if it
        // was logged twice.
        at = found + 1;
    }
}

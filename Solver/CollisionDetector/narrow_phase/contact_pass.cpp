/*
 * Drives the contact stage through the detector, the face and edge trees and the margins. Data
 * passes through the collision record: broad-phase queries fill candidate lists, narrow-phase
 * queries turn these into pairs, and assembly or CCD reads the result. Counts live on the device
 * with a host copy, which decides whether a round fitted and how much work is dispatched. Margins,
 * buffers and trees must exist before detection, and detection must precede assembly. The
 * candidate lists outlive a call, so a CCD sweep can serve a later, shorter move or a swept
 * detection.
 */
#include "Solver/CollisionDetector/narrow_phase/contact_pass.h"

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"

namespace qlt {

using tavra::compute::Buffer;
using tavra::compute::BufferView;
using tavra::float3;

// Splits the proximity range between the two boxes. With offsets 0.01 on both sides and d_hat
// 0.002 and 0.004, the boxes reach 0.011 and 0.012; together that is 0.023, the summed offsets
// 0.02 plus the mean d_hat 0.003.
void BroadPhaseMargins::build(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                              const std::vector<float>& d_hat, const std::vector<float>& offsets) {
    // The loops below index offsets by the size of d_hat, so a shorter offsets vector would be
    // read past its end.
    if (d_hat.size() != offsets.size())
        tavra::fatal("BroadPhaseMargins: {} d_hat values for {} offsets", d_hat.size(), offsets.size());
    // Without vertices, both buffers still get one element, holding 0, so no zero-sized buffer is
    // created.
    const size_t n = std::max<size_t>(d_hat.size(), 1);
    host_.assign(n, 0.0f);
    for (size_t v = 0; v < d_hat.size(); ++v) host_[v] = offsets[v] + 0.5f * d_hat[v];
    leaf_thickness_ = device.create_buffer<float>(n);
    stream << leaf_thickness_.copy_from(host_);
    // The offset is left out here because the vertex queries receive scene.offsets as a separate
    // argument; adding it would count it twice.
    for (size_t v = 0; v < d_hat.size(); ++v) host_[v] = 0.5f * d_hat[v];
    query_d_hat_ = device.create_buffer<float>(n);
    stream << query_d_hat_.copy_from(host_) << tavra::compute::synchronize();
}

void allocate_collision_buffers(const tavra::compute::Device& device, CollisionData<Buffer>& record,
                                CollisionData<std::vector>& host, uint32_t num_dof, uint32_t initial_capacity) {
    // A capacity or DOF count of zero is raised to 1, so every buffer below has at least one
    // element.
    const uint32_t c = std::max(initial_capacity, 1u);
    const uint32_t dofs = std::max(num_dof, 1u);
    record.broad_phase_collision_count = device.create_buffer<uint32_t>(8);
    record.narrow_phase_collision_count = device.create_buffer<uint32_t>(12);
    record.broad_phase_list_vf = device.create_buffer<uint32_t>(2 * c);
    record.broad_phase_list_ee = device.create_buffer<uint32_t>(2 * c);
    record.broad_phase_list_ef = device.create_buffer<uint32_t>(2 * c);
    record.ccd_toi_buffer = device.create_buffer<float>(dofs);
    record.contact_energy = device.create_buffer<float>(4);
    record.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(c);
    record.narrow_phase_list_indices = device.create_buffer<tavra::uint2>(c);
    auto& t = record.contact_triplet_data;
    t.sa_triplet_info = device.create_buffer<uint32_t>(c);
    t.sa_cgA_contact_offdiag_triplet = device.create_buffer<MatrixTriplet3x3>(c);
    t.sa_cgA_contact_offdiag_triplet_indices = device.create_buffer<tavra::uint2>(c);
    t.sa_cgA_contact_offdiag_triplet_indices2 = device.create_buffer<tavra::uint2>(c);
    record.pervert_adj_scratch = device.create_buffer<uint32_t>(dofs);
    record.pervert_adj_scratch2 = device.create_buffer<uint32_t>(dofs);
    record.pervert_collision_count = device.create_buffer<uint32_t>(dofs);
    record.pervert_collision_count2 = device.create_buffer<uint32_t>(dofs);
    record.pervert_adj_offset = device.create_buffer<uint32_t>(dofs + 1);
    // One entry more than there are rows: the host layout writes the running sum at r + 1, so the
    // last entry holds the total number of triplets.
    record.pervert_adj_offset2 = device.create_buffer<uint32_t>(dofs + 1);
    record.friction_pair_count = device.create_buffer<uint32_t>(1);
    record.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(c);
    record.narrow_phase_list_ef_indices = device.create_buffer<tavra::uint2>(c);
    record.narrow_phase_list_block = device.create_buffer<CollisionPair::PairBlock>(c);
    record.narrow_phase_list_anchor = device.create_buffer<tavra::float3>(c);

    host.broad_phase_collision_count.assign(8, 0u);
    // The layout code reads and writes these counts through at(), so the vector must have its full
    // size before the first pass.
    host.narrow_phase_collision_count.assign(12, 0u);
    host.friction_pair_count.assign(1, 0u);
    host.ccd_toi_buffer.assign(dofs, 1.0f);
    host.contact_energy.assign(4, 0.0f);
}

// Must run before any detection or CCD bound on these trees: the broad phase only updates leaf
// boxes and refits, it never constructs the topology.
void build_contact_trees(tavra::compute::Stream& stream, LBVH& face_tree, LBVH& edge_tree,
                         BufferView<const float3> positions, BufferView<const tavra::uint3> faces,
                         BufferView<const tavra::uint2> edges) {
    face_tree.reduce_face_tree_aabb(stream, positions, faces);
    edge_tree.reduce_edge_tree_aabb(stream, positions, edges);
    face_tree.construct_tree(stream);
    edge_tree.construct_tree(stream);
}

namespace {

// Leaf boxes over start..end, refit, and the VF and EE queries into the
// record's lists.
void run_broad_phase(tavra::compute::Stream& stream, const CollisionData<Buffer>& record, LBVH& face_tree,
                     LBVH& edge_tree, const BroadPhaseMargins& margins, const ContactSceneViews& scene,
                     BufferView<const float3> end, bool leaves, bool edge_face) {
    // A rerun after growth has the same start and end positions, so the boxes of the first run
    // still hold and only the queries are repeated.
    if (leaves) {
        face_tree.update_face_tree_leave_aabb(stream, margins.leaf_thickness(), scene.positions, end, scene.faces);
        // The leaf boxes have just changed, so the inner boxes must follow before any query
        // descends the tree.
        face_tree.refit(stream);
        edge_tree.update_edge_tree_leave_aabb(stream, margins.leaf_thickness(), scene.positions, end, scene.edges);
        edge_tree.refit(stream);
    }
    // Each query gets a one-element view of its own counter: slot 2 for VF, 3 for EE and 4 for EF.
    auto counts = record.broad_phase_collision_count.view();
    face_tree.broad_phase_query_from_verts(stream, scene.positions, end, scene.faces, scene.properties,
                                           counts.subview(2, 1),
                                           record.broad_phase_list_vf.view(), margins.query_d_hat(), scene.offsets);
    // Takes neither positions nor margins, so it relies on the edge tree's boxes being current for
    // this start and end.
    edge_tree.broad_phase_query_from_edges(stream, scene.edges, counts.subview(3, 1), record.broad_phase_list_ee.view());
    // The candidates of intersection detection: every edge against the faces.
    if (edge_face)
        face_tree.broad_phase_query_from_edges_unculled(stream, scene.positions, end, scene.edges,
                                                        counts.subview(4, 1), record.broad_phase_list_ef.view(),
                                                        margins.query_d_hat(), scene.offsets);
}

// Broad phase with growth and rerun; the trees are checked after each
// count download, since a broken tree reports no candidates at all.
void broad_phase_until_fit(tavra::compute::Device& device, tavra::compute::Stream& stream,
                           NarrowPhasesDetector& detector, LBVH& face_tree, LBVH& edge_tree,
                           const BroadPhaseMargins& margins, const ContactSceneViews& scene,
                           BufferView<const float3> end, bool swept, bool edge_face) {
    // Nothing is reset here: the caller must have cleared the broad-phase counts before this first
    // run.
    run_broad_phase(stream, *detector.collision_data, face_tree, edge_tree, margins, scene, end, true, edge_face);
    for (uint32_t round = 0;; ++round) {
        const bool fits = detector.download_broadphase_collision_count(stream);
        face_tree.check_health(stream);
        edge_tree.check_health(stream);
        if (fits) return;
        // Rounds 0 to 9 may each grow the buffers, so the queries run at most 11 times before this
        // becomes fatal.
        if (round == max_resize_rounds) {
            if (swept)
                tavra::fatal("CCD broadphase collision count still out of range after {} buffer resize attempts.",
                             max_resize_rounds);
            tavra::fatal("Broadphase collision count still out of range after {} buffer resize attempts.",
                         max_resize_rounds);
        }
        // No size is passed, so the growth depends on the counts downloaded at the top of this
        // round. The reset that follows keeps the rerun from counting on top of the overflowed
        // run.
        detector.resize_buffers(device, stream);
        detector.reset_broadphase_count(stream);
        // Takes fresh views from the record, since the resize may have replaced the buffers behind
        // the earlier ones.
        run_broad_phase(stream, *detector.collision_data, face_tree, edge_tree, margins, scene, end, false,
                        edge_face);
    }
}

}  // namespace

void detect_contact_pairs(tavra::compute::Device& device, tavra::compute::Stream& stream,
                          NarrowPhasesDetector& detector, LBVH& face_tree, LBVH& edge_tree,
                          const BroadPhaseMargins& margins, const ContactSceneViews& scene, float kappa,
                          ContactPassUntangling* untangling, bool swept_candidates) {
    if (swept_candidates && untangling != nullptr)
        tavra::fatal("detect_contact_pairs: the swept candidates of the CCD are never filtered for untangling");
    detector.reset_narrowphase_count(stream);
    detector.reset_pervert_collision_count(stream);
    if (swept_candidates) {
        // Restores the device counts from the host copy, so that the narrow phase sees the
        // candidates of the last sweep; a reset here would make those lists look empty.
        detector.upload_broadphase_collision_count(stream);
    } else {
        detector.reset_broadphase_count(stream);
        // Passing the current positions as the end shrinks every sweep to a point, so the boxes
        // cover only the present state plus margins. EF candidates are gathered only when an
        // untangling stage will read them.
        broad_phase_until_fit(device, stream, detector, face_tree, edge_tree, margins, scene, scene.positions, false,
                              untangling != nullptr);
    }
    // Only the narrow phase is repeated on overflow. The candidate lists are already complete, and
    // each round rebuilds the pairs from them.
    for (uint32_t round = 0;; ++round) {
        detector.vf_dcd_query_repulsion(stream, scene.positions, scene.rest_positions, scene.vert_areas,
                                        scene.face_areas, scene.faces, scene.properties, scene.d_hat, scene.offsets,
                                        kappa);
        detector.ee_dcd_query_repulsion(stream, scene.positions, scene.rest_positions, scene.edge_areas, scene.edges,
                                        scene.properties, scene.d_hat, scene.offsets, kappa);
        // After the contact queries: it turns touching contact pairs into EF
        // pairs too. The narrow reset of each round zeroes its counter.
        if (untangling != nullptr)
            untangling->ef_dcd_intersection_query(stream, scene.positions, scene.edges, scene.faces,
                                                  scene.properties, scene.d_hat);
        if (detector.download_narrowphase_collision_count(stream)) break;
        if (round == max_resize_rounds)
            tavra::fatal("Narrowphase collision count still out of range after {} buffer resize attempts.",
                         max_resize_rounds);
        detector.resize_buffers(device, stream);
        detector.reset_narrowphase_count(stream);
    }
    // Taken once a round has fitted, so the count is final, and before the untangling responses
    // are appended, so it covers only the pairs found by detection.
    detector.snapshot_friction_pair_count(stream);
}

void assemble_contacts_on_device(tavra::compute::Device& device, tavra::compute::Stream& stream,
                                 NarrowPhasesDetector& detector, const ContactSceneViews& scene,
                                 BufferView<float3> rhs, BufferView<tavra::float3x3> diag) {
    // The layout covers the pair list as it stands now, the untangling
    // responses appended after detection included, so that their
    // off-diagonal blocks enter the system as on the host path.
    detector.prescan_pervert_adj_list(stream, scene.vert_affine_body, scene.num_verts_soft);
    // The prescan counted the adjacency entries on the device, while the resize and the sort work
    // from the host copy. A pair with e active entries yields e * (e - 1) of them: 4 give 12, and
    // 8 give 56.
    detector.download_narrowphase_collision_count(stream);
    detector.resize_buffers(device, stream);
    // Writes into the slots that the prescan's offsets assign, so the lists must have been grown
    // first.
    detector.construct_pervert_adj_list(stream, scene.vert_affine_body, scene.num_verts_soft);
    detector.device_sort_contact_triplet(stream);
    // The number of distinct triplets is known only after the sort, which downloads it; this
    // second resize makes room for them before assembly writes them.
    detector.resize_buffers(device, stream);
    detector.device_perPair_evaluate_gradient_hessian(stream, scene.positions, scene.step_start_positions,
                                                      scene.friction_mu, scene.d_hat, scene.offsets);
    detector.device_assemble_contact_triplet(stream, scene.rest_positions, scene.num_verts_soft, rhs, diag);
}

void bound_step_by_ccd(tavra::compute::Device& device, tavra::compute::Stream& stream,
                       NarrowPhasesDetector& detector, LBVH& face_tree, LBVH& edge_tree,
                       const BroadPhaseMargins& margins, const ContactSceneViews& scene,
                       BufferView<const float3> end_positions, bool global,
                       ContactPassUntangling* untangling_filter) {
    detector.reset_broadphase_count(stream);
    // The swept flag only selects the error text; the sweep itself comes from passing
    // end_positions as the end of the boxes.
    broad_phase_until_fit(device, stream, detector, face_tree, edge_tree, margins, scene, end_positions, true, false);
    // Has to wait until the lists fit, because a rerun would rewrite them and lose the marks.
    if (untangling_filter != nullptr) untangling_filter->filter_broad_phase_pairs(stream);
    bound_candidates_again(stream, detector, scene, end_positions, global);
}

// Works on whatever candidates the record holds, so no detection that runs its own broad phase may
// come between the sweep and this call.
void bound_candidates_again(tavra::compute::Stream& stream, NarrowPhasesDetector& detector,
                            const ContactSceneViews& scene, BufferView<const float3> end_positions, bool global) {
    // A time of impact is a fraction of one particular move. Values left from a different
    // end_positions would be wrong for this one, and would remain on DOFs that no candidate
    // touches.
    detector.reset_toi(stream);
    detector.vf_ccd_query(stream, scene.positions, end_positions, scene.faces, scene.properties, scene.vert_to_dof,
                          scene.d_hat, scene.offsets, global);
    detector.ee_ccd_query(stream, scene.positions, end_positions, scene.edges, scene.properties, scene.vert_to_dof,
                          scene.d_hat, scene.offsets, global);
    auto& record = *detector.collision_data;
    auto& host = *detector.host_collision_data;
    host.ccd_toi_buffer.resize(record.ccd_toi_buffer.size());
    // Waits for the copy, so the caller can read the host bounds as soon as this returns.
    stream << record.ccd_toi_buffer.copy_to(host.ccd_toi_buffer) << tavra::compute::synchronize();
}

}  // namespace qlt

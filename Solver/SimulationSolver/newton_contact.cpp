// The stepper's driver of the contact stages: hierarchies once per step,
// counters per iteration, the proximity pass with bounded growth, the contact
// assembly in its device and host forms, the CCD bound and the contact energy.
// With untangling on, the proximity pass also detects the edge-face
// intersections, the untangling pass follows it, and the CCD skips the
// candidates the intersection filters mark.
#include <utility>

#include "Solver/Utils/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

// Collects the device views that detection, assembly and CCD share. Only the positions vary by
// caller: the proximity pass and the assembly use sa_x, while the CCD uses sa_x_iter_start, the
// start of the motion it bounds.
ContactSceneViews NewtonSolver::contact_scene(CView<float3> positions) const {
    const SimulationData<Buffer>& sim = *data.sim_data;
    const MeshData<Buffer>& mesh = *data.mesh_data;
    ContactSceneViews s;
    s.positions = positions;
    s.step_start_positions = sim.sa_x_step_start;
    s.rest_positions = sim.sa_vert_template;
    s.faces = mesh.sa_faces;
    s.edges = mesh.sa_edges;
    s.vert_areas = mesh.sa_vert_area;
    s.edge_areas = mesh.sa_edge_area;
    s.face_areas = mesh.sa_face_area;
    s.properties = sim.sa_vert_property.view();
    s.vert_to_dof = sim.sa_vert_to_dof;
    s.vert_affine_body = sim.sa_vert_affine_body_id;
    s.d_hat = sim.sa_vert_d_hat;
    s.offsets = sim.sa_vert_contact_offset;
    s.friction_mu = sim.sa_vert_friction_mu;
    s.num_verts_soft = data.host_sim_data->num_verts_soft;
    return s;
}

// The trees are built over the positions at the start of the step, and the same two trees are
// handed to the proximity pass and to the CCD sweep.
void NewtonSolver::device_construct_lbvh(Stream& stream) {
    const MeshData<Buffer>& mesh = *data.mesh_data;
    build_contact_trees(stream, *data.lbvh_face, *data.lbvh_edge, data.sim_data->sa_x_step_start, mesh.sa_faces,
                        mesh.sa_edges);
}

void NewtonSolver::device_reset_contact_list(Stream& stream) {
    NarrowPhasesDetector& detector = *data.narrow_phase_detector;
    detector.reset_broadphase_count(stream);
    detector.reset_narrowphase_count(stream);
    detector.reset_pervert_collision_count(stream);
    // With self-collision off, device_update_contact_list returns before it detects anything and
    // so does not refresh the host counters. They are zeroed here because host code such as
    // host_solve_eigen reads them and would otherwise take in triplets of an earlier state.
    if (!scene_params->use_self_collision) {
        CollisionData<std::vector>& host = *data.host_collision_data;
        std::fill(host.broad_phase_collision_count.begin(), host.broad_phase_collision_count.end(), 0u);
        std::fill(host.narrow_phase_collision_count.begin(), host.narrow_phase_collision_count.end(), 0u);
        std::fill(host.friction_pair_count.begin(), host.friction_pair_count.end(), 0u);
    }
}

void NewtonSolver::device_update_contact_list(Device& device, Stream& stream) {
    const SceneParams& p = *scene_params;
    // The flag is good for one pass. The exchange stands left of the && and ahead of the early
    // return, so the flag is cleared even in iteration 0 or with self-collision off, and a later
    // pass cannot reuse an outdated swept list.
    const bool swept = std::exchange(swept_candidates_hold_, false) && p.current_nonlinear_iter > 0;
    if (!p.use_self_collision) return;
    // Untangling needs the full pass, which also looks for edge-face intersections, so swept
    // candidates are not reused while it is on.
    detect_contact_pairs(device, stream, *data.narrow_phase_detector, *data.lbvh_face, *data.lbvh_edge,
                         contact_margins, contact_scene(data.sim_data->sa_x), p.stiffness_collision,
                         p.use_untangling ? data.intersection_resolver : nullptr, swept && !p.use_untangling);
}

void NewtonSolver::resolve_intersections(Device& device, Stream& stream, bool system_on_device) {
    const SceneParams& p = *scene_params;
    if (!p.use_self_collision || !p.use_untangling) return;
    IntersectionResolver& resolver = *data.intersection_resolver;
    resolver.system_on_device = system_on_device;
    resolver.host_resolve(device, stream);
}

void NewtonSolver::device_assemble_contacts(Stream& stream) {
    SimulationData<Buffer>& sim = *data.sim_data;
    NarrowPhasesDetector& detector = *data.narrow_phase_detector;
    assemble_contacts_on_device(device(), stream, detector, contact_scene(sim.sa_x), sim.sa_cgB, sim.sa_cgA_diag);
    // The products read the triplet count on the host.
    detector.download_narrowphase_collision_count(stream);
}

// Leaves the right-hand side and the diagonal equal on host and device. The host sums are uploaded
// first because device_assemble_contacts adds onto the device copies. A consistent solve evaluates
// the pairs on the host and uploads the result; otherwise the device does the work and the host
// downloads it, contact triplets included.
void NewtonSolver::host_assemble_contacts(Device& device, Stream& stream) {
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    NarrowPhasesDetector& detector = *data.narrow_phase_detector;
    buffer_upload<float3>(stream, host.sa_cgB, sim.sa_cgB);
    buffer_upload<tavra::float3x3>(stream, host.sa_cgA_diag, sim.sa_cgA_diag);
    if (scene_params->consistent_solve) {
        const ContactSceneViews scene = contact_scene(sim.sa_x);
        detector.device_process_collision_friction(stream, scene.positions, scene.step_start_positions,
                                                   scene.friction_mu, scene.d_hat, scene.offsets);
        detector.download_narrow_phase_list(stream);
        detector.host_perPair_evaluate_gradient_hessian(host.sa_vert_affine_body_id, host.sa_vert_template,
                                                        host.num_verts_soft, host.sa_cgB, host.sa_cgA_diag);
        detector.host_assemble_contact_triplet(device, stream, host.sa_vert_affine_body_id, host.sa_vert_template,
                                               host.num_verts_soft);
        buffer_upload<float3>(stream, host.sa_cgB, sim.sa_cgB);
        buffer_upload<tavra::float3x3>(stream, host.sa_cgA_diag, sim.sa_cgA_diag);
    } else {
        device_assemble_contacts(stream);
        detector.download_contact_triplet(stream);
        buffer_download<float3>(stream, sim.sa_cgB, host.sa_cgB);
        buffer_download<tavra::float3x3>(stream, sim.sa_cgA_diag, host.sa_cgA_diag);
    }
    stream.synchronize();
}

void NewtonSolver::carry_friction_anchors(Device& device, Stream& stream, bool on_device) {
    const SceneParams& p = *scene_params;
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    if (p.use_self_collision) {
        NarrowPhasesDetector& detector = *data.narrow_phase_detector;
        // fn_update_velocity puts a fixed scene back to its start positions, so there is no slip
        // of this step to carry on.
        if (p.fix_scene)
            detector.clear_friction_anchors();
        else
            detector.record_friction_anchors(device, stream, sim.sa_x, sim.sa_x_step_start);
    }
    // Both sides keep the ground slips, so that the two steps can follow each other.
    if (p.fix_scene || !p.use_floor) {
        clear_ground_slips(stream);
    } else if (on_device) {
        // Set to false before the slips are written, so that the next clear_ground_slips does its
        // work instead of returning early.
        ground_slips_zero_ = false;
        ground_collision_energy->device_carry_slip(stream, p.floor.y, p.use_floor, p.stiffness_collision,
                                                   p.contact_energy_type, ElementCount{uint32_t(host.sa_x.size())});
        buffer_download<float3>(stream, sim.sa_ground_slip, host.sa_ground_slip);
    } else {
        ground_slips_zero_ = false;
        ground_collision_energy->host_carry_slip(host, *data.host_mesh_data);
        buffer_upload<float3>(stream, host.sa_ground_slip, sim.sa_ground_slip);
    }
    stream.synchronize();
}

// ground_slips_zero_ states that the host and device slips are both zero, which saves the fill and
// the upload on repeated calls. Code that writes slips has to set it to false. Both callers here
// synchronize the stream after the upload.
void NewtonSolver::clear_ground_slips(Stream& stream) {
    if (ground_slips_zero_) return;
    ground_slips_zero_ = true;
    SimulationData<std::vector>& host = *data.host_sim_data;
    std::fill(host.sa_ground_slip.begin(), host.sa_ground_slip.end(), float3{});
    buffer_upload<float3>(stream, host.sa_ground_slip, data.sim_data->sa_ground_slip);
}

// Does its work once each time carried_slips_valid is false. It first clears the pair anchors and
// ground slips, then puts back those of a loaded state, if there is one. That state is used once:
// loaded_contacts is reset, so a later run ends with cleared slips.
void NewtonSolver::forget_carried_slips(Stream& stream) {
    if (carried_slips_valid) return;
    carried_slips_valid = true;
    data.narrow_phase_detector->clear_friction_anchors();
    clear_ground_slips(stream);
    if (loaded_contacts) {
        if (!loaded_contacts->pair_slips.empty())
            data.narrow_phase_detector->restore_friction_anchors(device(), stream, loaded_contacts->pair_slips);
        if (!loaded_contacts->ground_slips.empty()) {
            SimulationData<std::vector>& host = *data.host_sim_data;
            checked_host_copy(loaded_contacts->ground_slips, host.sa_ground_slip);
            buffer_upload<float3>(stream, host.sa_ground_slip, data.sim_data->sa_ground_slip);
            // Has to come after clear_ground_slips, which leaves the flag true, because the
            // buffers now hold loaded values.
            ground_slips_zero_ = false;
        }
        loaded_contacts.reset();
    }
    stream.synchronize();
}

// Fills ccd_toi_buffer with step bounds in three stages: pairs, floor, safety factor. With sweep a
// new search collects the candidates; without it the ones at hand are bounded again; with
// self-collision off each entry starts at 1, a full step. The floor stage only lowers entries, so
// it needs the buffer set beforehand.
void NewtonSolver::device_ccd_line_search(Device& device, Stream& stream, bool global, bool sweep) {
    SimulationData<Buffer>& sim = *data.sim_data;
    auto& toi = data.collision_data->ccd_toi_buffer;
    const SceneParams& p = *scene_params;
    if (p.use_self_collision && sweep)
        bound_step_by_ccd(device, stream, *data.narrow_phase_detector, *data.lbvh_face, *data.lbvh_edge,
                          contact_margins, contact_scene(sim.sa_x_iter_start), sim.sa_x, global,
                          p.use_untangling ? data.intersection_resolver : nullptr);
    else if (p.use_self_collision)
        bound_candidates_again(stream, *data.narrow_phase_detector, contact_scene(sim.sa_x_iter_start), sim.sa_x,
                               global);
    else
        stream << fn_fill_float(toi, 1.0f).dispatch(toi.size());
    if (p.use_floor) stream << fn_ground_toi(p.floor.y, p.use_floor, global).dispatch(sim.sa_x.size());
    // Scaling comes last so that the factor applies once, to the smaller of the pair and floor
    // bounds.
    stream << fn_scale_toi(toi, ccd_safety_factor).dispatch(toi.size());
}

void NewtonSolver::device_compute_contact_energy(Stream& stream, std::map<std::string, double>& energies) {
    NarrowPhasesDetector& detector = *data.narrow_phase_detector;
    const SimulationData<Buffer>& sim = *data.sim_data;
    const MeshData<Buffer>& mesh = *data.mesh_data;
    detector.reset_energy(stream);
    // The energy is taken at the current sa_x over the pairs the detector already holds; no
    // detection runs here.
    detector.compute_contact_energy_from_iter_start_list(stream, sim.sa_x, sim.sa_x_step_start, mesh.sa_vert_area,
                                                        mesh.sa_face_area, mesh.sa_faces, sim.sa_vert_d_hat,
                                                        sim.sa_vert_contact_offset, sim.sa_vert_friction_mu,
                                                        scene_params->stiffness_collision);
    const auto [contact, friction] = detector.download_energy(stream);
    // emplace keeps an existing entry, so the map has to arrive without these two keys for the new
    // values to be stored.
    energies.emplace("Contact", double(contact));
    energies.emplace("Friction", double(friction));
}

}  // namespace qlt

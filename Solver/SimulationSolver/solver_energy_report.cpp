// Energies of the material, inertia and ground terms at the device positions.
#include "Solver/Core/errors.h"
#include "Solver/SimulationSolver/solver_interface.h"

namespace qlt {

namespace {
// A kind of element takes part only when the scene holds elements of it.
template <typename Block>
bool has_elements(const Block& block) {
    // valid() is asked first, so size() is not called on a block whose buffer was never created.
    return block.elements.valid() && block.elements.size() > 0;
}
}  // namespace

// Clears the energy slots, queues a kernel for each term the scene has, then fetches all results
// with one copy. Positions are read as the device buffers hold them; nothing is uploaded from the
// host state first.
void SolverInterface::device_compute_elastic_energy(tavra::compute::Stream& stream,
                                                    std::map<std::string, double>& energies) {
    if (!solver_initialized) throw_error("Solver not initialized. Call init_solver() first.");
    SimulationData<Buffer>& sim = *data.sim_data;
    const SceneParams& params = *scene_params;
    const float h = params.get_substep_dt();
    const auto& q = sim.sa_q;  // DOF positions, read by the inertia terms
    const auto& x = sim.sa_x;  // vertex positions, read by the ground and cloth terms

    // Ground friction's slot is the last one cleared and read back: were it 8, slots 0 to 8 would
    // make 9 entries. A slot reported below must not lie beyond it.
    constexpr uint32_t entries = ground_friction_energy_slot + 1;
    // A term skipped below then reports 0 instead of the value left by an earlier evaluation.
    stream << reset_float_buffer_shader(sim.sa_energy.view(0, entries)).dispatch(entries);
    if (has_elements(sim.soft_inertia))
        soft_inertia_energy->device_compute_energy(stream, sim.soft_inertia, q, h, data.host_sim_data->num_verts_soft);
    if (has_elements(sim.affine_inertia))
        abd_inertia_energy->device_compute_energy(stream, sim.affine_inertia, q, h, sim.affine_inertia.elements.size());
    if (has_elements(sim.affine_orthogonality))
        abd_ortho_energy->device_compute_energy(stream, sim.affine_orthogonality, q,
                                                sim.affine_orthogonality.elements.size());
    // The ground has no element block, so the floor switch decides, and the count passed is that
    // of all vertices, soft and rigid.
    if (params.use_floor)
        ground_collision_energy->device_compute_energy(stream, x, params.floor.y, true, params.stiffness_collision,
                                                       params.contact_energy_type, data.host_mesh_data->num_verts);
    if (has_elements(sim.stretch_springs))
        spring_energy->device_compute_energy(stream, sim.stretch_springs, x, sim.stretch_springs.elements.size());
    if (has_elements(sim.stretch_faces))
        stretch_face_energy->device_compute_energy(stream, sim.stretch_faces, x, sim.stretch_faces.elements.size());
    if (has_elements(sim.bending_edges))
        bending_energy->device_compute_energy(stream, sim.bending_edges, x, params.stiffness_bending_ui,
                                              sim.bending_edges.elements.size());

    std::vector<float>& host = data.host_sim_data->sa_energy;
    // The copy is only queued until synchronize waits for it; reading host earlier could give old
    // values.
    stream << sim.sa_energy.view(0, entries).copy_to(host) << tavra::compute::synchronize();
    const std::pair<const char*, uint32_t> names[] = {
        {"Inertia Soft Body", uint32_t(EnergySlot::SoftInertiaEnergy)},
        {"Inertia Rigid Body", uint32_t(EnergySlot::AbdInertiaEnergy)},
        {"Ground Collision", uint32_t(EnergySlot::GroundCollisionEnergy)},
        {"Ground Friction", ground_friction_energy_slot},
        {"Stretch Spring", uint32_t(EnergySlot::SpringEnergy)},
        {"Stretch Face", uint32_t(EnergySlot::StretchFaceEnergy)},
        {"Cloth Bending", uint32_t(EnergySlot::BendingEnergy)},
        {"ABD Orthogonality", uint32_t(EnergySlot::AbdOrthoEnergy)},
    };
    // emplace does not overwrite: if the caller's map already holds "Stretch Face" with 2.0, a new
    // 3.0 is dropped. Pass a map without these names to get the present energies.
    for (const auto& [name, slot] : names) energies.emplace(name, double(host[slot]));
}

}  // namespace qlt

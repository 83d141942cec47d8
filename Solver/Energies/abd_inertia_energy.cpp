#include "Solver/Energies/abd_inertia_energy.h"

namespace qlt {

using tavra::float3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

AbdInertiaEnergy::AbdInertiaEnergy(BufferView<const float3> sa_q_tilde_, BufferView<const uint32_t> sa_dof_is_fixed_,
                                   BufferView<float> sa_energy_)
    : sa_dof_is_fixed(sa_dof_is_fixed_), sa_q_tilde(sa_q_tilde_), sa_energy(sa_energy_) {}

void AbdInertiaEnergy::compile(AsyncCompiler& compiler) {
    const BufferView<const uint32_t> fixed = sa_dof_is_fixed;
    const BufferView<const float3> q_tilde = sa_q_tilde;
    energy_shader = compiler.compile(energy_detail::energy_kernel<BlockViews, float, bool, uint32_t>(
        sa_energy, static_cast<uint32_t>(EnergySlot::AbdInertiaEnergy),
        [fixed, q_tilde](const BlockViews& block, const BufferView<const float3>& positions, float h, bool quasi_static,
                         uint32_t qs_inertia_mode, uint32_t b) {
            const tavra::uint4 dofs = block.elements[b];
            const InertiaGates gates = inertia_gates(fixed[dofs.x] != 0, quasi_static, false, qs_inertia_mode);
            return abd_inertia_element_energy(affine_displacement(dofs, positions, q_tilde), block.mass_matrix[b],
                                              block.inertia_scale[b], h, gates);
        }));
    evaluate_shader = compiler.compile(energy_detail::evaluate_kernel<BlockViews, float, bool, bool, uint32_t>(
        [fixed, q_tilde](const BlockViews& block, const BufferView<const float3>& positions, float h, bool quasi_static,
                         bool static_mode, uint32_t qs_inertia_mode, uint32_t b) {
            evaluate_abd_inertia_element(block, positions, q_tilde, fixed, h, quasi_static, static_mode,
                                         qs_inertia_mode, b);
        }));
}

void AbdInertiaEnergy::device_compute_energy(tavra::compute::Stream& stream,
                                             const Constitutions::AbdInertia<Buffer>& block,
                                             const Buffer<float3>& positions, float h, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "AbdInertiaEnergy");
    const SceneParams& params = *get_scene_params();
    stream << energy_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                            static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

void AbdInertiaEnergy::device_evaluate(tavra::compute::Stream& stream, const Constitutions::AbdInertia<Buffer>& block,
                                       const Buffer<float3>& positions, float h, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "AbdInertiaEnergy");
    const SceneParams& params = *get_scene_params();
    stream << evaluate_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                              params.use_static_mode, static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

void AbdInertiaEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = sim.affine_inertia;
    if (block.elements.empty()) return;
    // Read once: the parameters cannot change during the loop.
    const SceneParams& params = *get_scene_params();
    const float h = params.get_substep_dt();
    const bool quasi_static = params.use_quasi_static_mode, static_mode = params.use_static_mode;
    const uint32_t mode = static_cast<uint32_t>(params.qs_inertia_mode);
    const uint32_t n = parallel_detail::checked_loop_size(block.elements.size(), "AbdInertiaEnergy");
    CpuParallel::parallel_for(
        0, n,
        [&](uint32_t b) {
            evaluate_abd_inertia_element(block, sim.sa_q, sim.sa_q_tilde, sim.sa_dof_is_fixed, h, quasi_static,
                                         static_mode, mode, b);
        },
        host_block_size);
}

double AbdInertiaEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, static_cast<uint32_t>(EnergySlot::AbdInertiaEnergy));
}

}  // namespace qlt

#include "Solver/Energies/soft_inertia_energy.h"

namespace qlt {

using tavra::float3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

namespace {

struct ArraySize {
    const char* name;
    size_t size;
};
// Every array a pass over n soft vertices indexes by the vertex.
void check_arrays(uint32_t n, std::initializer_list<ArraySize> arrays) {
    for (const ArraySize& a : arrays)
        if (a.size < n) tavra::fatal("SoftInertiaEnergy dispatched over {} elements, {} holds {}", n, a.name, a.size);
}

}  // namespace

SoftInertiaEnergy::SoftInertiaEnergy(BufferView<const float3> sa_q_tilde_, BufferView<const uint32_t> sa_dof_is_fixed_,
                                     BufferView<float> sa_energy_)
    : sa_dof_is_fixed(sa_dof_is_fixed_), sa_q_tilde(sa_q_tilde_), sa_energy(sa_energy_) {}

void SoftInertiaEnergy::compile(AsyncCompiler& compiler) {
    const BufferView<const uint32_t> fixed = sa_dof_is_fixed;
    const BufferView<const float3> q_tilde = sa_q_tilde;
    energy_shader = compiler.compile(energy_detail::energy_kernel<BlockViews, float, bool, uint32_t>(
        sa_energy, static_cast<uint32_t>(EnergySlot::SoftInertiaEnergy),
        [fixed, q_tilde](const BlockViews& block, const BufferView<const float3>& positions, float h, bool quasi_static,
                         uint32_t qs_inertia_mode, uint32_t i) {
            const uint32_t v = block.elements[i];
            // Static mode never changes the energy, only the Hessian.
            const InertiaGates gates = inertia_gates(fixed[i] != 0, quasi_static, false, qs_inertia_mode);
            return soft_inertia_element_energy(positions[v], q_tilde[i], block.mass[i], block.inertia_scale[i], h,
                                               gates);
        }));
    evaluate_shader = compiler.compile(energy_detail::evaluate_kernel<BlockViews, float, bool, bool, uint32_t>(
        [fixed, q_tilde](const BlockViews& block, const BufferView<const float3>& positions, float h, bool quasi_static,
                         bool static_mode, uint32_t qs_inertia_mode, uint32_t i) {
            evaluate_soft_inertia_element(block, positions, q_tilde, fixed, h, quasi_static, static_mode,
                                          qs_inertia_mode, i);
        }));
}

void SoftInertiaEnergy::device_compute_energy(tavra::compute::Stream& stream,
                                              const Constitutions::SoftInertia<Buffer>& block,
                                              const Buffer<float3>& positions, float h, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "SoftInertiaEnergy");
    check_arrays(n, {{"the positions", positions.size()}, {"sa_q_tilde", sa_q_tilde.size()},
                     {"sa_dof_is_fixed", sa_dof_is_fixed.size()}, {"the masses", block.mass.size()},
                     {"the inertia scales", block.inertia_scale.size()}});
    if (sa_energy.size() <= static_cast<uint32_t>(EnergySlot::SoftInertiaEnergy))
        tavra::fatal("SoftInertiaEnergy: sa_energy holds {} slots", sa_energy.size());
    const SceneParams& params = *get_scene_params();
    stream << energy_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                            static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

void SoftInertiaEnergy::device_evaluate(tavra::compute::Stream& stream, const Constitutions::SoftInertia<Buffer>& block,
                                        const Buffer<float3>& positions, float h, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "SoftInertiaEnergy");
    check_arrays(n, {{"the positions", positions.size()}, {"sa_q_tilde", sa_q_tilde.size()},
                     {"sa_dof_is_fixed", sa_dof_is_fixed.size()}, {"the masses", block.mass.size()},
                     {"the inertia scales", block.inertia_scale.size()}, {"the gradients", block.gradients.size()},
                     {"the Hessian blocks", block.hessians.size()}});
    const SceneParams& params = *get_scene_params();
    stream << evaluate_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                              params.use_static_mode, static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

void SoftInertiaEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = sim.soft_inertia;
    if (block.elements.empty() || sim.num_verts_soft == 0) return;
    if (sim.num_verts_soft > block.elements.size())
        tavra::fatal("SoftInertiaEnergy: {} soft vertices, the inertia block holds {}", sim.num_verts_soft,
                     block.elements.size());
    check_arrays(sim.num_verts_soft,
                 {{"sa_q", sim.sa_q.size()}, {"sa_q_tilde", sim.sa_q_tilde.size()},
                  {"sa_dof_is_fixed", sim.sa_dof_is_fixed.size()}, {"the masses", block.mass.size()},
                  {"the inertia scales", block.inertia_scale.size()}, {"the gradients", block.gradients.size()},
                  {"the Hessian blocks", block.hessians.size()}});
    const SceneParams& params = *get_scene_params();
    const float h = params.get_substep_dt();
    const bool quasi_static = params.use_quasi_static_mode, static_mode = params.use_static_mode;
    const uint32_t mode = static_cast<uint32_t>(params.qs_inertia_mode);
    energy_detail::host_loop(sim.num_verts_soft, [&](uint32_t i) {
        evaluate_soft_inertia_element(block, sim.sa_q, sim.sa_q_tilde, sim.sa_dof_is_fixed, h, quasi_static,
                                      static_mode, mode, i);
    });
}

double SoftInertiaEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, static_cast<uint32_t>(EnergySlot::SoftInertiaEnergy));
}

}  // namespace qlt

#pragma once
// The frame of the two inertia terms (soft vertices, affine bodies): both read
// the inertial targets sa_q_tilde and the pin flags sa_dof_is_fixed beside the
// positions, take the substep h as their uniform and switch their parts by the
// quasi-static settings of the live SceneParams, read at each call (static
// mode acts on the prediction only). The term's
// Element names
//   - Block<C>: its element block over the container C; name, slot;
//   - energy(block, q, q_tilde, fixed, h, quasi_static, qs_inertia_mode, i)
//     and evaluate(block, q, q_tilde, fixed, h, quasi_static, qs_inertia_mode,
//     i), over either form of the block;
//   - check_pass(block, n, sizes, pass): what a device pass over n elements
//     checks of the arrays it indexes;
//   - host_block(sim), host_count(sim) (the elements of the CPU twin, 0 for
//     none, its checks made) and host_block_size.
#include <cstdint>
#include <vector>

#include "Solver/Energies/energy.h"
#include "Solver/Energies/inertia_gates.h"

namespace qlt {

// Sizes of the arrays a device pass indexes besides the block.
struct InertiaPassSizes {
    size_t positions;
    size_t q_tilde;
    size_t dof_is_fixed;
    size_t energies;
};
enum class InertiaPass { energy, evaluate };

template <typename Element>
class InertiaEnergy : public Energy {
public:
    using Record = typename Element::template Block<tavra::compute::Buffer>;
    using BlockViews = typename Element::template Block<tavra::compute::BufferView>;

    InertiaEnergy(tavra::compute::BufferView<const tavra::float3> sa_q_tilde_,
                  tavra::compute::BufferView<const uint32_t> sa_dof_is_fixed_,
                  tavra::compute::BufferView<float> sa_energy_)
        : sa_dof_is_fixed(sa_dof_is_fixed_), sa_q_tilde(sa_q_tilde_), sa_energy(sa_energy_) {}

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Adds the energy of the given DOF positions to the term's slot of
    // sa_energy.
    void device_compute_energy(tavra::compute::Stream& stream, const Record& block,
                               const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);
    // Overwrites the block's gradients and Hessian blocks.
    void device_evaluate(tavra::compute::Stream& stream, const Record& block,
                         const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);

    // CPU twin of device_evaluate over the host record, at the host sa_q;
    // mesh is not read.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) const override;

private:
    InertiaPassSizes pass_sizes(const tavra::compute::Buffer<tavra::float3>& positions) const {
        return {positions.size(), sa_q_tilde.size(), sa_dof_is_fixed.size(), sa_energy.size()};
    }

    tavra::compute::BufferView<const uint32_t> sa_dof_is_fixed;  // per DOF: nonzero when pinned
    tavra::compute::BufferView<const tavra::float3> sa_q_tilde;  // per DOF: inertial target
    tavra::compute::BufferView<float> sa_energy;                 // per term: energy slots
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>, float, bool, uint32_t>
        energy_shader;
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>, float, bool, uint32_t>
        evaluate_shader;
};

template <typename Element>
void InertiaEnergy<Element>::compile(AsyncCompiler& compiler) {
    using tavra::compute::BufferView;
    const BufferView<const uint32_t> fixed = sa_dof_is_fixed;
    const BufferView<const tavra::float3> q_tilde = sa_q_tilde;
    energy_shader = compiler.compile(energy_detail::energy_kernel<BlockViews, float, bool, uint32_t>(
        sa_energy, Element::slot,
        [fixed, q_tilde](const BlockViews& block, const BufferView<const tavra::float3>& positions, float h,
                         bool quasi_static, uint32_t qs_inertia_mode, uint32_t i) {
            return Element::energy(block, positions, q_tilde, fixed, h, quasi_static, qs_inertia_mode, i);
        }));
    evaluate_shader = compiler.compile(energy_detail::evaluate_kernel<BlockViews, float, bool, uint32_t>(
        [fixed, q_tilde](const BlockViews& block, const BufferView<const tavra::float3>& positions, float h,
                         bool quasi_static, uint32_t qs_inertia_mode, uint32_t i) {
            Element::evaluate(block, positions, q_tilde, fixed, h, quasi_static, qs_inertia_mode, i);
        }));
}

template <typename Element>
void InertiaEnergy<Element>::device_compute_energy(tavra::compute::Stream& stream, const Record& block,
                                                   const tavra::compute::Buffer<tavra::float3>& positions, float h,
                                                   ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, Element::name);
    Element::check_pass(block, n, pass_sizes(positions), InertiaPass::energy);
    const SceneParams& params = *get_scene_params();
    stream << energy_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                            static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

template <typename Element>
void InertiaEnergy<Element>::device_evaluate(tavra::compute::Stream& stream, const Record& block,
                                             const tavra::compute::Buffer<tavra::float3>& positions, float h,
                                             ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, Element::name);
    Element::check_pass(block, n, pass_sizes(positions), InertiaPass::evaluate);
    const SceneParams& params = *get_scene_params();
    stream << evaluate_shader(energy_detail::record_views(block), positions.view(), h, params.use_quasi_static_mode,
                              static_cast<uint32_t>(params.qs_inertia_mode))
                  .dispatch(n);
}

template <typename Element>
void InertiaEnergy<Element>::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = Element::host_block(sim);
    const uint32_t n = Element::host_count(sim);
    if (n == 0) return;
    // Read once: the parameters cannot change during the loop.
    const SceneParams& params = *get_scene_params();
    const float h = params.get_substep_dt();
    const bool quasi_static = params.use_quasi_static_mode;
    const uint32_t mode = static_cast<uint32_t>(params.qs_inertia_mode);
    CpuParallel::parallel_for(
        0, n,
        [&](uint32_t i) {
            Element::evaluate(block, sim.sa_q, sim.sa_q_tilde, sim.sa_dof_is_fixed, h, quasi_static, mode, i);
        },
        Element::host_block_size);
}

template <typename Element>
double InertiaEnergy<Element>::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, Element::slot);
}

}  // namespace qlt

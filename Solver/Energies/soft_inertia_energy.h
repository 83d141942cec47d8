#pragma once
// Inertia of the soft vertices, energy slot 0: for vertex i with mass m,
// weight w (1, or the pin stiffness of a pinned vertex), position x and
// inertial target x~,
//   E = w m |x - x~|^2 / (2 h^2),  g = w (m / h^2)(x - x~),  H = w (m / h^2) I.
// For a pinned vertex the stepper puts x~ on its prescribed motion, so the
// same term acts as a stiff pin. Element i of the block is vertex i and DOF i.
#include <cstdint>
#include <utility>
#include <vector>

#include "Solver/Energies/energy.h"
#include "Solver/Energies/inertia_gates.h"

namespace qlt {

// The element's energy; zero when the gates switch it off.
inline float soft_inertia_element_energy(const tavra::float3& x, const tavra::float3& x_tilde, float mass,
                                         float weight, float h, InertiaGates gates) {
    if (!gates.full) return 0.0f;
    const tavra::float3 d = x - x_tilde;
    return weight * (((1.0f / (h * h)) * tavra::dot(d, d)) * mass / 2.0f);
}

// (gradient, Hessian block) of the element, same arguments as its energy.
inline std::pair<tavra::float3, tavra::float3x3> soft_inertia_element_gradient_hessian(
    const tavra::float3& x, const tavra::float3& x_tilde, float mass, float weight, float h, InertiaGates gates) {
    const float c = 1.0f / (h * h);
    const tavra::float3 g = gates.full ? (mass * c) * (x - x_tilde) : tavra::float3{};
    const tavra::float3x3 H = gates.hessian ? tavra::make_float3x3(mass * c) : tavra::float3x3{};
    return {weight * g, weight * H};
}

// Element i of a block in either form (device views or host vectors):
// overwrites its gradient and Hessian block. x is read at DOF i.
template <typename Block, typename Positions, typename Targets, typename Fixed>
inline void evaluate_soft_inertia_element(Block& block, const Positions& q, const Targets& q_tilde,
                                          const Fixed& dof_is_fixed, float h, bool quasi_static, bool static_mode,
                                          uint32_t qs_inertia_mode, uint32_t i) {
    const InertiaGates gates = inertia_gates(dof_is_fixed[i] != 0, quasi_static, static_mode, qs_inertia_mode);
    const auto [g, H] = soft_inertia_element_gradient_hessian(q[i], q_tilde[i], block.mass[i],
                                                              block.inertia_scale[i], h, gates);
    block.gradients[i] = g;
    block.hessians[i] = H;
}

class SoftInertiaEnergy final : public Energy {
public:
    using BlockViews = energy_detail::RecordViews<Constitutions::SoftInertia>;

    SoftInertiaEnergy(tavra::compute::BufferView<const tavra::float3> sa_q_tilde,
                      tavra::compute::BufferView<const uint32_t> sa_dof_is_fixed,
                      tavra::compute::BufferView<float> sa_energy);

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Adds the energy of the given positions to slot 0 of sa_energy; the
    // quasi-static switches are read from the scene parameters at each call.
    void device_compute_energy(tavra::compute::Stream& stream, const Constitutions::SoftInertia<tavra::compute::Buffer>& block,
                               const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);
    // Overwrites the block's gradients and Hessian blocks.
    void device_evaluate(tavra::compute::Stream& stream, const Constitutions::SoftInertia<tavra::compute::Buffer>& block,
                         const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);

    // CPU twin of device_evaluate over the host record, at the host sa_q;
    // mesh is not read.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) const override;

private:
    tavra::compute::BufferView<const uint32_t> sa_dof_is_fixed;   // per DOF: nonzero when pinned
    tavra::compute::BufferView<const tavra::float3> sa_q_tilde;   // per DOF: inertial target
    tavra::compute::BufferView<float> sa_energy;            // per term: energy slots
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>, float, bool, uint32_t>
        energy_shader;
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>, float, bool, bool, uint32_t>
        evaluate_shader;
};

}  // namespace qlt

#pragma once
// Inertia of the affine bodies, energy slot 5. Body b owns DOFs D0..D3 (its
// translation, then the three columns of its affine map) with 4x4 mass matrix
// M, weight w (1, or the pin stiffness of a pinned body) and, per DOF,
// dk = q[Dk] - q~[Dk]:
//   E = w / (2 h^2) sum_c sum_i M[c][i] (dc . di),
//   g_c = w / h^2 sum_i M[c][i] di   (column c of M),
//   H_ij = w / h^2 M[i][j] I.
// M is used as stored, never symmetrised; for the symmetric M of the set-up
// these are the exact derivatives.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/Energies/energy.h"
#include "Solver/Energies/inertia_gates.h"

namespace qlt {

// Displacements of a body's four DOFs from their inertial targets.
using AffineDisplacement = std::array<tavra::float3, 4>;

struct AffineInertiaDerivatives {
    std::array<tavra::float3, 4> gradients;  // per DOF k of the body
    float block_scale;                        // block (i, j) is block_scale M[i][j] I
};

inline float abd_inertia_element_energy(const AffineDisplacement& d, const tavra::float4x4& M, float weight,
                                        float h, InertiaGates gates) {
    if (!gates.full) return 0.0f;
    const float c2 = 1.0f / (h * h);
    float E = 0.0f;
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 4; ++i) E = E + ((c2 * tavra::dot(d[c], d[i])) * M[c][i]) / 2.0f;
    return weight * E;
}

inline AffineInertiaDerivatives abd_inertia_element_gradient_hessian(const AffineDisplacement& d,
                                                                     const tavra::float4x4& M, float weight,
                                                                     float h, InertiaGates gates) {
    const float s = weight * (1.0f / (h * h));
    AffineInertiaDerivatives out{};
    if (gates.full)
        for (int c = 0; c < 4; ++c) {
            tavra::float3 g{};
            for (int i = 0; i < 4; ++i) g = g + M[c][i] * d[i];
            out.gradients[c] = s * g;
        }
    out.block_scale = gates.hessian ? s : 0.0f;
    return out;
}

template <typename Positions, typename Targets>
inline AffineDisplacement affine_displacement(const tavra::uint4& dofs, const Positions& q, const Targets& q_tilde) {
    return {q[dofs.x] - q_tilde[dofs.x], q[dofs.y] - q_tilde[dofs.y], q[dofs.z] - q_tilde[dofs.z],
            q[dofs.w] - q_tilde[dofs.w]};
}

// Body b of a block in either form: overwrites its 4 gradients and 16 blocks.
// Only D0's pin flag is read; the set-up flags all four DOFs alike.
template <typename Block, typename Positions, typename Targets, typename Fixed>
inline void evaluate_abd_inertia_element(Block& block, const Positions& q, const Targets& q_tilde,
                                         const Fixed& dof_is_fixed, float h, bool quasi_static, bool static_mode,
                                         uint32_t qs_inertia_mode, uint32_t b) {
    const tavra::uint4 dofs = block.elements[b];
    const InertiaGates gates = inertia_gates(dof_is_fixed[dofs.x] != 0, quasi_static, static_mode, qs_inertia_mode);
    const tavra::float4x4 M = block.mass_matrix[b];
    const AffineInertiaDerivatives out = abd_inertia_element_gradient_hessian(
        affine_displacement(dofs, q, q_tilde), M, block.inertia_scale[b], h, gates);
    for (uint32_t c = 0; c < 4; ++c) block.gradients[4 * b + c] = out.gradients[c];
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j) block.hessians[16 * b + 4 * i + j] = tavra::make_float3x3(out.block_scale * M[i][j]);
}

class AbdInertiaEnergy final : public Energy {
public:
    using BlockViews = energy_detail::RecordViews<Constitutions::AbdInertia>;
    // The CPU twin hands out bodies in blocks of this many.
    static constexpr uint32_t host_block_size = 32;

    AbdInertiaEnergy(tavra::compute::BufferView<const tavra::float3> sa_q_tilde,
                     tavra::compute::BufferView<const uint32_t> sa_dof_is_fixed,
                     tavra::compute::BufferView<float> sa_energy);

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Adds the energy of the given DOF positions to slot 5 of sa_energy.
    void device_compute_energy(tavra::compute::Stream& stream, const Constitutions::AbdInertia<tavra::compute::Buffer>& block,
                               const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);
    void device_evaluate(tavra::compute::Stream& stream, const Constitutions::AbdInertia<tavra::compute::Buffer>& block,
                         const tavra::compute::Buffer<tavra::float3>& positions, float h, ElementCount count);

    // CPU twin of device_evaluate at the host sa_q; mesh is not read.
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

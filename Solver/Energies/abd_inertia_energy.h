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
#include "Solver/Energies/inertia_energy.h"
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

// The affine-body inertia term's element for InertiaEnergy: element b of a
// block in either form (device views or host vectors) is body b. Only D0's pin
// flag is read; the set-up flags all four DOFs alike.
struct AbdInertiaElement {
    template <template <typename...> typename C>
    using Block = Constitutions::AbdInertia<C>;
    static constexpr const char* name = "AbdInertiaEnergy";
    static constexpr uint32_t slot = uint32_t(EnergySlot::AbdInertiaEnergy);
    // The CPU twin hands out bodies in blocks of this many.
    static constexpr uint32_t host_block_size = 32;

    template <typename Record, typename Positions, typename Targets, typename Fixed>
    static float energy(const Record& block, const Positions& q, const Targets& q_tilde, const Fixed& dof_is_fixed,
                        float h, bool quasi_static, uint32_t qs_inertia_mode, uint32_t b) {
        const tavra::uint4 dofs = block.elements[b];
        const InertiaGates gates = inertia_gates(dof_is_fixed[dofs.x] != 0, quasi_static, qs_inertia_mode);
        return abd_inertia_element_energy(affine_displacement(dofs, q, q_tilde), block.mass_matrix[b],
                                          block.inertia_scale[b], h, gates);
    }

    // Overwrites body b's 4 gradients and 16 blocks.
    template <typename Record, typename Positions, typename Targets, typename Fixed>
    static void evaluate(Record& block, const Positions& q, const Targets& q_tilde, const Fixed& dof_is_fixed,
                         float h, bool quasi_static, uint32_t qs_inertia_mode, uint32_t b) {
        const tavra::uint4 dofs = block.elements[b];
        const InertiaGates gates = inertia_gates(dof_is_fixed[dofs.x] != 0, quasi_static, qs_inertia_mode);
        const tavra::float4x4 M = block.mass_matrix[b];
        const AffineInertiaDerivatives out = abd_inertia_element_gradient_hessian(
            affine_displacement(dofs, q, q_tilde), M, block.inertia_scale[b], h, gates);
        for (uint32_t c = 0; c < 4; ++c) block.gradients[4 * b + c] = out.gradients[c];
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t j = 0; j < 4; ++j)
                block.hessians[16 * b + 4 * i + j] = tavra::make_float3x3(out.block_scale * M[i][j]);
    }

    // The bodies' DOF indices come from the block itself: a pass checks only
    // its count against the block (checked_count).
    static void check_pass(const Block<tavra::compute::Buffer>&, uint32_t, const InertiaPassSizes&, InertiaPass) {}
    static Block<std::vector>& host_block(SimulationData<std::vector>& sim) { return sim.affine_inertia; }
    static uint32_t host_count(const SimulationData<std::vector>& sim) {
        return parallel_detail::checked_loop_size(sim.affine_inertia.elements.size(), name);
    }
};

extern template class InertiaEnergy<AbdInertiaElement>;

using AbdInertiaEnergy = InertiaEnergy<AbdInertiaElement>;

}  // namespace qlt

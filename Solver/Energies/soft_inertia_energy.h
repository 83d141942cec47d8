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
#include "Solver/Energies/inertia_energy.h"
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

// The soft-vertex inertia term's element for InertiaEnergy. Element i of a
// block in either form (device views or host vectors) is vertex i and DOF i.
struct SoftInertiaElement {
    template <template <typename...> typename C>
    using Block = Constitutions::SoftInertia<C>;
    static constexpr const char* name = "SoftInertiaEnergy";
    static constexpr uint32_t slot = uint32_t(EnergySlot::SoftInertiaEnergy);
    static constexpr uint32_t host_block_size = CpuParallel::default_block_size;

    template <typename Record, typename Positions, typename Targets, typename Fixed>
    static float energy(const Record& block, const Positions& q, const Targets& q_tilde, const Fixed& dof_is_fixed,
                        float h, bool quasi_static, uint32_t qs_inertia_mode, uint32_t i) {
        const uint32_t v = block.elements[i];
        const InertiaGates gates = inertia_gates(dof_is_fixed[i] != 0, quasi_static, qs_inertia_mode);
        return soft_inertia_element_energy(q[v], q_tilde[i], block.mass[i], block.inertia_scale[i], h, gates);
    }

    // Overwrites element i's gradient and Hessian block; x is read at DOF i.
    template <typename Record, typename Positions, typename Targets, typename Fixed>
    static void evaluate(Record& block, const Positions& q, const Targets& q_tilde, const Fixed& dof_is_fixed,
                         float h, bool quasi_static, uint32_t qs_inertia_mode, uint32_t i) {
        const InertiaGates gates = inertia_gates(dof_is_fixed[i] != 0, quasi_static, qs_inertia_mode);
        const auto [g, H] = soft_inertia_element_gradient_hessian(q[i], q_tilde[i], block.mass[i],
                                                                  block.inertia_scale[i], h, gates);
        block.gradients[i] = g;
        block.hessians[i] = H;
    }

    // Every array a pass over n soft vertices indexes by the vertex, and the
    // energy slot the energy pass adds to.
    static void check_pass(const Block<tavra::compute::Buffer>& block, uint32_t n, const InertiaPassSizes& sizes,
                           InertiaPass pass);
    static Block<std::vector>& host_block(SimulationData<std::vector>& sim) { return sim.soft_inertia; }
    // The twin covers the num_verts_soft soft vertices.
    static uint32_t host_count(const SimulationData<std::vector>& sim);
};

extern template class InertiaEnergy<SoftInertiaElement>;

using SoftInertiaEnergy = InertiaEnergy<SoftInertiaElement>;

}  // namespace qlt

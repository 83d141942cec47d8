#pragma once
// Dihedral bending term (energy slot 4): per interior edge (x0, x1) with wings
// x2 (first triangle) and x3 (second), E = 1/2 k (theta - theta_rest)^2 with k
// = stiffness * scale * area_weight and theta the signed dihedral angle. The
// Hessian is the Gauss-Newton form k grad(theta) grad(theta)^T, positive
// semi-definite; the second derivatives of theta are never formed.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/vertex_stencil_energy.h"
#include "Solver/SimulationCore/constitution_rest_data.h"

namespace qlt {

// Signed dihedral angle in [-pi, pi]: 0 for a flat stencil, positive when x3
// lies on the side into which the normal (x1 - x0) x (x2 - x0) of the first
// triangle points. A wing of zero area gives 0.
// The set-up measures rest angles with the same function, so a stencil at rest
// has an angle difference of exactly 0.
inline float bending_dihedral_angle(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2,
                                    const tavra::float3& x3) {
    return Constitutions::bending_rest_angle(x0, x1, x2, x3);
}

// Gradient of bending_dihedral_angle with respect to x0 .. x3; the four
// vectors sum to zero. The edge length is held at 1e-6 and the squared wing
// normals at 1e-12, so degenerate stencils give finite values.
inline std::array<tavra::float3, 4> bending_dihedral_angle_gradient(const tavra::float3& x0, const tavra::float3& x1,
                                                                    const tavra::float3& x2,
                                                                    const tavra::float3& x3) {
    const tavra::float3 e = x0 - x1;
    const float L = std::max(tavra::length(e), 1e-6f);
    const tavra::float3 mA = tavra::cross(e, x2 - x1);
    const tavra::float3 mB = tavra::cross(x3 - x1, e);
    const float NA = std::max(tavra::dot(mA, mA), 1e-12f);
    const float NB = std::max(tavra::dot(mB, mB), 1e-12f);
    std::array<tavra::float3, 4> g;
    g[2] = -(L / NA) * mA;
    g[3] = -(L / NB) * mB;
    g[0] = (tavra::dot(e, x2 - x1) / (L * NA)) * mA + (tavra::dot(e, x3 - x1) / (L * NB)) * mB;
    g[1] = -(tavra::dot(e, x2 - x0) / (L * NA)) * mA - (tavra::dot(e, x3 - x0) / (L * NB)) * mB;
    return g;
}

// theta - rest wrapped into (-pi, pi]: a stencil folding through itself near
// a rest angle of +-pi keeps a small angle difference (and a restoring force
// towards the rest shape) instead of jumping by 2 pi.
inline float bending_angle_difference(float theta, float rest_angle) {
    constexpr float pi = std::numbers::pi_v<float>;
    const float d = theta - rest_angle;
    return d > pi ? d - 2.0f * pi : (d <= -pi ? d + 2.0f * pi : d);
}

// The bending term's element for VertexStencilEnergy; its one uniform is
// the stiffness scale, SceneParams::stiffness_bending_ui.
struct BendingElement {
    template <template <typename...> typename C>
    using Block = Constitutions::BendingEdge<C>;
    static constexpr const char* name = "BendingEnergy";
    static constexpr uint32_t slot = uint32_t(EnergySlot::BendingEnergy);
    static Block<std::vector>& host_block(SimulationData<std::vector>& sim) { return sim.bending_edges; }
    // The stiffness scale of the live SceneParams.
    static std::tuple<float> host_uniforms();

    template <typename Record, typename Positions>
    static float energy(const Record& block, const Positions& x, float stiffness_scale, uint32_t i) {
        const tavra::uint4 s = block.elements[i];
        const float theta = bending_dihedral_angle(x[s.x], x[s.y], x[s.z], x[s.w]);
        const float d = bending_angle_difference(theta, block.rest_angle[i]);
        return ((0.5f * block.bending_stiffness_area[i]) * stiffness_scale * block.area_weight[i]) * d * d;
    }

    template <typename Record, typename Positions>
    static void evaluate(Record& block, const Positions& x, float stiffness_scale, uint32_t i) {
        const tavra::uint4 s = block.elements[i];
        const tavra::float3 p[4] = {x[s.x], x[s.y], x[s.z], x[s.w]};
        const float theta = bending_dihedral_angle(p[0], p[1], p[2], p[3]);
        const std::array<tavra::float3, 4> g = bending_dihedral_angle_gradient(p[0], p[1], p[2], p[3]);
        const float k = block.bending_stiffness_area[i] * stiffness_scale * block.area_weight[i];
        const float kd = k * bending_angle_difference(theta, block.rest_angle[i]);
        for (uint32_t a = 0; a < 4; ++a) block.gradients[4 * i + a] = g[a];
        block.work_weights[i] = {k, kd};
    }

    // Element i's derivatives from what evaluate stored, the angle's gradient
    // g and the weights: the gradient kd g_a and the Gauss-Newton block
    // (k g_a) g_b^T.
    template <typename Record>
    struct Work {
        const Record& block;
        uint32_t i;
        tavra::float3 gradient(uint32_t a) const { return block.work_weights[i].y * block.gradients[4 * i + a]; }
        tavra::float3x3 hessian(uint32_t a, uint32_t b) const {
            return outer_product(block.work_weights[i].x * block.gradients[4 * i + a], block.gradients[4 * i + b]);
        }
    };
    template <typename Record>
    static Work<Record> work(const Record& block, uint32_t i) {
        return {block, i};
    }
};

extern template class VertexStencilEnergy<BendingElement, float>;

using BendingEnergy = VertexStencilEnergy<BendingElement, float>;

}  // namespace qlt

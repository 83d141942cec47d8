#pragma once
// Mass-spring stretch term (energy slot 2): per spring edge (x0, x1) with rest
// length L and stiffness k, E = 1/2 k (|x1 - x0| - L)^2, its gradient, and a
// positive semi-definite Hessian that drops the part across the spring while
// it is compressed.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/vertex_stencil_energy.h"

namespace qlt {

// Energy of one spring. The length is not clamped, so coincident end points
// give 1/2 k L^2.
inline float spring_energy(const tavra::float3& x0, const tavra::float3& x1, float rest_length, float stiffness) {
    const tavra::float3 d = x1 - x0;
    const float len = std::sqrt(tavra::dot(d, d));
    return ((0.5f * stiffness) * (len - rest_length)) * (len - rest_length);
}

// Gradient of the spring energy with respect to x0 (x1 receives its negative)
// and the Hessian block H of x0 with x0; the four blocks of the edge are
// H, -H, -H, H. H = k dir dir^T + k max(0, 1 - L / len) (I - dir dir^T). The
// length is clamped to FLT_EPSILON: coincident end points give a zero gradient
// and, for L >= FLT_EPSILON, a zero Hessian.
struct SpringDerivatives {
    tavra::float3 gradient;
    tavra::float3x3 hessian;
};
inline SpringDerivatives spring_energy_gradient_hessian(const tavra::float3& x0, const tavra::float3& x1,
                                                        float rest_length, float stiffness) {
    const tavra::float3 d = x0 - x1;
    const float len = std::max(tavra::length(d), FLT_EPSILON);
    const float inv_len = 1.0f / len;
    const tavra::float3 dir = d * inv_len;
    const tavra::float3x3 ddT = outer_product(d, d);
    const tavra::float3x3 along = ddT * (inv_len * inv_len);
    const float across = stiffness * std::max(1.0f - rest_length * inv_len, 0.0f);
    SpringDerivatives r;
    r.gradient = (stiffness * dir) * (len - rest_length);
    r.hessian = (stiffness * (inv_len * inv_len)) * ddT + across * (tavra::make_float3x3(1.0f) - along);
    return r;
}

// The spring term's element for VertexStencilEnergy.
struct SpringElement {
    template <template <typename...> typename C>
    using Block = Constitutions::StretchSpring<C>;
    static constexpr const char* name = "SpringEnergy";
    static constexpr uint32_t slot = uint32_t(EnergySlot::SpringEnergy);
    static Block<std::vector>& host_block(SimulationData<std::vector>& sim) { return sim.stretch_springs; }
    static std::tuple<> host_uniforms() { return {}; }

    template <typename Record, typename Positions>
    static float energy(const Record& block, const Positions& x, uint32_t i) {
        const tavra::uint2 e = block.elements[i];
        return spring_energy(x[e.x], x[e.y], block.rest_length[i], block.stiffness[i]);
    }

    template <typename Record, typename Positions>
    static void evaluate(Record& block, const Positions& x, uint32_t i) {
        const tavra::uint2 e = block.elements[i];
        const SpringDerivatives s =
            spring_energy_gradient_hessian(x[e.x], x[e.y], block.rest_length[i], block.stiffness[i]);
        block.gradients[i] = s.gradient;
        block.hessians[i] = s.hessian;
    }

    // Element i's derivatives from what evaluate stored: vertex 1 sees the
    // negated gradient, the off-diagonal blocks the negated block.
    template <typename Record>
    struct Work {
        const Record& block;
        uint32_t i;
        tavra::float3 gradient(uint32_t a) const { return a == 0 ? block.gradients[i] : -block.gradients[i]; }
        tavra::float3x3 hessian(uint32_t a, uint32_t b) const {
            return a == b ? block.hessians[i] : -block.hessians[i];
        }
    };
    template <typename Record>
    static Work<Record> work(const Record& block, uint32_t i) {
        return {block, i};
    }
};

extern template class VertexStencilEnergy<SpringElement>;

using SpringEnergy = VertexStencilEnergy<SpringElement>;

}  // namespace qlt

#pragma once
// Per-element arithmetic of the Newton stepper, shared by its kernels and
// their host twins: prediction, velocity update, DOF-to-vertex mapping, the
// ground time of impact and the block product of one triplet slot.
#include <cmath>
#include <cstdint>

#include "Solver/Core/matrix_triplet.h"
#include "Solver/Core/vertex_property.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

namespace qlt {

// Ratio above which a Newton direction counts as oversized against the
// frame's first one (strict comparison in single precision).
inline constexpr float newton_delta_gate_ratio = 6.0f;
// Regularised re-solves after a breakdown of the linear solve (lambda from
// pcg_lm_escalation_factor up to 1000 times it).
inline constexpr uint32_t pcg_breakdown_retries = 4;
// Whether a direction of infinity norm n is re-solved against the frame's
// first norm: only with adaptive regularisation, a positive first norm and n
// strictly above the ratio times it (a NaN never is).
inline bool delta_gate_resolves(bool adaptive, float first_norm, float n) {
    return adaptive && first_norm > 0.0f && n > newton_delta_gate_ratio * first_norm;
}

// Relative residual at which the linear solve of a Newton direction ends
// while the stopping test judges the state the step reaches: a direction is
// only as good as the linearisation it solves, and the frame goes on until
// that test holds, so two decades short of the solver's default save a third
// of the PCG iterations of a landing cloth and stay within what that test
// allows (a box sliding on a slab at one iteration a frame falls about 1 %
// further behind its analytic travel). Frames that end without that test (the
// untangling pass at work) solve to the solver's default.
inline constexpr float newton_linear_tolerance = 1e-4f;

// Scale of the CCD time of impact: the step stops short of the contact.
inline constexpr float ccd_safety_factor = 0.9f;
// Largest change of an affine body's columns over a Newton step that may end
// a frame. The orthogonality term is quartic in the columns: a linear step
// that turns a body by d leaves its columns about d^2 off orthogonal, which
// the next step pulls back against the spin (a spinning box lost it).
inline constexpr float body_turn_tolerance = 0.0003f;
// Newton iterations after which a step ends unconverged.
inline constexpr uint32_t newton_iteration_limit = 100;

// Inertial target of one DOF: base + h v + h^2 g, where gravity acts on free
// soft DOFs and free body translations only, and the velocity term is dropped
// in the static and quasi-static modes (whose base is the initial state in
// static mode).
inline tavra::float3 predict_dof_position(DofProperty prop, const tavra::float3& x_step_start,
                                          const tavra::float3& v, const tavra::float3& x_initial, float h,
                                          const tavra::float3& gravity, bool quasi_static, bool static_mode) {
    const tavra::float3 base = static_mode ? x_initial : x_step_start;
    tavra::float3 a{};
    if (!prop.is_fixed() && (!prop.is_rigid_body() || prop.is_translation_dof())) a = a + h * gravity;
    if (!static_mode && !quasi_static) a = a + v;
    return base + h * a;
}

// New velocity of one DOF from its displacement over the step, damped by
// exp(-damping_rate h).
inline tavra::float3 updated_dof_velocity(const tavra::float3& x, const tavra::float3& x_step_start, float h,
                                          float damping_rate) {
    return (x - x_step_start) / h * std::exp(-damping_rate * h);
}

// Vertex value from DOF values: a soft vertex takes its DOF, a body vertex
// with template r takes t + a0 r.x + a1 r.y + a2 r.z of its body's DOFs.
template <typename DofValues>
inline tavra::float3 apply_template_rule(VertexToDofMap map, const tavra::float3& r, const DofValues& q) {
    const uint32_t d = map.dof_index();
    if (!map.is_rigid_body()) return q[d];
    return q[d] + q[d + 1] * r.x + q[d + 2] * r.y + q[d + 3] * r.z;
}

// Fraction of the move y0 -> y1 at which a vertex of offset r reaches the
// floor plus its offset; negative when there is no impact to bound. A vertex
// that starts inside the offset band is left to the barrier, so the fraction
// is never negative, never infinite and below 1 whenever it is returned.
inline float ground_time_of_impact(float y0, float y1, float r, float floor_y) {
    if (!(y1 - r < floor_y)) return -1.0f;
    if (!(y0 - r > floor_y)) return -1.0f;
    return ((y0 - r) - floor_y) / (y0 - y1);
}

// B x[col] of one triplet slot, zero for a slot that holds no block; the
// columns summed as ((b0 x + b1 y) + b2 z).
template <typename Values>
inline tavra::float3 triplet_slot_product(const MatrixTriplet3x3& t, const Values& x) {
    if ((t.info[2] & MatrixTriplet::flag_is_valid) == 0) return tavra::float3{};
    const tavra::float3 v = x[t.info[1]];
    const auto& b = t.values;
    const tavra::float3 c0{b[0], b[1], b[2]}, c1{b[3], b[4], b[5]}, c2{b[6], b[7], b[8]};
    return (c0 * v.x + c1 * v.y) + c2 * v.z;
}

}  // namespace qlt

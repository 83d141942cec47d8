#pragma once
// Lagged, smoothed IPC friction on the tangential displacement of a contact,
// shared by the ground contact term and the narrow phase. Energy and
// derivatives take the same arguments:
//   lambda  lagged normal force times the friction coefficient (>= 0),
//   n       unit contact normal,
//   dx      displacement of the contact over the step, any direction (the
//           functions project it onto the tangent plane),
//   eps     sliding threshold, a length (> 0).
// With u the tangential displacement and s = |u|, the profile is
//   f0(s) = s^2/eps - s^3/(3 eps^2) below eps, s - eps/3 above,
// and the potential lambda f0(s). Below s^2 = 1e-12 the contact counts as
// sticking: no energy, no force, and the stiffest (s -> 0) tangential Hessian.
#include <cmath>
#include <utility>

#include "Solver/Core/float_n.h"
#include "tavra/compute.h"

namespace qlt::Friction::ipc_barrier {

inline constexpr float sticking_threshold_squared = 1e-12f;

// The projector onto the tangent plane of n: I - n n^T.
inline tavra::float3x3 tangent_projector(const tavra::float3& n) {
    return tavra::make_float3x3(1.0f) - outer_product(n, n);
}

inline float compute_friction_energy(float lambda, const tavra::float3& n, const tavra::float3& dx, float eps) {
    const tavra::float3 u = tangent_projector(n) * dx;
    const float s2 = tavra::dot(u, u);
    const float s = std::sqrt(s2);
    const float f0 = s < eps ? (s * s) / eps - ((s * s) * s) / ((3.0f * eps) * eps) : s - eps / 3.0f;
    return s2 < sticking_threshold_squared ? 0.0f : lambda * f0;
}

// (gradient, Hessian) of compute_friction_energy with respect to dx, lambda and
// n held fixed. The Hessian is lambda f1(s)/s across the slip and 0 along n;
// along the slip it is lambda f1'(s) in the stick band, the potential's own
// curvature. A sliding contact's potential is linear along its slip (f1' = 0
// past eps), so a step that turned its slip back ran on through zero slip with
// nothing in the model to stop it, up the far side of the potential's V; the
// line search halved such steps frame after frame, in a two-step cycle. Past
// eps the curvature along the slip is (1 - eps/s)/s instead: 0 at the edge of
// sliding, where a sliding contact starts its frame, so that a slide goes on
// freely, and about 1/s beyond, which puts the model's lowest point along the
// slip within the stick band past zero slip. The gradient, and so the
// solution, is the potential's. The Hessian is positive semi-definite for
// lambda >= 0 by construction, so it needs no projection.
inline std::pair<tavra::float3, tavra::float3x3> compute_friction_gradient_hessian(float lambda,
                                                                                   const tavra::float3& n,
                                                                                   const tavra::float3& dx,
                                                                                   float eps) {
    const tavra::float3x3 T = tangent_projector(n);
    const tavra::float3 u = T * dx;
    const float s2 = tavra::dot(u, u);
    const float s = std::sqrt(s2);
    const float q = s < eps ? 2.0f / eps - s / (eps * eps) : 1.0f / s;              // f1(s) / s
    const float q1 = s < eps ? 2.0f / eps - (2.0f * s) / (eps * eps) : (1.0f - eps / s) / s;  // along the slip
    if (s2 < sticking_threshold_squared) return {tavra::float3{}, lambda * (q * T)};
    // Only formed away from s = 0, where u / s is a direction.
    const tavra::float3 tau = tavra::normalize(u / s);
    return {lambda * (q * u), lambda * ((q1 - q) * outer_product(tau, tau) + q * T)};
}

// The slip a contact carries into the next frame, u being its tangential slip
// at the frame's end: u itself where it stuck, u cut to the sliding threshold
// where it slid. A contact that stuck stays a spring about where the stick
// began; one that slid starts the next frame at the edge of sliding, with its
// kinetic force lambda along u, so that the frame's first Newton step meets the
// friction it is in rather than the stiff spring about zero slip.
inline tavra::float3 slip_to_carry(const tavra::float3& u, float eps) {
    const float s2 = tavra::dot(u, u);
    return s2 <= eps * eps ? u : (eps / std::sqrt(s2)) * u;
}

// By how much the friction gradient of a contact at slip u_end misses what
// the linearisation at slip u_start, that the Newton step was taken on,
// predicts there. From zero slip the stick spring of stiffness 2 lambda / eps
// overshoots the friction once the slip passes a fraction of eps; from the
// edge of sliding the miss is zero until the contact comes back under eps,
// and from farther into it the curvature along the slip adds its share.
inline tavra::float3 friction_model_miss(float lambda, const tavra::float3& n, const tavra::float3& u_start,
                                         const tavra::float3& u_end, float eps) {
    if (!(lambda > 0.0f)) return {};
    const auto [g0, H0] = compute_friction_gradient_hessian(lambda, n, u_start, eps);
    const tavra::float3 g1 = compute_friction_gradient_hessian(lambda, n, u_end, eps).first;
    return g1 - (g0 + H0 * (u_end - u_start));
}

}  // namespace qlt::Friction::ipc_barrier

#pragma once
// Per-DOF arithmetic of the conjugate-gradient solve, shared by its host
// passes, its kernels and the smoother of the multilevel preconditioner: the
// finiteness tests, the regularisation shift, the Jacobi block of the
// diagonal entries, the block product and the iteration budget.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "tavra/compute.h"

namespace qlt {

// Per-DOF arithmetic shared by the host passes and the kernels.
namespace pcg {

// The default relative residual at which a solve ends; a caller may ask for
// another (ConjugateGradientSolver::tolerance).
inline constexpr float convergence_tolerance = 1e-6f;
// The float nearest 1/3; the trace is multiplied by it, not divided by 3.
inline constexpr float one_third = 0.33333334f;

// x when x > 0, else -x: -0 gives +0 and a NaN stays a NaN.
template <typename T>
constexpr T abs_scalar(T x) {
    return x > T(0) ? x : -x;
}

// Finite means |x| <= FLT_MAX; a NaN is not.
inline bool is_finite(float x) { return std::fabs(x) <= FLT_MAX; }

inline bool is_finite(const tavra::float3x3& a) {
    bool ok = true;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) ok &= is_finite(a[c][r]);
    return ok;
}

inline bool is_finite(const tavra::float3& v) { return is_finite(v.x) & is_finite(v.y) & is_finite(v.z); }

// s_i of the shift: max(trace / 3, 0); a NaN trace gives 0.
inline float regularization_shift(const tavra::float3x3& a) {
    const float t = ((a[0][0] + a[1][1]) + a[2][2]) * one_third;
    return t > 0.0f ? t : 0.0f;
}

// Diagonal of the Jacobi block M_i^-1 for the shifted diagonal d_k = a_kk +
// lambda s_i: 1 / d_k when d_k exceeds max(1e-6, 1e-6 max_k |d_k|), else 0
// (so a non-positive entry gives 0); all zero when max_k |d_k| < 1e-10. Only
// the diagonal of A_ii enters.
inline tavra::float3 jacobi_inverse_diagonal(const tavra::float3x3& a, float lambda) {
    const float shift = lambda * regularization_shift(a);
    const float d[3] = {a[0][0] + shift, a[1][1] + shift, a[2][2] + shift};
    const float m = abs_scalar(d[0]) > abs_scalar(d[1]) ? abs_scalar(d[0]) : abs_scalar(d[1]);
    const float scale = m > abs_scalar(d[2]) ? m : abs_scalar(d[2]);
    const float threshold = 1e-6f > 1e-6f * scale ? 1e-6f : 1e-6f * scale;
    const bool usable = scale >= 1e-10f;
    tavra::float3 inv;
    for (int k = 0; k < 3; ++k) inv[k] = usable && d[k] > threshold ? 1.0f / d[k] : 0.0f;
    return inv;
}

inline tavra::float3x3 diagonal_matrix(const tavra::float3& d) {
    tavra::float3x3 m;
    m[0][0] = d.x;
    m[1][1] = d.y;
    m[2][2] = d.z;
    return m;
}

// m v for a 3x3 block, summed per row as (m0 v.x + m1 v.y) + m2 v.z over the
// columns m0, m1, m2, as the generic matrix product sums it; written in
// scalars because the generic form measured several times slower in the
// block products of the solver benchmark.
inline tavra::float3 block_times(const tavra::float3x3& m, const tavra::float3& v) {
    return tavra::float3{m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
                         m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
}

// The Euclidean length of one DOF, summed as z^2 + (x^2 + y^2).
inline float dof_length(const tavra::float3& v) { return std::sqrt(v.z * v.z + (v.x * v.x + v.y * v.y)); }

// What the infinity norm starts from: an empty vector has norm -1e9.
inline constexpr float infinity_norm_start = -1e9f;

// The iteration limit of a solve for the budget setting. A setting of 2^31 or
// more is what a negative value becomes; it asks for no limit, which a stalled
// solve would turn into billions of iterations while the caller (a script
// holding the interpreter) waits. Such a request gets twice the dimension 3n
// of the system, the iteration cap of the reference solve, kept between the
// default budget of 100 and a hundred times it.
inline constexpr uint32_t unbounded_budget_floor = 100;
inline constexpr uint32_t unbounded_budget_ceiling = 10000;
inline uint32_t iteration_budget(uint32_t setting, uint64_t dof_count) {
    if (setting <= uint32_t(INT32_MAX)) return setting;
    return uint32_t(std::clamp<uint64_t>(6 * dof_count, unbounded_budget_floor, unbounded_budget_ceiling));
}

}  // namespace pcg

}  // namespace qlt

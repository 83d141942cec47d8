#pragma once
// Closest-point coefficients and squared distances between points, segments and
// triangles.
//
// Kernel forms live in `distance` and take the compute layer's value types; host
// forms live in `host_distance` and take Eigen float vectors. Both run the templates
// of `distance::detail`, so they take the same decisions in the same order. They
// differ only in the rules of `KernelRules` and `HostRules`: the length below which
// a segment counts as a point, and how a point-segment foot is clamped.
//
// Coefficients are barycentric weights: weight k of a segment belongs to its end
// point in argument position k, weight k of a triangle to vertex tk. The squared
// distance functions return the squared length of the vector joining the closest
// points, never the distance itself.
#include <Eigen/Core>

#include <cfloat>

#include "tavra/core/math.h"

namespace qlt::distance {

// Solves the symmetric 2x2 system A x = r. Leaves x as the caller set it and
// returns false when det(A) is exactly zero; a NaN determinant counts as non-zero.
inline bool solve(const tavra::float2x2& A, const tavra::float2& r, tavra::float2& x) {
    const float a00 = A[0][0], a01 = A[1][0], a11 = A[1][1];
    const float det = a00 * a11 - a01 * a01;
    if (det == 0.0f) return false;
    x = tavra::float2{(a11 * r.x - a01 * r.y) / det, (a00 * r.y - a01 * r.x) / det};
    return true;
}

namespace detail {

using tavra::float2;
using tavra::float3;
using tavra::float4;

inline bool within_unit(float v) { return v >= 0.0f && v <= 1.0f; }

// (1 - s, s) for the foot of p on the line e0-e1, unclamped; (0.5, 0.5) when the
// segment is shorter than the rule's threshold (a strict test).
template <typename Rules>
inline float2 point_edge_coeff(const float3& p, const float3& e0, const float3& e1) {
    const float3 e = e1 - e0;
    const float L = tavra::dot(e, e);
    if (L > Rules::degenerate_edge_threshold) {
        const float s = tavra::dot(p - e0, e) / L;
        return {1.0f - s, s};
    }
    return {0.5f, 0.5f};
}

// Weights of the foot of p on the triangle's plane.
inline float3 point_triangle_plane_coeff(const float3& p, const float3& t0, const float3& t1,
                                         const float3& t2) {
    const float3 e0 = t1 - t0, e1 = t2 - t0, d = p - t0;
    const float e01 = tavra::dot(e0, e1);
    float2 c{0.0f, 0.0f};
    if (!solve(tavra::make_float2x2(tavra::dot(e0, e0), e01, e01, tavra::dot(e1, e1)),
               float2{tavra::dot(e0, d), tavra::dot(e1, d)}, c))
        c = float2{1.0f / 3.0f, 1.0f / 3.0f};  // degenerate triangle: the centroid
    return {(1.0f - c.x) - c.y, c.x, c.y};
}

template <typename Rules>
inline float3 point_edge_clamped_on_triangle(const float3& p, const float3 (&t)[3], int opposite) {
    // Edges in the order (t1, t2), (t0, t2), (t0, t1): the edge opposite vertex k.
    const int a = opposite == 0 ? 1 : 0;
    const int b = opposite == 2 ? 1 : 2;
    const float2 c = point_edge_coeff<Rules>(p, t[a], t[b]);
    float wa, wb;
    if (within_unit(c.x)) {
        wa = c.x;
        wb = c.y;
    } else if (c.x > 1.0f) {
        wa = 1.0f;
        wb = 0.0f;
    } else {  // c.x < 0 or NaN: the second end point
        wa = 0.0f;
        wb = 1.0f;
    }
    float3 w{0.0f, 0.0f, 0.0f};
    w[a] = wa;
    w[b] = wb;
    return w;
}

inline float3 point_triangle_vector(const float3& p, const float3& t0, const float3& t1,
                                    const float3& t2, const float3& w) {
    return w.x * (t0 - p) + w.y * (t1 - p) + w.z * (t2 - p);
}

// Weights of the closest point on the closed triangle. The projection's weights
// pick the edge; when two of them are negative the closest point can lie on either
// edge at the positive vertex (near an obtuse corner the first one can be the
// farther), so both are measured and the nearer kept, the first on a tie.
template <typename Rules>
inline float3 point_triangle_coeff_unclassified(const float3& p, const float3& t0, const float3& t1,
                                                const float3& t2) {
    const float3 w = point_triangle_plane_coeff(p, t0, t1, t2);
    if (within_unit(w.x) && within_unit(w.y) && within_unit(w.z)) return w;
    const float3 t[3] = {t0, t1, t2};
    int first = 2, second = -1;
    if (w.x < 0.0f) {
        first = 0;
        if (w.y < 0.0f)
            second = 1;
        else if (w.z < 0.0f)
            second = 2;
    } else if (w.y < 0.0f) {
        first = 1;
        if (w.z < 0.0f) second = 2;
    }
    const float3 c = point_edge_clamped_on_triangle<Rules>(p, t, first);
    if (second < 0) return c;
    const float3 c2 = point_edge_clamped_on_triangle<Rules>(p, t, second);
    const float3 v = point_triangle_vector(p, t0, t1, t2, c);
    const float3 v2 = point_triangle_vector(p, t0, t1, t2, c2);
    return tavra::dot(v2, v2) < tavra::dot(v, v) ? c2 : c;
}

template <typename Rules>
inline float point_triangle_distance_squared_unclassified(const float3& p, const float3& t0,
                                                          const float3& t1, const float3& t2) {
    const float3 v = point_triangle_vector(p, t0, t1, t2,
                                           point_triangle_coeff_unclassified<Rules>(p, t0, t1, t2));
    return tavra::dot(v, v);
}

// Closest points of the two infinite lines, (0.5, 0.5, 0.5, 0.5) when they are
// parallel or a segment is degenerate.
inline float4 edge_edge_line_coeff(const float3& p0, const float3& p1, const float3& q0,
                                   const float3& q1) {
    const float3 e0 = p1 - p0, e1 = q1 - q0, d = q0 - p0;
    const float e01 = tavra::dot(e0, e1);
    const tavra::float2x2 A = tavra::make_float2x2(tavra::dot(e0, e0), -e01, -e01, tavra::dot(e1, e1));
    float2 st{0.5f, 0.5f};
    if (!solve(A, float2{tavra::dot(e0, d), -tavra::dot(e1, d)}, st)) return {0.5f, 0.5f, 0.5f, 0.5f};
    return {1.0f - st.x, st.x, 1.0f - st.y, st.y};
}

// Nearly parallel lines (sin^2 of their angle below 1e-4) have ill-conditioned
// closest points, and exactly parallel ones none; the end-point candidates hold
// the true closest points there.
inline bool lines_well_conditioned(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
    const float3 e0 = p1 - p0, e1 = q1 - q0;
    const float3 n = tavra::cross(e0, e1);
    return tavra::dot(n, n) / (tavra::dot(e0, e0) * tavra::dot(e1, e1) + 1e-8f) >= 1e-4f;
}

inline float3 edge_edge_vector(const float3& p0, const float3& p1, const float3& q0,
                               const float3& q1, const float4& c) {
    return (c.z * q0 + c.w * q1) - (c.x * p0 + c.y * p1);
}

// Weights of the closest points of the closed segments p0-p1 and q0-q1: the lines'
// closest points when the lines are well conditioned and those points lie on both
// segments, else the nearest of the four end-point
// candidates p0, p1, q0, q1 against the other segment (the earlier one on a tie).
template <typename Rules>
inline float4 edge_edge_coeff_unclassified(const float3& p0, const float3& p1, const float3& q0,
                                           const float3& q1) {
    const float4 c = edge_edge_line_coeff(p0, p1, q0, q1);
    if (lines_well_conditioned(p0, p1, q0, q1) && within_unit(c.x) && within_unit(c.y) && within_unit(c.z) &&
        within_unit(c.w))
        return c;
    const float2 k0 = Rules::clamp_edge_coeff(point_edge_coeff<Rules>(p0, q0, q1));
    const float2 k1 = Rules::clamp_edge_coeff(point_edge_coeff<Rules>(p1, q0, q1));
    const float2 k2 = Rules::clamp_edge_coeff(point_edge_coeff<Rules>(q0, p0, p1));
    const float2 k3 = Rules::clamp_edge_coeff(point_edge_coeff<Rules>(q1, p0, p1));
    const float4 candidates[4] = {
        {1.0f, 0.0f, k0.x, k0.y},
        {0.0f, 1.0f, k1.x, k1.y},
        {k2.x, k2.y, 1.0f, 0.0f},
        {k3.x, k3.y, 0.0f, 1.0f},
    };
    float4 best = candidates[0];
    float best_d2 = FLT_MAX;
    for (const float4& cand : candidates) {
        const float3 v = edge_edge_vector(p0, p1, q0, q1, cand);
        const float d2 = tavra::dot(v, v);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = cand;
        }
    }
    return best;
}

template <typename Rules>
inline float edge_edge_distance_squared_unclassified(const float3& p0, const float3& p1,
                                                     const float3& q0, const float3& q1) {
    const float3 v = edge_edge_vector(p0, p1, q0, q1, edge_edge_coeff_unclassified<Rules>(p0, p1, q0, q1));
    return tavra::dot(v, v);
}

// The twins differ only in these rules.
struct KernelRules {
    static constexpr float degenerate_edge_threshold = 1.1920929e-7f;  // 2^-23
    static float2 clamp_edge_coeff(const float2& k) { return tavra::clamp(k, 0.0f, 1.0f); }
};
struct HostRules {
    static constexpr float degenerate_edge_threshold = 1e-8f;
    static float2 clamp_edge_coeff(const float2& k) {
        if (k.x < 0.0f) return {0.0f, 1.0f};
        if (k.x > 1.0f) return {1.0f, 0.0f};
        return k;
    }
};

}  // namespace detail

// ---- kernel forms -------------------------------------------------------------

inline tavra::float2 point_edge_distance_coeff(const tavra::float3& p, const tavra::float3& e0,
                                               const tavra::float3& e1) {
    return detail::point_edge_coeff<detail::KernelRules>(p, e0, e1);
}
inline tavra::float3 point_triangle_distance_coeff(const tavra::float3& p, const tavra::float3& t0,
                                                   const tavra::float3& t1, const tavra::float3& t2) {
    return detail::point_triangle_plane_coeff(p, t0, t1, t2);
}
inline tavra::float3 point_triangle_distance_coeff_unclassified(const tavra::float3& p,
                                                                const tavra::float3& t0,
                                                                const tavra::float3& t1,
                                                                const tavra::float3& t2) {
    return detail::point_triangle_coeff_unclassified<detail::KernelRules>(p, t0, t1, t2);
}
// Returns the squared distance.
inline float point_triangle_distance_squared_unclassified(const tavra::float3& p, const tavra::float3& t0,
                                                          const tavra::float3& t1,
                                                          const tavra::float3& t2) {
    return detail::point_triangle_distance_squared_unclassified<detail::KernelRules>(p, t0, t1, t2);
}
inline tavra::float4 edge_edge_distance_coeff(const tavra::float3& p0, const tavra::float3& p1,
                                              const tavra::float3& q0, const tavra::float3& q1) {
    return detail::edge_edge_line_coeff(p0, p1, q0, q1);
}
inline tavra::float4 edge_edge_distance_coeff_unclassified(const tavra::float3& p0, const tavra::float3& p1,
                                                           const tavra::float3& q0,
                                                           const tavra::float3& q1) {
    return detail::edge_edge_coeff_unclassified<detail::KernelRules>(p0, p1, q0, q1);
}
// Returns the squared distance.
inline float edge_edge_distance_squared_unclassified(const tavra::float3& p0, const tavra::float3& p1,
                                                     const tavra::float3& q0, const tavra::float3& q1) {
    return detail::edge_edge_distance_squared_unclassified<detail::KernelRules>(p0, p1, q0, q1);
}

}  // namespace qlt::distance

namespace qlt::host_distance {

namespace detail {
template <typename T>
inline tavra::float3 to_float3(const Eigen::Matrix<T, 3, 1>& v) {
    static_assert(std::is_same_v<T, float>, "host distances are single precision");
    return {v.x(), v.y(), v.z()};
}
using Rules = distance::detail::HostRules;
}  // namespace detail

template <typename T>
inline Eigen::Matrix<T, 2, 1> point_edge_distance_coeff(const Eigen::Matrix<T, 3, 1>& p,
                                                        const Eigen::Matrix<T, 3, 1>& e0,
                                                        const Eigen::Matrix<T, 3, 1>& e1) {
    const tavra::float2 c = distance::detail::point_edge_coeff<detail::Rules>(
        detail::to_float3(p), detail::to_float3(e0), detail::to_float3(e1));
    return Eigen::Matrix<T, 2, 1>(c.x, c.y);
}

// Returns the squared distance.
template <typename T>
inline T point_triangle_distance_squared_unclassified(const Eigen::Matrix<T, 3, 1>& p,
                                                      const Eigen::Matrix<T, 3, 1>& t0,
                                                      const Eigen::Matrix<T, 3, 1>& t1,
                                                      const Eigen::Matrix<T, 3, 1>& t2) {
    return distance::detail::point_triangle_distance_squared_unclassified<detail::Rules>(
        detail::to_float3(p), detail::to_float3(t0), detail::to_float3(t1), detail::to_float3(t2));
}

template <typename T>
inline Eigen::Matrix<T, 4, 1> edge_edge_distance_coeff_unclassified(const Eigen::Matrix<T, 3, 1>& p0,
                                                                    const Eigen::Matrix<T, 3, 1>& p1,
                                                                    const Eigen::Matrix<T, 3, 1>& q0,
                                                                    const Eigen::Matrix<T, 3, 1>& q1) {
    const tavra::float4 c = distance::detail::edge_edge_coeff_unclassified<detail::Rules>(
        detail::to_float3(p0), detail::to_float3(p1), detail::to_float3(q0), detail::to_float3(q1));
    return Eigen::Matrix<T, 4, 1>(c.x, c.y, c.z, c.w);
}

// Returns the squared distance.
template <typename T>
inline T edge_edge_distance_squared_unclassified(const Eigen::Matrix<T, 3, 1>& p0,
                                                 const Eigen::Matrix<T, 3, 1>& p1,
                                                 const Eigen::Matrix<T, 3, 1>& q0,
                                                 const Eigen::Matrix<T, 3, 1>& q1) {
    return distance::detail::edge_edge_distance_squared_unclassified<detail::Rules>(
        detail::to_float3(p0), detail::to_float3(p1), detail::to_float3(q0), detail::to_float3(q1));
}

}  // namespace qlt::host_distance

#pragma once
// Closest-point coefficients and squared distances between points, segments and
// triangles.
//
// Kernel forms live in `distance` and take the compute layer's value types; host
// forms live in `host_distance` and take Eigen float vectors. Both call the same
// functions of `distance::detail`, so they give the same results bit for bit.
// Every tolerance is a ratio of the primitives' own lengths, so a configuration
// scaled by any factor gives its distances scaled by that factor.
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

// (1 - s, s) for the foot of p on the line e0-e1, unclamped; (0.5, 0.5) only for a
// segment of zero length. The foot stays accurate however short the segment is
// (the error of s times the length is a rounding of |p - e0|), so no length
// threshold is needed, and none would hold at every scale.
inline float2 point_edge_coeff(const float3& p, const float3& e0, const float3& e1) {
    const float3 e = e1 - e0;
    const float L = tavra::dot(e, e);
    if (L > 0.0f) {
        const float s = tavra::dot(p - e0, e) / L;
        return {1.0f - s, s};
    }
    return {0.5f, 0.5f};
}

// The closest point of the closed segment: the foot, or the end point it lies beyond.
inline float2 point_edge_clamped_coeff(const float3& p, const float3& e0, const float3& e1) {
    const float2 k = point_edge_coeff(p, e0, e1);
    if (k.y <= 0.0f) return {1.0f, 0.0f};
    if (k.y >= 1.0f) return {0.0f, 1.0f};
    return k;  // inside, or NaN
}

inline float3 point_triangle_vector(const float3& p, const float3& t0, const float3& t1,
                                    const float3& t2, const float3& w) {
    return w.x * (t0 - p) + w.y * (t1 - p) + w.z * (t2 - p);
}

// A triangle whose angle at t0 has a sine of at most 2^-22 (so a collinear one,
// whichever vertex lies between the others) is measured as its edges: its height
// H is then within a few roundings of the difference vectors it comes from, and
// the edges are within that height of every point of the triangle.
inline constexpr float degenerate_sin_squared = 0x1p-44f;

// Weights of the foot of p on the triangle's plane, or false for a triangle too
// flat to have one. They are measured along the edge E = t1 - t0 and along the
// height H of t2 over it, orthogonalised twice against E: the two positions are
// then separate well-conditioned quotients, so a sliver's weights keep their
// signs where the 2x2 Gram system cancels to noise. Every rounding error is one
// of a length of the triangle or of p - t0, at any scale.
inline bool point_triangle_plane_weights(const float3& p, const float3& t0, const float3& t1,
                                         const float3& t2, float3& w) {
    const float3 E = t1 - t0, ac = t2 - t0;
    const float LE = tavra::dot(E, E);
    const float inv_LE = 1.0f / LE;
    const float sc = tavra::dot(ac, E) * inv_LE;
    float3 H = ac - sc * E;
    H = H - (tavra::dot(H, E) * inv_LE) * E;
    const float HH = tavra::dot(H, H);
    const float3 d = p - t0;
    const float s = tavra::dot(d, E) * inv_LE;
    const float r = tavra::dot(d, H) / HH;
    // t0 + s E + r H = (1 - s - r (1 - sc)) t0 + (s - r sc) t1 + r t2
    w = float3{(1.0f - s) - r * (1.0f - sc), s - r * sc, r};
    // False for t1 = t0 or t2 = t0, a flat triangle, or a NaN.
    return LE > 0.0f && HH > degenerate_sin_squared * tavra::dot(ac, ac);
}

// Weights of the foot of p on the triangle's plane; the centroid for a triangle
// without a plane.
inline float3 point_triangle_plane_coeff(const float3& p, const float3& t0, const float3& t1,
                                         const float3& t2) {
    float3 w{0.0f, 0.0f, 0.0f};
    if (!point_triangle_plane_weights(p, t0, t1, t2, w)) {
        const float c = 1.0f / 3.0f;
        w = float3{(1.0f - c) - c, c, c};
    }
    return w;
}

// The closest point of p on the closed edge opposite vertex k: its weights on the
// triangle and its squared distance.
struct TriangleEdgePoint {
    float3 w;
    float d2;
};
inline TriangleEdgePoint point_triangle_edge(const float3& p, const float3& t0, const float3& t1,
                                             const float3& t2, int k) {
    const float3 a = k == 0 ? t1 : t0, b = k == 2 ? t1 : t2;
    const float2 c = point_edge_clamped_coeff(p, a, b);
    const float3 v = c.x * (a - p) + c.y * (b - p);
    const float3 w = k == 0 ? float3{0.0f, c.x, c.y} : (k == 1 ? float3{c.x, 0.0f, c.y} : float3{c.x, c.y, 0.0f});
    return {w, tavra::dot(v, v)};
}

// Weights of the closest point on the closed triangle: the foot when it lies on
// the triangle, else the nearest point of the boundary. That lies on an edge
// opposite a negative weight: the one such edge, or the nearer of the two at the
// one positive vertex (near an obtuse corner either can be; the first on a tie).
// A triangle without a plane, or a foot outside it with no negative weight (a
// NaN, or a rounding beyond 1), takes the nearest of all three edges, in the order
// t0-t1, t1-t2, t0-t2 on a tie.
inline float3 point_triangle_coeff_unclassified(const float3& p, const float3& t0, const float3& t1,
                                                const float3& t2) {
    float3 w{0.0f, 0.0f, 0.0f};
    if (point_triangle_plane_weights(p, t0, t1, t2, w)) {
        if (within_unit(w.x) && within_unit(w.y) && within_unit(w.z)) return w;
        const int first = w.x < 0.0f ? 0 : (w.y < 0.0f ? 1 : (w.z < 0.0f ? 2 : -1));
        if (first >= 0) {
            const int second = first == 0 ? (w.y < 0.0f ? 1 : (w.z < 0.0f ? 2 : -1)) : (first == 1 && w.z < 0.0f ? 2 : -1);
            const TriangleEdgePoint e = point_triangle_edge(p, t0, t1, t2, first);
            if (second < 0) return e.w;
            const TriangleEdgePoint f = point_triangle_edge(p, t0, t1, t2, second);
            return f.d2 < e.d2 ? f.w : e.w;
        }
    }
    const TriangleEdgePoint e01 = point_triangle_edge(p, t0, t1, t2, 2);
    const TriangleEdgePoint e12 = point_triangle_edge(p, t0, t1, t2, 0);
    const TriangleEdgePoint e02 = point_triangle_edge(p, t0, t1, t2, 1);
    if (e12.d2 < e01.d2) return e02.d2 < e12.d2 ? e02.w : e12.w;
    return e02.d2 < e01.d2 ? e02.w : e01.w;
}

inline float point_triangle_distance_squared_unclassified(const float3& p, const float3& t0,
                                                          const float3& t1, const float3& t2) {
    const float3 v = point_triangle_vector(p, t0, t1, t2, point_triangle_coeff_unclassified(p, t0, t1, t2));
    return tavra::dot(v, v);
}

// Parameters (s, t) of the closest points p0 + s e0 and q0 + t e1 of the two
// infinite lines, or false when they are parallel (n = e0 x e1 is zero). s is the
// 2x2 solve with its determinant and numerator written as cross products,
// ((d x e1) . n) / |n|^2, which stays accurate to a rounding of the inputs as the
// lines turn parallel where the Gram form cancels; t is then the foot of
// p0 + s e0 on the other line, so the two points are each other's nearest however
// s was rounded. A NaN counts as not parallel and propagates.
inline bool edge_edge_line_params(const float3& p0, const float3& p1, const float3& q0, const float3& q1,
                                  float3& n, float2& st) {
    const float3 e0 = p1 - p0, e1 = q1 - q0, d = q0 - p0;
    n = tavra::cross(e0, e1);
    const float nn = tavra::dot(n, n);
    if (nn == 0.0f) return false;
    const float s = tavra::dot(tavra::cross(d, e1), n) / nn;
    st = float2{s, tavra::dot((p0 + s * e0) - q0, e1) / tavra::dot(e1, e1)};
    return true;
}

// Closest points of the two infinite lines, (0.5, 0.5, 0.5, 0.5) when they are
// parallel or a segment is degenerate.
inline float4 edge_edge_line_coeff(const float3& p0, const float3& p1, const float3& q0,
                                   const float3& q1) {
    float3 n;
    float2 st;
    if (!edge_edge_line_params(p0, p1, q0, q1, n, st)) return {0.5f, 0.5f, 0.5f, 0.5f};
    return {1.0f - st.x, st.x, 1.0f - st.y, st.y};
}

inline float3 edge_edge_vector(const float3& p0, const float3& p1, const float3& q0,
                               const float3& q1, const float4& c) {
    return (c.z * q0 + c.w * q1) - (c.x * p0 + c.y * p1);
}

// Lines whose angle has sin^2 below this (a ratio, so the same at every scale)
// also try the end-point candidates: there the lines' closest points can lie on
// both segments while a pair of end points is as near.
inline constexpr float nearly_parallel_sin2 = 1e-4f;

// Weights of the closest points of the closed segments p0-p1 and q0-q1. The
// minimum over the parameter square lies at the lines' closest points when those
// are on both segments, else on a side of the square: an end point against the
// other segment. Well-conditioned lines whose closest points lie on both segments
// take them directly; every other pair takes the nearest of those closest points
// (when on both segments) and the four end-point candidates p0, p1, q0, q1 against
// the other segment, the earlier one on a tie.
inline float4 edge_edge_coeff_unclassified(const float3& p0, const float3& p1, const float3& q0,
                                           const float3& q1) {
    float3 n{0.0f, 0.0f, 0.0f};
    float2 st{0.5f, 0.5f};
    const bool crossing = edge_edge_line_params(p0, p1, q0, q1, n, st) && within_unit(st.x) && within_unit(st.y);
    const float4 c{1.0f - st.x, st.x, 1.0f - st.y, st.y};
    const float3 e0 = p1 - p0, e1 = q1 - q0;
    const float nn = tavra::dot(n, n);
    if (crossing && nn >= nearly_parallel_sin2 * (tavra::dot(e0, e0) * tavra::dot(e1, e1))) return c;
    const float2 k0 = point_edge_clamped_coeff(p0, q0, q1);
    const float2 k1 = point_edge_clamped_coeff(p1, q0, q1);
    const float2 k2 = point_edge_clamped_coeff(q0, p0, p1);
    const float2 k3 = point_edge_clamped_coeff(q1, p0, p1);
    const float4 candidates[5] = {
        c,
        {1.0f, 0.0f, k0.x, k0.y},
        {0.0f, 1.0f, k1.x, k1.y},
        {k2.x, k2.y, 1.0f, 0.0f},
        {k3.x, k3.y, 0.0f, 1.0f},
    };
    float4 best = candidates[1];
    float best_d2 = FLT_MAX;
    for (int i = crossing ? 0 : 1; i < 5; i++) {
        const float3 v = edge_edge_vector(p0, p1, q0, q1, candidates[i]);
        const float d2 = tavra::dot(v, v);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = candidates[i];
        }
    }
    return best;
}

inline float edge_edge_distance_squared_unclassified(const float3& p0, const float3& p1,
                                                     const float3& q0, const float3& q1) {
    const float3 v = edge_edge_vector(p0, p1, q0, q1, edge_edge_coeff_unclassified(p0, p1, q0, q1));
    return tavra::dot(v, v);
}

}  // namespace detail

// ---- kernel forms -------------------------------------------------------------

inline tavra::float2 point_edge_distance_coeff(const tavra::float3& p, const tavra::float3& e0,
                                               const tavra::float3& e1) {
    return detail::point_edge_coeff(p, e0, e1);
}
inline tavra::float3 point_triangle_distance_coeff(const tavra::float3& p, const tavra::float3& t0,
                                                   const tavra::float3& t1, const tavra::float3& t2) {
    return detail::point_triangle_plane_coeff(p, t0, t1, t2);
}
inline tavra::float3 point_triangle_distance_coeff_unclassified(const tavra::float3& p,
                                                                const tavra::float3& t0,
                                                                const tavra::float3& t1,
                                                                const tavra::float3& t2) {
    return detail::point_triangle_coeff_unclassified(p, t0, t1, t2);
}
// Returns the squared distance.
inline float point_triangle_distance_squared_unclassified(const tavra::float3& p, const tavra::float3& t0,
                                                          const tavra::float3& t1,
                                                          const tavra::float3& t2) {
    return detail::point_triangle_distance_squared_unclassified(p, t0, t1, t2);
}
inline tavra::float4 edge_edge_distance_coeff(const tavra::float3& p0, const tavra::float3& p1,
                                              const tavra::float3& q0, const tavra::float3& q1) {
    return detail::edge_edge_line_coeff(p0, p1, q0, q1);
}
inline tavra::float4 edge_edge_distance_coeff_unclassified(const tavra::float3& p0, const tavra::float3& p1,
                                                           const tavra::float3& q0,
                                                           const tavra::float3& q1) {
    return detail::edge_edge_coeff_unclassified(p0, p1, q0, q1);
}
// Returns the squared distance.
inline float edge_edge_distance_squared_unclassified(const tavra::float3& p0, const tavra::float3& p1,
                                                     const tavra::float3& q0, const tavra::float3& q1) {
    return detail::edge_edge_distance_squared_unclassified(p0, p1, q0, q1);
}

}  // namespace qlt::distance

namespace qlt::host_distance {

namespace detail {
template <typename T>
inline tavra::float3 to_float3(const Eigen::Matrix<T, 3, 1>& v) {
    static_assert(std::is_same_v<T, float>, "host distances are single precision");
    return {v.x(), v.y(), v.z()};
}
}  // namespace detail

template <typename T>
inline Eigen::Matrix<T, 2, 1> point_edge_distance_coeff(const Eigen::Matrix<T, 3, 1>& p,
                                                        const Eigen::Matrix<T, 3, 1>& e0,
                                                        const Eigen::Matrix<T, 3, 1>& e1) {
    const tavra::float2 c = distance::detail::point_edge_coeff(
        detail::to_float3(p), detail::to_float3(e0), detail::to_float3(e1));
    return Eigen::Matrix<T, 2, 1>(c.x, c.y);
}

// Returns the squared distance.
template <typename T>
inline T point_triangle_distance_squared_unclassified(const Eigen::Matrix<T, 3, 1>& p,
                                                      const Eigen::Matrix<T, 3, 1>& t0,
                                                      const Eigen::Matrix<T, 3, 1>& t1,
                                                      const Eigen::Matrix<T, 3, 1>& t2) {
    return distance::detail::point_triangle_distance_squared_unclassified(
        detail::to_float3(p), detail::to_float3(t0), detail::to_float3(t1), detail::to_float3(t2));
}

template <typename T>
inline Eigen::Matrix<T, 4, 1> edge_edge_distance_coeff_unclassified(const Eigen::Matrix<T, 3, 1>& p0,
                                                                    const Eigen::Matrix<T, 3, 1>& p1,
                                                                    const Eigen::Matrix<T, 3, 1>& q0,
                                                                    const Eigen::Matrix<T, 3, 1>& q1) {
    const tavra::float4 c = distance::detail::edge_edge_coeff_unclassified(
        detail::to_float3(p0), detail::to_float3(p1), detail::to_float3(q0), detail::to_float3(q1));
    return Eigen::Matrix<T, 4, 1>(c.x, c.y, c.z, c.w);
}

// Returns the squared distance.
template <typename T>
inline T edge_edge_distance_squared_unclassified(const Eigen::Matrix<T, 3, 1>& p0,
                                                 const Eigen::Matrix<T, 3, 1>& p1,
                                                 const Eigen::Matrix<T, 3, 1>& q0,
                                                 const Eigen::Matrix<T, 3, 1>& q1) {
    return distance::detail::edge_edge_distance_squared_unclassified(
        detail::to_float3(p0), detail::to_float3(p1), detail::to_float3(q0), detail::to_float3(q1));
}

}  // namespace qlt::host_distance

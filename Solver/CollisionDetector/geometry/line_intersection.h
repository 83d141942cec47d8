#pragma once
// Does the segment p -> q cross the interior of the triangle (a, b, c)? Kernels
// (edge-face intersection, PRP ray traversal) and the host ray casts call the same
// functions.
//
// Only interior crossings count: every barycentric weight must be at least about
// 1e-6, so a segment through an edge or a vertex, or within that margin of one, is
// a miss. Both faces of the triangle are hit alike.
#include "tavra/core/math.h"

namespace qlt::distance {

namespace detail {

struct TRayTriangleIntersectionDefaultToleranceProvider {
    static constexpr float parallel_tolerance = 1e-6f;  // relative to |(b - a) x (c - a)|
    static constexpr float bary_lower = 1e-6f;
    static constexpr float bary_upper = 0.999999f;
};

// Ray origin + t dir (dir a unit vector) against the triangle, t in [0, tmax].
// On a hit writes t (in units of dir), the weights of a, b, c and the unit normal
// turned towards the side the ray comes from; on a miss writes nothing.
//
// A zero-area triangle and non-finite input are misses: every comparison is
// written so that NaN fails it, and callers rely on a hit having a finite t within
// range and all weights at least the lower bound.
template <typename Scalar, typename Tolerance>
inline bool RayTriangleIntersectionAndBary(const tavra::float3& origin, const tavra::float3& dir,
                                           Scalar tmax, const tavra::float3& a, const tavra::float3& b,
                                           const tavra::float3& c, Scalar& t, tavra::float3& bary,
                                           tavra::float3& normal) {
    const tavra::float3 e1 = b - a, e2 = c - a;
    const tavra::float3 n = tavra::cross(e1, e2);
    const tavra::float3 m = -dir;
    const Scalar det = tavra::dot(n, m);
    const Scalar n_len = tavra::length(n);
    if (!(tavra::abs(det) >= Tolerance::parallel_tolerance * n_len) || !(n_len > Scalar(0))) return false;
    const Scalar inv = Scalar(1) / det;
    const tavra::float3 s = origin - a;
    const Scalar t_hit = tavra::dot(n, s) * inv;
    if (!(t_hit >= Scalar(0) && t_hit <= tmax)) return false;
    const tavra::float3 r = tavra::cross(m, s);
    const Scalar u = tavra::dot(e2, r) * inv;
    if (!(u >= Tolerance::bary_lower && u <= Tolerance::bary_upper)) return false;
    const Scalar v = -tavra::dot(e1, r) * inv;
    if (!(v >= Tolerance::bary_lower && u + v <= Tolerance::bary_upper)) return false;
    t = t_hit;
    bary = tavra::float3{Scalar(1) - u - v, u, v};
    normal = tavra::normalize(n) * (det > Scalar(0) ? Scalar(1) : Scalar(-1));
    return true;
}

}  // namespace detail

// On a hit, bary holds the weights of a, b, c (summing to 1) and t the crossing as
// a fraction of the segment, in [0, 1]: p + t (q - p) = bary.x a + bary.y b + bary.z c
// up to rounding. On a miss neither is written. Segments shorter than 1e-6 of the
// longer of the triangle's edges at a never hit (a ratio, so the same at every scale).
inline bool LineIntersection(const tavra::float3& p, const tavra::float3& q, const tavra::float3& a,
                             const tavra::float3& b, const tavra::float3& c, tavra::float3& bary,
                             float& t) {
    const tavra::float3 d = q - p, ab = b - a, ac = c - a;
    const float L2 = tavra::dot(d, d);
    if (L2 < 1e-12f * tavra::max(tavra::dot(ab, ab), tavra::dot(ac, ac))) return false;
    const float L = tavra::sqrt(L2);
    const float inv_len = 1.0f / L;
    const tavra::float3 dir = d * inv_len;
    float t_ray = 0.0f;
    tavra::float3 normal{0.0f, 0.0f, 0.0f};
    if (!detail::RayTriangleIntersectionAndBary<float, detail::TRayTriangleIntersectionDefaultToleranceProvider>(
            p, dir, L, a, b, c, t_ray, bary, normal))
        return false;
    t = t_ray * inv_len;
    return true;
}

}  // namespace qlt::distance

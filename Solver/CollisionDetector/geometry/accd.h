#pragma once
// Additive continuous collision detection: the time of impact of four points moving
// linearly over one step (a point against a triangle, or a segment against a
// segment), as a fraction of the step; 1 means no contact within the step.
//
// Starting at t = 0 the loop advances t by the distance beyond the contact shell
// divided by a bound l on how fast that distance can shrink, or further where the
// plane separating the two closest points is not crossed sooner, so it never steps
// past the first time the distance reaches the shell. Kernel forms (`accd`) and host forms
// (`host_accd`, Eigen 3x4 matrices with column i = point i) run the same loop.
#include <Eigen/Core>

#include <cstdint>

#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/Core/float_n.h"

namespace qlt::accd {

// The arguments x and dx: positions at the start of the step or displacements
// over it as an XMatrix<4, 3>, point i in column i: (point, t0, t1, t2) for
// point-triangle, (p0, p1, q0, q1) for segment-segment.

// Each tag gives the vector from side A's closest point to side B's (side A
// is the first side_a points) and the squared distance, its squared length.
struct PointTriangleSquaredDist {
    static constexpr int side_a = 1;
    static tavra::float3 closest_vector(const XMatrix<4, 3>& x) {
        return distance::detail::point_triangle_vector(
            x[0], x[1], x[2], x[3], distance::detail::point_triangle_coeff_unclassified(x[0], x[1], x[2], x[3]));
    }
    static float eval(const XMatrix<4, 3>& x) {
        return distance::point_triangle_distance_squared_unclassified(x[0], x[1], x[2], x[3]);
    }
};
struct EdgeEdgeSquaredDist {
    static constexpr int side_a = 2;
    static tavra::float3 closest_vector(const XMatrix<4, 3>& x) {
        return distance::detail::edge_edge_vector(
            x[0], x[1], x[2], x[3], distance::detail::edge_edge_coeff_unclassified(x[0], x[1], x[2], x[3]));
    }
    static float eval(const XMatrix<4, 3>& x) {
        return distance::edge_edge_distance_squared_unclassified(x[0], x[1], x[2], x[3]);
    }
};

// Moves all four points by minus their mean: no distance changes, and the
// magnitudes the loop works with stay small.
inline void centerize(XMatrix<4, 3>& X) {
    tavra::float3 c{0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 4; i++) c = c + 0.25f * X[i];
    for (int i = 0; i < 4; i++) X[i] = X[i] - c;
}

// The largest distance between two of the four vectors: the step bound l of
// displacements.
inline float max_relative_u(const XMatrix<4, 3>& U) {
    float m = 0.0f;
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++) {
            const tavra::float3 d = U[j] - U[i];
            const float q = tavra::dot(d, d);
            m = m > q ? m : q;
        }
    return tavra::sqrt(m);
}

namespace detail {

inline constexpr uint32_t max_extra_passes = 10000;  // 10001 passes in all

// Distances along the step are computed to a few roundings of the points' extent
// (their spread at the start plus the step bound; the callers centre both sets, so
// no coordinate is larger). No shell is thinner than this fraction of it, so a
// step never passes a contact hidden in that rounding, at any scale; a start
// distance within it counts as touching.
inline constexpr float rounding_shell = 0x1p-20f;

// The time from t at which the plane through side B's closest point, normal to
// the closest vector v (|v| = d), can first come within r of side A: until
// then every point of A lies more than r beyond the plane and every point of B
// behind it, since both sides are convex and move linearly. The separation
// along the normal is a minimum of linear functions, one per (A point, B
// point), so the first crossing is exact; sliding along the plane, where the
// step bound l is mostly tangential, costs one pass. 0 when the plane gives no
// advance, 1 or more when it holds over the rest of the step.
template <typename Tag>
inline float plane_advance(const XMatrix<4, 3>& y, const XMatrix<4, 3>& dx, const tavra::float3& v, float d,
                           float r) {
    if (!(d > r)) return 0.0f;
    const tavra::float3 n = (-1.0f / d) * v;
    float advance = 2.0f;
    for (int a = 0; a < Tag::side_a; a++)
        for (int b = Tag::side_a; b < 4; b++) {
            const float f = tavra::dot(n, y[a] - y[b]) - r;
            const float slope = tavra::dot(n, dx[a] - dx[b]);
            if (!(f > 0.0f)) return 0.0f;
            if (slope < 0.0f) advance = tavra::min(advance, f / -slope);
        }
    return advance;
}

// F is the tag; s the thickness; l > 0 the step bound.
//
// A pair that starts touching gets 0. One that starts apart but within its shell
// is bounded by a shell of half its start distance instead: it may move apart or
// along, but it never reaches zero distance within the step.
//
// Each pass advances t by the larger of two safe steps: the distance beyond the
// shell over l, and the separating plane's advance. A loop that runs out of
// passes returns the time it reached (0 if that is not a number): the loop
// never steps past the first contact, so it is still a bound.
//
// v0 is Tag::closest_vector(x): the start distance and the first pass share it
// (Tag::eval is its squared length), so a pair that stays far from its shell
// costs one distance.
template <typename Tag>
inline float additive_ccd(const XMatrix<4, 3>& x, const XMatrix<4, 3>& dx, float l, float s, const tavra::float3& v0) {
    float spread2 = 0.0f;
    for (int i = 1; i < 4; i++) {
        const tavra::float3 v = x[i] - x[0];
        spread2 = tavra::max(spread2, tavra::dot(v, v));
    }
    const float rounding = rounding_shell * (tavra::sqrt(spread2) + l);
    const float d0 = tavra::dot(v0, v0);
    const float start = tavra::sqrt(d0);
    if (start <= rounding) return 0.0f;
    s = tavra::max(s, rounding);
    if (start <= s) s = 0.5f * start;
    const float g = 0.01f * (start - s);  // converged within this gap of the shell
    const float r = s + g;
    const float r2 = r * r, g2 = g * g;
    const float inv_l = 1.0f / l;
    float t = 0.0f;
    for (uint32_t pass = 0;; pass++) {
        if (pass > max_extra_passes) return t >= 0.0f ? t : 0.0f;
        const XMatrix<4, 3> y = pass == 0 ? x : add(x, mult(t, dx));
        const tavra::float3 v = pass == 0 ? v0 : Tag::closest_vector(y);
        const float d = tavra::dot(v, v);
        const float dist = tavra::sqrt(d);
        const float e = (d - r2) / (dist + r);  // distance beyond the shell
        if (e - g > (1.0f - t) * l) return 1.0f;
        if (t > 0.0f && e * e < g2) return t;
        const float plane = plane_advance<Tag>(y, dx, v, dist, r);
        if (t + plane >= 1.0f) return 1.0f;
        const float t_next = tavra::max(t + e * inv_l, t + plane);
        if (t_next == t) return t;
        t = t_next;
        if (t > 1.0f) return 1.0f;
    }
}

}  // namespace detail

// Time of impact for the thickness s; l = max_relative_u(dx) must not be 0.
// v0, when given, is Tag::closest_vector(x).
template <typename Tag>
inline float ccd_helper(const XMatrix<4, 3>& x, const XMatrix<4, 3>& dx, float l, Tag, float s,
                        const tavra::float3& v0) {
    return detail::additive_ccd<Tag>(x, dx, l, s, v0);
}
template <typename Tag>
inline float ccd_helper(const XMatrix<4, 3>& x, const XMatrix<4, 3>& dx, float l, Tag tag, float s) {
    return ccd_helper(x, dx, l, tag, s, Tag::closest_vector(x));
}

}  // namespace qlt::accd

namespace qlt::host_accd {

namespace detail {
template <typename T>
inline XMatrix<4, 3> to_points(const Eigen::Matrix<T, 3, 4>& X) {
    static_assert(std::is_same_v<T, float>, "host CCD is single precision");
    XMatrix<4, 3> P;
    for (int i = 0; i < 4; i++) P[i] = tavra::float3{X(0, i), X(1, i), X(2, i)};
    return P;
}
}  // namespace detail

// The same squared distances as the kernel tags (both call distance::detail).
struct EdgeEdgeSquaredDist : accd::EdgeEdgeSquaredDist {};
struct PointTriangleSquaredDist : accd::PointTriangleSquaredDist {};

template <typename T>
inline void centerize(Eigen::Matrix<T, 3, 4>& X) {
    XMatrix<4, 3> P = detail::to_points(X);
    accd::centerize(P);
    for (int i = 0; i < 4; i++) X.col(i) = Eigen::Matrix<T, 3, 1>(P[i].x, P[i].y, P[i].z);
}

template <typename Tag>
inline float ccd_helper(const Eigen::Matrix<float, 3, 4>& x, const Eigen::Matrix<float, 3, 4>& dx, float l,
                        Tag, float s) {
    return accd::ccd_helper(detail::to_points(x), detail::to_points(dx), l, Tag{}, s);
}

}  // namespace qlt::host_accd

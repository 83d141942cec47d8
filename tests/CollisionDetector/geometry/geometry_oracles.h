#pragma once
// Double-precision references for the geometric queries: true minimum distances
// over the closed primitives, computed by a different route than the float code
// (every boundary piece is tried, nothing is classified first), and the
// crossings of rays and swept edges with what they must, may or must not hit.
#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "tavra/core/vector.h"

namespace qlt::test {

using Vec3d = Eigen::Vector3d;

inline Vec3d to_d(const tavra::float3& v) { return {v.x, v.y, v.z}; }

inline double point_segment_dist2(const Vec3d& p, const Vec3d& a, const Vec3d& b) {
    const Vec3d e = b - a;
    const double L = e.squaredNorm();
    const double s = L > 0 ? std::clamp((p - a).dot(e) / L, 0.0, 1.0) : 0.0;
    return (a + s * e - p).squaredNorm();
}

// Minimum over the closed triangle: the interior foot when it lies inside, and
// always the three edges.
inline double point_triangle_dist2(const Vec3d& p, const Vec3d& t0, const Vec3d& t1, const Vec3d& t2) {
    double best = std::min({point_segment_dist2(p, t0, t1), point_segment_dist2(p, t1, t2),
                            point_segment_dist2(p, t0, t2)});
    const Vec3d e0 = t1 - t0, e1 = t2 - t0, d = p - t0;
    const double a = e0.dot(e0), b = e0.dot(e1), c = e1.dot(e1);
    const double det = a * c - b * b;
    if (det > 1e-30 * a * c) {
        const double u = (c * e0.dot(d) - b * e1.dot(d)) / det;
        const double v = (a * e1.dot(d) - b * e0.dot(d)) / det;
        if (u >= 0 && v >= 0 && u + v <= 1) best = std::min(best, (t0 + u * e0 + v * e1 - p).squaredNorm());
    }
    return best;
}

// Minimum over the closed segments: the interior critical point when there is
// one, and always the four end points against the other segment.
inline double segment_segment_dist2(const Vec3d& p0, const Vec3d& p1, const Vec3d& q0, const Vec3d& q1) {
    double best = std::min({point_segment_dist2(p0, q0, q1), point_segment_dist2(p1, q0, q1),
                            point_segment_dist2(q0, p0, p1), point_segment_dist2(q1, p0, p1)});
    const Vec3d e0 = p1 - p0, e1 = q1 - q0, d = q0 - p0;
    const double a = e0.dot(e0), b = e0.dot(e1), c = e1.dot(e1);
    const double det = a * c - b * b;
    if (det > 1e-24 * a * c) {
        const double s = (c * e0.dot(d) - b * e1.dot(d)) / det;
        const double t = (b * e0.dot(d) - a * e1.dot(d)) / det;
        if (s >= 0 && s <= 1 && t >= 0 && t <= 1)
            best = std::min(best, (q0 + t * e1 - p0 - s * e0).squaredNorm());
    }
    return best;
}

// Oracle verdicts on one primitive: a crossing clear of every boundary by 1e-4
// must be reported; one within 1e-4 of a boundary may be; anything else must not.
enum class Verdict { Must, May, MustNot };
inline Verdict classify(std::initializer_list<double> params_in_unit, double along, double sine) {
    double margin = 1.0;
    for (double p : params_in_unit) margin = std::min({margin, p, 1.0 - p});
    margin = std::min({margin, along, 1.0 - along});
    if (margin >= 1e-4 && sine >= 1e-3) return Verdict::Must;
    if (margin >= -1e-4) return Verdict::May;
    return Verdict::MustNot;
}

struct Expected {
    Verdict verdict;
    double w0, w1, dist;  // weights and travel of the crossing
    double sine = 0.0;    // of the angle between the ray (or sweep) and what it crosses
};

// Double-precision crossing of o + s (q - o), s in [0, 1], with the triangle.
inline Expected vert_oracle(const Vec3d& o, const Vec3d& q, const Vec3d& a, const Vec3d& b, const Vec3d& c,
                            double limit) {
    Eigen::Matrix3d M;
    M << (b - a), (c - a), -(q - o);
    const double sine = std::abs(M.determinant()) / ((b - a).cross(c - a).norm() * (q - o).norm());
    if (!(sine > 1e-9)) return {Verdict::MustNot, 0, 0, 0, sine};
    const Vec3d x = M.partialPivLu().solve(o - a);  // (u, v, s)
    const double u = x[0], v = x[1], s = x[2];
    return {classify({u, v, 1 - u - v}, s, sine), 1 - u - v, u, s * limit, sine};
}

// Double-precision touching of p0 + s e + tau d = q0 + r f, s, r in [0, 1], tau in [0, limit].
inline Expected edge_oracle(const Vec3d& p0, const Vec3d& p1, const Vec3d& q0, const Vec3d& q1, const Vec3d& d,
                            double limit) {
    const Vec3d e = p1 - p0, f = q1 - q0;
    Eigen::Matrix3d M;
    M << e, d, -f;
    const double sine = std::abs(M.determinant()) / (e.norm() * f.norm() * d.norm());
    if (!(sine > 1e-9)) return {Verdict::MustNot, 0, 0, 0, sine};
    const Vec3d x = M.partialPivLu().solve(q0 - p0);  // (s, tau, r)
    return {classify({x[0], x[2]}, x[1] / limit, sine), 1 - x[0], 1 - x[2], x[1], sine};
}

}  // namespace qlt::test

#pragma once
// Rest data of the constraint elements: one function per quantity over value
// types, used by the set-up loops and checked against the formulas in tests.
#include <algorithm>
#include <cmath>

#include "tavra/core/math.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

namespace qlt::Constitutions {

inline float spring_rest_length(const tavra::float3& x0, const tavra::float3& x1) {
    return std::max(tavra::length(x0 - x1), 1e-6f);
}

// (mu, lambda) of Young's modulus and Poisson's ratio, times a thickness
// (1 for volumes); products of material constants in double.
inline tavra::float2 lame_parameters(double youngs_modulus, double poisson_ratio, double thickness) {
    const double mu = youngs_modulus / (2.0 * (1.0 + poisson_ratio));
    const double lambda = youngs_modulus * poisson_ratio / ((1.0 - 2.0 * poisson_ratio) * (1.0 + poisson_ratio));
    return {float(mu * thickness), float(lambda * thickness)};
}

// A triangle spans a plane only with a side of non-zero length and a corner
// off that side's line; otherwise its local frame is undefined.
inline bool stretch_face_has_valid_geometry(const tavra::float3& x0, const tavra::float3& x1,
                                            const tavra::float3& x2) {
    const tavra::float3 e1 = x1 - x0;
    if (!(tavra::length_squared(e1) >= 1e-12f)) return false;
    return tavra::length_squared(tavra::cross(e1, x2 - x0)) >= 1e-20f;
}

struct StretchFaceRest {
    float rest_area;
    tavra::float2x2 inv_rest_shape;
};

// Rest area and the inverse of the rest shape in the triangle's own frame
// T = e1 / |e1|, B = (n x T) / |n x T|.
inline StretchFaceRest stretch_face_rest(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2) {
    using tavra::dot;
    const tavra::float3 e1 = x1 - x0, e2 = x2 - x0;
    const tavra::float3 n = tavra::cross(e1, e2);
    const tavra::float3 t = e1 / tavra::length(e1);
    const tavra::float3 nt = tavra::cross(n, t);
    const tavra::float3 b = nt / tavra::length(nt);
    const float te1 = dot(t, x1) - dot(t, x0), be1 = dot(b, x1) - dot(b, x0);
    const float te2 = dot(t, x2) - dot(t, x0), be2 = dot(b, x2) - dot(b, x0);
    const float inv_det = 1.0f / (te1 * be2 - te2 * be1);
    StretchFaceRest r;
    r.rest_area = 0.5f * tavra::length(n);
    r.inv_rest_shape = tavra::make_float2x2(tavra::float2{be2 * inv_det, -be1 * inv_det},
                                            tavra::float2{-te2 * inv_det, te1 * inv_det});
    return r;
}

// Signed dihedral angle of the stencil (shared edge x0 x1, wings x2, x3).
inline float bending_rest_angle(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2,
                                const tavra::float3& x3) {
    const tavra::float3 n1 = tavra::cross(x0 - x3, x1 - x3);
    const tavra::float3 n2 = tavra::cross(x1 - x2, x0 - x2);
    // The product of the lengths, not the root of the product of their
    // squares, which overflows for wings of about 1e9 m^2.
    const float denom = std::max(tavra::length(n1) * tavra::length(n2), 1e-12f);
    const float c = std::clamp(tavra::dot(n1, n2) / denom, -1.0f, 1.0f);
    const float theta = std::acos(c);
    const float s = tavra::dot(tavra::cross(n1, n2), x1 - x0);
    return s > 0.0f ? theta : (s < 0.0f ? -theta : theta * 0.0f);
}

inline float triangle_area(const tavra::float3& a, const tavra::float3& b, const tavra::float3& c) {
    return 0.5f * tavra::length(tavra::cross(b - a, c - a));
}

// (A1 + A2) / (3 |x1 - x0|).
inline float bending_area_weight(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2,
                                 const tavra::float3& x3) {
    return (triangle_area(x0, x1, x2) + triangle_area(x0, x1, x3)) / (3.0f * tavra::length(x1 - x0));
}

// Cotangent of the angle between a and b.
inline float cotangent(const tavra::float3& a, const tavra::float3& b) {
    return tavra::dot(a, b) / tavra::length(tavra::cross(a, b));
}

// 3 / (A1 + A2) k k^T with the cotangent stencil k of the quadratic bending
// model (Bergou et al.); entry (i, j) couples stencil vertices i and j.
inline tavra::float4x4 bending_quadratic_form(const tavra::float3& x0, const tavra::float3& x1,
                                              const tavra::float3& x2, const tavra::float3& x3) {
    const float c01 = cotangent(x0 - x1, x2 - x1);
    const float c02 = cotangent(x0 - x1, x3 - x1);
    const float c03 = cotangent(x1 - x0, x2 - x0);
    const float c04 = cotangent(x1 - x0, x3 - x0);
    const float k[4] = {c01 + c02, c03 + c04, -(c01 + c03), -(c02 + c04)};
    const float scale = 3.0f / (triangle_area(x0, x1, x2) + triangle_area(x0, x1, x3));
    tavra::float4x4 q;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) q[c][r] = scale * k[r] * k[c];
    return q;
}

struct StressTetRest {
    float rest_volume;  // signed
    tavra::float3x3 inv_rest_shape;
};
inline StressTetRest stress_tet_rest(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2,
                                     const tavra::float3& x3) {
    const tavra::float3x3 dm = tavra::make_float3x3(x1 - x0, x2 - x0, x3 - x0);
    return {tavra::determinant(dm) / 6.0f, tavra::inverse(dm)};
}

}  // namespace qlt::Constitutions

/*
 * Gathers mass, first and second moments of a body, either from a surface enclosing constant
 * density or from per-vertex masses, and turns them into the mass matrix of its affine DOFs. Both
 * accumulators fill the same AffineBodyMoments, which make_affine_mass_matrix repeats for the
 * three coordinates of a 12x12 matrix. The diagonal clamp works on that 12x12 form, and
 * reduce_affine_mass_matrix reads the first coordinate's copy back as 4x4.
 */
#include "Solver/SimulationCore/affine_body_mass.h"

#include <cfloat>

namespace qlt::Initializer {

// The divergence theorem turns each volume integral into a sum of polynomial integrals over the
// triangles. The faces must form a closed surface wound outward; reversed winding flips the sign
// of every moment.
AffineBodyMoments accumulate_affine_body_mass(const std::vector<tavra::float3>& positions,
                                              const std::vector<tavra::uint3>& faces, uint32_t first_face,
                                              uint32_t end_face, float density) {
    AffineBodyMoments r;
    const float rho = density;
    for (uint32_t f = first_face; f < end_face; ++f) {
        const tavra::float3 p[3] = {positions[faces[f].x], positions[faces[f].y], positions[faces[f].z]};
        // Left unnormalised: its length is the doubled triangle area, the factor that i2, i3 and j
        // leave out.
        const tavra::float3 n = tavra::cross(p[1] - p[0], p[2] - p[0]);
        r.mass += rho * tavra::dot(p[0], n) / 6.0f;
        for (int k = 0; k < 3; ++k) {
            const float a0 = p[0][k], a1 = p[1][k], a2 = p[2][k];
            // Triangle integral of the squared coordinate: with all corners at 1 it gives 6 / 12 =
            // 0.5, the area of the unit triangle.
            const float i2 = (a0 * a0 + a1 * a1 + a2 * a2 + a0 * a1 + a0 * a2 + a1 * a2) / 12.0f;
            const float cubes = a0 * a0 * a0 + a1 * a1 * a1 + a2 * a2 * a2;
            const float mixed = a0 * a0 * (a1 + a2) + a1 * a1 * (a0 + a2) + a2 * a2 * (a0 + a1);
            const float i3 = (cubes + mixed + a0 * a1 * a2) / 20.0f;
            r.first[k] += rho / 2.0f * n[k] * i2;
            r.second[k][k] += rho / 3.0f * n[k] * i3;
        }
        // J(a, b): integral of a^2 b over the triangle over its doubled area.
        auto j = [&](int a, int b) {
            float same = 0.0f, cross_sq = 0.0f, cross_ab = 0.0f;
            for (int i = 0; i < 3; ++i) {
                same += p[i][a] * p[i][a] * p[i][b];
                for (int k = 0; k < 3; ++k) {
                    if (k == i) continue;
                    cross_sq += p[i][a] * p[i][a] * p[k][b];
                    cross_ab += p[i][a] * p[k][a] * p[i][b];
                }
            }
            const float triple = p[0][a] * p[1][a] * p[2][b] + p[0][a] * p[2][a] * p[1][b] +
                                 p[1][a] * p[2][a] * p[0][b];
            return same / 20.0f + cross_sq / 60.0f + cross_ab / 30.0f + triple / 60.0f;
        };
        // xy is the x derivative of x^2 y / 2, hence n.x, the half and j(0, 1).
        const float sxy = rho / 2.0f * n.x * j(0, 1);
        const float sxz = rho / 2.0f * n.x * j(0, 2);
        const float syz = rho / 2.0f * n.y * j(1, 2);
        r.second[1][0] += sxy;
        r.second[0][1] += sxy;
        r.second[2][0] += sxz;
        r.second[0][2] += sxz;
        r.second[2][1] += syz;
        r.second[1][2] += syz;
    }
    return r;
}

AffineBodyMoments accumulate_vertex_moments(const std::vector<tavra::float3>& positions,
                                            const std::vector<float>& masses, uint32_t first_vertex,
                                            uint32_t end_vertex) {
    AffineBodyMoments r;
    for (uint32_t v = first_vertex; v < end_vertex; ++v) {
        const float w = masses[v];
        const tavra::float3 p = positions[v];
        r.mass += w;
        r.first += w * p;
        for (int c = 0; c < 3; ++c) r.second[c] += (w * p[c]) * p;
    }
    return r;
}

AffineMassMatrix make_affine_mass_matrix(const AffineBodyMoments& moments) {
    float m4[4][4];
    m4[0][0] = moments.mass;
    for (int k = 1; k < 4; ++k) m4[0][k] = m4[k][0] = moments.first[k - 1];
    // Index 0 is the translation and 1 to 3 are the columns of A, so the moments shift by one:
    // m4[1][2] is the xy moment.
    for (int i = 1; i < 4; ++i)
        for (int j = 1; j < 4; ++j) m4[i][j] = moments.second[j - 1][i - 1];
    AffineMassMatrix m12;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int a = 0; a < 3; ++a) m12(3 * i + a, 3 * j + a) = m4[i][j];
    return m12;
}

// Raises a zero or negative diagonal entry to FLT_EPSILON. Just the entry k changes, so
// reduce_affine_mass_matrix sees the clamp only where k is a multiple of 3.
void clamp_mass_diagonal(AffineMassMatrix& m12, uint32_t k) { m12(k, k) = std::max(FLT_EPSILON, m12(k, k)); }

tavra::float4x4 reduce_affine_mass_matrix(const AffineMassMatrix& m12) {
    tavra::float4x4 m4;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m4[c][r] = m12(3 * r, 3 * c);
    return m4;
}

}  // namespace qlt::Initializer

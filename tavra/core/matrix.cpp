/*
 * Computes the determinant and inverse of 4x4 float matrices in closed form, without pivoting or
 * loops. Both build the same set of twelve 2x2 minors, and the inverse reuses them for its
 * cofactors as well as for the determinant.
 */
#include "tavra/core/matrix.h"

namespace tavra {

namespace {
// Cofactor expansion in 2x2 sub-determinants of the first two and last two columns.
struct Minors4 {
    // s0 to s5 take the index pairs 01, 02, 03, 12, 13, 23, and c5 down to c0 take the
    // complementary pairs 23, 13, 12, 03, 02, 01. Minors whose numbers add up to 5 therefore
    // belong together in det().
    float s0, s1, s2, s3, s4, s5, c5, c4, c3, c2, c1, c0;
    explicit Minors4(const float4x4& m)
        : s0(m[0][0] * m[1][1] - m[1][0] * m[0][1]),
          s1(m[0][0] * m[1][2] - m[1][0] * m[0][2]),
          s2(m[0][0] * m[1][3] - m[1][0] * m[0][3]),
          s3(m[0][1] * m[1][2] - m[1][1] * m[0][2]),
          s4(m[0][1] * m[1][3] - m[1][1] * m[0][3]),
          s5(m[0][2] * m[1][3] - m[1][2] * m[0][3]),
          c5(m[2][2] * m[3][3] - m[3][2] * m[2][3]),
          c4(m[2][1] * m[3][3] - m[3][1] * m[2][3]),
          c3(m[2][1] * m[3][2] - m[3][1] * m[2][2]),
          c2(m[2][0] * m[3][3] - m[3][0] * m[2][3]),
          c1(m[2][0] * m[3][2] - m[3][0] * m[2][2]),
          c0(m[2][0] * m[3][1] - m[3][0] * m[2][1]) {}
    // For a diagonal matrix of 2, 3, 4, 5 only s0 = 6 and c5 = 20 are nonzero, giving 120.
    float det() const { return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0; }
};
}  // namespace

float determinant(const float4x4& m) { return Minors4{m}.det(); }

float4x4 inverse(const float4x4& a) {
    // Rows of the textbook formula are columns here: work on the transpose.
    const float4x4 m = transpose(a);
    const Minors4 k{m};
    // A singular matrix is not reported: the determinant 0 makes inv infinite and the entries
    // infinite or NaN, so callers that may have one must test the determinant first.
    const float inv = 1.0f / k.det();
    float4x4 r;
    // Each entry is a signed 3x3 cofactor divided by the determinant. Entries with second index 0
    // or 1 use the c minors, those with 2 or 3 the s minors. For a diagonal of 2, 4, 5, 10 this
    // one is 4 * 50 / 400 = 0.5.
    r[0][0] = (m[1][1] * k.c5 - m[1][2] * k.c4 + m[1][3] * k.c3) * inv;
    r[0][1] = (-m[0][1] * k.c5 + m[0][2] * k.c4 - m[0][3] * k.c3) * inv;
    r[0][2] = (m[3][1] * k.s5 - m[3][2] * k.s4 + m[3][3] * k.s3) * inv;
    r[0][3] = (-m[2][1] * k.s5 + m[2][2] * k.s4 - m[2][3] * k.s3) * inv;
    r[1][0] = (-m[1][0] * k.c5 + m[1][2] * k.c2 - m[1][3] * k.c1) * inv;
    r[1][1] = (m[0][0] * k.c5 - m[0][2] * k.c2 + m[0][3] * k.c1) * inv;
    r[1][2] = (-m[3][0] * k.s5 + m[3][2] * k.s2 - m[3][3] * k.s1) * inv;
    r[1][3] = (m[2][0] * k.s5 - m[2][2] * k.s2 + m[2][3] * k.s1) * inv;
    r[2][0] = (m[1][0] * k.c4 - m[1][1] * k.c2 + m[1][3] * k.c0) * inv;
    r[2][1] = (-m[0][0] * k.c4 + m[0][1] * k.c2 - m[0][3] * k.c0) * inv;
    r[2][2] = (m[3][0] * k.s4 - m[3][1] * k.s2 + m[3][3] * k.s0) * inv;
    r[2][3] = (-m[2][0] * k.s4 + m[2][1] * k.s2 - m[2][3] * k.s0) * inv;
    r[3][0] = (-m[1][0] * k.c3 + m[1][1] * k.c1 - m[1][2] * k.c0) * inv;
    r[3][1] = (m[0][0] * k.c3 - m[0][1] * k.c1 + m[0][2] * k.c0) * inv;
    r[3][2] = (-m[3][0] * k.s3 + m[3][1] * k.s1 - m[3][2] * k.s0) * inv;
    r[3][3] = (m[2][0] * k.s3 - m[2][1] * k.s1 + m[2][2] * k.s0) * inv;
    // The inverse of a transpose is the transpose of the inverse, so this undoes the transpose
    // taken at the start; the two must be kept or removed together.
    return transpose(r);
}

}  // namespace tavra

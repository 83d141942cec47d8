/*
 * Builds small square matrix arithmetic on top of Vector. Sums, differences and scaling work on
 * whole columns through detail::generate_columns, and the matrix product is the matrix-vector
 * product applied to every column of the right operand. Operators return new matrices and the
 * compound forms assign such a result back, so an operand may also be the target. The 2x2 and 3x3
 * inverses scale the adjugate by the reciprocal of determinant(). The make_ functions take their
 * scalars in storage order, down one column and then the next.
 */
#pragma once
// Square float matrices, column-major: m[c] is column c, m[c][r] the entry in row r.
// Default-constructed host matrices are zero; kernels that want the identity say so
// with make_float3x3(1.0f).
#include "tavra/core/vector.h"

namespace tavra {

template <size_t N>
struct Matrix {
    // The braces zero every column through Vector's member initializers; diagonal() relies on this
    // and writes nothing but the diagonal.
    Vector<float, N> cols[N]{};
    constexpr Matrix() = default;
    // Accepts exactly N arguments, all of type Vector<float, N>, so a scalar or a column of
    // another length does not match. It is not explicit, which lets the make_ functions return a
    // braced list of columns.
    template <typename... C>
        requires(sizeof...(C) == N && (std::is_same_v<std::remove_cvref_t<C>, Vector<float, N>> && ...))
    constexpr Matrix(const C&... c) : cols{c...} {}
    constexpr Vector<float, N>& operator[](size_t c) { return cols[c]; }
    constexpr const Vector<float, N>& operator[](size_t c) const { return cols[c]; }
    static constexpr Matrix identity() { return diagonal(1.0f); }
    static constexpr Matrix diagonal(float s) {
        Matrix m;
        for (size_t i = 0; i < N; i++) m.cols[i][i] = s;
        return m;
    }
};

using float2x2 = Matrix<2>;
using float3x3 = Matrix<3>;
using float4x4 = Matrix<4>;
static_assert(sizeof(float2x2) == 16);
// Three columns of 16 bytes: the padding lane of each float3 counts in the stride, so the matrix
// spans 12 floats, not 9.
static_assert(sizeof(float3x3) == 48 && alignof(float3x3) == 16 && std::is_standard_layout_v<float3x3>);
static_assert(sizeof(float4x4) == 64);

namespace detail {
// Stores f(c) for c from 0 to N-1 in a fresh matrix. The callers' lambdas hold their operands by
// reference, which is sound because f is not kept beyond this call.
template <size_t N, typename F>
constexpr Matrix<N> generate_columns(F&& f) {
    Matrix<N> m;
    for (size_t c = 0; c < N; c++) m.cols[c] = f(c);
    return m;
}
}  // namespace detail

template <size_t N>
constexpr Matrix<N> operator+(const Matrix<N>& a, const Matrix<N>& b) {
    return detail::generate_columns<N>([&](size_t c) { return a[c] + b[c]; });
}
template <size_t N>
constexpr Matrix<N> operator-(const Matrix<N>& a, const Matrix<N>& b) {
    return detail::generate_columns<N>([&](size_t c) { return a[c] - b[c]; });
}
template <size_t N>
constexpr Matrix<N> operator-(const Matrix<N>& a) {
    return detail::generate_columns<N>([&](size_t c) { return -a[c]; });
}
template <size_t N>
constexpr Matrix<N> operator*(const Matrix<N>& a, float s) {
    return detail::generate_columns<N>([&](size_t c) { return a[c] * s; });
}
template <size_t N>
constexpr Matrix<N> operator*(float s, const Matrix<N>& a) { return a * s; }
template <size_t N>
constexpr Matrix<N> operator/(const Matrix<N>& a, float s) {
    return detail::generate_columns<N>([&](size_t c) { return a[c] / s; });
}
// Sums the columns weighted by the lanes of v, starting from column 0. With columns (1, 2) and (3,
// 4) and v = (5, 6): (5, 10) + (18, 24) = (23, 34).
template <size_t N>
constexpr Vector<float, N> operator*(const Matrix<N>& m, const Vector<float, N>& v) {
    Vector<float, N> r = m[0] * v[0];
    for (size_t c = 1; c < N; c++) r += m[c] * v[c];
    return r;
}
// Column c of the product is a applied to column c of b, so when the product is applied to a
// vector, b acts first and a second.
template <size_t N>
constexpr Matrix<N> operator*(const Matrix<N>& a, const Matrix<N>& b) {
    return detail::generate_columns<N>([&](size_t c) { return a * b[c]; });
}
template <size_t N>
constexpr Matrix<N>& operator+=(Matrix<N>& a, const Matrix<N>& b) { return a = a + b; }
template <size_t N>
constexpr Matrix<N>& operator-=(Matrix<N>& a, const Matrix<N>& b) { return a = a - b; }
template <size_t N>
constexpr Matrix<N>& operator*=(Matrix<N>& a, float s) { return a = a * s; }
// The product is complete before it is assigned, so a *= a reads the old entries throughout. b
// stands on the right: a becomes a * b, not b * a.
template <size_t N>
constexpr Matrix<N>& operator*=(Matrix<N>& a, const Matrix<N>& b) { return a = a * b; }

template <size_t N>
constexpr Matrix<N> transpose(const Matrix<N>& m) {
    Matrix<N> t;
    for (size_t c = 0; c < N; c++)
        for (size_t r = 0; r < N; r++) t[r][c] = m[c][r];
    return t;
}

// With columns (1, 2) and (3, 4): 1 * 4 - 3 * 2 = -2.
constexpr float determinant(const float2x2& m) { return m[0][0] * m[1][1] - m[1][0] * m[0][1]; }
// Expands along row 0, whose entries are m[0][0], m[1][0] and m[2][0], with alternating signs.
constexpr float determinant(const float3x3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
           m[1][0] * (m[0][1] * m[2][2] - m[2][1] * m[0][2]) +
           m[2][0] * (m[0][1] * m[1][2] - m[1][1] * m[0][2]);
}
float determinant(const float4x4& m);

// Needs a non-zero determinant, which is not tested here. With columns (1, 2) and (3, 4), inv_det
// is -0.5 and the result has columns (-2, 1) and (1.5, -0.5).
constexpr float2x2 inverse(const float2x2& m) {
    const float inv_det = 1.0f / determinant(m);
    float2x2 r;
    r[0][0] = m[1][1] * inv_det;
    r[0][1] = -m[0][1] * inv_det;
    r[1][0] = -m[1][0] * inv_det;
    r[1][1] = m[0][0] * inv_det;
    return r;
}
// Adjugate times 1 / determinant, under the same precondition as the 2x2 form. Column 0 of the
// result holds the cofactors of row 0 of m, the same three brackets that determinant() sums, so
// row 0 of m times that column gives 1.
constexpr float3x3 inverse(const float3x3& m) {
    const float inv_det = 1.0f / determinant(m);
    float3x3 r;
    r[0][0] = (m[1][1] * m[2][2] - m[2][1] * m[1][2]) * inv_det;
    r[0][1] = (m[2][1] * m[0][2] - m[0][1] * m[2][2]) * inv_det;
    r[0][2] = (m[0][1] * m[1][2] - m[1][1] * m[0][2]) * inv_det;
    r[1][0] = (m[2][0] * m[1][2] - m[1][0] * m[2][2]) * inv_det;
    r[1][1] = (m[0][0] * m[2][2] - m[2][0] * m[0][2]) * inv_det;
    r[1][2] = (m[1][0] * m[0][2] - m[0][0] * m[1][2]) * inv_det;
    r[2][0] = (m[1][0] * m[2][1] - m[2][0] * m[1][1]) * inv_det;
    r[2][1] = (m[2][0] * m[0][1] - m[0][0] * m[2][1]) * inv_det;
    r[2][2] = (m[0][0] * m[1][1] - m[1][0] * m[0][1]) * inv_det;
    return r;
}
float4x4 inverse(const float4x4& m);

// make_floatNxN: s·I from one scalar, N columns, or N·N scalars column by column.
constexpr float2x2 make_float2x2(float s) { return float2x2::diagonal(s); }
constexpr float2x2 make_float2x2(const float2& c0, const float2& c1) { return {c0, c1}; }
// The first digit is the column: make_float2x2(1, 2, 3, 4) has the rows (1, 3) and (2, 4). Values
// written out row by row would give the transpose.
constexpr float2x2 make_float2x2(float m00, float m01, float m10, float m11) {
    return {float2{m00, m01}, float2{m10, m11}};
}
constexpr float3x3 make_float3x3(float s) { return float3x3::diagonal(s); }
constexpr float3x3 make_float3x3(const float3& c0, const float3& c1, const float3& c2) {
    return {c0, c1, c2};
}
constexpr float3x3 make_float3x3(float m00, float m01, float m02, float m10, float m11, float m12,
                                 float m20, float m21, float m22) {
    return {float3{m00, m01, m02}, float3{m10, m11, m12}, float3{m20, m21, m22}};
}
// Upper-left 3x3 block.
constexpr float3x3 make_float3x3(const float4x4& m) {
    // xyz() builds new 3-vectors, so row 3 is dropped rather than left in the padding lanes.
    // Column 3, the translation of an affine matrix that acts on column vectors, is dropped too.
    return {m[0].xyz(), m[1].xyz(), m[2].xyz()};
}
constexpr float4x4 make_float4x4(float s) { return float4x4::diagonal(s); }
constexpr float4x4 make_float4x4(const float4& c0, const float4& c1, const float4& c2,
                                 const float4& c3) {
    return {c0, c1, c2, c3};
}
constexpr float4x4 make_float4x4(float m00, float m01, float m02, float m03, float m10, float m11,
                                 float m12, float m13, float m20, float m21, float m22, float m23,
                                 float m30, float m31, float m32, float m33) {
    return {float4{m00, m01, m02, m03}, float4{m10, m11, m12, m13}, float4{m20, m21, m22, m23},
            float4{m30, m31, m32, m33}};
}

}  // namespace tavra

#pragma once

// Small fixed-size float matrices and vectors shared by kernels and host code.
// Everything is column-major like the framework's float2x2/float3x3: a stored
// vector is a column, so m[c][r] is the element in row r of column c.

#include <array>
#include <cstddef>

#include "Solver/Core/errors.h"
#include "tavra/compute.h"

namespace qlt {

namespace detail {
template <size_t M>
struct XMatrixColumn;
template <>
struct XMatrixColumn<2> {
    using type = tavra::float2;
};
template <>
struct XMatrixColumn<3> {
    using type = tavra::float3;
};
}  // namespace detail

// N columns of M floats (M is 2 or 3): an M-row by N-column matrix.
template <size_t N, size_t M>
struct XMatrix {
    static_assert(M == 2 || M == 3, "XMatrix columns are float2 or float3");
    using Column = typename detail::XMatrixColumn<M>::type;

    std::array<Column, N> vec{};  // vec[c] is column c

    constexpr Column& operator[](size_t c) { return vec[c]; }
    constexpr const Column& operator[](size_t c) const { return vec[c]; }
};

// N floats stored as N/3 float3 blocks; element k is vec[k/3][k%3].
template <size_t N>
struct LargeVector {
    static_assert(N % 3 == 0, "LargeVector length is a multiple of 3");
    std::array<tavra::float3, N / 3> vec{};

    // Sum of the squares of all N elements, block by block in order.
    float squared_norm() const {
        float sum = 0.f;
        for (size_t k = 0; k < N / 3; ++k) sum += tavra::dot(vec[k], vec[k]);
        return sum;
    }
};

// Block position of element (column I, row J) of a LargeMatrix, fixed at compile time.
template <size_t I, size_t J>
struct LargeMatrixIndex {
    static constexpr size_t block_i = I / 3;
    static constexpr size_t block_j = J / 3;
    static constexpr size_t inner_i = I % 3;
    static constexpr size_t inner_j = J % 3;
};

// N columns by M rows stored as 3x3 blocks: mat[p][q] holds columns 3p..3p+2 and
// rows 3q..3q+2, itself column-major. Host values start at zero; code that
// accumulates into one still clears it explicitly (set_zero), so nothing relies
// on the default.
template <size_t N, size_t M>
struct LargeMatrix {
    static_assert(N % 3 == 0 && M % 3 == 0, "LargeMatrix sizes are multiples of 3");
    std::array<std::array<tavra::float3x3, M / 3>, N / 3> mat{};

    void set_zero() {
        for (auto& column_blocks : mat)
            for (auto& block : column_blocks) block = tavra::float3x3{};
    }

    // Element in column i, row j.
    float& scalar(size_t i, size_t j) {
        QLT_ASSERT(i < N && j < M);
        return mat[i / 3][j / 3][i % 3][j % 3];
    }
    float scalar(size_t i, size_t j) const {
        QLT_ASSERT(i < N && j < M);
        return mat[i / 3][j / 3][i % 3][j % 3];
    }

    // Element in column I, row J, with the block arithmetic done at compile time.
    template <size_t I, size_t J>
    float& element() {
        static_assert(I < N && J < M, "LargeMatrix element outside the shape");
        using Index = LargeMatrixIndex<I, J>;
        return mat[Index::block_i][Index::block_j][Index::inner_i][Index::inner_j];
    }
    template <size_t I, size_t J>
    float element() const {
        static_assert(I < N && J < M, "LargeMatrix element outside the shape");
        using Index = LargeMatrixIndex<I, J>;
        return mat[Index::block_i][Index::block_j][Index::inner_i][Index::inner_j];
    }

    // Column i as an M-vector: block q is column i%3 of mat[i/3][q].
    LargeVector<M> column(size_t i) const {
        QLT_ASSERT(i < N);
        LargeVector<M> result;
        for (size_t q = 0; q < M / 3; ++q) result.vec[q] = mat[i / 3][q][i % 3];
        return result;
    }
};

// Layouts are part of the device contract: buffers of these types are copied
// byte for byte, and float3/float3x3 occupy 16-byte slots per column.
static_assert(sizeof(XMatrix<2, 3>) == 32 && alignof(XMatrix<2, 3>) == 16,
              "XMatrix<2,3>: two 16-byte float3 columns, same layout as a box buffer element");
static_assert(sizeof(XMatrix<3, 2>) == 24 && alignof(XMatrix<3, 2>) == 8,
              "XMatrix<3,2>: three 8-byte float2 columns");
static_assert(sizeof(XMatrix<4, 3>) == 64 && alignof(XMatrix<4, 3>) == 16,
              "XMatrix<4,3>: four 16-byte float3 columns (the points of one CCD query)");
static_assert(sizeof(LargeVector<6>) == 32 && alignof(LargeVector<6>) == 16,
              "LargeVector<6>: two float3 blocks, the same layout as XMatrix<2,3>");
static_assert(sizeof(LargeVector<9>) == 48 && alignof(LargeVector<9>) == 16,
              "LargeVector<9>: three float3 blocks");
static_assert(sizeof(LargeMatrix<6, 6>) == 4 * 48 && alignof(LargeMatrix<6, 6>) == 16,
              "LargeMatrix<6,6>: 2x2 float3x3 blocks of 48 bytes");
static_assert(sizeof(LargeMatrix<6, 9>) == 6 * 48 && alignof(LargeMatrix<6, 9>) == 16,
              "LargeMatrix<6,9>: 2x3 float3x3 blocks of 48 bytes");
static_assert(sizeof(LargeMatrix<9, 9>) == 9 * 48 && alignof(LargeMatrix<9, 9>) == 16,
              "LargeMatrix<9,9>: 3x3 float3x3 blocks of 48 bytes");

// ---- LargeMatrix / LargeVector arithmetic -------------------------------------

// Every element multiplied by s.
template <size_t N, size_t M>
LargeMatrix<N, M> operator*(float s, const LargeMatrix<N, M>& A) {
    LargeMatrix<N, M> result;
    for (size_t p = 0; p < N / 3; ++p)
        for (size_t q = 0; q < M / 3; ++q) result.mat[p][q] = s * A.mat[p][q];
    return result;
}

// A·x: block q of the result is the sum over p of mat[p][q]·x.vec[p], in order of p.
template <size_t N, size_t M>
LargeVector<M> operator*(const LargeMatrix<N, M>& A, const LargeVector<N>& x) {
    LargeVector<M> result;
    for (size_t q = 0; q < M / 3; ++q) {
        tavra::float3 sum{};
        for (size_t p = 0; p < N / 3; ++p) sum = sum + A.mat[p][q] * x.vec[p];
        result.vec[q] = sum;
    }
    return result;
}

template <size_t N, size_t M>
LargeMatrix<N, M> operator+(const LargeMatrix<N, M>& A, const LargeMatrix<N, M>& B) {
    LargeMatrix<N, M> result;
    for (size_t p = 0; p < N / 3; ++p)
        for (size_t q = 0; q < M / 3; ++q) result.mat[p][q] = A.mat[p][q] + B.mat[p][q];
    return result;
}

// a·bᵀ: column c is a·b[c], so the element in row r, column c is a[r]·b[c].
inline tavra::float3x3 outer_product(const tavra::float3& a, const tavra::float3& b) {
    return tavra::make_float3x3(a * b.x, a * b.y, a * b.z);
}

// a·bᵀ for N-vectors: block mat[p][q] is outer_product(a.vec[q], b.vec[p]).
template <size_t N>
LargeMatrix<N, N> outer_product(const LargeVector<N>& a, const LargeVector<N>& b) {
    LargeMatrix<N, N> result;
    for (size_t p = 0; p < N / 3; ++p)
        for (size_t q = 0; q < N / 3; ++q) result.mat[p][q] = outer_product(a.vec[q], b.vec[p]);
    return result;
}

// ---- XMatrix arithmetic -------------------------------------------------------

// Every column multiplied by s.
template <size_t N, size_t M>
XMatrix<N, M> mult(float s, const XMatrix<N, M>& X) {
    XMatrix<N, M> result;
    for (size_t c = 0; c < N; ++c) result.vec[c] = s * X.vec[c];
    return result;
}

template <size_t N, size_t M>
XMatrix<N, M> operator*(float s, const XMatrix<N, M>& X) {
    return mult(s, X);
}

// X·B with B an N by N matrix: column c of the result is the sum over k of X.vec[k]·B[c][k].
template <size_t N, size_t M>
XMatrix<N, M> operator*(const XMatrix<N, M>& X, const tavra::Matrix<N>& B) {
    XMatrix<N, M> result;
    for (size_t c = 0; c < N; ++c) {
        typename XMatrix<N, M>::Column sum{};
        for (size_t k = 0; k < N; ++k) sum = sum + X.vec[k] * B[c][k];
        result.vec[c] = sum;
    }
    return result;
}

// Xᵀ: result.vec[i][j] = X.vec[j][i].
template <size_t N, size_t M>
XMatrix<M, N> transpose(const XMatrix<N, M>& X) {
    XMatrix<M, N> result;
    for (size_t i = 0; i < M; ++i)
        for (size_t j = 0; j < N; ++j) result.vec[i][j] = X.vec[j][i];
    return result;
}

// The transpose of a two-column matrix, under the name the closest-point code uses.
inline XMatrix<3, 2> transpose_2x3(const XMatrix<2, 3>& X) { return transpose(X); }

// A·B for A of M rows by N columns and B of N rows by M columns: the M by M
// product, R[c][r] = sum over k of A.vec[k][r]·B.vec[c][k].
template <size_t N, size_t M>
tavra::Matrix<M> mult(const XMatrix<N, M>& A, const XMatrix<M, N>& B) {
    tavra::Matrix<M> result;
    for (size_t c = 0; c < M; ++c)
        for (size_t r = 0; r < M; ++r) {
            float sum = 0.f;
            for (size_t k = 0; k < N; ++k) sum += A.vec[k][r] * B.vec[c][k];
            result[c][r] = sum;
        }
    return result;
}

// A·x: y[r] = sum over k of A.vec[k][r]·x[k].
template <size_t N, size_t M>
tavra::Vector<float, M> mult(const XMatrix<N, M>& A, const tavra::Vector<float, N>& x) {
    tavra::Vector<float, M> result;
    for (size_t r = 0; r < M; ++r) {
        float sum = 0.f;
        for (size_t k = 0; k < N; ++k) sum += A.vec[k][r] * x[k];
        result[r] = sum;
    }
    return result;
}

// Column-wise sum.
template <size_t N, size_t M>
XMatrix<N, M> add(const XMatrix<N, M>& A, const XMatrix<N, M>& B) {
    XMatrix<N, M> result;
    for (size_t c = 0; c < N; ++c) result.vec[c] = A.vec[c] + B.vec[c];
    return result;
}

inline XMatrix<4, 3> makeFloat4x3(const tavra::float3& p0, const tavra::float3& p1,
                                  const tavra::float3& p2, const tavra::float3& p3) {
    return XMatrix<4, 3>{{p0, p1, p2, p3}};
}

// ---- scalar helpers -----------------------------------------------------------

// True when a component is NaN; infinities do not count.
template <typename T, size_t N>
bool is_nan_vec(const tavra::Vector<T, N>& v) {
    bool result = false;
    for (size_t k = 0; k < N; ++k)
        if (tavra::isnan(v[k])) result = true;
    return result;
}

// a when a < b, else b: equal operands and NaNs give b, so min_scalar(-0, +0) is +0.
template <typename T, typename U>
constexpr auto min_scalar(T a, U b) {
    return a < b ? a : b;
}

// a when a > b, else b.
template <typename T, typename U>
constexpr auto max_scalar(T a, U b) {
    return a > b ? a : b;
}

}  // namespace qlt

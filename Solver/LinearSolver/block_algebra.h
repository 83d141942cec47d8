#pragma once
// Small dense blocks of the multilevel preconditioner, shared by its host
// loops and its kernels: node values of 3 unknowns (a DOF) or 6 (a coarse
// node: 3 translations and 3 rotations), the blocks that couple them, their
// products, the inverse of a symmetric positive definite diagonal block and
// the orthonormal basis of a near-null space (Cholesky QR).
//
// Blocks are column-major like float3x3: element (r, c) is v[c * R + r].
// Storage is float; the factorisations run in double on the host and store
// float results.
#include <array>
#include <cmath>
#include <cstdint>

#include "tavra/compute.h"

namespace qlt::multilevel {

// The block products run in the innermost loops of the cycle and the set-up.
#define QLT_BLOCK_INLINE [[gnu::always_inline]] inline

template <uint32_t N>
struct Values {
    std::array<float, N> v{};
    float& operator[](uint32_t k) { return v[k]; }
    float operator[](uint32_t k) const { return v[k]; }
};

template <uint32_t R, uint32_t C>
struct Block {
    std::array<float, R * C> v{};
    float& operator()(uint32_t r, uint32_t c) { return v[c * R + r]; }
    float operator()(uint32_t r, uint32_t c) const { return v[c * R + r]; }
};

using Values6 = Values<6>;
using Block33 = Block<3, 3>;
using Block36 = Block<3, 6>;
using Block66 = Block<6, 6>;

static_assert(sizeof(Block66) == 144 && sizeof(Block36) == 72 && sizeof(Values6) == 24,
              "blocks are packed floats, uploaded byte for byte");

inline Block33 to_block(const tavra::float3x3& m) {
    Block33 b;
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t r = 0; r < 3; ++r) b(r, c) = m[c][r];
    return b;
}

template <uint32_t N>
QLT_BLOCK_INLINE Values<N> operator*(float s, const Values<N>& a) {
    Values<N> r;
    for (uint32_t k = 0; k < N; ++k) r[k] = s * a[k];
    return r;
}
template <uint32_t N>
QLT_BLOCK_INLINE float dot(const Values<N>& a, const Values<N>& b) {
    float s = 0.0f;
    for (uint32_t k = 0; k < N; ++k) s += a[k] * b[k];
    return s;
}

// y + m x, summed over the columns in order.
template <uint32_t R, uint32_t C>
QLT_BLOCK_INLINE Values<R> multiply_add(const Values<R>& y, const Block<R, C>& m, const Values<C>& x) {
    Values<R> s = y;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t r = 0; r < R; ++r) s[r] += m(r, c) * x[c];
    return s;
}
// acc + a b.
template <uint32_t R, uint32_t K, uint32_t C>
QLT_BLOCK_INLINE Block<R, C> multiply_add(const Block<R, C>& acc, const Block<R, K>& a, const Block<K, C>& b) {
    Block<R, C> s = acc;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t k = 0; k < K; ++k) {
            const float bk = b(k, c);
            for (uint32_t r = 0; r < R; ++r) s(r, c) += a(r, k) * bk;
        }
    return s;
}
// acc + a^T b.
template <uint32_t K, uint32_t R, uint32_t C>
QLT_BLOCK_INLINE Block<R, C> multiply_transposed_add(const Block<R, C>& acc, const Block<K, R>& a, const Block<K, C>& b) {
    Block<R, C> s = acc;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t r = 0; r < R; ++r) {
            float t = 0.0f;
            for (uint32_t k = 0; k < K; ++k) t += a(k, r) * b(k, c);
            s(r, c) += t;
        }
    return s;
}
template <uint32_t R, uint32_t C>
QLT_BLOCK_INLINE Block<R, C> operator*(float s, const Block<R, C>& a) {
    Block<R, C> b;
    for (uint32_t k = 0; k < R * C; ++k) b.v[k] = s * a.v[k];
    return b;
}
template <uint32_t R, uint32_t C>
QLT_BLOCK_INLINE Block<R, C> operator+(const Block<R, C>& a, const Block<R, C>& b) {
    Block<R, C> s;
    for (uint32_t k = 0; k < R * C; ++k) s.v[k] = a.v[k] + b.v[k];
    return s;
}

// Values of a node of a level of W unknowns: the DOFs of level 0 are the
// solver's float3 vectors.
template <uint32_t W>
struct NodeValue {
    using type = Values<W>;
};
template <>
struct NodeValue<3> {
    using type = tavra::float3;
};

// The same products on float3 DOF values.
QLT_BLOCK_INLINE tavra::float3 multiply_add(const tavra::float3& y, const Block33& m, const tavra::float3& x) {
    return tavra::float3{y.x + ((m(0, 0) * x.x + m(0, 1) * x.y) + m(0, 2) * x.z),
                         y.y + ((m(1, 0) * x.x + m(1, 1) * x.y) + m(1, 2) * x.z),
                         y.z + ((m(2, 0) * x.x + m(2, 1) * x.y) + m(2, 2) * x.z)};
}
QLT_BLOCK_INLINE tavra::float3 multiply_add(const tavra::float3& y, const Block36& m, const Values6& x) {
    float s0 = y.x, s1 = y.y, s2 = y.z;
    for (uint32_t c = 0; c < 6; ++c) {
        s0 += m(0, c) * x[c];
        s1 += m(1, c) * x[c];
        s2 += m(2, c) * x[c];
    }
    return tavra::float3{s0, s1, s2};
}

template <uint32_t R, uint32_t C>
QLT_BLOCK_INLINE Block<C, R> transposed(const Block<R, C>& m) {
    Block<C, R> t;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t r = 0; r < R; ++r) t(c, r) = m(r, c);
    return t;
}

template <uint32_t R, uint32_t C>
QLT_BLOCK_INLINE float frobenius_norm(const Block<R, C>& m) {
    float s = 0.0f;
    for (float x : m.v) s += x * x;
    return std::sqrt(s);
}

template <uint32_t N>
bool is_finite(const Block<N, N>& m) {
    bool ok = true;
    for (float x : m.v) ok &= std::fabs(x) <= 3.4028235e38f;
    return ok;
}

// The inverse of the symmetric part of m by a Cholesky factorisation in
// double, or false when m is not numerically positive definite (a pivot at
// most 1e-9 of its diagonal entry, or not finite). The inverse is exactly
// symmetric, so the smoother it serves keeps the cycle symmetric.
template <uint32_t N>
bool spd_inverse(const Block<N, N>& m, Block<N, N>& inverse) {
    double l[N][N] = {};
    for (uint32_t c = 0; c < N; ++c)
        for (uint32_t r = c; r < N; ++r) l[r][c] = 0.5 * (double(m(r, c)) + double(m(c, r)));
    for (uint32_t k = 0; k < N; ++k) {
        const double diagonal = l[k][k];
        double d = diagonal;
        for (uint32_t j = 0; j < k; ++j) d -= l[k][j] * l[k][j];
        if (!(d > 1e-9 * diagonal) || !std::isfinite(d)) return false;
        l[k][k] = std::sqrt(d);
        for (uint32_t r = k + 1; r < N; ++r) {
            double s = l[r][k];
            for (uint32_t j = 0; j < k; ++j) s -= l[r][j] * l[k][j];
            l[r][k] = s / l[k][k];
        }
    }
    // L^-1 column by column, then (L^-1)^T L^-1.
    double li[N][N] = {};
    for (uint32_t c = 0; c < N; ++c) {
        li[c][c] = 1.0 / l[c][c];
        for (uint32_t r = c + 1; r < N; ++r) {
            double s = 0.0;
            for (uint32_t j = c; j < r; ++j) s -= l[r][j] * li[j][c];
            li[r][c] = s / l[r][r];
        }
    }
    for (uint32_t c = 0; c < N; ++c)
        for (uint32_t r = c; r < N; ++r) {
            double s = 0.0;
            for (uint32_t k = r; k < N; ++k) s += li[k][r] * li[k][c];
            inverse(r, c) = float(s);
            inverse(c, r) = float(s);
        }
    return true;
}

// Orthonormal basis of the columns of a tall matrix B given by its Gram
// matrix G = B^T B: G = R^T R, and Q = B R^-1 is what the caller forms per
// block row with apply_inverse_r. A column whose pivot is at most 1e-10 of
// the largest diagonal entry of G depends on the columns before it: it is
// dead, its row of R is zero and the caller's Q column is zero.
struct GramFactor {
    std::array<std::array<double, 6>, 6> r{};     // upper triangular, row-major
    std::array<std::array<double, 6>, 6> r_inv{};  // inverse on the live columns
    std::array<bool, 6> live{};
};

inline GramFactor factor_gram(const std::array<std::array<double, 6>, 6>& g) {
    GramFactor f;
    double largest = 0.0;
    for (uint32_t k = 0; k < 6; ++k) largest = std::fmax(largest, g[k][k]);
    // Cholesky of G on its live columns: G = R^T R.
    for (uint32_t k = 0; k < 6; ++k) {
        double d = g[k][k];
        for (uint32_t j = 0; j < k; ++j) d -= f.r[j][k] * f.r[j][k];
        f.live[k] = d > 1e-10 * largest && std::isfinite(d);
        if (!f.live[k]) continue;
        f.r[k][k] = std::sqrt(d);
        for (uint32_t c = k + 1; c < 6; ++c) {
            double s = g[k][c];
            for (uint32_t j = 0; j < k; ++j) s -= f.r[j][k] * f.r[j][c];
            f.r[k][c] = s / f.r[k][k];
        }
    }
    // R^-1 on the live columns (back substitution per column).
    for (uint32_t c = 0; c < 6; ++c) {
        if (!f.live[c]) continue;
        f.r_inv[c][c] = 1.0 / f.r[c][c];
        for (int r = int(c) - 1; r >= 0; --r) {
            if (!f.live[r]) continue;
            double s = 0.0;
            for (uint32_t j = uint32_t(r) + 1; j <= c; ++j) s += f.r[r][j] * f.r_inv[j][c];
            f.r_inv[r][c] = -s / f.r[r][r];
        }
    }
    return f;
}

}  // namespace qlt::multilevel

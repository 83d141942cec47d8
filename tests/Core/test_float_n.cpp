/*
 * Checks the small fixed-size matrix and vector types against their device byte layout and against
 * plain dense loops. Matrices are addressed column first: scalar(i, j) is column i, row j, and
 * LargeMatrix<N, M> maps an N-vector to an M-vector. Random inputs come from fixed seeds and hold
 * small integers, which lets the helpers compare results exactly. The remaining tests fix
 * conventions that callers depend on, such as which factor of an outer product supplies the rows
 * and which operand wins a tie.
 */
#include "Solver/Core/float_n.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using qlt::LargeMatrix;
using qlt::LargeVector;
using qlt::XMatrix;
using tavra::float2;
using tavra::float2x2;
using tavra::float3;
using tavra::float3x3;

// Integer-valued entries keep every product and sum exact in float, so results
// can be compared with == against a plain dense loop.
float small_int(std::mt19937& rng) { return float(int(rng() % 11) - 5); }

template <size_t N, size_t M>
LargeMatrix<N, M> random_large_matrix(std::mt19937& rng) {
    LargeMatrix<N, M> A;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < M; ++j) A.scalar(i, j) = small_int(rng);
    return A;
}

template <size_t N>
LargeVector<N> random_large_vector(std::mt19937& rng) {
    LargeVector<N> x;
    // Element k is lane k % 3 of block k / 3, so k = 7 is vec[2].y. The padding lane of each
    // float3 slot is skipped.
    for (size_t k = 0; k < N; ++k) x.vec[k / 3][k % 3] = small_int(rng);
    return x;
}

template <size_t N>
float element(const LargeVector<N>& x, size_t k) {
    return x.vec[k / 3][k % 3];
}

// Looks at raw bytes, so it also covers padding lanes that an element-wise comparison would miss.
// A negative zero counts as nonzero here, because its sign bit is set.
template <typename T>
bool all_bytes_zero(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes)
        if (b != 0) return false;
    return true;
}

// scalar(i, j) must land at the byte the device layout gives it: block column
// i/3, block row j/3 (48-byte float3x3 blocks, row blocks contiguous), then
// column i%3 (16-byte float3 slot) and row j%3.
template <size_t N, size_t M>
void expect_large_matrix_byte_layout() {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < M; ++j) {
            // A new zero-filled matrix for every element leaves a single 1 in memory, so reading 1
            // at the expected offset proves the position.
            LargeMatrix<N, M> A;
            A.scalar(i, j) = 1.f;
            // For LargeMatrix<6, 9>, element (4, 7) lies in block column 1, block row 2: (1 * 3 +
            // 2) * 48 + 1 * 16 + 1 * 4 = 260.
            const size_t expected = ((i / 3) * (M / 3) + j / 3) * 48 + (i % 3) * 16 + (j % 3) * 4;
            float at_offset;
            std::memcpy(&at_offset, reinterpret_cast<const unsigned char*>(&A) + expected, sizeof(float));
            EXPECT_EQ(at_offset, 1.f) << "LargeMatrix<" << N << "," << M << "> element (" << i << "," << j << ")";
        }
}

TEST(FloatN, LargeMatrixElementsSitAtTheirDeviceByteOffsets) {
    expect_large_matrix_byte_layout<6, 6>();
    // The non-square shape matters: with N equal to M, a stride of N / 3 blocks in place of M / 3
    // would go unnoticed.
    expect_large_matrix_byte_layout<6, 9>();
    expect_large_matrix_byte_layout<9, 9>();
}

TEST(FloatN, ColumnsOfXMatrixAndBlocksOfLargeVectorUseSixteenByteSlots) {
    XMatrix<2, 3> X;
    // A float3 column fills 16 bytes, so z of column 1 is at byte 24; tightly packed columns would
    // put it at 20.
    X.vec[1].z = 7.f;
    float f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&X) + 16 + 8, sizeof f);
    EXPECT_EQ(f, 7.f);

    XMatrix<3, 2> T;
    T.vec[2].y = 5.f;  // float2 columns are packed at 8 bytes
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&T) + 2 * 8 + 4, sizeof f);
    EXPECT_EQ(f, 5.f);

    LargeVector<9> v;
    v.vec[2].x = 3.f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&v) + 32, sizeof f);
    EXPECT_EQ(f, 3.f);
}

TEST(FloatN, HostValuesStartAtZeroAndSetZeroClearsEveryBlock) {
    EXPECT_TRUE(all_bytes_zero(XMatrix<2, 3>{}));
    EXPECT_TRUE(all_bytes_zero(XMatrix<3, 2>{}));
    EXPECT_TRUE(all_bytes_zero(XMatrix<4, 3>{}));
    EXPECT_TRUE(all_bytes_zero(LargeVector<9>{}));
    EXPECT_TRUE(all_bytes_zero(LargeMatrix<9, 9>{}));

    // A kernel that wants the framework's identity-filled declaration writes it
    // explicitly; set_zero must then clear all of it, padding lanes included.
    LargeMatrix<6, 6> A;
    // Every block becomes an identity, the off-diagonal ones too, so this is not the 6x6 identity:
    // scalar(3, 0) reads 1.
    for (auto& column_blocks : A.mat)
        for (auto& block : column_blocks) block = tavra::make_float3x3(1.f);
    EXPECT_EQ(A.scalar(3, 0), 1.f);
    EXPECT_EQ(A.scalar(4, 1), 1.f);
    EXPECT_EQ(A.scalar(1, 0), 0.f);
    A.set_zero();
    EXPECT_TRUE(all_bytes_zero(A));
}

TEST(FloatN, BlockOrientationMapsUpperRightBlockOntoTheFirstRows) {
    LargeMatrix<6, 6> A;
    A.mat[1][0] = tavra::make_float3x3(1.f);  // columns 3..5, rows 0..2
    EXPECT_EQ(A.scalar(3, 0), 1.f);
    EXPECT_EQ(A.scalar(0, 3), 0.f);
    LargeVector<6> x;
    x.vec[0] = float3{1.f, 2.f, 3.f};
    x.vec[1] = float3{4.f, 5.f, 6.f};
    // The block in column 1, row 0 carries x.vec[1] into y.vec[0]. With the two block indices
    // swapped, {1, 2, 3} would show up in y.vec[1] instead.
    const LargeVector<6> y = A * x;
    EXPECT_TRUE(tavra::all(y.vec[0] == float3{4.f, 5.f, 6.f}));
    EXPECT_TRUE(tavra::all(y.vec[1] == float3{}));
}

// Matrix-vector product, scaling and sum against a dense loop over scalar(i, j):
// result element j = sum over columns i of A(i, j)·x_i.
template <size_t N, size_t M>
void expect_products_match_dense(std::mt19937& rng) {
    const auto A = random_large_matrix<N, M>(rng);
    const auto B = random_large_matrix<N, M>(rng);
    const auto x = random_large_vector<N>(rng);
    // The result has M elements, not N: a <6, 9> matrix takes 6 values and returns 9.
    const LargeVector<M> y = A * x;
    const LargeMatrix<N, M> scaled = -2.f * A;
    const LargeMatrix<N, M> sum = A + B;
    for (size_t j = 0; j < M; ++j) {
        float expected = 0.f;
        for (size_t i = 0; i < N; ++i) expected += A.scalar(i, j) * element(x, i);
        EXPECT_EQ(element(y, j), expected) << "row " << j;
        for (size_t i = 0; i < N; ++i) {
            EXPECT_EQ(scaled.scalar(i, j), -2.f * A.scalar(i, j));
            EXPECT_EQ(sum.scalar(i, j), A.scalar(i, j) + B.scalar(i, j));
        }
    }
}

TEST(FloatN, LargeMatrixArithmeticMatchesDenseLoops) {
    // One generator runs through all three shapes, so each gets different entries, while the fixed
    // seed makes a failure repeatable.
    std::mt19937 rng(7);
    expect_products_match_dense<6, 6>(rng);
    expect_products_match_dense<6, 9>(rng);
    expect_products_match_dense<9, 9>(rng);
}

TEST(FloatN, OuterProductsPutRowsOfTheFirstAndColumnsOfTheSecondFactor) {
    const float3x3 P = qlt::outer_product(float3{1.f, 2.f, 3.f}, float3{4.f, 5.f, 6.f});
    // Column c is the first factor scaled by element c of the second, so P[1] = 5 * {1, 2, 3}.
    // Swapping the factors would transpose the result.
    EXPECT_TRUE(tavra::all(P[0] == float3{4.f, 8.f, 12.f}));
    EXPECT_TRUE(tavra::all(P[1] == float3{5.f, 10.f, 15.f}));
    EXPECT_TRUE(tavra::all(P[2] == float3{6.f, 12.f, 18.f}));

    std::mt19937 rng(11);
    const auto a6 = random_large_vector<6>(rng), b6 = random_large_vector<6>(rng);
    const auto a9 = random_large_vector<9>(rng), b9 = random_large_vector<9>(rng);
    const LargeMatrix<6, 6> P6 = qlt::outer_product<6>(a6, b6);
    const LargeMatrix<9, 9> P9 = qlt::outer_product<9>(a9, b9);
    for (size_t c = 0; c < 9; ++c)
        for (size_t r = 0; r < 9; ++r) {
            // The loops run to 9 for the larger product; without this guard they would index past
            // the end of the 6x6 one.
            if (c < 6 && r < 6) {
                EXPECT_EQ(P6.scalar(c, r), element(a6, r) * element(b6, c));
            }
            EXPECT_EQ(P9.scalar(c, r), element(a9, r) * element(b9, c));
        }
}

TEST(FloatN, ColumnAndCompileTimeAccessReachTheSameElementsAsScalar) {
    std::mt19937 rng(3);
    LargeMatrix<6, 9> J = random_large_matrix<6, 9>(rng);
    for (size_t i = 0; i < 6; ++i) {
        const LargeVector<9> column = J.column(i);
        // A column of a <6, 9> matrix has 9 elements and crosses three row blocks, so column() has
        // to gather it from separate float3x3 blocks.
        for (size_t k = 0; k < 9; ++k) EXPECT_EQ(element(column, k), J.scalar(i, k)) << i << "," << k;
    }
    const LargeVector<9> c4 = J.column(4);  // column 1 of the blocks mat[1][0..2]
    for (size_t q = 0; q < 3; ++q) EXPECT_TRUE(tavra::all(c4.vec[q] == J.mat[1][q][1]));

    // The pairs the shear Hessian and the derivative builder write.
    LargeMatrix<6, 6> H;
    // The values all differ, so writing (3, 0) where (0, 3) was meant would be caught by the reads
    // below.
    H.element<0, 3>() = 1.f;
    H.element<1, 4>() = 2.f;
    H.element<2, 5>() = 3.f;
    H.element<3, 0>() = 4.f;
    H.element<4, 1>() = 5.f;
    H.element<5, 2>() = 6.f;
    EXPECT_EQ(H.scalar(0, 3), 1.f);
    EXPECT_EQ(H.scalar(1, 4), 2.f);
    EXPECT_EQ(H.scalar(2, 5), 3.f);
    EXPECT_EQ(H.scalar(3, 0), 4.f);
    EXPECT_EQ(H.scalar(4, 1), 5.f);
    EXPECT_EQ(H.scalar(5, 2), 6.f);
    // Block and inner indices are quotient and remainder by 3: 5 = 1 * 3 + 2 and 7 = 2 * 3 + 1.
    static_assert(qlt::LargeMatrixIndex<5, 7>::block_i == 1 && qlt::LargeMatrixIndex<5, 7>::inner_i == 2 &&
                  qlt::LargeMatrixIndex<5, 7>::block_j == 2 && qlt::LargeMatrixIndex<5, 7>::inner_j == 1);
    // 99 lies outside the random range of -5 to 5, so it cannot have been there already.
    J.element<5, 7>() = 99.f;
    EXPECT_EQ(J.scalar(5, 7), 99.f);
}

TEST(FloatN, SquaredNormSumsEveryElement) {
    LargeVector<9> v;
    v.vec[0] = float3{1.f, 2.f, 3.f};
    v.vec[1] = float3{-4.f, 0.f, 0.f};
    v.vec[2] = float3{0.f, 0.f, 5.f};
    EXPECT_EQ(v.squared_norm(), 1.f + 4.f + 9.f + 16.f + 25.f);
}

TEST(FloatN, TransposeAndTwoByTwoProducts) {
    const XMatrix<2, 3> X{{float3{1.f, 2.f, 3.f}, float3{4.f, -5.f, 6.f}}};
    const XMatrix<3, 2> T = qlt::transpose(X);
    const XMatrix<3, 2> T2 = qlt::transpose_2x3(X);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(T.vec[i][j], X.vec[j][i]);
            EXPECT_EQ(T2.vec[i][j], X.vec[j][i]);
        }

    // Gram matrix: R[c][r] = dot(X.vec[c], X.vec[r]).
    const float2x2 G = qlt::mult(T, X);
    for (size_t c = 0; c < 2; ++c)
        for (size_t r = 0; r < 2; ++r) EXPECT_EQ(G[c][r], tavra::dot(X.vec[c], X.vec[r]));

    const float3 x{2.f, -1.f, 3.f};
    // Each component is one column of X dotted with x: 2 - 2 + 9 = 9 and 8 + 5 + 18 = 31.
    const float2 y = qlt::mult(T, x);
    EXPECT_EQ(y.x, tavra::dot(X.vec[0], x));
    EXPECT_EQ(y.y, tavra::dot(X.vec[1], x));
}

TEST(FloatN, XMatrixTimesTwoByTwoCombinesColumns) {
    const XMatrix<2, 3> X{{float3{1.f, 2.f, 3.f}, float3{4.f, 5.f, 6.f}}};
    const XMatrix<2, 3> same = X * tavra::make_float2x2(1.f);
    // This matrix is symmetric, so it would also pass if B were read transposed; the general B
    // below, with unequal off-diagonal entries, rules that out.
    const XMatrix<2, 3> swapped = X * tavra::make_float2x2(float2{0.f, 1.f}, float2{1.f, 0.f});
    EXPECT_TRUE(tavra::all(same.vec[0] == X.vec[0]) && tavra::all(same.vec[1] == X.vec[1]));
    EXPECT_TRUE(tavra::all(swapped.vec[0] == X.vec[1]) && tavra::all(swapped.vec[1] == X.vec[0]));

    // General B: column c = X.vec[0]·B[c][0] + X.vec[1]·B[c][1].
    const float2x2 B = tavra::make_float2x2(2.f, -1.f, 3.f, 4.f);
    const XMatrix<2, 3> XB = X * B;
    for (size_t c = 0; c < 2; ++c)
        EXPECT_TRUE(tavra::all(XB.vec[c] == X.vec[0] * B[c][0] + X.vec[1] * B[c][1])) << c;

    const XMatrix<2, 3> half = 0.5f * X;
    EXPECT_TRUE(tavra::all(half.vec[1] == float3{2.f, 2.5f, 3.f}));
}

TEST(FloatN, FourColumnConstructionScalingAndSum) {
    const float3 p[4] = {{1.f, 0.f, 0.f}, {0.f, 2.f, 0.f}, {0.f, 0.f, 3.f}, {4.f, 5.f, 6.f}};
    const XMatrix<4, 3> X = qlt::makeFloat4x3(p[0], p[1], p[2], p[3]);
    // X + 2X must equal 3X, which is exact for these small integers.
    const XMatrix<4, 3> S = qlt::add(X, qlt::mult(2.f, X));
    for (size_t c = 0; c < 4; ++c) {
        EXPECT_TRUE(tavra::all(X.vec[c] == p[c]));
        EXPECT_TRUE(tavra::all(S.vec[c] == 3.f * p[c]));
    }
}

TEST(FloatN, NaNTestIgnoresInfinities) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The case {-inf, inf, -inf} rules out testing the sum of the lanes, since adding opposite
    // infinities itself produces NaN.
    const struct {
        float3 v;
        bool expected;
    } cases[] = {
        {{inf, 0.f, 0.f}, false}, {{-inf, inf, -inf}, false}, {{0.f, nan, 0.f}, true},
        {{-inf, 1.f, nan}, true}, {{nan, 0.f, 0.f}, true},    {{1.f, 2.f, 3.f}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(qlt::is_nan_vec(c.v), c.expected) << fmt::format("{}", c.v);
}

TEST(FloatN, MinAndMaxScalarReturnTheSecondOperandOnTiesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Both functions act like "a < b ? a : b", or the same with ">". A comparison with NaN is
    // false, which selects the second operand, so argument order matters: a NaN survives only in
    // second place. std::min and std::max return their first argument in these cases and are no
    // drop-in replacement.
    EXPECT_EQ(qlt::min_scalar(nan, 1.f), 1.f);
    EXPECT_TRUE(std::isnan(qlt::min_scalar(1.f, nan)));
    EXPECT_EQ(qlt::max_scalar(nan, 1.f), 1.f);
    EXPECT_TRUE(std::isnan(qlt::max_scalar(1.f, nan)));
    // The two zeros compare equal, so EXPECT_EQ could not tell which operand came back; the sign
    // bit can.
    EXPECT_FALSE(std::signbit(qlt::min_scalar(-0.f, +0.f)));
    EXPECT_TRUE(std::signbit(qlt::min_scalar(+0.f, -0.f)));
    EXPECT_TRUE(std::signbit(qlt::max_scalar(+0.f, -0.f)));
    EXPECT_EQ(qlt::min_scalar(-2.f, 3.f), -2.f);
    EXPECT_EQ(qlt::max_scalar(-2.f, 3.f), 3.f);
}

}  // namespace

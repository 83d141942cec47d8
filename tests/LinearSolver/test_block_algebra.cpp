/*
 * Checks the small fixed-size block operations against Eigen's dense arithmetic in double
 * precision. Random blocks from fixed seeds are widened to Eigen matrices, the same expression is
 * evaluated both ways, and the difference is held to a tolerance. The later tests check defining
 * properties instead: an inverse times its matrix gives the identity, unsuitable blocks are
 * refused, and a Gram factor yields orthonormal columns that reproduce the input.
 */
#include "Solver/LinearSolver/block_algebra.h"
#include "Solver/LinearSolver/multilevel_preconditioner.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <random>

namespace qlt::multilevel {
namespace {

// Widens to double, so that the reference arithmetic adds almost no rounding of its own and a
// difference shows the error of the block code.
template <uint32_t R, uint32_t C>
Eigen::MatrixXd dense(const Block<R, C>& b) {
    Eigen::MatrixXd m(R, C);
    for (uint32_t r = 0; r < R; ++r)
        for (uint32_t c = 0; c < C; ++c) m(r, c) = b(r, c);
    return m;
}
// The generator is taken by reference and advances, so successive calls give different blocks
// while a fixed seed repeats the whole sequence.
template <uint32_t R, uint32_t C>
Block<R, C> random_block(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Block<R, C> b;
    for (float& x : b.v) x = u(rng);
    return b;
}

TEST(BlockAlgebra, ProductsMatchDenseArithmetic) {
    std::mt19937 rng(7);
    const Block36 a = random_block<3, 6>(rng);
    const Block66 b = random_block<6, 6>(rng);
    const Block33 d = random_block<3, 3>(rng);
    const Block36 acc = random_block<3, 6>(rng);
    // Entries lie within [-1, 1], so an accumulator plus six products stays within 7 in magnitude,
    // where neighbouring floats are about 5e-7 apart; 1e-5 leaves room for several roundings.
    EXPECT_LT((dense(multiply_add(acc, a, b)) - (dense(acc) + dense(a) * dense(b))).norm(), 1e-5);
    EXPECT_LT((dense(multiply_add(acc, d, a)) - (dense(acc) + dense(d) * dense(a))).norm(), 1e-5);
    // Transposing only moves values, so this comparison can be exact.
    EXPECT_EQ(dense(transposed(a)), dense(a).transpose());
    const Block66 acc6 = random_block<6, 6>(rng);
    EXPECT_LT((dense(multiply_transposed_add(acc6, a, a)) - (dense(acc6) + dense(a).transpose() * dense(a))).norm(),
              1e-5);
    const Values6 x{{1, -2, 3, 0.5f, -1, 2}};
    const tavra::float3 p{0.25f, -1.0f, 2.0f};
    Eigen::VectorXd xe(6), pe(3);
    for (uint32_t k = 0; k < 6; ++k) xe[k] = x[k];
    for (uint32_t k = 0; k < 3; ++k) pe[k] = p[k];
    const tavra::float3 ax = multiply_add(p, a, x);
    const Eigen::VectorXd ax_e = pe + dense(a) * xe;
    // The zero accumulator reduces multiply_add to the plain product d p.
    const tavra::float3 dp = multiply_add(tavra::float3{}, d, p);
    const Eigen::VectorXd dp_e = dense(d) * pe;
    const Values6 bx = multiply_add(x, b, x);
    const Eigen::VectorXd bx_e = xe + dense(b) * xe;
    const Eigen::VectorXd atp_e = dense(a).transpose() * pe;
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(ax[k], ax_e[k], 1e-5);
        EXPECT_NEAR(dp[k], dp_e[k], 1e-5);
        // The per-unknown forms of the cycle: a row of m v, a row of m^T v.
        EXPECT_NEAR(row_times(a, k, x), (dense(a) * xe)[k], 1e-5);
    }
    // These results have six entries: b is 6x6, and the transpose of the 3x6 block a maps three
    // values to six. Hence column_times takes k up to 5, row_times only up to 2.
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(bx[k], bx_e[k], 1e-5);
        EXPECT_NEAR(column_times(a, k, p), atp_e[k], 1e-5);
    }
}

TEST(BlockAlgebra, SpdInverseOrRefusal) {
    std::mt19937 rng(11);
    const Block66 g = random_block<6, 6>(rng);
    // g^T g has no negative eigenvalue, and adding 0.1 to the diagonal lifts each to at least 0.1,
    // so the block is positive definite whatever g was drawn.
    Block66 spd = multiply_transposed_add(Block66{}, g, g);
    for (uint32_t k = 0; k < 6; ++k) spd(k, k) += 0.1f;
    Block66 inverse;
    ASSERT_TRUE(spd_inverse(spd, inverse));
    EXPECT_LT((dense(inverse) * dense(spd) - Eigen::MatrixXd::Identity(6, 6)).norm(), 1e-3);
    EXPECT_EQ(dense(inverse), dense(inverse).transpose());
    // Only the symmetric part is read.
    Block66 skewed = spd;
    // Opposite shifts leave the mean of the two entries, and so the symmetric part, unchanged.
    // Code reading just one triangle would invert a different matrix and fail below.
    skewed(0, 5) += 0.5f;
    skewed(5, 0) -= 0.5f;
    Block66 same;
    ASSERT_TRUE(spd_inverse(skewed, same));
    // Not an exact comparison, because adding and subtracting 0.5 can already round the two
    // entries.
    EXPECT_LT((dense(same) - dense(inverse)).norm(), 1e-6 * dense(inverse).norm());
    // Indefinite, singular (a zero row) and non-finite blocks are refused.
    Block33 indefinite;
    // The first pivot is 1 and the second -1, so a check of the first pivot alone would miss this
    // block.
    indefinite(0, 0) = 1.0f;
    indefinite(1, 1) = -1.0f;
    indefinite(2, 2) = 1.0f;
    Block33 singular;
    singular(0, 0) = 2.0f;
    singular(2, 2) = 2.0f;
    Block33 nan_block = singular;
    // Comparisons with NaN are false, so a test written as "pivot <= 0" would let this block
    // through.
    nan_block(1, 1) = std::numeric_limits<float>::quiet_NaN();
    Block33 out;
    EXPECT_FALSE(spd_inverse(indefinite, out));
    EXPECT_FALSE(spd_inverse(singular, out));
    EXPECT_FALSE(spd_inverse(nan_block, out));
}

// Cholesky QR of the near-null space of three points: Q = B R^-1 is
// orthonormal and B = Q R; with the points on a line, the rotation about it
// is dead.
TEST(BlockAlgebra, GramFactorOrthonormalisesAndDropsDeadColumns) {
    // The rows of one point at offset d: three unit translations, then the rotation columns e_k x
    // d. For d = (1, 0, 0) column 3 is zero, since turning about x does not move a point on that
    // axis.
    const auto rigid = [](const tavra::float3& d) {
        Block36 b;
        for (uint32_t k = 0; k < 3; ++k) b(k, k) = 1.0f;
        b(1, 3) = -d.z, b(2, 3) = d.y, b(0, 4) = d.z, b(2, 4) = -d.x, b(0, 5) = -d.y, b(1, 5) = d.x;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<tavra::float3> points;
        // Expected number of independent columns. Points on the x axis lose column 3, leaving 5; a
        // single point at the origin loses all three rotations, leaving 3.
        uint32_t live;
    };
    const Case cases[] = {
        {"triangle", {{0.1f, 0, 0}, {-0.05f, 0, 0.08f}, {-0.05f, 0.02f, -0.08f}}, 6},
        {"on the x axis", {{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}}, 5},
        {"one point", {{0, 0, 0}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accumulates B^T B point by point. The factorisation receives only this matrix; the
        // stacked b is kept to check its result.
        std::array<std::array<double, 6>, 6> g{};
        Eigen::MatrixXd b(3 * c.points.size(), 6);
        for (size_t p = 0; p < c.points.size(); ++p) {
            const Block36 rows = rigid(c.points[p]);
            b.middleRows(3 * p, 3) = dense(rows);
            for (uint32_t r = 0; r < 6; ++r)
                for (uint32_t k = 0; k < 6; ++k) g[r][k] += (dense(rows).transpose() * dense(rows))(r, k);
        }
        const GramFactor f = factor_gram(g);
        uint32_t live = 0;
        Eigen::MatrixXd r_inv = Eigen::MatrixXd::Zero(6, 6), r = Eigen::MatrixXd::Zero(6, 6);
        for (uint32_t i = 0; i < 6; ++i) {
            live += f.live[i];
            for (uint32_t k = 0; k < 6; ++k) r_inv(i, k) = f.r_inv[i][k], r(i, k) = f.r[i][k];
        }
        EXPECT_EQ(live, c.live);
        const Eigen::MatrixXd q = b * r_inv;
        Eigen::MatrixXd identity = Eigen::MatrixXd::Zero(6, 6);
        // A dead column must come out as zero in Q, so its diagonal entry is 0 here: the line case
        // expects diag(1, 1, 1, 0, 1, 1).
        for (uint32_t i = 0; i < 6; ++i) identity(i, i) = f.live[i];
        EXPECT_LT((q.transpose() * q - identity).norm(), 1e-9);
        // This holds with dead columns too, because in these cases the dropped columns of B are
        // themselves zero.
        EXPECT_LT((q * r - b).norm(), 1e-9 * b.norm());
    }
}

}  // namespace
}  // namespace qlt::multilevel

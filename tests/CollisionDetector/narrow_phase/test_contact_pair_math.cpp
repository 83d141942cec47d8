// Per-pair arithmetic: admission predicates, the vertex weight rule, the
// clamped barrier, PSD pair blocks with friction, and the DOF entries of soft
// and affine sides.
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>

namespace qlt::contact {
namespace {

TEST(ContactPairMath, InvalidCombos) {
    const VertexProperty free0 = VertexProperty::make(0, false, false), fixed0 = VertexProperty::make(0, true, false);
    const VertexProperty body1 = VertexProperty::make(1, false, true), body2 = VertexProperty::make(2, false, true);
    const VertexProperty soft1 = VertexProperty::make(1, false, false);
    EXPECT_TRUE(is_invalid_combo(body1, body1));
    EXPECT_FALSE(is_invalid_combo(body1, body2));
    EXPECT_FALSE(is_invalid_combo(body1, soft1));  // same index, one rigid
    EXPECT_TRUE(is_invalid_combo(fixed0, VertexProperty::make(5, true, false)));
    EXPECT_FALSE(is_invalid_combo(free0, soft1));
    // Whole primitives: a partly free triangle can still be hit by a pinned point.
    EXPECT_FALSE(is_invalid_primitive_pair(std::array{fixed0}, std::array{fixed0, free0, free0}));
    EXPECT_TRUE(is_invalid_primitive_pair(std::array{fixed0}, std::array{fixed0, fixed0, fixed0}));
    EXPECT_TRUE(is_invalid_primitive_pair(std::array{body1, body1}, std::array{body1, body1}));
    EXPECT_FALSE(is_invalid_primitive_pair(std::array{body1, body1}, std::array{body2, body2}));
}

TEST(ContactPairMath, WeightTable) {
    CollisionPair::CollisionPairTemplate p{};
    p.coeffs = {0, 0, 0.25f, 0.5f};
    const std::array<std::pair<uint32_t, std::array<float, 4>>, 5> table = {{{1, {1, 0, -1, 0}},
                                                                            {2, {1, 0, -0.25f, -0.5f}},
                                                                            {4, {1, -0.25f, -0.5f, -0.25f}},
                                                                            {8, {0.25f, 0.75f, -0.5f, -0.5f}},
                                                                            {0, {0, 0, 0, 0}}}};
    for (const auto& [type, w] : table) {
        p.indices = {0, 1, 2, 3};
        if (type) p.set_collision_type(type);
        EXPECT_EQ(pair_vertex_weights(p), w) << type;
    }
}

// Below the floor the barrier continues along its tangent: finite, C1, and
// the stiffness keeps the floor's values.
TEST(ContactPairMath, ClampedBarrierStaysFiniteInsideTheShell) {
    const float r_d = 0.01f, s_min = barrier_floor(r_d);
    EXPECT_EQ(clamped_barrier(0.004f, r_d), ipc::barrier(0.004f, r_d));
    for (float s : {s_min * 0.5f, 0.0f, -0.01f}) {
        const float e = clamped_barrier(s, r_d);
        EXPECT_TRUE(std::isfinite(e));
        EXPECT_GT(e, ipc::barrier(s_min, r_d));
    }
    const DcdStiffness in = dcd_pair_stiffness(0.0015f * 0.0015f, {0, 0.0015f, 0}, 1, 1, 0.002f, r_d, 1);
    const DcdStiffness floor = dcd_pair_stiffness(0.002f + s_min, {0, 1, 0}, 1, 1, 0.0f, r_d, 1);
    EXPECT_TRUE(in.inside_shell);
    EXPECT_FALSE(floor.inside_shell);
    EXPECT_EQ(in.k1, ipc::barrier_first_derivative(s_min, r_d));
    EXPECT_EQ(in.k2, ipc::barrier_second_derivative(s_min, r_d));
}

// The pair block w_i w_j (k2 n n^T + friction) is PSD for k2, lambda >= 0,
// sliding or sticking.
TEST(ContactPairMath, PairBlocksArePositiveSemiDefinite) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int trial = 0; trial < 200; ++trial) {
        CollisionPair::CollisionPairTemplate p{};
        const tavra::float3 n = tavra::normalize(tavra::float3{u(rng), u(rng), u(rng)});
        const float slide = trial % 2 ? 1e-5f : 1e-2f;
        p.indices = {0, 1, 2, 3};
        p.normal = {n.x, n.y, n.z, 1};
        p.coeffs = {-std::abs(u(rng)), std::abs(u(rng)), 0.5f * (u(rng) + 1), 0.25f * (u(rng) + 1)};
        p.friction = {slide * u(rng), slide * u(rng), slide * u(rng), std::abs(u(rng))};
        p.set_collision_type(trial % 3 ? CollisionPair::PT : CollisionPair::EE);
        const PairBlock b = contact_pair_block(p);
        const auto w = pair_vertex_weights(p);
        Eigen::MatrixXd H(12, 12);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) H(3 * i + r, 3 * j + c) = double(w[i]) * w[j] * b.H[c][r];
        const double lowest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(H).eigenvalues().minCoeff();
        EXPECT_GT(lowest, -1e-6 * H.norm()) << trial;
    }
}

// Soft sides list their vertices with the pair weights; an affine side its
// body's four DOFs with J = sum w_i (1, rest_i), the same values the entry
// words give.
TEST(ContactPairMath, DofEntriesOfSoftAndAffineSides) {
    CollisionPair::CollisionPairTemplate p{};
    p.indices = {0, 5, 6, 7};
    p.coeffs = {0, 0, 0.2f, 0.3f};
    p.set_collision_type(CollisionPair::PT);
    const std::vector<tavra::float3> rest = {{9, 9, 9}, {}, {}, {}, {}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
    const uint32_t S = 5;  // vertices 5..7 belong to body 1: DOFs 9..12
    const PairDofEntries e = pair_dof_entries(p, {0xFFFFFFFFu, 1u}, S, rest);
    ASSERT_EQ(e.count_a, 1u);
    ASSERT_EQ(e.count, 5u);
    EXPECT_EQ(e.dof[0], 0u);
    EXPECT_EQ(e.coef[0], 1.0f);
    const float w1 = -0.2f, w2 = -0.3f, w3 = 0.2f + 0.3f - 1.0f;
    const std::array<float, 4> J = {w1 + w2 + w3, w1 * 1, w2 * 2, w3 * 3};
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(e.dof[1 + k], S + 4 + k);
        EXPECT_FLOAT_EQ(e.coef[1 + k], J[k]);
        EXPECT_EQ(entry_coefficient(p, (S + 4 + k) | (k << 28), true, S, rest), e.coef[1 + k]);
    }
    EXPECT_EQ(entry_coefficient(p, 0u, false, S, rest), 1.0f);
}

}  // namespace
}  // namespace qlt::contact

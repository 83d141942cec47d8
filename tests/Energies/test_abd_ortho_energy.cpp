#include "Solver/Energies/abd_ortho_energy.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;

using Axes9 = std::array<double, 9>;  // a0, a1, a2 components

double reference_energy(const Axes9& a, double k) {
    double E = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double e = a[3 * i] * a[3 * j] + a[3 * i + 1] * a[3 * j + 1] + a[3 * i + 2] * a[3 * j + 2] -
                             (i == j ? 1.0 : 0.0);
            E += e * e;
        }
    return k * E;
}

TEST(AbdOrthoElement, HandValues) {
    struct Case {
        AffineAxes a;
        float E;
        std::array<float3, 3> g;
    };
    const float s = 1.5f;
    const Case cases[] = {
        {{float3{2, 0, 0}, float3{0, 1, 0}, float3{0, 0, 1}}, 9.0f, {float3{24, 0, 0}, float3{}, float3{}}},
        {{float3{1, 0, 0}, float3{1, 0, 0}, float3{0, 0, 1}}, 2.0f, {float3{4, 0, 0}, float3{4, 0, 0}, float3{}}},
        // A = s I: E = 3 (s^2 - 1)^2, g_i = 4 (s^2 - 1) s e_i.
        {{float3{s, 0, 0}, float3{0, s, 0}, float3{0, 0, s}},
         3.0f * (s * s - 1) * (s * s - 1),
         {float3{4 * (s * s - 1) * s, 0, 0}, float3{0, 4 * (s * s - 1) * s, 0}, float3{0, 0, 4 * (s * s - 1) * s}}},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(abd_ortho_element_energy(c.a, 1.0f), c.E);
        const auto out = abd_ortho_element_gradient_hessian(c.a, 1.0f);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(tavra::length(out.gradients[i] - c.g[i]), 0.0f, 1e-5f) << i;
    }
    // A = I: diagonal blocks diag(8,4,4), diag(4,8,4), diag(4,4,8); block (r, c), r < c,
    // holds 4 at row c, column r, and block (c, r) holds it at row r, column c.
    const auto id = abd_ortho_element_gradient_hessian({float3{1, 0, 0}, float3{0, 1, 0}, float3{0, 0, 1}}, 1.0f);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row) {
                    float expected = 0;
                    if (i == j && row == col) expected = row == i ? 8.0f : 4.0f;
                    if (i != j && row == j && col == i) expected = 4.0f;
                    EXPECT_EQ(id.blocks[3 * i + j][col][row], expected) << i << j << row << col;
                }
    // A rotation: no energy, no force.
    const AffineAxes rotation{float3{1, 0, 0}, float3{0, 0.6f, 0.8f}, float3{0, -0.8f, 0.6f}};
    EXPECT_NEAR(abd_ortho_element_energy(rotation, 3.0f), 0.0f, 1e-11f);
    for (const float3& g : abd_ortho_element_gradient_hessian(rotation, 3.0f).gradients)
        EXPECT_NEAR(tavra::length(g), 0.0f, 1e-5f);
}

// The 9x9 Hessian of the element, in double, rows and columns by axis
// component (a0.x, a0.y, ..., a2.z).
Eigen::Matrix<double, 9, 9> dense_hessian(const AffineOrthoDerivatives& out) {
    Eigen::Matrix<double, 9, 9> h;
    for (int p = 0; p < 9; ++p)
        for (int q = 0; q < 9; ++q) h(p, q) = out.blocks[3 * (p / 3) + q / 3][q % 3][p % 3];
    return h;
}

// Axes whose A^T A - I has the given eigenvalues (each above -1), turned by
// random rotations on both sides.
AffineAxes axes_with_strain(std::mt19937& rng, const Eigen::Vector3d& strain) {
    std::normal_distribution<double> n;
    const auto rotation = [&] {
        Eigen::Matrix3d m;
        for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = n(rng);
        return Eigen::Matrix3d(Eigen::HouseholderQR<Eigen::Matrix3d>(m).householderQ());
    };
    const Eigen::Vector3d singular = (strain.array() + 1.0).sqrt();
    const Eigen::Matrix3d A = rotation() * singular.asDiagonal() * rotation();
    AffineAxes a;
    for (int i = 0; i < 3; ++i) a[i] = float3{float(A(0, i)), float(A(1, i)), float(A(2, i))};
    return a;
}

// Where A^T A >= I the Hessian is exact: stretched bodies, sheared ones whose
// every direction is stretched, the rest state.
TEST(AbdOrthoElement, ExactDerivativesByFiniteDifferences) {
    std::mt19937 rng(7);
    const Eigen::Vector3d strains[] = {{0.0, 0.0, 0.0}, {0.3, 0.1, 0.0}, {0.5, 0.5, 0.5}, {1.2, 0.05, 0.4},
                                       {0.2, 0.9, 0.0}, {0.01, 0.02, 0.03}};
    for (int trial = 0; trial < 6; ++trial) {
        const AffineAxes a = axes_with_strain(rng, strains[trial]);
        const float k = 2.5f;
        const auto out = abd_ortho_element_gradient_hessian(a, k);
        Axes9 x;
        for (int i = 0; i < 9; ++i) x[i] = a[i / 3][i % 3];
        const double h = 1e-5;
        for (int p = 0; p < 9; ++p) {
            Axes9 xp = x, xm = x;
            xp[p] += h;
            xm[p] -= h;
            const double fd = (reference_energy(xp, k) - reference_energy(xm, k)) / (2 * h);
            // Float gradient of magnitude up to ~100: 1e-4 relative plus rounding.
            EXPECT_NEAR(out.gradients[p / 3][p % 3], fd, 1e-4 * (1 + std::abs(fd))) << "trial " << trial << " p " << p;
            for (int q = 0; q < 9; ++q) {
                Axes9 pp = x, pm = x, mp = x, mm = x;
                pp[p] += h, pp[q] += h;
                pm[p] += h, pm[q] -= h;
                mp[p] -= h, mp[q] += h;
                mm[p] -= h, mm[q] -= h;
                const double fd2 = (reference_energy(pp, k) - reference_energy(pm, k) - reference_energy(mp, k) +
                                    reference_energy(mm, k)) /
                                   (4 * h * h);
                // Block (p/3, q/3), row p%3, column q%3; second differences good to ~1e-4 here.
                EXPECT_NEAR(out.blocks[3 * (p / 3) + q / 3][q % 3][p % 3], fd2, 2e-3 * (1 + std::abs(fd2)))
                    << "trial " << trial << " p " << p << " q " << q;
            }
        }
    }
}

// A body compressed along some direction: the exact Hessian is indefinite
// (a Newton system holding it broke the linear solve). The Hessian is the
// exact one less 4k R_- (x) I, R_- the negative part of R = A^T A - I: positive
// semi-definite, and with the gradient unchanged.
TEST(AbdOrthoElement, CompressedBodiesKeepAPositiveSemiDefiniteHessian) {
    std::mt19937 rng(11);
    const Eigen::Vector3d strains[] = {{-0.3, 0.0, 0.0}, {-0.2, -0.2, -0.2}, {-0.5, 0.4, 0.1}, {-0.9, -0.05, 0.7},
                                       {-0.01, 0.0, 0.01}};
    const float k = 1e4f;
    for (const Eigen::Vector3d& strain : strains) {
        SCOPED_TRACE(testing::Message() << strain.transpose());
        const AffineAxes a = axes_with_strain(rng, strain);
        const Eigen::Matrix<double, 9, 9> h = dense_hessian(abd_ortho_element_gradient_hessian(a, k));
        Eigen::Matrix3d r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r(i, j) = tavra::dot(a[i], a[j]) - (i == j ? 1.0 : 0.0);
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> er(r);
        const Eigen::Matrix3d negative =
            er.eigenvectors() * er.eigenvalues().cwiseMin(0.0).asDiagonal() * er.eigenvectors().transpose();
        // The exact Hessian in double: 4k (G + R (x) I).
        Eigen::Matrix<double, 9, 9> exact = Eigen::Matrix<double, 9, 9>::Zero();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                Eigen::Vector3d ai(a[i].x, a[i].y, a[i].z), aj(a[j].x, a[j].y, a[j].z);
                exact.block<3, 3>(3 * i, 3 * j) += aj * ai.transpose() + r(i, j) * Eigen::Matrix3d::Identity();
                exact.block<3, 3>(3 * i, 3 * i) += aj * aj.transpose();
            }
        exact *= 4.0 * k;
        using Solver9 = Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>;
        EXPECT_LT(Solver9(exact).eigenvalues()(0), -1e-3 * k);
        Eigen::Matrix<double, 9, 9> want = exact;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                want.block<3, 3>(3 * i, 3 * j) -= 4.0 * k * negative(i, j) * Eigen::Matrix3d::Identity();
        // Float entries of up to ~1e5: 1e-5 of the largest.
        EXPECT_LT((h - want).cwiseAbs().maxCoeff(), 1e-5 * want.cwiseAbs().maxCoeff());
        EXPECT_GT(Solver9(h).eigenvalues()(0), -1e-5 * h.norm());
    }
}

class AbdOrtho : public DeviceFixture {};

TEST_F(AbdOrtho, KernelAndTwinAgreeAndEnergyCountsEachBodyOnce) {
    const uint32_t bodies = 300;  // two energy blocks, the second partial
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;
    auto& b = sim.affine_orthogonality;
    double energy = 0;
    for (uint32_t k = 0; k < bodies; ++k) {
        sim.sa_q.push_back(random_float3(-1, 1));
        for (int i = 0; i < 3; ++i) sim.sa_q.push_back(float3{i == 0, i == 1, i == 2} + random_float3(-0.2f, 0.2f));
        b.elements.push_back({4 * k + 1, 4 * k + 2, 4 * k + 3});
        b.stiffness.push_back(k == 5 ? 0.0f : uniform(0.5f, 2.0f));
        b.volume.push_back(uniform(0.1f, 1.0f));
        Axes9 x;
        for (int i = 0; i < 9; ++i) x[i] = sim.sa_q[4 * k + 1 + i / 3][i % 3];
        energy += reference_energy(x, double(b.stiffness[k]) * b.volume[k]);
    }
    b.gradients.assign(3 * bodies, float3{});
    b.hessians.assign(9 * bodies, float3x3{});
    b.triplet_slots.assign(6 * bodies, 0u);
    b.dof_elements_packed = {0};

    const Buffer<float3> q = upload(sim.sa_q);
    AbdOrthoEnergy term(sa_energy.view(), q.view());
    term.compile(compiler);
    auto block = mirror(b);
    clear_energies();
    const Buffer<float3> unused = device.create_buffer<float3>(1);
    term.device_compute_energy(stream, block, unused, bodies);
    term.device_evaluate(stream, block, unused, bodies);
    const auto dev_g = download(block.gradients);
    const auto dev_H = download(block.hessians);
    const auto E = energies();
    term.host_evaluate(sim, mesh);

    EXPECT_NEAR(E[6], energy, 1e-5 * energy);
    EXPECT_EQ(term.host_evaluate(E), double(E[6]));
    for (uint32_t k = 0; k < 3 * bodies; ++k)
        EXPECT_NEAR(tavra::length(dev_g[k] - b.gradients[k]), 0.0f, 1e-5f * (1 + tavra::length(b.gradients[k])));
    for (uint32_t k = 0; k < 9 * bodies; ++k)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(tavra::length(dev_H[k][c] - b.hessians[k][c]), 0.0f, 1e-5f * (1 + tavra::length(b.hessians[k][c])));
    // Zero stiffness: nothing at all.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(all(b.gradients[3 * 5 + i] == float3{}));
    for (int i = 0; i < 9; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(all(b.hessians[9 * 5 + i][c] == float3{}));
}

}  // namespace
}  // namespace qlt

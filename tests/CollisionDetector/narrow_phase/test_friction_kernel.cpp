#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "Solver/CollisionDetector/narrow_phase/friction_kernel.h"

namespace qlt {
namespace {

using tavra::float3;
using tavra::float3x3;
namespace fr = Friction::ipc_barrier;

constexpr float eps = 1e-4f;

// Independent double-precision potential lambda f0(|(I - n n^T) dx|).
double reference_energy(double lambda, const std::array<double, 3>& n, const std::array<double, 3>& dx, double e) {
    const double dn = n[0] * dx[0] + n[1] * dx[1] + n[2] * dx[2];
    double s2 = 0;
    for (int k = 0; k < 3; ++k) s2 += (dx[k] - dn * n[k]) * (dx[k] - dn * n[k]);
    const double s = std::sqrt(s2);
    return lambda * (s < e ? s * s / e - s * s * s / (3 * e * e) : s - e / 3);
}

void expect_matrix_near(const float3x3& a, const float3x3& b, float tol) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(a[c][r], b[c][r], tol) << "row " << r << " column " << c;
}

TEST(FrictionKernel, HandValuesInsideThreshold) {
    // u = (3e-5, 0, 4e-5), s = 5e-5: q = 15000, q1 = 10000, tau = (0.6, 0, 0.8).
    const float3 n{0, 1, 0}, dx{3e-5f, 5.0f, 4e-5f};
    EXPECT_NEAR(fr::compute_friction_energy(1.0f, n, dx, eps), 2.0833e-5f, 1e-9f);
    const auto [g, H] = fr::compute_friction_gradient_hessian(1.0f, n, dx, eps);
    EXPECT_NEAR(g.x, 0.45f, 1e-5f);
    EXPECT_EQ(g.y, 0.0f);
    EXPECT_NEAR(g.z, 0.6f, 1e-5f);
    const float3 tau{0.6f, 0, 0.8f};
    const float3x3 T = tavra::make_float3x3(1.0f, 0, 0, 0, 0, 0, 0, 0, 1.0f);
    expect_matrix_near(H, -5000.0f * outer_product(tau, tau) + 15000.0f * T, 0.05f);
}

TEST(FrictionKernel, StickingAndSlidingRegimes) {
    const float3 n{0, 1, 0};
    const float3x3 T = tavra::make_float3x3(1.0f, 0, 0, 0, 0, 0, 0, 0, 1.0f);
    struct Case {
        float lambda;
        float3 dx;
    };
    // Motion along n only is sticking: no energy, no force, Hessian lambda (2/eps) T.
    for (const Case& c : {Case{1.0f, {0, 3.0f, 0}}, Case{2.5f, {1e-7f, -1.0f, 0}}}) {
        EXPECT_EQ(fr::compute_friction_energy(c.lambda, n, c.dx, eps), 0.0f);
        const auto [g, H] = fr::compute_friction_gradient_hessian(c.lambda, n, c.dx, eps);
        EXPECT_TRUE(all(g == float3{}));
        expect_matrix_near(H, c.lambda * (2.0f / eps) * T, 1e-3f * c.lambda * 2.0f / eps);
    }
    // Well above eps (s = 1): energy lambda (s - eps/3), force lambda tau,
    // lambda / s across tau and lambda (1 - eps/s)/s along it.
    const float3 dx{0.6f, -2.0f, 0.8f};
    const float3 tau{0.6f, 0, 0.8f};
    EXPECT_NEAR(fr::compute_friction_energy(3.0f, n, dx, eps), 3.0f * (1.0f - eps / 3.0f), 1e-6f);
    const auto [g, H] = fr::compute_friction_gradient_hessian(3.0f, n, dx, eps);
    EXPECT_NEAR(tavra::length(g - 3.0f * tau), 0.0f, 1e-6f);
    expect_matrix_near(H, 3.0f * (T - eps * outer_product(tau, tau)), 1e-5f);
    // At the edge of sliding nothing holds a slide along tau back.
    const auto H_edge = fr::compute_friction_gradient_hessian(3.0f, n, eps * tau, eps).second;
    EXPECT_NEAR(tavra::length(H_edge * tau), 0.0f, 1e-5f * 3.0f / eps);
    // lambda = 0 switches everything off.
    const auto [g0, H0] = fr::compute_friction_gradient_hessian(0.0f, n, dx, eps);
    EXPECT_EQ(fr::compute_friction_energy(0.0f, n, dx, eps), 0.0f);
    EXPECT_TRUE(all(g0 == float3{}));
    expect_matrix_near(H0, float3x3{}, 0.0f);
}

TEST(FrictionKernel, ContinuousAtThreshold) {
    const float3 n{0, 1, 0};
    const float below = fr::compute_friction_energy(1.0f, n, {eps * (1 - 1e-4f), 0, 0}, eps);
    const float above = fr::compute_friction_energy(1.0f, n, {eps * (1 + 1e-4f), 0, 0}, eps);
    EXPECT_NEAR(below, 2.0f * eps / 3.0f, 2e-8f);  // slope f1 = 1 times the 1e-8 offset
    EXPECT_NEAR(above, 2.0f * eps / 3.0f, 2e-8f);
    const auto gb = fr::compute_friction_gradient_hessian(1.0f, n, {eps * (1 - 1e-4f), 0, 0}, eps).first;
    const auto ga = fr::compute_friction_gradient_hessian(1.0f, n, {eps * (1 + 1e-4f), 0, 0}, eps).first;
    EXPECT_NEAR(gb.x, 1.0f, 1e-3f);  // q s = f1(s) -> 1 from both sides
    EXPECT_NEAR(ga.x, 1.0f, 1e-6f);
}

// The gradient is the potential's everywhere, and so is the Hessian in the
// stick band; past eps the Hessian adds lambda (1 - eps/s)/s along the slip,
// where the potential is linear.
TEST(FrictionKernel, MatchesFiniteDifferencesOfThePotential) {
    // Tilted normal and slips on both sides of eps; away from the kink at s = eps.
    const float3 n = tavra::normalize(float3{0.3f, 0.9f, -0.2f});
    const std::array<double, 3> nd{n.x, n.y, n.z};
    const float3 dirs[] = {{1.0f, 0.2f, 0.4f}, {-0.3f, 0.7f, 0.9f}};
    for (const float3& dir : dirs)
        for (float scale : {3e-5f, 6e-5f, 4e-4f, 0.2f}) {
            const float3 dx = scale * dir;
            SCOPED_TRACE(scale);
            const double lambda = 2.0;
            const auto [g, H] = fr::compute_friction_gradient_hessian(float(lambda), n, dx, eps);
            const float3 u = dx - tavra::dot(dx, n) * n;
            const double s = tavra::length(u);
            const float3 tau = u / float(s);
            const double along = s > eps ? lambda * (1.0 - eps / s) / s : 0.0;
            const std::array<double, 3> x{dx.x, dx.y, dx.z};
            const double h = 1e-3 * scale;
            auto E = [&](std::array<double, 3> p) { return reference_energy(lambda, nd, p, eps); };
            for (int i = 0; i < 3; ++i) {
                auto xp = x, xm = x;
                xp[i] += h;
                xm[i] -= h;
                const double fd = (E(xp) - E(xm)) / (2 * h);
                // Float evaluation of the gradient: relative error ~1e-5 of the force scale lambda.
                EXPECT_NEAR(g[i], fd, 1e-4 * lambda) << "component " << i;
                for (int j = 0; j < 3; ++j) {
                    auto pp = x, pm = x, mp = x, mm = x;
                    pp[i] += h, pp[j] += h;
                    pm[i] += h, pm[j] -= h;
                    mp[i] -= h, mp[j] += h;
                    mm[i] -= h, mm[j] -= h;
                    const double fd2 = (E(pp) - E(pm) - E(mp) + E(mm)) / (4 * h * h) + along * tau[i] * tau[j];
                    // Hessian scale lambda * 2/eps at most; float and O(h^2) error well below 1e-3 of it.
                    EXPECT_NEAR(H[j][i], fd2, 1e-3 * lambda * 2.0 / eps + 1e-3 * std::abs(fd2))
                        << "row " << i << " column " << j;
                }
            }
            EXPECT_NEAR(fr::compute_friction_energy(float(lambda), n, dx, eps), E(x), 1e-5 * E(x) + 1e-12);
        }
}

// The carried slip is the slip cut to the sliding threshold.
TEST(FrictionKernel, CarriedSlipIsCutToTheThreshold) {
    const float eps = 1e-4f;
    const float3 small{3e-5f, 0.0f, -4e-5f}, large{3e-4f, 0.0f, -4e-4f};
    EXPECT_TRUE(tavra::all(fr::slip_to_carry(small, eps) == small));
    const float3 cut = fr::slip_to_carry(large, eps);
    EXPECT_NEAR(cut.x, 0.6e-4f, 1e-10f);
    EXPECT_NEAR(cut.z, -0.8e-4f, 1e-10f);
}

// The stick spring about zero slip, 2 lambda / eps, overshoots the friction
// by lambda s^2 / eps^2 at slip s below eps; from the edge of sliding the
// linearisation is flat, and misses by what the friction lost coming back. A
// slide on at the edge of sliding is its own linearisation.
TEST(FrictionKernel, ModelMissIsWhereTheLinearisationLeavesTheFriction) {
    const float eps = 1e-4f, lambda = 3.0f;
    const float3 n{0, 1, 0}, tau{1, 0, 0};
    struct Case {
        const char* name;
        float from, to;  // slips along tau, in units of eps
        float miss;      // along tau, in units of lambda
    };
    const Case cases[] = {
        {"stick, a small load", 0.0f, 0.45f, -0.2025f},  {"stick, a load of lambda", 0.0f, 0.55f, -0.3025f},
        {"sliding on", 1.0f, 40.0f, 0.0f},               {"sliding, coming back a little", 1.0f, 0.6f, -0.16f},
        {"sliding, turned back", 1.0f, 0.4f, -0.36f},    {"sliding, reversed", 1.0f, -3.0f, -2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float3 miss = fr::friction_model_miss(lambda, n, c.from * eps * tau, c.to * eps * tau, eps);
        EXPECT_NEAR(miss.x, c.miss * lambda, 1e-4f * lambda);
        EXPECT_EQ(miss.y, 0.0f);
        EXPECT_NEAR(miss.z, 0.0f, 1e-6f);
    }
    EXPECT_TRUE(tavra::all(fr::friction_model_miss(0.0f, n, float3{}, 5.0f * eps * tau, eps) == float3{}));
}

}  // namespace
}  // namespace qlt

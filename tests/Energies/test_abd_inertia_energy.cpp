/*
 * Checks the inertia term of affine bodies, each made of four consecutive float3 unknowns coupled
 * by a 4x4 mass matrix. The fixture fills a host record with random bodies. One test runs the
 * device and host passes over every switch combination and compares both with a double-precision
 * reference written out in the test. The other differentiates the reference energy numerically and
 * compares the result with the host gradient.
 */
#include "Solver/Energies/abd_inertia_energy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;
using tavra::float4x4;

class AbdInertia : public InertiaFixture {
protected:
    // 40 bodies: a partial block of 32 on the CPU; every third pinned; odd
    // bodies get a non-symmetric mass matrix, which the term uses as stored.
    static constexpr uint32_t bodies = 40;

    // Body k owns unknowns 4k to 4k + 3, and its output sits at 4 gradients and 16 Hessian blocks
    // per body, so every index formula in the tests depends on this push order.
    void SetUp() override {
        DeviceFixture::SetUp();
        auto& b = sim.affine_inertia;
        for (uint32_t k = 0; k < bodies; ++k) {
            const bool pinned = k % 3 == 0;
            for (uint32_t j = 0; j < 4; ++j) {
                sim.sa_q.push_back(random_float3(-1, 1));
                // Body 1 starts exactly at its prediction, so its gradient must vanish while its
                // Hessian need not.
                sim.sa_q_tilde.push_back(k == 1 ? sim.sa_q.back() : random_float3(-1, 1));
                sim.sa_dof_is_fixed.push_back(pinned ? 1u : 0u);
            }
            b.elements.push_back({4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3});
            b.inertia_scale.push_back(pinned ? 1e3f : 1.0f);
            float4x4 M;
            // Visits only i >= c and writes both mirror entries from one random draw, which keeps
            // M exactly symmetric until the next statement.
            for (int c = 0; c < 4; ++c)
                for (int i = c; i < 4; ++i) M[c][i] = M[i][c] = (c == i ? 2.0f : 0.0f) + uniform(-0.3f, 0.3f);
            if (k % 2 == 1) M[0][2] += 0.5f;
            b.mass_matrix.push_back(M);
        }
        b.gradients.assign(4 * bodies, float3{});
        b.hessians.assign(16 * bodies, float3x3{});
        b.triplet_slots.assign(12 * bodies, 0u);
        b.dof_elements_packed = {0};
    }

    // Evaluates s / (2 h^2) times the sum over c, i of M[c][i] d_c . d_i, with d = q - q_tilde.
    // Positions are a parameter so that the difference test can pass perturbed copies.
    double energy_of(uint32_t k, const std::vector<float3>& q, double h) const {
        const auto& b = sim.affine_inertia;
        double E = 0;
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 4; ++i) {
                const float3 dc = q[4 * k + c] - sim.sa_q_tilde[4 * k + c], di = q[4 * k + i] - sim.sa_q_tilde[4 * k + i];
                E += double(b.mass_matrix[k][c][i]) * (double(dc.x) * di.x + double(dc.y) * di.y + double(dc.z) * di.z);
            }
        return b.inertia_scale[k] * E / (2 * h * h);
    }
};

TEST_P(AbdInertia, SwitchTableOnBothPathsAndEnergy) {
    // Static mode leaves the term as it is: it moves only the prediction.
    [[maybe_unused]] const auto [static_mode, quasi_static, mode] = GetParam();
    apply_switches();
    const double h = params->get_substep_dt();

    // The host pass writes its results into sim.affine_inertia, so below b holds the host output
    // and run the device output.
    const DevicePaths run = run_both_paths<AbdInertiaEnergy>(sim.affine_inertia, float(h), bodies);
    const auto& dev_g = run.gradients;
    const auto& dev_H = run.hessians;
    const auto& E = run.energies;

    const auto& b = sim.affine_inertia;
    double energy = 0;
    for (uint32_t k = 0; k < bodies; ++k) {
        SCOPED_TRACE(k);
        const bool pinned = k % 3 == 0;
        // Under quasi-static mode a free body such as 4 yields nothing in mode 0, only the Hessian
        // in mode 1 and everything in mode 2. A pinned body such as 3 always yields everything.
        const bool full = !quasi_static || pinned || mode == 2;
        const bool hessian = !quasi_static || pinned || mode != 0;
        const double s = b.inertia_scale[k] / (h * h);
        if (full) energy += energy_of(k, sim.sa_q, h);
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 3; ++r) {
                double g = 0;
                for (int i = 0; i < 4; ++i)
                    g += double(b.mass_matrix[k][c][i]) * (sim.sa_q[4 * k + i][r] - sim.sa_q_tilde[4 * k + i][r]);
                g = full ? s * g : 0.0;
                // The added s keeps the tolerance meaningful where the gradient is zero or nearly
                // cancels.
                EXPECT_NEAR(b.gradients[4 * k + c][r], g, 1e-5 * (std::abs(g) + s));
                EXPECT_NEAR(dev_g[4 * k + c][r], b.gradients[4 * k + c][r], 1e-6 * (std::abs(g) + s));
            }
            for (int j = 0; j < 4; ++j) {
                const double m = hessian ? s * b.mass_matrix[k][c][j] : 0.0;
                // Block (c, j) is a multiple of the identity: body 2, c = 1, j = 3 is at 32 + 4 +
                // 3 = 39.
                const float3x3& H = b.hessians[16 * k + 4 * c + j];
                for (int cc = 0; cc < 3; ++cc)
                    for (int rr = 0; rr < 3; ++rr) {
                        EXPECT_NEAR(H[cc][rr], cc == rr ? m : 0.0, 1e-5 * s);
                        EXPECT_NEAR(dev_H[16 * k + 4 * c + j][cc][rr], H[cc][rr], 1e-6 * s);
                    }
            }
        }
    }
    EXPECT_NEAR(E[5], energy, 1e-5 * energy + 1e-3);
    EXPECT_EQ(run.term_entry, double(E[5]));
    for (uint32_t k = 0; k < 8; ++k)
        if (k != 5) EXPECT_EQ(E[k], 0.0f) << "slot " << k;
}

INSTANTIATE_TEST_SUITE_P(AllSwitches, AbdInertia,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Values(0u, 1u, 2u)));

// No parameter exists under TEST_F, so apply_switches must not be called here; the switches keep
// their SceneParams defaults.
TEST_F(AbdInertia, GradientMatchesFiniteDifferencesForSymmetricMass) {
    const double h = params->get_substep_dt();
    AbdInertiaEnergy term({}, {}, sa_energy.view());
    term.host_evaluate(sim, mesh);
    // Odd bodies are skipped: differentiating the energy gives the symmetric part of M, whereas
    // the term multiplies by M as stored.
    for (uint32_t k = 0; k < bodies; k += 2) {
        for (uint32_t dof = 4 * k; dof < 4 * k + 4; ++dof)
            for (int r = 0; r < 3; ++r) {
                auto qp = sim.sa_q, qm = sim.sa_q;
                const float step = 1e-2f;  // the energy is quadratic: central differences are exact up to rounding
                qp[dof][r] += step;
                qm[dof][r] -= step;
                // Divides by the distance between the stored floats, since rounding makes it
                // differ slightly from 2 * step.
                const double fd = (energy_of(k, qp, h) - energy_of(k, qm, h)) / (double(qp[dof][r]) - qm[dof][r]);
                const double scale = sim.affine_inertia.inertia_scale[k] / (h * h);
                EXPECT_NEAR(sim.affine_inertia.gradients[dof][r], fd, 1e-4 * scale) << "body " << k << " dof " << dof;
            }
    }
}

}  // namespace
}  // namespace qlt

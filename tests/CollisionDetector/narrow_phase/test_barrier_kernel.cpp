#include <gtest/gtest.h>

#include <cmath>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"

namespace qlt {
namespace {

struct BarrierCase {
    float d, d_hat, b, b1, b2;
};

TEST(BarrierKernel, HandValues) {
    // b' = (d_hat - d)(2 ln(d/d_hat) - d_hat/d + 1), b'' = (d_hat/d)(2 + d_hat/d) - 2 ln(d/d_hat) - 3.
    const BarrierCase cases[] = {
        {0.5f, 1.0f, 0.1732868f, -1.1931472f, 6.3862944f},
        {0.1f, 1.0f, 1.8650939f, -12.244653f, 121.60517f},
        {1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        EXPECT_NEAR(ipc::barrier(c.d, c.d_hat), c.b, 1e-6f * (1.0f + std::abs(c.b)));
        EXPECT_NEAR(ipc::barrier_first_derivative(c.d, c.d_hat), c.b1, 1e-6f * (1.0f + std::abs(c.b1)));
        EXPECT_NEAR(ipc::barrier_second_derivative(c.d, c.d_hat), c.b2, 1e-6f * (1.0f + std::abs(c.b2)));
    }
}

TEST(BarrierKernel, SignsScalingAndFiniteDifferences) {
    for (double d_hat : {1e-3, 1.0}) {
        for (double t : {1e-3, 0.05, 0.3, 0.7, 0.999}) {
            const double d = t * d_hat;
            SCOPED_TRACE(d);
            const double b1 = ipc::barrier_first_derivative(d, d_hat);
            const double b2 = ipc::barrier_second_derivative(d, d_hat);
            EXPECT_LT(b1, 0.0);
            EXPECT_GT(b2, 0.0);
            // Central differences in double; relative error O(h^2) with h = 1e-5 d.
            const double h = 1e-5 * d;
            const double fd1 = (ipc::barrier(d + h, d_hat) - ipc::barrier(d - h, d_hat)) / (2 * h);
            const double fd2 = (ipc::barrier_first_derivative(d + h, d_hat) -
                                ipc::barrier_first_derivative(d - h, d_hat)) /
                               (2 * h);
            // Near d_hat b' vanishes; the error scale there is d * b''.
            EXPECT_NEAR(b1, fd1, 1e-6 * (std::abs(b1) + d * b2));
            EXPECT_NEAR(b2, fd2, 1e-6 * std::abs(b2) + 1e-9);
            // b'(c d, c d_hat) = c b'(d, d_hat); b'' is scale-free.
            const float c = 7.0f;
            const float df = float(d), dhf = float(d_hat);
            EXPECT_NEAR(ipc::barrier_first_derivative(c * df, c * dhf), c * ipc::barrier_first_derivative(df, dhf),
                        1e-5f * c * (std::abs(float(b1)) + df * float(b2)));
            EXPECT_NEAR(ipc::barrier_second_derivative(c * df, c * dhf), ipc::barrier_second_derivative(df, dhf),
                        1e-5f * float(b2));
        }
    }
}

TEST(BarrierKernel, NonPositiveGapIsNotFinite) {
    // Callers must keep d > 0; the functions themselves do not guard it.
    for (float d : {0.0f, -1e-3f}) {
        EXPECT_FALSE(std::isfinite(ipc::barrier_first_derivative(d, 1e-3f)));
        EXPECT_FALSE(std::isfinite(ipc::barrier_second_derivative(d, 1e-3f)));
    }
}

// A short step misses the barrier's linearisation by its second order only;
// a step that stops short of the balance deep in the barrier misses by
// nearly a third of the force it started from, and a contact the step had no
// linearisation of misses by all of its force.
TEST(BarrierKernel, ModelMissIsWhereTheLinearisationLeavesTheBarrier) {
    const float d_hat = 1e-3f, kappa = 1e3f;
    const auto force = [&](float d) { return kappa * ipc::barrier_first_derivative(d, d_hat); };
    const auto stiffness = [&](float d) { return kappa * ipc::barrier_second_derivative(d, d_hat); };
    const auto miss = [&](float from, float to) {
        return ipc::barrier_model_miss(force(from), stiffness(from), to - from, force(to));
    };
    EXPECT_LT(std::fabs(miss(0.97e-3f, 0.971e-3f)), 1e-2f * std::fabs(force(0.97e-3f)));  // a resting contact
    EXPECT_LT(std::fabs(miss(0.5e-3f, 0.502e-3f)), 1e-2f * std::fabs(force(0.5e-3f)));
    EXPECT_GT(std::fabs(miss(0.58e-3f, 0.75e-3f)), 0.3f * std::fabs(force(0.58e-3f)));
    EXPECT_EQ(ipc::barrier_model_miss(0.0f, 0.0f, 0.0f, force(0.5e-3f)), force(0.5e-3f));  // unseen contact
}

}  // namespace
}  // namespace qlt

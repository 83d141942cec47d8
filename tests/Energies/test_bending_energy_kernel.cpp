#include "Solver/Energies/bending_energy_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numbers>
#include <random>

#include "Solver/SimulationCore/scene_params.h"
#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;
constexpr double pi = std::numbers::pi;

// The signed angle from the two triangle normals, written independently: the
// normal of (x0, x1, x2) and that of (x0, x3, x1), the sign along the edge.
double angle_in_double(const Coordinates& x) {
    const Eigen::Vector3d x0 = entity(x, 0), x1 = entity(x, 1), x2 = entity(x, 2), x3 = entity(x, 3);
    const Eigen::Vector3d e = (x1 - x0).normalized();
    const Eigen::Vector3d nA = (x1 - x0).cross(x2 - x0), nB = (x3 - x0).cross(x1 - x0);
    return std::atan2(nB.cross(nA).dot(e), nA.dot(nB));
}

double wrapped(double d) { return d > pi ? d - 2 * pi : (d <= -pi ? d + 2 * pi : d); }

struct Stencil {
    const char* name;
    float3 x0, x1, x2, x3;
};

// Valid stencils, some near the degeneracies: a short edge, a thin wing, a
// nearly closed fold, a nearly flat one.
const Stencil kStencils[] = {
    {"flat", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}},
    {"right angle up", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 0, 1}},
    {"right angle down", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 0, -1}},
    {"oblique", {0.1f, -0.2f, 0.3f}, {0.9f, 0.4f, -0.1f}, {0.2f, 1.1f, 0.5f}, {1.2f, -0.8f, 0.7f}},
    {"short edge", {0, 0, 0}, {1e-3f, 0, 0}, {0.5f, 1, 0}, {0.4f, -0.7f, 0.6f}},
    {"thin wing", {0, 0, 0}, {1, 0, 0}, {0.5f, 1e-3f, 0}, {0.3f, -0.6f, -0.5f}},
    {"nearly closed", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 1, 0.05f}},
    {"nearly flat", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 1e-3f}},
};

class BendingEnergyTest : public ::testing::Test, protected TermRig<BendingEnergy> {
protected:
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();

    void SetUp() override { set_scene_params_ptr(params); }

    // Element e is stencil e with its own four vertices; rest_angle is
    // theta + rest_offset[e].
    void fill(std::span<const Stencil> stencils, std::span<const float> rest_angles, float stiffness = 0.05f,
              float weight = 1.5f) {
        auto& b = sim.bending_edges;
        for (size_t e = 0; e < stencils.size(); ++e) {
            const Stencil& s = stencils[e];
            const uint32_t v = uint32_t(sim.sa_x.size());
            sim.sa_x.insert(sim.sa_x.end(), {s.x0, s.x1, s.x2, s.x3});
            b.elements.push_back({v, v + 1, v + 2, v + 3});
            b.rest_angle.push_back(rest_angles[e]);
            b.bending_stiffness_area.push_back(stiffness);
            b.quadratic_form.push_back(tavra::float4x4{});
            b.area_weight.push_back(weight);
        }
        b.gradients.assign(4 * b.elements.size(), float3{});
        b.work_weights.assign(b.elements.size(), tavra::float2{});
        b.triplet_slots.assign(12 * b.elements.size(), 0u);
    }
    void evaluate_on_device(float scale) {
        auto& b = sim.bending_edges;
        const auto block = gpu.upload(b);
        const auto x = gpu.upload_positions(sim.sa_x);
        term.device_evaluate(gpu.stream, block, x, scale, b.elements.size());
        b.gradients = gpu.download(block.gradients);
        b.work_weights = gpu.download(block.work_weights);
    }
};

TEST(BendingAngle, KnownStencils) {
    const float3 x0{0, 0, 0}, x1{1, 0, 0}, x2{0.5f, 1, 0};
    EXPECT_EQ(bending_dihedral_angle(x0, x1, x2, {0.5f, -1, 0}), 0.0f);
    EXPECT_FLOAT_EQ(bending_dihedral_angle(x0, x1, x2, {0.5f, 0, 1}), float(pi / 2));
    EXPECT_FLOAT_EQ(bending_dihedral_angle(x0, x1, x2, {0.5f, 0, -1}), -float(pi / 2));
    // Swapping the wings negates the angle.
    EXPECT_FLOAT_EQ(bending_dihedral_angle(x0, x1, {0.5f, 0, 1}, x2), -float(pi / 2));
    const auto g = bending_dihedral_angle_gradient(x0, x1, x2, {0.5f, 0, 1});
    const float3 expected[4] = {{0, -0.5f, -0.5f}, {0, -0.5f, -0.5f}, {0, 0, 1}, {0, 1, 0}};
    for (int a = 0; a < 4; ++a)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(g[a][r], expected[a][r], 1e-6f) << a << " " << r;
    // The angle does not depend on the stencil's size, up to wings of 1e12 m^2.
    for (float scale : {1e-3f, 1e3f, 1e6f})
        EXPECT_FLOAT_EQ(bending_dihedral_angle(scale * x0, scale * x1, scale * x2, scale * float3{0.5f, 0, 1}),
                        float(pi / 2))
            << scale;
    // A wing on the edge's line: no angle, no pull on that wing.
    EXPECT_EQ(bending_dihedral_angle(x0, x1, {2, 0, 0}, {0.5f, 0, 1}), 0.0f);
    const auto g_line = bending_dihedral_angle_gradient(x0, x1, {2, 0, 0}, {0.5f, 0, 1});
    EXPECT_EQ(tavra::length(g_line[2]), 0.0f);
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(std::isfinite(g_line[0][r] + g_line[1][r] + g_line[3][r]));
}

TEST(BendingAngle, DifferenceIsWrappedNearPi) {
    const float p = std::numbers::pi_v<float>;
    EXPECT_NEAR(bending_angle_difference(-p + 0.1f, p - 0.1f), 0.2f, 1e-6f);
    EXPECT_NEAR(bending_angle_difference(p - 0.1f, -p + 0.1f), -0.2f, 1e-6f);
    EXPECT_EQ(bending_angle_difference(0.5f, -0.25f), 0.75f);
    EXPECT_NEAR(bending_angle_difference(p, -p), 0.0f, 1e-6f);
}

// Central differences of the double energy on both paths: the gradient
// everywhere, the Hessian where it is exact (at the rest angle, where the
// dropped term k (theta - rest) Hess(theta) vanishes) and its Gauss-Newton
// form k grad grad^T elsewhere.
TEST_F(BendingEnergyTest, DerivativesMatchCentralDifferences) {
    // The table, then a few random stencils.
    std::vector<Stencil> stencils(std::begin(kStencils), std::end(kStencils));
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 8; ++i)
        stencils.push_back({"random", {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)},
                            {u(rng), u(rng), u(rng)}});
    for (const bool at_rest : {true, false}) {
        for (const bool on_device : {true, false}) {
            SCOPED_TRACE(std::string(at_rest ? "at rest" : "bent") + (on_device ? ", device" : ", host"));
            sim = {};
            std::vector<float> rest;
            for (const Stencil& s : stencils)
                rest.push_back(float(angle_in_double(coordinates({s.x0, s.x1, s.x2, s.x3}))) + (at_rest ? 0.f : 0.3f));
            fill(stencils, rest);
            params->stiffness_bending_ui = 2.0f;
            if (on_device)
                evaluate_on_device(2.0f);
            else
                term.host_evaluate(sim, mesh);
            const double k = 0.05 * 2.0 * 1.5;
            for (uint32_t e = 0; e < stencils.size(); ++e) {
                const Stencil& s = stencils[e];
                SCOPED_TRACE(s.name);
                const Coordinates x = coordinates({s.x0, s.x1, s.x2, s.x3});
                const double r = rest[e];
                const ScalarFunction energy = [&](const Coordinates& y) {
                    const double d = wrapped(angle_in_double(y) - r);
                    return 0.5 * k * d * d;
                };
                const Eigen::VectorXd g = work_gradient<BendingElement>(sim.bending_edges, e);
                const Eigen::MatrixXd H = work_hessian<BendingElement>(sim.bending_edges, e);
                const Eigen::VectorXd g_fd = central_gradient(energy, x, 1e-7);
                const Eigen::VectorXd theta_fd = central_gradient(angle_in_double, x, 1e-7);
                // Float arithmetic against double differences: 1e-4 relative,
                // plus the float angle's own error of about 1e-5 rad times the
                // angle's gradient (large on the short edge and the thin wing).
                const double unit = k * theta_fd.cwiseAbs().maxCoeff();
                EXPECT_LE((g - g_fd).cwiseAbs().maxCoeff(), 1e-4 * (1 + g_fd.cwiseAbs().maxCoeff()) + 1e-5 * unit);
                const Eigen::MatrixXd gauss_newton = k * theta_fd * theta_fd.transpose();
                EXPECT_LE((H - gauss_newton).cwiseAbs().maxCoeff(), 1e-4 * (1 + gauss_newton.cwiseAbs().maxCoeff()));
                if (at_rest) {
                    // Near the rest angle the energy is tiny, so a step of 1e-6
                    // resolves even the thin wing without round-off trouble.
                    const Eigen::MatrixXd H_fd = central_hessian(energy, x, 1e-6);
                    EXPECT_LE((H - H_fd).cwiseAbs().maxCoeff(), 1e-3 * (1 + H_fd.cwiseAbs().maxCoeff()));
                }
            }
        }
    }
}

TEST_F(BendingEnergyTest, KernelAndTwinAgreeToTheBitAndScaleLinearly) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<Stencil> stencils;
    std::vector<float> rest;
    for (int i = 0; i < 300; ++i) {
        stencils.push_back({"random", {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)},
                            {u(rng), u(rng), u(rng)}});
        rest.push_back(3.0f * u(rng));
    }
    fill(stencils, rest);
    params->stiffness_bending_ui = 1.0f;
    term.host_evaluate(sim, mesh);
    const auto host_g = sim.bending_edges.gradients;
    const auto host_w = sim.bending_edges.work_weights;
    const auto host_block = sim.bending_edges;
    evaluate_on_device(1.0f);
    EXPECT_EQ(std::memcmp(host_g.data(), sim.bending_edges.gradients.data(), host_g.size() * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(host_w.data(), sim.bending_edges.work_weights.data(), host_w.size() * sizeof(host_w[0])), 0);
    // Doubling the scale doubles every gradient and block exactly; 0 switches the term off.
    evaluate_on_device(2.0f);
    for (uint32_t e = 0; e < stencils.size(); ++e) {
        ASSERT_EQ(work_gradient<BendingElement>(sim.bending_edges, e), 2 * work_gradient<BendingElement>(host_block, e));
        ASSERT_EQ(work_hessian<BendingElement>(sim.bending_edges, e), 2 * work_hessian<BendingElement>(host_block, e));
    }
    evaluate_on_device(0.0f);
    for (uint32_t e = 0; e < stencils.size(); ++e) {
        ASSERT_EQ(work_gradient<BendingElement>(sim.bending_edges, e).norm(), 0.0);
        ASSERT_EQ(work_hessian<BendingElement>(sim.bending_edges, e).norm(), 0.0);
    }
}

TEST_F(BendingEnergyTest, EnergyKernelSumsTheWrappedEnergies) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<Stencil> stencils;
    std::vector<float> rest;
    for (int i = 0; i < 513; ++i) {
        stencils.push_back({"random", {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)},
                            {u(rng), u(rng), u(rng)}});
        rest.push_back(3.1f * u(rng));
    }
    fill(stencils, rest);
    double expected = 0;
    for (size_t e = 0; e < stencils.size(); ++e) {
        const Stencil& s = stencils[e];
        const double d = wrapped(angle_in_double(coordinates({s.x0, s.x1, s.x2, s.x3})) - rest[e]);
        expected += 0.5 * 0.05 * 3.0 * 1.5 * d * d;
    }
    const auto block = gpu.upload(sim.bending_edges);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_compute_energy(gpu.stream, block, x, 3.0f, stencils.size());
    const std::vector<float> e = gpu.download(energies);
    EXPECT_NEAR(e[4], expected, 1e-4 * expected);  // float angles of random stencils
    EXPECT_EQ(term.host_evaluate(e), double(e[4]));
    EXPECT_EQ(e[2] + e[3], 0.f);
}

TEST_F(BendingEnergyTest, FoldThroughAnOppositeRestAngleKeepsASmallEnergy) {
    // Rest angle near +pi; the current stencil has folded just past it, to an
    // angle near -pi.
    const Stencil s{"folded", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 0.98f, -0.2f}};
    const float theta = bending_dihedral_angle(s.x0, s.x1, s.x2, s.x3);
    ASSERT_LT(theta, -2.9f);
    const float rest = 3.0f;
    fill(std::span(&s, 1), std::span(&rest, 1));
    const auto block = gpu.upload(sim.bending_edges);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_compute_energy(gpu.stream, block, x, 1.0f, 1u);
    const double d = theta + 2 * pi - rest;
    EXPECT_NEAR(gpu.download(energies)[4], 0.5 * 0.05 * 1.5 * d * d, 1e-6);
}

TEST_F(BendingEnergyTest, EmptyBlockIsNotTouchedByTheTwin) {
    set_scene_params_ptr(nullptr);  // not even the parameters are read
    term.host_evaluate(sim, mesh);
    EXPECT_TRUE(sim.bending_edges.gradients.empty());
}

}  // namespace
}  // namespace qlt

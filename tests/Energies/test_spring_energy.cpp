/*
 * Checks the spring energy 0.5 * k * (len - L)^2 and its derivatives on the device kernels and on
 * the CPU twin. fill() turns a list of springs into positions and a block, an evaluation leaves
 * one gradient and one 3x3 Hessian block per spring, and work_gradient and work_hessian expand
 * those to the six coordinates of both ends. The references are the same energy in double, central
 * differences of it, and values worked out by hand. Where there are springs, fill() comes before
 * the evaluation or upload, as it also sizes the result arrays.
 */
#include "Solver/Energies/spring_energy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;

struct SpringCase {
    const char* name;
    float3 x0, x1;
    float rest_length, stiffness;
    bool check_hessian;  // false where the energy is not smooth within the difference step
};

// StretchedToTwiceHasHalfTheCrossStiffness picks the third row by its index, so new rows belong at
// the end. The last two rows switch the Hessian comparison off: their ends are at most about 1e-5
// apart, less than the 1e-4 step of the second differences.
const SpringCase kSprings[] = {
    {"at rest", {0, 0, 0}, {1, 0, 0}, 1.0f, 10.0f, true},
    {"compressed", {0, 0, 0}, {0, 0.5f, 0}, 1.0f, 10.0f, true},
    {"stretched to twice", {0, 0, 0}, {0, 0, 2}, 1.0f, 10.0f, true},
    {"oblique stretched", {-0.2f, 0.4f, 0.1f}, {0.3f, -0.7f, 1.1f}, 0.9f, 3.0f, true},
    {"oblique compressed", {1, 2, 3}, {1.1f, 2.2f, 2.9f}, 0.7f, 250.0f, true},
    {"nearly coincident", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.50001f}, 0.2f, 10.0f, false},
    {"coincident", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0.2f, 10.0f, false},
};

// Reference for the derivatives and for the summed energy. Length 2, L = 1 and k = 10 give 0.5 *
// 10 * 1 = 5.
double energy_in_double(const Coordinates& x, double L, double k) {
    const double len = (entity(x, 1) - entity(x, 0)).norm();
    return 0.5 * k * (len - L) * (len - L);
}

// Rest lengths fall between 0 and 1 while the ends can lie farther apart or closer, so both
// stretched and compressed springs can come up. Braced lists are evaluated left to right, which
// keeps the order of the draws fixed for a given seed.
SpringCase random_spring(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1, 1);
    const float3 x0{u(rng), u(rng), u(rng)}, x1{u(rng), u(rng), u(rng)};
    return {"random", x0, x1, 0.5f + 0.5f * u(rng), 2.0f, true};
}

enum class Path { device, host };

class SpringEnergyPaths : public ::testing::TestWithParam<Path>, protected TermRig<SpringEnergy> {
protected:
    void fill(std::span<const SpringCase> cases) {
        auto& b = sim.stretch_springs;
        for (const SpringCase& c : cases) {
            // Read before the two pushes: starting from an empty sim, spring e joins vertices 2e
            // and 2e + 1. No vertex is shared, so springs do not affect one another.
            const uint32_t v = uint32_t(sim.sa_x.size());
            sim.sa_x.push_back(c.x0);
            sim.sa_x.push_back(c.x1);
            b.elements.push_back({v, v + 1});
            b.rest_length.push_back(c.rest_length);
            b.stiffness.push_back(c.stiffness);
        }
        // One gradient and one block per spring are enough, since the values for the other end
        // differ by sign alone.
        b.gradients.assign(b.elements.size(), float3{});
        b.hessians.assign(b.elements.size(), float3x3{});
        b.triplet_slots.assign(2 * b.elements.size(), 0u);
    }

    // Runs the evaluation of the parameter's path; leaves the results in the host block.
    void evaluate() {
        auto& b = sim.stretch_springs;
        if (GetParam() == Path::host) {
            term.host_evaluate(sim, mesh);
            return;
        }
        // The device works on an uploaded copy, so its results have to come back into b before the
        // checks, which read both paths from there.
        const auto block = gpu.upload(b);
        const auto x = gpu.upload_positions(sim.sa_x);
        term.device_evaluate(gpu.stream, block, x, b.elements.size());
        b.gradients = gpu.download(block.gradients);
        b.hessians = gpu.download(block.hessians);
    }
};

TEST_P(SpringEnergyPaths, DerivativesMatchCentralDifferencesOfTheEnergy) {
    // The table, then a few random springs.
    std::vector<SpringCase> cases(std::begin(kSprings), std::end(kSprings));
    std::mt19937 rng(17);
    for (int i = 0; i < 8; ++i) cases.push_back(random_spring(rng));
    fill(cases);
    evaluate();
    const auto& b = sim.stretch_springs;
    for (uint32_t e = 0; e < cases.size(); ++e) {
        const SpringCase& c = cases[e];
        SCOPED_TRACE(c.name);
        const Coordinates x = coordinates({c.x0, c.x1});
        const ScalarFunction f = [&](const Coordinates& y) { return energy_in_double(y, c.rest_length, c.stiffness); };
        const Eigen::VectorXd g = work_gradient<SpringElement>(b, e);
        const Eigen::MatrixXd H = work_hessian<SpringElement>(b, e);
        // The length has a kink at zero, so differences are no reference there; the result must be
        // exact zeros and not a division by the length.
        if (tavra::all(c.x0 == c.x1)) {
            // Coincident ends: no direction, so no gradient and no Hessian.
            EXPECT_EQ(g.norm(), 0.0);
            EXPECT_EQ(H.norm(), 0.0);
            continue;
        }
        const Eigen::VectorXd g_fd = central_gradient(f, x, 1e-7);
        // Float arithmetic against double differences: 1e-4 relative.
        EXPECT_LE((g - g_fd).cwiseAbs().maxCoeff(), 1e-4 * (1 + g_fd.cwiseAbs().maxCoeff()));
        // Tested before the skip below, so the nearly coincident spring must also give a matrix
        // without negative eigenvalues beyond rounding.
        EXPECT_GE(min_eigenvalue(H), -1e-5 * (1 + H.cwiseAbs().maxCoeff()));
        if (!c.check_hessian) continue;
        // The Hessian is the exact one with its negative part (across a
        // compressed spring) removed.
        const Eigen::MatrixXd H_fd = psd_projection(central_hessian(f, x, 1e-4));
        EXPECT_LE((H - H_fd).cwiseAbs().maxCoeff(), 1e-4 * (1 + H_fd.cwiseAbs().maxCoeff()));
    }
}

TEST_P(SpringEnergyPaths, StretchedToTwiceHasHalfTheCrossStiffness) {
    // Row 2 alone: len = 2, L = 1 and k = 10, so the pull is 10 * (2 - 1) = 10 and the cross
    // stiffness 10 * (1 - 1 / 2) = 5.
    fill(std::span(kSprings).subspan(2, 1));
    evaluate();
    const auto& b = sim.stretch_springs;
    // Along z: k dir dir^T + 0.5 k (I - dir dir^T) = diag(5, 5, 10); blocks H, -H, -H, H.
    const Eigen::Matrix3d h = Eigen::Vector3d(5, 5, 10).asDiagonal();
    Eigen::MatrixXd expected(6, 6);
    expected << h, -h, -h, h;
    // The numbers of this case are exact in float, so no tolerance is needed.
    EXPECT_EQ(work_hessian<SpringElement>(b, 0), expected);
    Eigen::VectorXd g(6);
    // The energy falls as the first end moves up towards the second, hence -10 in its z and +10 in
    // the other's.
    g << 0, 0, -10, 0, 0, 10;
    EXPECT_EQ(work_gradient<SpringElement>(b, 0), g);
}

INSTANTIATE_TEST_SUITE_P(Paths, SpringEnergyPaths, ::testing::Values(Path::device, Path::host),
                         [](const auto& info) { return info.param == Path::device ? "device" : "host"; });

// A suite of its own, so that these tests run once and not once per path. They have no parameter,
// so they call the term directly: evaluate() asks for GetParam(), which is valid in TEST_P alone.
class SpringEnergyDevice : public SpringEnergyPaths {};

// The energy kernel sums the unclamped energy of every spring into slot 2,
// also over a partial last block, and leaves the other slots alone.
TEST_F(SpringEnergyDevice, EnergyKernelSumsEveryElementOnce) {
    std::mt19937 rng(7);
    std::vector<SpringCase> cases(std::begin(kSprings), std::end(kSprings));
    while (cases.size() < 700)
        cases.push_back(random_spring(rng));
    fill(cases);
    double expected = 0;
    for (const SpringCase& c : cases)
        expected += energy_in_double(coordinates({c.x0, c.x1}), c.rest_length, c.stiffness);
    const auto block = gpu.upload(sim.stretch_springs);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_compute_energy(gpu.stream, block, x, cases.size());
    const std::vector<float> e = gpu.download(energies);
    EXPECT_NEAR(e[2], expected, 1e-5 * expected);  // float sums of 700 terms
    // This overload takes the downloaded slots and returns the term's own one as a double.
    EXPECT_EQ(term.host_evaluate(e), double(e[2]));
    for (uint32_t s = 0; s < 10; ++s) {
        if (s != 2) {
            EXPECT_EQ(e[s], 0.f) << s;
        }
    }
    // Compiling again replaces the kernels: one more evaluation adds once.
    AsyncCompiler compiler{gpu.device};
    term.compile(compiler);
    term.device_compute_energy(gpu.stream, block, x, cases.size());
    // The buffer still holds the first sum and the kernel adds to it, so the slot reaches twice
    // the energy. Had the old kernels stayed beside the new ones, it would reach three times.
    EXPECT_NEAR(gpu.download(energies)[2], 2 * expected, 2e-5 * expected);
}

TEST_F(SpringEnergyDevice, KernelAndTwinAgreeToTheBit) {
    std::mt19937 rng(3);
    std::vector<SpringCase> cases;
    for (int i = 0; i < 600; ++i)
        cases.push_back(random_spring(rng));
    fill(cases);
    const auto block = gpu.upload(sim.stretch_springs);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_evaluate(gpu.stream, block, x, cases.size());
    // The twin writes to the host arrays and the kernel wrote to the uploaded block, so both
    // results exist side by side.
    term.host_evaluate(sim, mesh);
    const auto g = gpu.download(block.gradients);
    const auto h = gpu.download(block.hessians);
    // The bytes are compared, so even a zero of the other sign counts as a difference.
    EXPECT_EQ(std::memcmp(g.data(), sim.stretch_springs.gradients.data(), g.size() * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(h.data(), sim.stretch_springs.hessians.data(), h.size() * sizeof(float3x3)), 0);
}

TEST_F(SpringEnergyDevice, EmptyBlockIsNotTouchedByTheTwin) {
    // Without fill() the block has no springs, and the twin must return without indexing its empty
    // arrays.
    term.host_evaluate(sim, mesh);
    EXPECT_TRUE(sim.stretch_springs.gradients.empty());
}

}  // namespace
}  // namespace qlt

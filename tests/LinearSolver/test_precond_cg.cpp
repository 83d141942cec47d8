/*
 * Exercises the conjugate gradient solver on small block systems, on the host and on the device. A
 * PcgHarness holds the system, the buffers, the parameters and the solver: a test loads a
 * BlockSystem, may edit settings or host arrays, uploads such edits, solves, and then checks the
 * report, the solution and the debug counters. Parameterised fixtures run one test body for both
 * paths. Later tests go below the whole solve, to the Jacobi formula and single device kernels,
 * and finally to the Eigen-based solve, which takes its own sparse matrix but also fills the
 * harness's solution array.
 */
#include "Solver/LinearSolver/precond_cg.h"

#include <gtest/gtest.h>

#include <Eigen/SparseCholesky>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "tests/LinearSolver/block_systems.h"
#include "tests/LinearSolver/pcg_harness.h"

namespace qlt {
namespace {

using tavra::float3;
using tavra::float3x3;
using test_systems::BlockSystem;
using Buffer3 = tavra::compute::Buffer<float3>;
using pcg_test::label;
using pcg_test::Path;
using pcg_test::path_name;
using pcg_test::PcgHarness;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

// A death-test regex that matches text literally.
std::string literal(std::string_view text) {
    // A backslash goes before each character that has a meaning in a regex, so "pT(A+lambda S)p"
    // becomes "pT\(A\+lambda S\)p". Unescaped, the parentheses would group and the plus would
    // repeat.
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

template <typename F>
std::string captured_stderr(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Two DOFs with identity diagonal blocks coupled by 2 I: indefinite, and p.Ap
// < 0 along b = (1, -1).
BlockSystem indefinite_pair() {
    // Per axis the matrix is [[1, 2], [2, 1]] with eigenvalues 3 and -1, and b is an eigenvector
    // of -1. With unit diagonals the first search direction is b itself, so p.Ap = -6 at once and
    // the solve has to stop before x moves.
    BlockSystem s;
    s.n = 2;
    s.diag.assign(2, tavra::make_float3x3(1.0f));
    s.row_begin = {0, 1, 2};
    s.cols = {1, 0};
    s.blocks.assign(2, tavra::make_float3x3(2.0f));
    s.b = {float3{1, 1, 1}, float3{-1, -1, -1}};
    return s;
}

// A spring chain beside one free DOF whose diagonal block diag(2, 2, 0) is
// singular along z while b pushes along z: unsolvable unless regularised.
BlockSystem singular_block_system() {
    BlockSystem s = test_systems::chain_system(20);
    s.n += 1;
    s.diag.push_back(tavra::make_float3x3(2.0f));
    // The trace is still 4, so a lambda of 1 adds 4/3 to each diagonal entry of this block and
    // lifts the z entry from 0 to 4/3.
    s.diag.back()[2][2] = 0.0f;
    // Repeating the last offset gives the new row an empty range of off-diagonal blocks, which is
    // what keeps the DOF apart from the chain.
    s.row_begin.push_back(s.row_begin.back());
    s.b.push_back(float3{0.5f, -0.5f, 1.0f});
    return s;
}

// Negative zero counts as zero, while a NaN compares unequal to zero and makes the result false.
bool all_zero(const std::vector<float3>& v) {
    for (const float3& e : v)
        if (e.x != 0.0f || e.y != 0.0f || e.z != 0.0f) return false;
    return true;
}

// GoogleTest builds the fixture anew for each test and path, so a budget or tolerance set on h
// ends with that test. Within a test the harness is reused from case to case.
class PcgSolveTest : public testing::TestWithParam<Path> {
protected:
    PcgHarness h;
};

struct SpdCase {
    // The maker is a plain function pointer, so a table row can hold a named function or a lambda
    // without captures, and the system is built only when its case runs.
    const char* name;
    BlockSystem (*make)();
    float lambda;
};

TEST_P(PcgSolveTest, SolvesSpdSystemsToTheEigenSolution) {
    const SpdCase cases[] = {
        {"diagonal", [] { return test_systems::diagonal_system(50); }, 0.0f},
        {"chain", [] { return test_systems::chain_system(300); }, 0.0f},
        {"grid", [] { return test_systems::grid_system(23, 19); }, 0.0f},
        {"grid regularised", [] { return test_systems::grid_system(23, 19); }, 0.5f},
        {"singular block regularised", singular_block_system, 1.0f},
    };
    h.params().pcg_iter_count = 2000;  // the long chain needs a few hundred
    for (const SpdCase& c : cases) {
        SCOPED_TRACE(c.name);
        h.load(c.make());
        const PcgSolveReport report = h.solve(GetParam(), c.lambda);
        EXPECT_TRUE(report.converged) << report.reason;
        EXPECT_LE(report.relative_residual, 1e-6f);
        EXPECT_EQ(report.regularization_factor, c.lambda);
        EXPECT_EQ(report.reason, "");
        // The float recurrence drifts from the true residual by about cond(A) x 1e-7.
        EXPECT_LT(h.system().relative_residual(h.x(), c.lambda), 2e-5);

        // The reference solution comes from a direct factorisation in double precision of the same
        // shifted matrix, so its own error is negligible beside the 1e-4 allowed below.
        const Eigen::SparseMatrix<double> A = h.system().eigen_matrix(c.lambda);
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> direct(A);
        const Eigen::VectorXd expected = direct.solve(h.system().eigen_rhs());
        double err = 0.0, norm = 0.0, inf_norm = 0.0;
        for (uint32_t i = 0; i < h.system().n; ++i) {
            double len2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                err += std::pow(h.x()[i][k] - expected[3 * i + k], 2);
                norm += std::pow(expected[3 * i + k], 2);
                len2 += std::pow(h.x()[i][k], 2);
            }
            // The reported infinity norm is the length of the longest DOF vector, not the largest
            // single component: a DOF at (3, 4, 0) would count as 5.
            inf_norm = std::max(inf_norm, std::sqrt(len2));
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-4);
        EXPECT_NEAR(report.infinity_norm, inf_norm, 1e-6 * inf_norm);
    }
}

// A spring chain whose first DOF is held by a pin of stiffness 1e9 and
// driven 1 mm along x: |b| is the pin's force alone, so the chain's rows are
// below 1e-6 of it before the chain has moved. The solve must still carry the
// chain as the direct solution does.
TEST_P(PcgSolveTest, LightDofsBesideAStiffPinAreSolvedToo) {
    BlockSystem s = test_systems::chain_system(20);
    const float pin = 1e9f;
    s.diag[0] = s.diag[0] + tavra::make_float3x3(pin);
    s.b.assign(s.n, float3{});
    // The force is 1e9 x 1e-3 = 1e6, so 1e-6 of |b| is a residual of 1. A test on the plain
    // residual alone could therefore accept a chain that is still at rest; the scaled residual,
    // which weighs r by the inverse diagonal, is what keeps the light rows in view.
    s.b[0] = float3{pin * 1e-3f, 0.0f, 0.0f};
    h.load(s);
    const PcgSolveReport report = h.solve(GetParam());
    EXPECT_TRUE(report.converged) << report.reason;
    EXPECT_LE(report.scaled_relative_residual, 1e-6f);

    const Eigen::SparseMatrix<double> A = h.system().eigen_matrix(0.0f);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> direct(A);
    const Eigen::VectorXd expected = direct.solve(h.system().eigen_rhs());
    double err = 0.0, norm = 0.0;
    // The sums leave out DOF 0. The pinned DOF is nearly right from the start, and including it
    // would hide part of an error in the chain.
    for (uint32_t i = 1; i < s.n; ++i)
        for (int k = 0; k < 3; ++k) {
            err += std::pow(h.x()[i][k] - expected[3 * i + k], 2);
            norm += std::pow(expected[3 * i + k], 2);
        }
    ASSERT_GT(norm, 1e-12);  // the chain does follow the pin
    EXPECT_LT(std::sqrt(err / norm), 1e-4);
}

// A solve ends once its plain and scaled residuals are both within the
// tolerance it was given; a looser one stops earlier.
TEST_P(PcgSolveTest, EndsAtTheToleranceItIsGiven) {
    h.load(test_systems::grid_system(23, 19));
    h.params().pcg_iter_count = 2000;
    // The tolerance is a member of the solver that stays set between solves, so the strict run
    // that serves as the yardstick comes before the loop changes it.
    h.solver().tolerance = 1e-6f;
    const PcgSolveReport tight = h.solve(GetParam());
    for (const float tolerance : {1e-2f, 1e-4f}) {
        SCOPED_TRACE(tolerance);
        h.solver().tolerance = tolerance;
        const PcgSolveReport loose = h.solve(GetParam());
        EXPECT_TRUE(loose.converged) << loose.reason;
        EXPECT_LE(loose.relative_residual, tolerance);
        EXPECT_LE(loose.scaled_relative_residual, tolerance);
        EXPECT_LT(loose.iterations, tight.iterations);
    }
}

TEST_P(PcgSolveTest, AbsentAndZeroLambdaGiveTheSameBits) {
    h.load(test_systems::grid_system(9, 9));
    const PcgSolveReport absent = h.solve(GetParam());
    // The copy is needed because the next solve writes to the same array. Equal bits and iteration
    // counts also show that a solve does not start from the solution the last one left there.
    const std::vector<float3> x_absent = h.x();
    const PcgSolveReport zero = h.solve(GetParam(), 0.0f);
    EXPECT_EQ(std::memcmp(x_absent.data(), h.x().data(), x_absent.size() * sizeof(float3)), 0);
    EXPECT_EQ(absent.iterations, zero.iterations);
    EXPECT_EQ(absent.relative_residual, zero.relative_residual);
    EXPECT_EQ(h.params().prp_debug_info.uint_stats.at("pcg_solve_total_count"), 2u);
}

TEST_P(PcgSolveTest, NoDofsIsTriviallyConverged) {
    // With no DOFs the residual is reported as 0 and not as 0 / 0. The lambda still reaches the
    // report, and the solve still counts in the statistics.
    h.load(BlockSystem{});
    const PcgSolveReport report = h.solve(GetParam(), 0.25f);
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(report.iterations, 0u);
    EXPECT_EQ(report.relative_residual, 0.0f);
    EXPECT_EQ(report.infinity_norm, 0.0f);
    EXPECT_EQ(report.regularization_factor, 0.25f);
    EXPECT_EQ(h.params().prp_debug_info.uint_stats.at("pcg_solve_total_count"), 1u);
}

// How a solve that cannot reach the tolerance ends, on both paths.
struct StopCase {
    const char* name;
    BlockSystem (*make)();
    uint32_t budget;
    bool prp_debug;
    bool converged;
    uint32_t iterations;
    float relative_residual;  // < 0: not checked
    const char* reason;       // nullptr: the plateau text
    bool x_zero;
};

// Each row fixes how one kind of stop looks from outside: the report, whether x was touched,
// whether a warning was logged and what the statistics say. Lambda is absent throughout.
TEST_P(PcgSolveTest, StopRulesAndReports) {
    const auto zero_rhs = [] {
        BlockSystem s = test_systems::chain_system(10);
        s.b.assign(10, float3{});
        return s;
    };
    const auto negative_diagonal = [] {
        BlockSystem s = test_systems::diagonal_system(5);
        // Entries that are not positive get a Jacobi inverse of 0, so z = 0 and rTz = 0. The solve
        // stops at its test of rTz with no step taken and a relative residual of exactly 1.
        for (float3x3& d : s.diag) d = tavra::make_float3x3(-1.0f);
        return s;
    };
    const auto chain = [] { return test_systems::chain_system(40); };
    // Iterations count finished steps. Rows that stop before the first one expect x at zero and,
    // unless b is zero too, a residual of exactly 1, because r is still b. Only the budget of one
    // leaves a partial solution.
    const StopCase cases[] = {
        {"zero right-hand side", zero_rhs, 100, false, true, 0, 0.0f, "", true},
        {"zero budget", chain, 0, false, false, 0, 1.0f, "pcg_iter_count is zero; linear solve skipped", true},
        {"zero budget, debug", chain, 0, true, false, 0, 1.0f, "pcg_iter_count is zero; linear solve skipped", true},
        {"budget of one", chain, 1, false, false, 1, -1.0f, nullptr, false},
        {"negative diagonal", negative_diagonal, 100, false, false, 0, 1.0f, "non-positive rTz", true},
        {"indefinite", indefinite_pair, 100, false, false, 0, 1.0f, "non-positive pT(A+lambda S)p", true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        h.load(c.make());
        h.params().pcg_iter_count = c.budget;
        h.params().prp_debug = c.prp_debug;
        PcgSolveReport report;
        const std::string log = captured_stderr([&] { report = h.solve(GetParam()); });
        EXPECT_EQ(report.converged, c.converged);
        EXPECT_EQ(report.iterations, c.iterations);
        if (c.relative_residual >= 0.0f) {
            EXPECT_EQ(report.relative_residual, c.relative_residual);
        }
        // The plateau text is rebuilt from the report's own residual and step count, so this pins
        // the wording and the nine digits without fixing a residual that may differ between the
        // paths.
        const std::string reason =
            c.reason ? std::string{c.reason}
                     : fmt::format("plateau: relative residual {:.9g} after {} iterations", report.relative_residual,
                                   report.iterations);
        EXPECT_EQ(report.reason, reason);
        EXPECT_EQ(all_zero(h.x()), c.x_zero);
        if (c.x_zero) {
            EXPECT_EQ(report.infinity_norm, 0.0f);
        }
        EXPECT_EQ(report.regularization_retries, 0u);
        EXPECT_FALSE(report.adaptive_retry_used);
        // The zero-budget warning is a debugging aid on the host path only.
        const bool warned = !c.converged && (c.budget != 0 || c.prp_debug || GetParam() == Path::Device);
        EXPECT_EQ(log.find(std::string{label(GetParam())} + " PCG did not converge") != std::string::npos, warned)
            << log;
        EXPECT_EQ(h.params().prp_debug_info.bool_stats.at("pcg_converged"), c.converged);
        EXPECT_EQ(h.params().prp_debug_info.uint_stats.at("pcg_iterations"), c.iterations);
    }
}

TEST_P(PcgSolveTest, ConvergedSolveRecordsTheLastIterationBegun) {
    h.load(test_systems::chain_system(30));
    const PcgSolveReport report = h.solve(GetParam());
    ASSERT_TRUE(report.converged);
    // The recorded iteration counts from zero: after 17 finished steps it holds 16. The ASSERT
    // above matters because a solve of zero steps would make the subtraction wrap around.
    EXPECT_EQ(h.params().current_pcg_it, report.iterations - 1);
}

TEST_P(PcgSolveTest, SingularBlockNeedsTheRegularisation) {
    h.load(singular_block_system());
    const PcgSolveReport plain = h.solve(GetParam());
    EXPECT_FALSE(plain.converged);
    // The z residual of the free DOF never moves: |b_z| / |b| bounds it below.
    EXPECT_GT(plain.relative_residual, 0.1f);
    const PcgSolveReport shifted = h.solve(GetParam(), 1.0f);
    EXPECT_TRUE(shifted.converged);
    // The residual is measured with the same lambda, since x solves the shifted system and not the
    // singular one.
    EXPECT_LT(h.system().relative_residual(h.x(), 1.0), 2e-5);
}

TEST_P(PcgSolveTest, NegativeBudgetSettingIsBoundedByTheSystemSize) {
    h.load(singular_block_system());
    // The setting is unsigned, so a negative value arrives with its top bit set; here it is
    // 4294967295. Taken literally it would let this unsolvable system run for billions of steps.
    h.params().pcg_iter_count = uint32_t(-1);
    const PcgSolveReport report = h.solve(GetParam());
    EXPECT_FALSE(report.converged);
    // The chain's 20 DOFs and the free one make 21, so the solve must stop after 6 x 21 = 126
    // steps.
    EXPECT_EQ(report.iterations, 6u * h.system().n) << report.reason;
    EXPECT_TRUE(report.reason.starts_with("plateau")) << report.reason;
    // Positive settings are taken as they are.
    EXPECT_EQ(pcg::iteration_budget(uint32_t(INT32_MAX), 10), uint32_t(INT32_MAX));
    // Size 1 gets 100 steps, so very small systems have a floor. The next line uses 1 << 31, the
    // smallest setting that counts as negative, one above the INT32_MAX that was just taken
    // literally.
    EXPECT_EQ(pcg::iteration_budget(uint32_t(-1), 1), 100u);
    EXPECT_EQ(pcg::iteration_budget(uint32_t(1) << 31, 5000), 10000u);
}

// With the Jacobi preconditioner (no off-diagonal blocks handed over) and
// with the multilevel one.
TEST_P(PcgSolveTest, DeterministicWhateverTheTaskCount) {
    for (bool with_blocks : {false, true}) {
        SCOPED_TRACE(with_blocks ? "multilevel" : "Jacobi");
        h.load(test_systems::grid_system(45, 41), with_blocks);
        std::vector<float3> reference;
        PcgSolveReport first;
        for (size_t tasks : {size_t{1}, size_t{2}, size_t{3}, tavra::fiber::hardware_concurrency()}) {
            SCOPED_TRACE(tasks);
            tavra::fiber::TaskLimit limit(tasks);
            const PcgSolveReport report = h.solve(GetParam(), 0.01f);
            // Confirms that the intended preconditioner was in use. Without this check both rounds
            // could run Jacobi and the test would still pass.
            EXPECT_EQ(h.solver().multilevel.active(), with_blocks);
            // The run with one task sets the reference and the later ones must match it.
            if (reference.empty()) {
                reference = h.x();
                first = report;
                continue;
            }
            // Comparing bytes is stricter than comparing floats: it also tells 0 from -0, and it
            // would accept equal NaN patterns, which the residual checks below would then reject.
            EXPECT_EQ(std::memcmp(reference.data(), h.x().data(), reference.size() * sizeof(float3)), 0);
            EXPECT_EQ(report.iterations, first.iterations);
            EXPECT_EQ(report.relative_residual, first.relative_residual);
            EXPECT_EQ(report.infinity_norm, first.infinity_norm);
        }
    }
}

// Runs each PcgSolveTest body once per path, with path_name supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Paths, PcgSolveTest, testing::Values(Path::Host, Path::Device), path_name);

TEST(PcgPaths, HostAndDeviceAgreeWithinRoundOff) {
    for (bool with_blocks : {false, true}) {
        SCOPED_TRACE(with_blocks ? "multilevel" : "Jacobi");
        PcgHarness h;
        h.load(test_systems::grid_system(30, 30), with_blocks);
        const PcgSolveReport host = h.solve(Path::Host, 0.1f);
        // Copied out because the device solve that follows replaces h.x().
        const std::vector<float3> x_host = h.x();
        const PcgSolveReport device = h.solve(Path::Device, 0.1f);
        ASSERT_TRUE(host.converged && device.converged);
        // The counts are unsigned, so they are cast before subtracting; 12 - 13 would otherwise
        // wrap to a huge number.
        EXPECT_LE(std::abs(int(host.iterations) - int(device.iterations)), 2);
        double err = 0.0, norm = 0.0;
        for (size_t i = 0; i < x_host.size(); ++i) {
            err += tavra::length_squared(x_host[i] - h.x()[i]);
            norm += tavra::length_squared(x_host[i]);
        }
        // Both stop at |r| <= 1e-6 |b| with cond(A) near 100: solutions agree to ~1e-4.
        EXPECT_LT(std::sqrt(err / norm), 1e-4);
    }
}

// Fatal outcomes (broken calls), with the messages of each path.
class PcgDeathTest : public testing::TestWithParam<Path> {
protected:
    std::string message(std::string_view text) const { return literal(fmt::format("{} {}", label(GetParam()), text)); }
    PcgHarness h;
};

TEST_P(PcgDeathTest, InvalidLambdaStopsEvenWithoutDofs) {
    for (float lambda : {-1.0f, nan_value, inf_value}) {
        // The empty system shows that lambda is checked before the early return for a system
        // without DOFs, which would otherwise report convergence. Unlike most messages here, this
        // one carries no path label.
        h.load(BlockSystem{});
        const std::string text =
            fmt::format("Invalid PCG regularization factor {}. The internal override must be finite and non-negative.",
                        lambda);
        EXPECT_DEATH(h.solve(GetParam(), lambda), literal(text));
        h.load(test_systems::chain_system(4));
        EXPECT_DEATH(h.solve(GetParam(), lambda), literal(text));
    }
}

// Values out of range are the script's error: each path throws the exact
// message with the DOF that holds the value.
class PcgNonFiniteTest : public PcgDeathTest {
protected:
    // Takes the solve as a callable so that ordinary solves and the hand-made products in Product
    // share one check. An exception of another type is not caught here and fails the test by
    // itself.
    template <typename F>
    void expect_non_finite(F&& solve, std::string_view text, uint32_t dof) {
        try {
            solve();
            ADD_FAILURE() << "no NonFiniteValueError";
        } catch (const NonFiniteValueError& e) {
            EXPECT_EQ(e.what(), fmt::format("{} {}", label(GetParam()), text));
            EXPECT_EQ(e.dof, dof);
        }
    }
};

TEST_P(PcgNonFiniteTest, RightHandSide) {
    h.load(test_systems::chain_system(600));
    // DOF 517 = 2 x 256 + 5 lies in the third block of 256, so finding it takes a search beyond
    // the first block.
    h.host().sa_cgB[517].y = nan_value;
    // Edits to the host arrays reach the device buffers only by an upload. Without it the device
    // would solve the system as it was loaded.
    h.upload_system();
    // The expected texts differ because the host message is about b alone, while the device
    // message is about rTr and rTz, which a bad diagonal can spoil as well, so it names both
    // sources.
    expect_non_finite([&] { h.solve(GetParam()); },
                      GetParam() == Path::Host
                          ? "PCG right-hand side contains NaN or Inf."
                          : "PCG initial residual is invalid at lambda=0.0e+00 (rTr=nan, rTz=nan); the right-hand "
                            "side or Hessian diagonal contains NaN or Inf.",
                      517);
    // Finite entries whose squares overflow: the largest is blamed.
    for (float3& b : h.host().sa_cgB) b = float3{1e30f, 1e30f, 1e30f};
    // 3e38 is still below the largest float, about 3.4e38, so each entry is finite and only the
    // squares overflow. The other entries overflow too when squared, as 1e60, so the blame must go
    // by size and not by the first overflow.
    h.host().sa_cgB[123] = float3{3e38f, 3e38f, 3e38f};
    h.upload_system();
    expect_non_finite([&] { h.solve(GetParam()); },
                      GetParam() == Path::Host ? "PCG right-hand-side norm is invalid: inf."
                                               : "PCG initial residual is invalid at lambda=0.0e+00 (rTr=inf, "
                                                 "rTz=inf); the right-hand side or Hessian diagonal contains NaN "
                                                 "or Inf.",
                      123);
}

TEST_P(PcgNonFiniteTest, DiagonalBlockEntry) {
    h.load(test_systems::chain_system(300));
    h.host().sa_cgA_diag[260][0][2] = nan_value;  // off the diagonal: only the finiteness test reads it
    h.upload_system();
    const std::string_view text =
        "PCG cannot construct a finite Jacobi preconditioner at lambda=2.5e-01; the Hessian diagonal contains NaN or "
        "Inf.";
    expect_non_finite([&] { h.solve(GetParam(), 0.25f); }, text, 260);
    // With b = 0 the host solve returns before it builds the preconditioner.
    for (float3& b : h.host().sa_cgB) b = float3{};
    h.upload_system();
    // The device path still throws with b = 0, so there the preconditioner is checked whatever the
    // right-hand side is.
    if (GetParam() == Path::Host)
        EXPECT_TRUE(h.solve(GetParam(), 0.25f).converged);
    else
        expect_non_finite([&] { h.solve(GetParam(), 0.25f); }, text, 260);
}

TEST_P(PcgNonFiniteTest, Product) {
    h.load(test_systems::chain_system(20));
    // Passes its own product to the solver in place of the harness's, so the system and b stay
    // finite and the NaN can come only from the product.
    const auto nan_product = [&] {
        if (GetParam() == Path::Host)
            h.solver().host_solve(
                h.stream(),
                [](const std::vector<float3>& x, std::vector<float3>& y) {
                    y.assign(y.size(), float3{});
                    y[7] = x[7] * nan_value;
                },
                [] { return 0.0; }, std::nullopt);
        else
            h.solver().device_solve(
                h.stream(),
                [](const Buffer3&, Buffer3& y) {
                    // This vector lives only inside the callback, so the copy has to finish
                    // reading it before the callback returns.
                    std::vector<float3> v(y.size(), float3{});
                    v[7] = float3{nan_value, 0, 0};
                    y.copy_from(v).execute();
                },
                [] { return 0.0; }, std::nullopt);
    };
    // The very first product is bad, hence step 0, and the blame goes to DOF 7, the one row
    // holding a NaN.
    expect_non_finite(nan_product, "PCG pT(A+lambda S)p became NaN or Inf at lambda=0.0e+00, step 0.", 7);
}

TEST_P(PcgDeathTest, EmptyProductIsABadCall) {
    h.load(test_systems::chain_system(3));
    // The braces stand for an empty product function. Calling one throws std::bad_function_call,
    // and the solve must let that exception reach the caller.
    if (GetParam() == Path::Host)
        EXPECT_THROW(h.solver().host_solve(h.stream(), {}, {}, std::nullopt), std::bad_function_call);
    else
        EXPECT_THROW(h.solver().device_solve(h.stream(), {}, {}, std::nullopt), std::bad_function_call);
}

INSTANTIATE_TEST_SUITE_P(Paths, PcgDeathTest, testing::Values(Path::Host, Path::Device), path_name);
// A derived fixture is a suite of its own to GoogleTest: it needs its own instantiation and does
// not run the tests of PcgDeathTest again.
INSTANTIATE_TEST_SUITE_P(Paths, PcgNonFiniteTest, testing::Values(Path::Host, Path::Device), path_name);

TEST(PcgDeviceDeathTest, BuffersReplacedAfterCompile) {
    PcgHarness h;
    h.load(test_systems::chain_system(8));
    // The kernels captured the buffer that existed when they were built. The new one has the same
    // size, so the solve must notice the change of identity, not of length. The pattern below
    // stays an unescaped regex to skip over the source position and the buffer number.
    h.device_data().sa_cgR = h.device().create_buffer<float3>(8);
    EXPECT_DEATH(h.solve(Path::Device), "Shader 'pcg_init_kernel' dispatched at .* captured buffer [0-9]+, which was "
                                        "released or replaced since the shader was built");
}

TEST(PcgDeviceDeathTest, DeviceDofCountMustMatchTheSystem) {
    PcgHarness h;
    h.load(test_systems::chain_system(300));
    // Covers an empty record, one too few, one too many and a count far beyond the buffers. Each
    // must stop the solve with both numbers in the message.
    for (uint32_t count : {0u, 299u, 301u, 1000000u}) {
        h.host().sa_num_dof.assign(1, count);
        h.upload_system();
        EXPECT_DEATH(h.solve(Path::Device), fmt::format("GPU PCG solves 300 DOFs but the device record counts {}", count));
    }
}

TEST(PcgJacobi, InverseDiagonalCases) {
    struct Case {
        const char* name;
        float3 diagonal;
        float lambda;
        float3 expected;
    };
    // The shifted row works out as trace / 3 = 2, giving 1 / (1 + 2), 1 / (2 + 2) and 1 / (3 + 2).
    // An entry tiny beside the others gets 0 instead of a huge inverse: 4e-6 beside 4 has a ratio
    // of 1e-6, and 0.5 beside 1e6 has 5e-7. Entries that are not positive get 0 as well, each on
    // its own, so its neighbours keep their inverses.
    const Case cases[] = {
        {"plain", {2, 4, 8}, 0.0f, {0.5f, 0.25f, 0.125f}},
        {"shifted by trace / 3", {1, 2, 3}, 1.0f, {1.0f / 3.0f, 0.25f, 0.2f}},
        {"negative trace takes no shift", {-1, -1, -1}, 5.0f, {0, 0, 0}},
        {"middle entry at the threshold", {4, 4e-6f, 2}, 0.0f, {0.25f, 0, 0.5f}},
        {"relative threshold", {1e6f, 0.5f, 1e6f}, 0.0f, {1e-6f, 0, 1e-6f}},
        {"non-positive first entry", {-1, 2, 4}, 0.0f, {0, 0.5f, 0.25f}},
        {"zero block", {0, 0, 0}, 1.0f, {0, 0, 0}},
        {"scale below 1e-10", {5e-11f, 5e-11f, 5e-11f}, 0.0f, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float3x3 a = pcg::diagonal_matrix(c.diagonal);
        a[1][0] = 7.0f;  // off-diagonal entries never enter
        const float3 inv = pcg::jacobi_inverse_diagonal(a, c.lambda);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(inv[k], c.expected[k]) << k;
    }
    // A plain "x < 0 ? -x : x" would return -0 here, since -0 is not less than 0. NaN must stay
    // NaN, or a later finiteness test could miss it.
    EXPECT_FALSE(std::signbit(pcg::abs_scalar(-0.0f)));
    EXPECT_EQ(pcg::abs_scalar(-3.0f), 3.0f);
    EXPECT_TRUE(std::isnan(pcg::abs_scalar(nan_value)));
    EXPECT_EQ(pcg::regularization_shift(pcg::diagonal_matrix(float3{nan_value, 1, 1})), 0.0f);
}

// The device kernels one by one against double-precision sums, across block
// boundaries and past 256 blocks, where the second pass strides.
TEST(PcgKernels, ReductionsAndPreconditionerMatchBruteForce) {
    for (uint32_t n : {1u, 255u, 256u, 257u, 65536u, 70001u}) {
        SCOPED_TRACE(n);
        PcgHarness h;
        BlockSystem s = test_systems::diagonal_system(n, n);
        h.load(s);
        auto& host = h.host();
        auto& d = h.device_data();
        std::mt19937 rng(n);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (uint32_t i = 0; i < n; ++i) {
            host.sa_cgP[i] = float3{u(rng), u(rng), u(rng)};
            host.sa_cgAp[i] = float3{u(rng), u(rng), u(rng)};
            host.sa_cgR[i] = float3{u(rng), u(rng), u(rng)};
        }
        host.sa_cgA_diag[n / 2] = float3x3{};  // a zero block: zero preconditioner, no flag
        auto& stream = h.stream();
        auto& solver = h.solver();
        // One thread per block of 256 DOFs, capped at 256: 257 DOFs need 2 threads and 65536 need
        // 256. With 70001 DOFs there are 274 blocks, so some of the 256 threads must add up more
        // than one.
        const uint32_t reduce_threads = std::min((n + 255) / 256, 256u);
        stream << d.sa_cgP.copy_from(host.sa_cgP) << d.sa_cgAp.copy_from(host.sa_cgAp)
               << d.sa_cgR.copy_from(host.sa_cgR) << d.sa_cgA_diag.copy_from(host.sa_cgA_diag);
        // Slots 0 to 4 hold rTr, rTz, pTAp, the non-finite flag and the Jacobi-scaled |r|^2.
        // Starting them at -1 exposes a kernel that fails to write its slot.
        std::vector<float> scalars(5, -1.0f);
        stream << d.sa_pcg_scalars.view(0, 5).copy_from(scalars);
        // The order matters: the flag is cleared before the Jacobi kernel may raise it, each dot
        // kernel runs before the reduction of its sums, and the Jacobi kernel writes the inverse
        // blocks that the next kernel multiplies with r.
        stream << solver.pcg_fill_float_kernel(d.sa_pcg_scalars.view(3, 1)).dispatch(1)
               << solver.pcg_dot_pq_kernel().dispatch(n) << solver.pcg_reduce_pq_kernel().dispatch(reduce_threads)
               << solver.pcg_jacobi_kernel(0.5f).dispatch(n) << solver.pcg_precond_dot_kernel().dispatch(n)
               << solver.pcg_reduce_rz_kernel().dispatch(reduce_threads)
               << d.sa_pcg_scalars.view(0, 5).copy_to(scalars) << d.sa_cgMinv.copy_to(host.sa_cgMinv)
               << d.sa_cgZ.copy_to(host.sa_cgZ);
        double pq = 0.0, rr = 0.0, rz = 0.0, zz = 0.0, abs_sum = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            const float3x3 m = pcg::diagonal_matrix(pcg::jacobi_inverse_diagonal(host.sa_cgA_diag[i], 0.5f));
            // Values of a single DOF depend on no order of summation, so host and device must
            // agree to the bit; only the sums below get a tolerance.
            ASSERT_EQ(std::memcmp(&m, &host.sa_cgMinv[i], sizeof(m)), 0) << i;
            const float3 z = m * host.sa_cgR[i];
            ASSERT_EQ(std::memcmp(&z, &host.sa_cgZ[i], sizeof(z)), 0) << i;
            for (int k = 0; k < 3; ++k) {
                pq += double(host.sa_cgP[i][k]) * host.sa_cgAp[i][k];
                // The terms of pTAp have mixed signs and may nearly cancel, so its error is
                // measured against the sum of magnitudes. The terms of the other three sums are
                // never negative, and those sums can serve as their own scale.
                abs_sum += std::abs(double(host.sa_cgP[i][k]) * host.sa_cgAp[i][k]);
                rr += double(host.sa_cgR[i][k]) * host.sa_cgR[i][k];
                rz += double(host.sa_cgR[i][k]) * z[k];
                zz += double(z[k]) * z[k];  // the Jacobi-scaled |r|^2
            }
        }
        // A float sum tree of depth about 20 errs by at most 20 x 6e-8 of the sum of magnitudes.
        EXPECT_NEAR(scalars[2], pq, 2e-6 * abs_sum);
        EXPECT_NEAR(scalars[0], rr, 2e-6 * rr);
        EXPECT_NEAR(scalars[1], rz, 2e-6 * rz);
        EXPECT_EQ(scalars[3], 0.0f);
        EXPECT_NEAR(scalars[4], zz, 2e-6 * zz);

        // A NaN off the diagonal raises the flag; the block is still written.
        host.sa_cgA_diag[n - 1][2][0] = nan_value;
        // The flag is not cleared again: it was just seen to be 0, so the 1 read back was raised
        // by this dispatch.
        stream << d.sa_cgA_diag.copy_from(host.sa_cgA_diag) << solver.pcg_jacobi_kernel(0.0f).dispatch(n)
               << d.sa_pcg_scalars.view(3, 1).copy_to(std::span(scalars).subspan(3, 1)) << d.sa_cgMinv.copy_to(host.sa_cgMinv);
        EXPECT_EQ(scalars[3], 1.0f);
        EXPECT_EQ(host.sa_cgMinv[n - 1][0][0], pcg::jacobi_inverse_diagonal(host.sa_cgA_diag[n - 1], 0.0f).x);
    }
}

TEST(PcgKernels, RegularisationAddsLambdaSp) {
    PcgHarness h;
    BlockSystem s = test_systems::diagonal_system(3);
    s.diag[1] = tavra::make_float3x3(-2.0f);  // negative trace: no shift
    h.load(s);
    auto& host = h.host();
    auto& d = h.device_data();
    host.sa_cgP.assign(3, float3{1, 2, 3});
    host.sa_cgAp.assign(3, float3{1, 1, 1});
    // The dispatch with lambda 0 must leave the product untouched, as the expected value holds
    // only the shift for lambda 2. DOF 1 has a negative trace, hence no shift, and keeps (1, 1,
    // 1).
    h.stream() << d.sa_cgP.copy_from(host.sa_cgP) << d.sa_cgAp.copy_from(host.sa_cgAp)
               << h.solver().pcg_regularization_kernel(0.0f).dispatch(3)
               << h.solver().pcg_regularization_kernel(2.0f).dispatch(3) << d.sa_cgAp.copy_to(host.sa_cgAp);
    for (uint32_t i = 0; i < 3; ++i) {
        const float shift = 2.0f * pcg::regularization_shift(s.diag[i]);
        const float3 expected = float3{1, 1, 1} + shift * float3{1, 2, 3};
        EXPECT_EQ(std::memcmp(&expected, &host.sa_cgAp[i], sizeof(float3)), 0) << i;
    }
}

class EigenSolveTest : public testing::Test {
protected:
    // The 8 x 7 grid has 56 DOFs and so 168 scalar unknowns, the numbers quoted in the size errors
    // below.
    void SetUp() override { h.load(test_systems::grid_system(8, 7)); }
    PcgHarness h;
};

TEST_F(EigenSolveTest, ReadsTheLowerTriangleAndFillsCgX) {
    Eigen::SparseMatrix<float> A = h.system().eigen_matrix(0.0, true).cast<float>();
    // Garbage above the diagonal must not matter.
    A.coeffRef(0, 5) += 1e3f;
    A.coeffRef(2, 40) = -7.0f;
    // Writing through coeffRef may insert entries that were not stored before and leave the matrix
    // uncompressed, so it is packed again before the solve.
    A.makeCompressed();
    const Eigen::VectorXf b = h.system().eigen_rhs().cast<float>();
    Eigen::VectorXf x;  // resized to b
    h.params().print_pcg_info = true;
    const std::string log = captured_stderr([&] { h.solver().eigen_solve(A, x, b, [] { return 0.0; }); });
    ASSERT_EQ(x.size(), b.size());
    // Exact equality is right here: both arrays must hold the same solution, laid out once as
    // scalars and once as three per DOF.
    for (uint32_t i = 0; i < h.system().n; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(h.x()[i][k], x[3 * i + k]);
    // Eigen stops at a preconditioned-free relative residual of 0.01 in float.
    EXPECT_LT(h.system().relative_residual(h.x()), 0.011);
    EXPECT_NE(log.find("  In newton iter  0, Eigen-PCG iters = "), std::string::npos) << log;
}

TEST_F(EigenSolveTest, ZeroRightHandSideAndSizeErrors) {
    const Eigen::SparseMatrix<float> A = h.system().eigen_matrix().cast<float>();
    Eigen::VectorXf x(A.rows());
    // Starting from ones means that zeros afterwards can only have been written by the solve.
    h.host().sa_cgX.assign(h.system().n, float3{1, 1, 1});
    h.solver().eigen_solve(A, x, Eigen::VectorXf::Zero(A.rows()), {});
    EXPECT_TRUE(all_zero(h.x()));
    EXPECT_TRUE(x.isZero());

    // Nine unknowns make three DOFs. With the 9 x 9 corner the system fits itself but is too small
    // for the 56 DOFs of cgX; with the full matrix the right-hand side is too short. Each mismatch
    // has its own message.
    const Eigen::VectorXf short_b = Eigen::VectorXf::Ones(9);
    const Eigen::SparseMatrix<float> small = A.topLeftCorner(9, 9);
    try {
        h.solver().eigen_solve(small, x, short_b, {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "eigen_solve: the system has 9 unknowns, fewer than the 168 components of the 56 "
                               "DOFs of cgX");
    }
    try {
        h.solver().eigen_solve(A, x, short_b, {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "eigen_solve: a 168 x 168 matrix does not fit a right-hand side of 9 entries");
    }
}

TEST_F(EigenSolveTest, EmptyCgXLogsTheNormStart) {
    // Three unknowns are enough for zero DOFs, so the size check passes. The logged maximum has no
    // element to replace its starting value and shows -1e9.
    h.host().sa_cgX.clear();
    h.params().print_pcg_info = true;
    Eigen::SparseMatrix<float> A(3, 3);
    A.setIdentity();
    Eigen::VectorXf x(3);
    const std::string log = captured_stderr([&] { h.solver().eigen_solve(A, x, Eigen::VectorXf::Ones(3), {}); });
    EXPECT_NE(log.find(", error = 0.000e+00, max_element(p) = -1.000e+09"), std::string::npos)
        << log;
}

TEST_F(EigenSolveTest, UnreachableToleranceIsFatal) {
    // Singular along z with b along z: the residual never falls.
    Eigen::SparseMatrix<float> A(3, 3);
    // Entry (2, 2) is left out, so A maps b to zero and no step can reduce the residual. Eigen's
    // default limit is twice the number of columns, which gives the 6 iterations in the message.
    A.insert(0, 0) = 1.0f;
    A.insert(1, 1) = 1.0f;
    A.makeCompressed();
    // One DOF matches the three unknowns; with the 56 loaded by the fixture the size error would
    // come first.
    h.host().sa_cgX.resize(1);
    Eigen::VectorXf x(3);
    const Eigen::VectorXf b = Eigen::Vector3f(0, 0, 1);
    EXPECT_DEATH(h.solver().eigen_solve(A, x, b, {}), "Eigen: Solve failed in 6 iterations");
}

}  // namespace
}  // namespace qlt

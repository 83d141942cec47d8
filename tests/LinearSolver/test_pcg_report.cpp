/*
 * Checks how the outcome of a PCG solve becomes log text on standard error and entries in the
 * debug statistics of the scene parameters. The fixture installs a fresh SceneParams through a
 * global setter before each test and clears it afterwards, so counters start from nothing in each
 * one. A test fills a PcgSolveReport by hand, passes it with a path label to the warning or
 * publishing function, and compares the captured text and the three statistics maps. No solver
 * runs here.
 */
#include "Solver/LinearSolver/pcg_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Solver/SimulationCore/scene_params.h"

namespace qlt {
namespace {

// The line a log call wrote to standard error, without the logger's prefix.
template <typename F>
std::string logged(F&& f) {
    // GoogleTest allows one standard error capture at a time, so calls to this helper must not be
    // nested, and f must return normally for the capture to be closed.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

class PcgReportTest : public testing::Test {
protected:
    void SetUp() override {
        params_ = std::make_shared<SceneParams>();
        set_scene_params_ptr(params_);
    }
    void TearDown() override { set_scene_params_ptr(nullptr); }

    // A baseline that tests change field by field. Its residual of 2.5e-7 is small enough to show
    // as 0.000000 in the info line's six decimals.
    static PcgSolveReport converged_report() {
        return PcgSolveReport{.regularization_factor = 0.1f,
                              .relative_residual = 2.5e-7f,
                              .infinity_norm = 0.25f,
                              .regularization_retries = 0,
                              .iterations = 17,
                              .converged = true,
                              .adaptive_retry_used = false,
                              .reason = {}};
    }

    std::shared_ptr<SceneParams> params_;
};

TEST_F(PcgReportTest, WarningLineNamesEveryFieldAndDefaultsTheReason) {
    PcgSolveReport report{.regularization_factor = 0.0f,
                          .relative_residual = 1.0f,
                          .infinity_norm = 0.0f,
                          .regularization_retries = 0,
                          .iterations = 3,
                          .converged = false,
                          .adaptive_retry_used = false,
                          .reason = {}};
    EXPECT_NE(logged([&] { warn_pcg_nonconvergence("GPU", report); })
                  .find("[warning] GPU PCG did not converge; returning the last finite direction: steps = 3, "
                        "relative residual = 1, |x|_inf = 0.000e+00, lambda = 0.0e+00 (0 retries), "
                        "reason = unspecified\n"),
              std::string::npos);
    // An empty reason was printed as "unspecified"; a given one must appear word for word.
    report.reason = "non-positive rTz";
    // Nine significant digits are enough to tell any two floats apart: the float nearest to
    // 0.123456789 prints as 0.123456791, while the exact 1 above prints without decimals.
    report.relative_residual = 0.123456789f;
    EXPECT_NE(logged([&] { warn_pcg_nonconvergence("CPU", report); })
                  .find("CPU PCG did not converge; returning the last finite direction: steps = 3, relative residual "
                        "= 0.123456791, |x|_inf = 0.000e+00, lambda = 0.0e+00 (0 retries), reason = "
                        "non-positive rTz\n"),
              std::string::npos);
}

TEST_F(PcgReportTest, PublishWritesEveryKeyAndAccumulatesCounters) {
    params_->current_frame = 7;
    params_->current_nonlinear_iter = 2;
    const std::string line = logged([&] { publish_pcg_report("CPU", converged_report()); });
    EXPECT_NE(line.find("[info]   In newton iter  2, CPU PCG steps =  17, error = 0.000000, |x|_inf = 2.500e-01, "
                        "lambda = 1.0e-01 (0 retries)\n"),
              std::string::npos)
        << line;

    // A solve that did not converge gets no info line from publishing. The warning is a separate
    // call, so a caller that wants it must make it.
    PcgSolveReport second = converged_report();
    second.converged = false;
    second.iterations = 100;
    second.relative_residual = 0.5f;
    second.reason = "plateau";
    EXPECT_EQ(logged([&] { publish_pcg_report("GPU", second); }), "");

    // Values of a single solve are overwritten, so pcg_iterations is 100 and not 17 + 100, while
    // the total count adds up to 2. The size checks make the test fail when a key is added without
    // being listed here.
    const auto& u = params_->prp_debug_info.uint_stats;
    EXPECT_EQ(u.at("frame"), 7u);
    EXPECT_EQ(u.at("nonlinear_iter"), 2u);
    EXPECT_EQ(u.at("pcg_regularization_retries"), 0u);
    EXPECT_EQ(u.at("pcg_iterations"), 100u);
    EXPECT_EQ(u.at("pcg_solve_total_count"), 2u);
    EXPECT_EQ(u.at("pcg_solve_total_retries"), 0u);
    // The key for upgraded solves is absent, not zero, until a solve has needed a retry.
    EXPECT_EQ(u.count("pcg_solve_upgraded_count"), 0u);
    EXPECT_EQ(u.size(), 6u);
    const auto& f = params_->prp_debug_info.float_stats;
    EXPECT_EQ(f.at("pcg_regularization_factor"), 0.1f);
    EXPECT_EQ(f.at("pcg_relative_residual"), 0.5f);
    EXPECT_EQ(f.at("pcg_infinity_norm"), 0.25f);
    EXPECT_EQ(f.size(), 3u);
    const auto& b = params_->prp_debug_info.bool_stats;
    EXPECT_FALSE(b.at("pcg_converged"));
    EXPECT_FALSE(b.at("pcg_adaptive_retry_used"));
    EXPECT_EQ(b.size(), 2u);
}

TEST_F(PcgReportTest, RetriesRaiseTheUpgradeCounterAndMarkTheInfoLine) {
    PcgSolveReport report = converged_report();
    report.regularization_retries = 2;
    report.adaptive_retry_used = true;
    const std::string line = logged([&] { publish_pcg_report("GPU", report); });
    EXPECT_NE(line.find("lambda = 1.0e-01 (2 retries, adaptive)\n"), std::string::npos) << line;
    // Publishing the same report again separates the two counters: retries add up to 2 + 2 = 4,
    // while the upgrade counter rises by one per solve and reaches 2.
    publish_pcg_report("GPU", report);
    const auto& u = params_->prp_debug_info.uint_stats;
    EXPECT_EQ(u.at("pcg_solve_total_retries"), 4u);
    EXPECT_EQ(u.at("pcg_solve_upgraded_count"), 2u);
    EXPECT_TRUE(params_->prp_debug_info.bool_stats.at("pcg_adaptive_retry_used"));
}

TEST_F(PcgReportTest, SwitchesSilenceKeysAndInfoLineSeparately) {
    params_->collect_iteration_debug = false;
    EXPECT_NE(logged([&] { publish_pcg_report("CPU", converged_report()); }).find("CPU PCG steps"),
              std::string::npos);
    EXPECT_TRUE(params_->prp_debug_info.uint_stats.empty());
    EXPECT_TRUE(params_->prp_debug_info.float_stats.empty());
    EXPECT_TRUE(params_->prp_debug_info.bool_stats.empty());

    params_->collect_iteration_debug = true;
    params_->print_pcg_info = false;
    EXPECT_EQ(logged([&] { publish_pcg_report("CPU", converged_report()); }), "");
    // The count is 1 although two reports were published: the one sent while collection was off
    // was not counted.
    EXPECT_EQ(params_->prp_debug_info.uint_stats.at("pcg_solve_total_count"), 1u);
}

TEST_F(PcgReportTest, PublishWithoutParametersThrows) {
    // Undoes what SetUp installed, so publishing finds no parameters to write to.
    set_scene_params_ptr(nullptr);
    try {
        publish_pcg_report("CPU", converged_report());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.");
    }
}

}  // namespace
}  // namespace qlt

/*
 * Turns the outcome of a solve into log lines and statistics. An unconverged solve is warned about
 * inside the solve itself, before the solver stores its report and publishes it, so publishing
 * logs only converged ones.
 */
#include "Solver/LinearSolver/pcg_report.h"

#include "Solver/SimulationCore/scene_params.h"
#include "tavra/core/logging.h"

namespace qlt {

void warn_pcg_nonconvergence(const char* label, const PcgSolveReport& report) {
    // The scaled residual is not printed: the residual shown can be within tolerance when the
    // scaled one kept the solve from converging.
    tavra::log_warning(
        "{} PCG did not converge; returning the last finite direction: steps = {}, relative residual = {:.9g}, "
        "|x|_inf = {:.3e}, lambda = {:.1e} ({} retries), reason = {}",
        label, report.iterations, report.relative_residual, report.infinity_norm, report.regularization_factor,
        report.regularization_retries, report.reason.empty() ? std::string_view{"unspecified"}
                                                             : std::string_view{report.reason});
}

void publish_pcg_report(const char* label, const PcgSolveReport& report) {
    SceneParams& params = *get_scene_params();
    if (params.collect_iteration_debug) {
        auto& uints = params.prp_debug_info.uint_stats;
        // Assigned keys hold the latest solve only; the next one overwrites them.
        uints["frame"] = params.current_frame;
        uints["nonlinear_iter"] = params.current_nonlinear_iter;
        uints["pcg_regularization_retries"] = report.regularization_retries;
        uints["pcg_iterations"] = report.iterations;
        // Running totals: solves with 2, 0 and 1 retries add 3 here, 3 to the retries and 2 to the
        // upgraded count, which counts solves that retried.
        uints["pcg_solve_total_count"] += 1;
        uints["pcg_solve_total_retries"] += report.regularization_retries;
        if (report.regularization_retries != 0) uints["pcg_solve_upgraded_count"] += 1;

        auto& floats = params.prp_debug_info.float_stats;
        floats["pcg_regularization_factor"] = report.regularization_factor;
        floats["pcg_relative_residual"] = report.relative_residual;
        floats["pcg_infinity_norm"] = report.infinity_norm;

        auto& bools = params.prp_debug_info.bool_stats;
        // Unconverged solves are recorded too, and a small pcg_relative_residual alone does not
        // prove convergence.
        bools["pcg_converged"] = report.converged;
        bools["pcg_adaptive_retry_used"] = report.adaptive_retry_used;
    }
    if (params.print_pcg_info && report.converged)
        tavra::log_info("  In newton iter {:2}, {} PCG steps = {:3}, error = {:7.6f}, |x|_inf = {:.3e}, "
                        "lambda = {:.1e} ({} retries{})",
                        params.current_nonlinear_iter, label, report.iterations, report.relative_residual,
                        report.infinity_norm, report.regularization_factor, report.regularization_retries,
                        report.adaptive_retry_used ? ", adaptive" : "");
}

}  // namespace qlt

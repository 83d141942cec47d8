#pragma once
// The outcome of one linear solve and its two outputs: the non-convergence
// warning and the statistics keys that scripts read back.
#include <cstdint>
#include <string>
#include <string_view>

namespace qlt {

// The reason of a solve that met a direction of non-positive curvature: the
// system it was handed is not positive definite.
inline constexpr std::string_view pcg_non_positive_curvature_reason = "non-positive pT(A+lambda S)p";
inline constexpr std::string_view pcg_non_positive_rz_reason = "non-positive rTz";

struct PcgSolveReport {
    // The factor lambda of the system (A + lambda S) x = b that was solved; 0
    // when the caller gave none.
    float regularization_factor = 0.0f;
    // |r| / |b| over all DOF components, as last computed by the solve.
    float relative_residual = 0.0f;
    // |D^-1 r| / |D^-1 b| with D the Jacobi diagonal: the residual of every
    // row in its DOF's own units. A solve converges when both are at most
    // 1e-6; 0 when the Jacobi diagonal gives b no inverse.
    float scaled_relative_residual = 0.0f;
    // Largest Euclidean length of one DOF's 3-vector of the returned solution.
    float infinity_norm = 0.0f;
    uint32_t regularization_retries = 0;
    // Completed updates of x and r.
    uint32_t iterations = 0;
    // The relative-residual test passed, or the system was trivial.
    bool converged = false;
    bool adaptive_retry_used = false;
    // Why an unconverged solve stopped; empty when converged.
    std::string reason;
};

// One warning line for an unconverged solve; label names the back end ("CPU",
// "GPU").
void warn_pcg_nonconvergence(const char* label, const PcgSolveReport& report);

// Writes the report into the process-wide statistics maps (when
// collect_iteration_debug is set) and logs an info line for a converged solve
// (when print_pcg_info is set). Throws when no SceneParams is live.
void publish_pcg_report(const char* label, const PcgSolveReport& report);

}  // namespace qlt

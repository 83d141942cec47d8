// The linear solve of one Newton iteration and the delta gate that re-solves
// a direction far larger than the frame's first one with a regularised
// system.
#include "Solver/Utils/buffer_op.h"
#include "Solver/Utils/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

void NewtonSolver::device_linear_solve(Stream& stream, std::optional<float> lambda) {
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    data.pcg_solver->device_solve(
        stream, [this, &stream](const Buffer<float3>& p, Buffer<float3>& q) { device_SpMV(stream, p, q); },
        [] { return 0.0; }, lambda);
    BufferOp::buffer_copy(stream, sim.sa_cgX, sim.sa_dq);
    device_apply_q_to_x(stream, sim.sa_dq, sim.sa_dx);
    buffer_download<float3>(stream, sim.sa_dq, host.sa_dq);
    buffer_download<float3>(stream, sim.sa_dx, host.sa_dx);
    stream.synchronize();
}

void NewtonSolver::host_linear_solve(Stream& stream, std::optional<float> lambda) {
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    data.pcg_solver->host_solve(
        stream,
        [this, &stream](const std::vector<float3>& p, std::vector<float3>& q) { host_SpMV(stream, p, q); },
        [] { return 0.0; }, lambda);
    checked_host_copy(host.sa_cgX, host.sa_dq);
    host_apply_q_to_x(host.sa_dq, host.sa_dx);
    buffer_upload<float3>(stream, host.sa_dq, sim.sa_dq);
    buffer_upload<float3>(stream, host.sa_dx, sim.sa_dx);
}

template <typename Solve>
void NewtonSolver::recover_from_breakdown(Stream& stream, const Solve& solve) {
    // A solve that met r.z <= 0 or p.Ap <= 0 stopped on a system that is not
    // positive definite in single precision (a stiff material beside light
    // inertia cancels in the products); its last iterate can be farther from
    // the solution than no step at all, and taking it flings the scene. The
    // shifted system A + lambda S is better conditioned; lambda grows tenfold
    // until a solve gets through.
    const auto broke_down = [this] {
        const std::string& reason = data.pcg_solver->last_report.reason;
        return reason == pcg_non_positive_curvature_reason || reason == pcg_non_positive_rz_reason;
    };
    if (!broke_down()) return;
    const SceneParams& p = *scene_params;
    float lambda = p.pcg_lm_escalation_factor;
    uint32_t retries = 0;
    for (; p.pcg_lm_adaptive && lambda > 0.0f && retries < pcg_breakdown_retries && broke_down(); ++retries) {
        tavra::log_warning("Newton: the linear solve broke down ({}); re-solving with lambda = {}",
                           data.pcg_solver->last_report.reason, lambda);
        solve(lambda);
        lambda *= 10.0f;
    }
    PcgSolveReport& report = data.pcg_solver->last_report;
    report.regularization_retries = retries;
    report.adaptive_retry_used = retries != 0;
    if (!broke_down()) return;
    // No solve got through: the iteration takes no step.
    SimulationData<std::vector>& host = *data.host_sim_data;
    SimulationData<Buffer>& sim = *data.sim_data;
    std::fill(host.sa_dq.begin(), host.sa_dq.end(), float3{});
    std::fill(host.sa_dx.begin(), host.sa_dx.end(), float3{});
    buffer_upload<float3>(stream, host.sa_dq, sim.sa_dq);
    buffer_upload<float3>(stream, host.sa_dx, sim.sa_dx);
    stream.synchronize();
    report.infinity_norm = 0.0f;
    tavra::log_warning("Newton: the linear solve broke down ({}) after {} regularised re-solves; the iteration takes "
                       "no step",
                       report.reason, retries);
}

void NewtonSolver::solve_with_delta_gate(Stream& stream, bool on_device, float& first_norm) {
    // The preconditioner reads the contact triplets that the product applies.
    const CollisionData<std::vector>& host_collision = *data.host_collision_data;
    data.pcg_solver->set_contact_blocks(
        &host_collision.contact_triplet_data.sa_cgA_contact_offdiag_triplet,
        &data.collision_data->contact_triplet_data.sa_cgA_contact_offdiag_triplet,
        host_collision.narrow_phase_collision_count.empty() ? 0u : host_collision.narrow_phase_collision_count[5]);
    const auto solve = [&](std::optional<float> lambda) {
        if (on_device)
            device_linear_solve(stream, lambda);
        else
            host_linear_solve(stream, lambda);
        stage_times.pcg_breakdowns += data.pcg_solver->last_report.reason == pcg_non_positive_curvature_reason;
    };
    data.pcg_solver->tolerance = untangling_at_work() ? pcg::convergence_tolerance : newton_linear_tolerance;
    solve(std::nullopt);
    recover_from_breakdown(stream, solve);
    const float n = data.pcg_solver->last_report.infinity_norm;
    // A first direction held back by a stiff stick says nothing of the size
    // of the frame's motion: the move to the inertial target does.
    if (first_norm < 0.0f) {
        first_norm = std::max(n, inertial_move_);
        return;
    }
    const SceneParams& p = *scene_params;
    if (delta_gate_resolves(p.pcg_lm_adaptive, first_norm, n)) {
        tavra::log_warning("Newton delta gate: |dq|_inf = {:.3e} > {} x first step {:.3e}; re-solving with lambda = {}",
                           n, newton_delta_gate_ratio, first_norm, p.pcg_lm_escalation_factor);
        solve(p.pcg_lm_escalation_factor);
    }
}

}  // namespace qlt

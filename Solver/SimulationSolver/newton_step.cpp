// The two time steps: the device step, where the Newton system is built,
// solved and applied on the compute device, and the CPU step, where energies,
// assembly and the solve run on the host while detection and the line
// search's device parts stay on the device.
#include <chrono>
#include <string>

#include "Solver/Utils/buffer_op.h"
#include "Solver/Utils/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

namespace {
// Adds the wall time from construction to destruction into `seconds`.
class StageTimer {
public:
    explicit StageTimer(double& seconds) : seconds_(seconds), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() { seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    double& seconds_;
    std::chrono::steady_clock::time_point start_;
};

// The end of Newton iteration i, the same on both steps: the solve, the line
// search, buffer growth for the next iteration and the counts. True when the
// loop ends.
bool finish_newton_iteration(NewtonSolver& solver, tavra::compute::Device& dev, tavra::compute::Stream& s,
                             bool on_device, uint32_t i, float& first_norm, bool& converged, bool& stop,
                             std::optional<StageTimer>& stage) {
    NewtonStageTimes& times = solver.stage_times;
    stage.emplace(times.linear_solve);
    solver.solve_with_delta_gate(s, on_device, first_norm);
    times.pcg_iterations += solver.data.pcg_solver->last_report.iterations;
    if (i == 0) times.first_solve_residual = solver.data.pcg_solver->last_report.relative_residual;
    stage.emplace(times.line_search);
    solver.line_search(dev, s, converged, stop);
    solver.data.narrow_phase_detector->resize_buffers(dev, s);
    stage.emplace(times.set_up);
    ++times.newton_iterations;

    if (i + 1 == newton_iteration_limit) {
        tavra::log_warning("Solver is not converged in 100 iters");
        return true;
    }
    return stop || (i + 1 >= solver.scene_params->nonlinear_iter_count && converged);
}
}  // namespace

void NewtonSolver::validate_step_settings() const {
    scene_params->validate_step_configuration();
    if (!fn_step_from_scalar) throw_error("Solver not initialized. Call init_solver() first.");
    require_free_vertices_above_ground();
}

void NewtonSolver::run_undoable_step(const char* name, void (NewtonSolver::*step)()) {
    try {
        (this->*step)();
    } catch (const NonFiniteValueError& e) {
        // Nothing of the frame state was written yet: the step is undone.
        const std::string where = e.dof < data.host_sim_data->num_dof
                                      ? fmt::format(" The first value out of range is at {}.", describe_dof(e.dof))
                                      : std::string{};
        throw_error("{}: {}{} The step was undone: positions, velocities and the frame counter are as they were "
                    "before it.",
                    name, e.what(), where);
    }
}

void NewtonSolver::physics_step_GPU() {
    require_initialized();
    const tavra::fiber::SchedulerBinding binding{scheduler};
    const bool consistent = scene_params->consistent_solve;
    if (consistent)
        tavra::log_warning(
            "consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path (use_gpu forced to "
            "0).");
    validate_step_settings();
    run_undoable_step("physics_step_gpu", consistent ? &NewtonSolver::host_step : &NewtonSolver::device_step);
}

void NewtonSolver::physics_step_CPU() {
    require_initialized();
    const tavra::fiber::SchedulerBinding binding{scheduler};
    validate_step_settings();
    run_undoable_step("physics_step_cpu", &NewtonSolver::host_step);
}

void NewtonSolver::device_step() {
    SceneParams& p = *scene_params;
    Device& dev = device();
    Stream& s = stream();
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    NewtonStageTimes& times = stage_times;
    const StageTimer frame_timer(times.total);
    std::optional<StageTimer> stage(std::in_place, times.set_up);

    physics_step_prev_operation();
    forget_carried_slips(s);
    data.pcg_solver->multilevel.renew_aggregates();
    object_scales_stale_ = true;
    p.use_gpu = true;
    // The untangling pass reads the host positions of the iterate it works on.
    const bool untangling = p.use_self_collision && p.use_untangling;
    buffer_upload<float3>(s, host.sa_q_step_start, sim.sa_q_step_start);
    buffer_upload<float3>(s, host.sa_q_v, sim.sa_q_v);
    device_apply_q_to_x(s, sim.sa_q_step_start, sim.sa_x_step_start);
    BufferOp::buffer_copy(s, sim.sa_x_step_start, sim.sa_x);
    BufferOp::buffer_copy(s, sim.sa_q_step_start, sim.sa_q);
    // The host keeps the step-start positions too: the response pairs'
    // points are reported from them.
    buffer_download<float3>(s, sim.sa_x_step_start, host.sa_x_step_start);
    buffer_download<float3>(s, sim.sa_x, host.sa_x);
    buffer_download<float3>(s, sim.sa_q, host.sa_q);
    s.synchronize();

    const float h = p.get_substep_dt();
    if (p.use_self_collision) device_construct_lbvh(s);
    s << fn_predict_position(h, p.gravity, p.use_quasi_static_mode, p.use_static_mode).dispatch(host.num_dof);
    buffer_download<float3>(s, sim.sa_q_tilde, host.sa_q_tilde);
    s.synchronize();
    inertial_move_ = largest_inertial_move();
    tavra::log_info("=== In frame {} ===", p.current_frame);

    float first_norm = -1.0f;
    bool converged = false, stop = false;
    for (uint32_t i = 0;; ++i) {
        p.current_nonlinear_iter = i;
        BufferOp::buffer_copy(s, sim.sa_x, sim.sa_x_iter_start);
        BufferOp::buffer_copy(s, sim.sa_q, sim.sa_q_iter_start);
        buffer_download<float3>(s, sim.sa_x_iter_start, host.sa_x_iter_start);
        buffer_download<float3>(s, sim.sa_q_iter_start, host.sa_q_iter_start);
        if (untangling) buffer_download<float3>(s, sim.sa_x, host.sa_x);
        s.synchronize();

        stage.emplace(times.energies_assembly);
        device_reset_system(s);
        device_evaluate_and_assemble(s, h);
        stage.emplace(times.contact);
        device_reset_contact_list(s);
        if (p.use_self_collision) {
            device_update_contact_list(dev, s);
            resolve_intersections(dev, s, true);
            // Pairs the untangling state declares invalid lose their contact terms.
            if (p.use_untangling) data.intersection_resolver->filter_invalid_pairs(s);
            device_assemble_contacts(s);
        }
        s.synchronize();

        if (finish_newton_iteration(*this, dev, s, true, i, first_norm, converged, stop, stage)) break;
    }
    carry_friction_anchors(dev, s, true);

    s << fn_update_velocity(h, p.fix_scene, p.damping_rate).dispatch(host.num_dof);
    device_apply_q_to_x(s, sim.sa_q_v, sim.sa_v);
    // With fix_scene the DOFs went back to the step start; the vertices follow.
    if (p.fix_scene) device_apply_q_to_x(s, sim.sa_q, sim.sa_x);
    s.synchronize();
    buffer_download<float3>(s, sim.sa_q, host.sa_q);
    buffer_download<float3>(s, sim.sa_q_v, host.sa_q_v);
    buffer_download<float3>(s, sim.sa_x, host.sa_x);
    buffer_download<float3>(s, sim.sa_v, host.sa_v);
    s.synchronize();
    physics_step_post_operation();
    ++times.frames;
}

void NewtonSolver::host_step() {
    SceneParams& p = *scene_params;
    Device& dev = device();
    Stream& s = stream();
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    MeshData<std::vector>& mesh = *data.host_mesh_data;
    NewtonStageTimes& times = stage_times;
    const StageTimer frame_timer(times.total);
    std::optional<StageTimer> stage(std::in_place, times.set_up);

    physics_step_prev_operation();
    forget_carried_slips(s);
    data.pcg_solver->multilevel.renew_aggregates();
    object_scales_stale_ = true;
    p.use_gpu = false;
    if (p.consistent_solve && p.use_energy_linesearch)
        tavra::log_warning(
            "consistent_solve with use_energy_linesearch: the line-search energy is reduced on the device with atomic "
            "adds, so run-to-run bitwise determinism is not guaranteed.");
    host_apply_q_to_x(host.sa_q_step_start, host.sa_x_step_start);
    checked_host_copy(host.sa_q_step_start, host.sa_q);
    checked_host_copy(host.sa_x_step_start, host.sa_x);
    // The device energies (ground friction, contact friction) read the step
    // start whether or not the surfaces collide.
    buffer_upload<float3>(s, host.sa_x_step_start, sim.sa_x_step_start);
    if (p.use_self_collision) device_construct_lbvh(s);
    tavra::log_info("=== In frame {} ===", p.current_frame);
    host_predict_position();
    buffer_upload<float3>(s, host.sa_q_tilde, sim.sa_q_tilde);
    inertial_move_ = largest_inertial_move();

    float first_norm = -1.0f;
    bool converged = false, stop = false;
    for (uint32_t i = 0;; ++i) {
        p.current_nonlinear_iter = i;
        checked_host_copy(host.sa_x, host.sa_x_iter_start);
        checked_host_copy(host.sa_q, host.sa_q_iter_start);
        buffer_upload<float3>(s, host.sa_x_iter_start, sim.sa_x_iter_start);
        buffer_upload<float3>(s, host.sa_q_iter_start, sim.sa_q_iter_start);
        buffer_upload<float3>(s, host.sa_x, sim.sa_x);
        buffer_upload<float3>(s, host.sa_q, sim.sa_q);

        stage.emplace(times.contact);
        device_reset_contact_list(s);
        if (p.use_self_collision) device_update_contact_list(dev, s);

        stage.emplace(times.energies_assembly);
        host_reset_cgB_cgX_diagA();
        host_reset_off_diag();
        spring_energy->host_evaluate(host, mesh);
        stretch_face_energy->host_evaluate(host, mesh);
        bending_energy->host_evaluate(host, mesh);
        soft_inertia_energy->host_evaluate(host, mesh);
        abd_inertia_energy->host_evaluate(host, mesh);
        abd_ortho_energy->host_evaluate(host, mesh);
        if (p.use_floor) ground_collision_energy->host_evaluate(host, mesh);
        host_material_energy_assembly();
        stage.emplace(times.contact);
        if (p.use_self_collision) {
            // On top of the element terms of this iteration, before the host
            // system goes up for the contact assembly.
            resolve_intersections(dev, s, false);
            // Pairs the untangling state declares invalid lose their contact terms.
            if (p.use_untangling) data.intersection_resolver->filter_invalid_pairs(s);
            host_assemble_contacts(dev, s);
        }

        if (finish_newton_iteration(*this, dev, s, false, i, first_norm, converged, stop, stage)) break;
    }
    // The line search moved both sides' positions alike.
    carry_friction_anchors(dev, s, false);

    host_update_velocity();
    host_apply_q_to_x(host.sa_q_v, host.sa_v);
    if (p.fix_scene) host_apply_q_to_x(host.sa_q, host.sa_x);
    physics_step_post_operation();
    ++times.frames;
}

}  // namespace qlt

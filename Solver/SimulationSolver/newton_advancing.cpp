// Prediction, velocity update and DOF-to-vertex mapping: the host twins of
// fn_predict_position, fn_update_velocity and fn_apply_q_to_x.
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

// Runs one kernel thread per vertex, so the output buffer's size sets how many vertices are
// mapped.
void NewtonSolver::device_apply_q_to_x(Stream& stream, const Buffer<float3>& dof_values, Buffer<float3>& vertex_values) {
    stream << fn_apply_q_to_x(dof_values, vertex_values).dispatch(vertex_values.size());
}

// The output must already have one entry per vertex, as it is never resized here. Each vertex
// reads only dof_values and writes its own entry, so the loop needs no locking.
void NewtonSolver::host_apply_q_to_x(const std::vector<float3>& dof_values, std::vector<float3>& vertex_values) {
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    if (vertex_values.size() != sim.num_verts)
        fatal("Output x size mismatch {} != {}", vertex_values.size(), sim.num_verts);
    const VertexToDofMap* map = sim.sa_vert_to_dof.data();
    const float3* templ = sim.sa_vert_template.data();
    const float3* q = dof_values.data();
    float3* x = vertex_values.data();
    CpuParallel::parallel_for(0, sim.num_verts, [=](uint32_t i) { x[i] = apply_template_rule(map[i], templ[i], q); });
}

// Writes the inertial target to sa_q_tilde and leaves the step-start state and velocity as they
// are.
void NewtonSolver::host_predict_position() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const SceneParams& params = *scene_params;
    const float h = params.get_substep_dt();
    const float3 gravity = params.gravity;
    const bool quasi_static = params.use_quasi_static_mode, static_mode = params.use_static_mode;
    const DofProperty* prop = sim.sa_dof_property.data();
    const float3 *x0 = sim.sa_q_step_start.data(), *v = sim.sa_q_v.data(), *x_init = sim.sa_q_initial.data();
    float3* x_tilde = sim.sa_q_tilde.data();
    CpuParallel::parallel_for(0, sim.num_dof, [=](uint32_t i) {
        x_tilde[i] = predict_dof_position(prop[i], x0[i], v[i], x_init[i], h, gravity, quasi_static, static_mode);
    });
}

// Needs the targets of host_predict_position for the current step. The maximum starts from 0,
// which is also the result for a scene without DOFs, and body column DOFs count like positions.
float NewtonSolver::largest_inertial_move() const {
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    const float3 *x0 = sim.sa_q_step_start.data(), *x_tilde = sim.sa_q_tilde.data();
    return CpuParallel::parallel_for_and_reduce(
        0u, sim.num_dof, [=](uint32_t i) { return tavra::length(x_tilde[i] - x0[i]); },
        [](float a, float b) { return a > b ? a : b; }, 0.0f);
}

void NewtonSolver::host_update_velocity() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const SceneParams& params = *scene_params;
    const float h = params.get_substep_dt();
    const bool fix_scene = params.fix_scene;
    const float damping = params.damping_rate;
    float3 *x0 = sim.sa_q_step_start.data(), *x = sim.sa_q.data(), *v = sim.sa_q_v.data();
    CpuParallel::parallel_for(0, sim.num_dof, [=](uint32_t i) {
        // A fixed scene discards the step's movement by restoring the start state; the stored
        // velocity stays unchanged.
        if (fix_scene) {
            x[i] = x0[i];
            return;
        }
        // The velocity must be computed before x0 is overwritten, or the displacement would be
        // zero. For example, a move of 0.02 over h = 0.01 without damping gives 2.
        v[i] = updated_dof_velocity(x[i], x0[i], h, damping);
        // The accepted state becomes the base of the next prediction.
        x0[i] = x[i];
    });
}

}  // namespace qlt

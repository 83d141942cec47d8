// Prediction, the frame's first iterate, velocity update and DOF-to-vertex
// mapping: the host twins of fn_predict_position, fn_update_velocity and
// fn_apply_q_to_x.
#include <algorithm>
#include <span>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Utils/buffer_op.h"
#include "Solver/Utils/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

void NewtonSolver::device_apply_q_to_x(Stream& stream, const Buffer<float3>& dof_values, Buffer<float3>& vertex_values) {
    stream << fn_apply_q_to_x(dof_values, vertex_values).dispatch(vertex_values.size());
}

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

namespace {
// Fraction of the friction's sliding threshold below which a body's start
// move is skipped.
constexpr float start_move_fraction = 0.1f;
// Fraction of its ground gap that a vertex in the barrier's reach may move
// along the ground's normal in its body's start move.
constexpr float start_normal_fraction = 0.1f;

// Whether a body vertex at ground gap `gap` (above its contact offset) lets
// its body start moved by `normal_move` along the ground's normal: out of the
// barrier's reach always; in reach when the move changes the gap by at most a
// tenth and keeps the vertex in reach.
inline bool start_keeps_ground_gap(float gap, float normal_move, float d_hat) {
    return !(gap < d_hat) || (std::abs(normal_move) <= start_normal_fraction * gap && gap + normal_move < d_hat);
}
}  // namespace

// A frame that starts at the step start meets every friction contact at zero
// slip, where the lagged friction is a spring of stiffness 2 mu lambda / eps,
// and every affine body at rest orientation: the one Newton step of a sliding
// or kicked body is then a fraction of eps long and ends the frame stuck, and
// the linear step of a spinning body stretches it by (omega h)^2 and loses its
// spin. The affine bodies start from the motion they already have, in the
// regime they are in (pinned DOFs excepted: velocity_start_dof), except a
// body whose move would change a ground gap in the barrier's reach: a box
// settling on the ground, started along its rebound, left the barrier's reach,
// fell through it in the frame's Newton step and bounced deep in the barrier,
// rocking. The prediction's gravity term stays out, as it would press resting
// contacts deep into their barriers; so do the soft DOFs, whose velocity
// carries the bounce of a resting contact into its barrier (a cloth resting
// on another was flung that way).
void NewtonSolver::start_from_velocity(Device& device, Stream& stream, bool on_device) {
    const SceneParams& p = *scene_params;
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    const uint32_t first = host.num_verts_soft, bodies = host.num_affine_bodies, count = 4 * bodies;
    if (count == 0 || p.use_static_mode || p.use_quasi_static_mode) return;
    const float3* v = host.sa_q_v.data();
    const float3* q0 = host.sa_q_step_start.data();
    const VertexToDofMap* map = host.sa_vert_to_dof.data();
    const float3* templ = host.sa_vert_template.data();
    const float h = p.get_substep_dt();

    // A move far below the friction's sliding threshold changes no contact's
    // regime and strains no body measurably: it is not worth its CCD pass.
    const float smallest = start_move_fraction * std::max(ground_friction_eps, contact::friction_eps);
    body_starts_moved_.assign(bodies, 1u);
    float fastest = 0.0f;
    for (uint32_t i = host.num_verts_soft; i < host.num_verts; ++i) {
        const uint32_t b = (map[i].dof_index() - first) / 4;
        const float3 move = h * apply_template_rule(map[i], templ[i], v);
        fastest = std::max(fastest, tavra::length(move));
        const float gap = apply_template_rule(map[i], templ[i], q0).y - p.floor.y - host.sa_vert_contact_offset[i];
        if (p.use_floor && !start_keeps_ground_gap(gap, move.y, host.sa_vert_d_hat[i])) body_starts_moved_[b] = 0u;
    }
    if (!(fastest >= smallest) ||
        std::none_of(body_starts_moved_.begin(), body_starts_moved_.end(), [](uint32_t m) { return m != 0u; }))
        return;
    // The soft DOFs stay at the step start the frame set up.
    const auto move = [&](float alpha) {
        float3* q = host.sa_q.data();
        const DofProperty* prop = host.sa_dof_property.data();
        const uint32_t* moved = body_starts_moved_.data();
        CpuParallel::parallel_for(first, first + count, [=](uint32_t i) {
            q[i] = moved[(i - first) / 4] != 0u ? velocity_start_dof(prop[i], q0[i], v[i], alpha) : q0[i];
        });
        if (on_device) {
            stream << sim.sa_q.view(first, count).copy_from(std::span<const float3>(host.sa_q.data() + first, count));
            device_apply_q_to_x(stream, sim.sa_q, sim.sa_x);
            return;
        }
        host_apply_q_to_x(host.sa_q, host.sa_x);
    };
    move(h);
    if (p.use_ccd_linesearch) {
        // The bound sweeps from the step start; the CPU step's iterate goes up for it.
        BufferOp::buffer_copy(stream, sim.sa_x_step_start, sim.sa_x_iter_start);
        if (!on_device) buffer_upload<float3>(stream, host.sa_x, sim.sa_x);
        // A move cut short by an impact would set the surfaces a tenth of
        // their gap apart, deep in the barrier, before Newton has seen the
        // contact: such a frame starts at the step start.
        if (ccd_bound(device, stream) < 1.0f) move(0.0f);
    }
    if (on_device) {
        buffer_download<float3>(stream, sim.sa_x, host.sa_x);
        buffer_download<float3>(stream, sim.sa_q, host.sa_q);
        stream.synchronize();
    }
}

void NewtonSolver::host_update_velocity() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const SceneParams& params = *scene_params;
    const float h = params.get_substep_dt();
    const bool fix_scene = params.fix_scene;
    const float damping = params.damping_rate;
    float3 *x0 = sim.sa_q_step_start.data(), *x = sim.sa_q.data(), *v = sim.sa_q_v.data();
    CpuParallel::parallel_for(0, sim.num_dof, [=](uint32_t i) {
        if (fix_scene) {
            x[i] = x0[i];
            return;
        }
        v[i] = updated_dof_velocity(x[i], x0[i], h, damping);
        x0[i] = x[i];
    });
}

}  // namespace qlt

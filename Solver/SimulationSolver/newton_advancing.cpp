// Prediction, the frame's first iterate, velocity update and DOF-to-vertex
// mapping: the host twins of fn_predict_position, fn_update_velocity and
// fn_apply_q_to_x.
#include <algorithm>
#include <array>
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

// Whether a contact pair of the last frame lets the bodies in it start moved
// by `moves` (per slot): the move along the pair's normal is at most a tenth
// of the barrier's reach. The pair's weights are the last frame's, so its
// normal, not its distance, stands for the contact.
inline bool start_keeps_pair_distance(const CollisionPair::CollisionPairTemplate& pair,
                                      const std::array<float3, 4>& moves, float d_hat) {
    const tavra::float4 w = pair.get_weight();
    float3 move{};  // slots the type leaves out have weight 0
    for (uint32_t k = 0; k < 4; ++k) move = move + w[k] * moves[k];
    return std::abs(tavra::dot(contact::xyz(pair.normal), move)) <= start_normal_fraction * d_hat;
}

// Whether a soft vertex slid along the ground all last frame, and so starts
// this frame moved by h times its velocity along the ground: in the barrier's
// reach at both ends of the frame (gap at its step start, gap - h v.y where
// it started), with friction, and a slip of at least a tenth of the sliding
// threshold. A vertex that has just landed brings the tangential motion of
// its flight, which the landing's friction has yet to take: it stays.
inline bool soft_start_slides(float gap, const float3& v, float h, float d_hat, float mu) {
    const bool in_reach = gap < d_hat && gap - h * v.y < d_hat;
    return in_reach && mu > 0.0f && h * std::hypot(v.x, v.z) >= start_move_fraction * ground_friction_eps;
}
}  // namespace

// A frame that starts at the step start meets every friction contact at zero
// slip, where the lagged friction is a spring of stiffness 2 mu lambda / eps,
// and every affine body at rest orientation: the one Newton step of a sliding
// or kicked body is then a fraction of eps long and ends the frame stuck, and
// the linear step of a spinning body stretches it by (omega h)^2 and loses its
// spin. The affine bodies start from the motion they already have, in the
// regime they are in (pinned DOFs excepted: velocity_start_dof). A body in
// reach of a contact (the ground, or a pair of the last frame) keeps only the
// horizontal part of its translation's motion, and stays at its step start if
// its move would still change the gap of such a contact by more than a tenth:
// a box resting on the ground or on another box, started along its rebound,
// left the barrier's reach, fell through it in the frame's Newton step and
// bounced deep in the barrier, rocking. The prediction's gravity term stays
// out, as it would press resting contacts deep into their barriers.
// A soft vertex starts moved only where it slides on the ground
// (soft_start_slides), by its motion along the ground, and only on an object
// that touched nothing else last frame. Any other soft motion carries the
// bounce of a resting contact into its barrier (a cloth resting on another
// was flung that way). A drape whose ground-resting vertices started moved
// ended 1.2 cm (mean) from the same drape solved with 5000 PCG iterations a
// frame, where with them at their step start it ends within 2.5 mm.
void NewtonSolver::start_from_velocity(Device& device, Stream& stream, bool on_device) {
    const SceneParams& p = *scene_params;
    SimulationData<Buffer>& sim = *data.sim_data;
    SimulationData<std::vector>& host = *data.host_sim_data;
    const uint32_t first = host.num_verts_soft, bodies = host.num_affine_bodies, count = 4 * bodies;
    if (p.use_static_mode || p.use_quasi_static_mode) return;
    const float3* q0 = host.sa_q_step_start.data();
    const VertexToDofMap* map = host.sa_vert_to_dof.data();
    const float3* templ = host.sa_vert_template.data();
    const float h = p.get_substep_dt();
    const auto body_of = [&](uint32_t vertex) { return (map[vertex].dof_index() - first) / 4; };

    // The soft vertices that slid along the ground all last frame.
    soft_starts_moved_.resize(first);
    uint32_t soft_moved = 0;
    if (p.use_floor && first > 0) {
        const float3* v = host.sa_q_v.data();
        const float *offset = host.sa_vert_contact_offset.data(), *d_hat = host.sa_vert_d_hat.data(),
                    *mu = host.sa_vert_friction_mu.data();
        const uint32_t* fixed = data.host_mesh_data->sa_is_fixed.data();
        uint32_t* moved = soft_starts_moved_.data();
        const float floor_y = p.floor.y;
        soft_moved = CpuParallel::parallel_for_and_reduce(
            0u, first,
            [=](uint32_t i) {
                const float gap = q0[i].y - floor_y - offset[i];
                moved[i] = fixed[i] == 0u && soft_start_slides(gap, v[i], h, d_hat[i], mu[i]) ? 1u : 0u;
                return moved[i];
            },
            [](uint32_t a, uint32_t b) { return a + b; }, 0u);
    } else {
        std::fill(soft_starts_moved_.begin(), soft_starts_moved_.end(), 0u);
    }

    // A body whose sliding the last frame slowed by more than its speed now
    // comes to rest within this frame: started along its velocity, the one
    // Newton step from the sliding regime overshoots the rest and sends it
    // back, and it rang and was flung. It starts at its step start, where the
    // friction holds it. Compared only with the last frame's own start.
    const bool compare = body_velocity_before_frame_ == p.current_frame && body_velocity_before_.size() == bodies;
    body_velocity_before_.resize(bodies);
    body_stops_.assign(bodies, 0u);
    for (uint32_t b = 0; b < bodies; ++b) {
        const float3 now = host.sa_q_v[first + 4 * b];
        const float speed = std::hypot(now.x, now.z);
        if (compare) {
            const float3 before = body_velocity_before_[b];
            const float slowed = std::hypot(before.x, before.z) - speed;
            body_stops_[b] = slowed > 0.0f && speed <= slowed ? 1u : 0u;
        }
        body_velocity_before_[b] = now;
    }
    body_velocity_before_frame_ = p.current_frame + 1;
    const auto ground_gap = [&](uint32_t vertex) {
        return apply_template_rule(map[vertex], templ[vertex], q0).y - p.floor.y - host.sa_vert_contact_offset[vertex];
    };

    // A move far below the friction's sliding threshold changes no contact's
    // regime and strains no body measurably: it is not worth its CCD pass.
    const float smallest = start_move_fraction * std::max(ground_friction_eps, contact::friction_eps);
    const auto fastest_move = [&](const float3* velocities) {
        return CpuParallel::parallel_for_and_reduce(
            first, host.num_verts,
            [=](uint32_t i) { return h * tavra::length(apply_template_rule(map[i], templ[i], velocities)); },
            [](float a, float b) { return a > b ? a : b; }, 0.0f);
    };
    bool bodies_move = count > 0 && fastest_move(host.sa_q_v.data()) >= smallest;
    if (!bodies_move && soft_moved == 0) return;

    // An object that touched anything but the ground last frame keeps its
    // soft vertices at their step start.
    CollisionData<std::vector>& collision = *data.host_collision_data;
    const uint32_t last_pairs = collision.narrow_phase_collision_count.empty()
                                    ? 0u
                                    : collision.narrow_phase_collision_count[contact::count_slot_pairs];
    if (soft_moved > 0 && last_pairs > 0) {
        const MeshData<std::vector>& mesh = *data.host_mesh_data;
        object_in_pair_.assign(mesh.num_meshes, 0u);
        stream << object_in_pair_flags_.copy_from(object_in_pair_)
               << fn_mark_objects_in_pairs(data.collision_data->narrow_phase_list, object_in_pair_flags_)
                      .dispatch(last_pairs)
               << object_in_pair_flags_.copy_to(object_in_pair_) << tavra::compute::synchronize();
        const uint32_t *in_pair = object_in_pair_.data(), *mesh_of = mesh.sa_vert_mesh_id.data();
        uint32_t* moved = soft_starts_moved_.data();
        soft_moved = CpuParallel::parallel_for_and_reduce(
            0u, first,
            [=](uint32_t i) {
                if (in_pair[mesh_of[i]] != 0u) moved[i] = 0u;
                return moved[i];
            },
            [](uint32_t a, uint32_t b) { return a + b; }, 0u);
        if (!bodies_move && soft_moved == 0) return;
    }

    // The last frame's contact pairs, with the slots each one weighs: only
    // bodies test them.
    const uint32_t pairs = bodies_move ? last_pairs : 0u;
    if (pairs > 0) {
        if (collision.narrow_phase_list.size() < pairs) collision.narrow_phase_list.resize(pairs);
        stream << data.collision_data->narrow_phase_list.view(0, pairs).copy_to(
                      std::span(collision.narrow_phase_list.data(), pairs))
               << tavra::compute::synchronize();
    }
    const auto for_each_body_slot = [&](const CollisionPair::CollisionPairTemplate& pair, auto&& visit) {
        const tavra::uint4 ids = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
        const tavra::float4 w = pair.get_weight();
        for (uint32_t j = 0; j < 4; ++j)  // slots the pair's type leaves out have weight 0
            if (w[j] != 0.0f && ids[j] >= first && ids[j] < host.num_verts) visit(j, ids[j]);
    };

    // The start velocities: a body in reach of a contact keeps its
    // translation's motion along the ground only.
    body_in_reach_.assign(bodies, 0u);
    body_starts_moved_.assign(bodies, 0u);
    // Indexed by DOF; the soft entries are not read.
    body_start_velocity_.resize(first + count);
    std::copy(host.sa_q_v.begin() + first, host.sa_q_v.begin() + first + count, body_start_velocity_.begin() + first);
    const float3* v = body_start_velocity_.data();
    if (bodies_move) {
        if (p.use_floor)
            for (uint32_t i = first; i < host.num_verts; ++i)
                if (ground_gap(i) < host.sa_vert_d_hat[i]) body_in_reach_[body_of(i)] = 1u;
        for (uint32_t k = 0; k < pairs; ++k)
            for_each_body_slot(collision.narrow_phase_list[k],
                               [&](uint32_t, uint32_t i) { body_in_reach_[body_of(i)] = 1u; });
        for (uint32_t b = 0; b < bodies; ++b)
            if (body_in_reach_[b] != 0u) body_start_velocity_[first + 4 * b].y = 0.0f;

        for (uint32_t b = 0; b < bodies; ++b) body_starts_moved_[b] = body_stops_[b] != 0u ? 0u : 1u;
        if (p.use_floor)
            for (uint32_t i = first; i < host.num_verts; ++i) {
                const float normal_move = h * apply_template_rule(map[i], templ[i], v).y;
                if (!start_keeps_ground_gap(ground_gap(i), normal_move, host.sa_vert_d_hat[i]))
                    body_starts_moved_[body_of(i)] = 0u;
            }
        for (uint32_t k = 0; k < pairs; ++k) {
            const CollisionPair::CollisionPairTemplate& pair = collision.narrow_phase_list[k];
            std::array<float3, 4> moves{};
            bool has_body = false;
            for_each_body_slot(pair, [&](uint32_t j, uint32_t i) {
                moves[j] = h * apply_template_rule(map[i], templ[i], v);
                has_body = true;
            });
            const float d_hat = host.sa_vert_d_hat[contact::pair_parameter_vertices(pair).x];
            if (has_body && !start_keeps_pair_distance(pair, moves, d_hat))
                for_each_body_slot(pair, [&](uint32_t, uint32_t i) { body_starts_moved_[body_of(i)] = 0u; });
        }
        bodies_move = fastest_move(v) >= smallest &&
                      std::any_of(body_starts_moved_.begin(), body_starts_moved_.end(), [](uint32_t m) { return m != 0u; });
    }
    if (!bodies_move && soft_moved == 0) return;

    const uint32_t dofs = first + count;
    const auto move = [&](float alpha) {
        float3* q = host.sa_q.data();
        const DofProperty* prop = host.sa_dof_property.data();
        const uint32_t* moved = body_starts_moved_.data();
        const uint32_t* soft = soft_starts_moved_.data();
        const float3* soft_v = host.sa_q_v.data();
        CpuParallel::parallel_for(0u, dofs, [=](uint32_t i) {
            if (i < first)
                q[i] = soft[i] != 0u ? q0[i] + alpha * float3{soft_v[i].x, 0.0f, soft_v[i].z} : q0[i];
            else
                q[i] = moved[(i - first) / 4] != 0u ? velocity_start_dof(prop[i], q0[i], v[i], alpha) : q0[i];
        });
        if (on_device) {
            stream << sim.sa_q.view(0, dofs).copy_from(std::span<const float3>(host.sa_q.data(), dofs));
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

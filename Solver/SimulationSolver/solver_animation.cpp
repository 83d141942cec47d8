// Animation targets of pinned vertices and bodies, and the hooks around a step.
#include <variant>

#include "Solver/Utils/buffer_transfer.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/affine_body_frame.h"
#include "Solver/SimulationSolver/solver_interface.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {
tavra::float3 to_float3(const SolverInterface::Position& p) { return tavra::float3{p[0], p[1], p[2]}; }

// Sorts objects into the two animation paths. A rigid object has its entry only among the bodies,
// another object only among the pinned vertices, so init_animation and update_default_animations
// must both decide by this test.
bool is_rigid(const Initializer::WorldData& w) {
    return std::holds_alternative<Initializer::RigidMaterial>(w.physics_material);
}
}  // namespace

// Rebuilds both target lists and their lookup tables together, because a table stores positions in
// its list and would point at wrong entries if only one of them were cleared. Vertices are keyed
// by global vertex id, bodies by the object's sorted index.
void SolverInterface::init_animation() {
    vertex_animation_index.clear();
    body_animation_index.clear();
    per_vertex_animations.clear();
    per_body_animations.clear();
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    for (uint32_t a = 0; a < mesh.num_meshes; ++a) {
        const Initializer::WorldData& w = world_data[a];
        // An object without pins gets no entry, which is how the update methods later recognise
        // and refuse it.
        if (w.fixed_point_indices.empty()) continue;
        const uint32_t first_vertex = mesh.prefix_num_verts[a];
        if (is_rigid(w)) {
            // The body follows one target; its first pin names the body.
            const uint32_t dof = sim.sa_vert_to_dof[first_vertex + w.fixed_point_indices[0]].dof_index();
            body_animation_index[a] = uint32_t(per_body_animations.size());
            per_body_animations.push_back(Animation::PerBodyAnimation{
                .body_id = dof,
                .target_translation = w.translation,
                .target_rotation = w.rotation,
                // Template positions already carry the object's scale.
                .target_scale = tavra::float3{1.0f, 1.0f, 1.0f},
            });
            continue;
        }
        for (uint32_t p : w.fixed_point_indices) {
            if (p >= w.mesh.vertices.size()) throw_error("Vertex ID out of range in get_rest_position");
            const uint32_t g = first_vertex + p;
            // With first_vertex 100, pin 3 is stored under key 103. A pin listed twice makes two
            // entries: the table keeps the later one, and physics_step_prev_operation walks the
            // list in order, so the later one also decides the velocity.
            vertex_animation_index[g] = uint32_t(per_vertex_animations.size());
            per_vertex_animations.push_back({.vid = g, .target_pos = mesh.sa_rest_x[g]});
        }
    }
}

void SolverInterface::update_per_vertex_animation(uint32_t registration_id, uint32_t local_vid,
                                                  const Position& target) {
    const uint32_t sorted = checked_sorted_index(registration_id);
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const uint32_t first = mesh.prefix_num_verts[sorted], count = mesh.prefix_num_verts[sorted + 1] - first;
    // The range test comes before the lookup: in an object of 40 vertices starting at 100, local
    // id 45 would give 145, which may be a pinned vertex of the next object.
    const auto entry = local_vid < count ? vertex_animation_index.find(first + local_vid) : vertex_animation_index.end();
    if (entry == vertex_animation_index.end())
        throw_error("Vertex {} in mesh {} (Sorted = {}) is not a pinned vertex. Cannot update position.", local_vid,
                    registration_id, sorted);
    require_finite_vertex_rows(registration_id, local_vid, std::span(&target, 1), "target");
    per_vertex_animations[entry->second].target_pos = to_float3(target);
}

void SolverInterface::update_per_body_animation(uint32_t registration_id, const Position& target_translation,
                                                const Position& target_rotation) {
    const uint32_t sorted = checked_sorted_index(registration_id);
    const auto entry = body_animation_index.find(sorted);
    if (entry == body_animation_index.end())
        throw_error("Mesh {} (SortedIdx = {}) is not a pinned rigid body. Cannot update state.", registration_id,
                    sorted);
    // Both values are checked before either is written, so a refused call leaves the old target
    // whole.
    require_finite_body_value(registration_id, target_translation, "target translation");
    require_finite_body_value(registration_id, target_rotation, "target rotation");
    Animation::PerBodyAnimation& body = per_body_animations[entry->second];
    body.target_translation = to_float3(target_translation);
    body.target_rotation = to_float3(target_rotation);
}

// Hands the animated targets to the same update methods a script calls, so their pin and
// finiteness checks apply here too. It has to run before physics_step_prev_operation, which turns
// targets into velocities. With a sub-step of 0.01 and current_frame 4, t is about 0.05.
void SolverInterface::update_default_animations() {
    if (world_data.empty()) return;
    // The next step drives each pinned DOF onto its target by the step's end,
    // so the targets are taken at that time: a pin then sits at its animated
    // position at every frame's time rather than one frame behind it.
    const float t = float(scene_params->current_frame + 1) * scene_params->get_substep_dt();
    std::vector<Animation::PerVertexAnimation>& targets = default_animation_targets;
    for (const Initializer::WorldData& w : world_data) {
        if (w.fixed_point_animations.empty()) continue;
        auto as_array = [](const tavra::float3& v) { return Position{v.x, v.y, v.z}; };
        if (is_rigid(w)) {
            Animation::PerBodyAnimation body;
            w.update_default_body_animations(t, body);
            update_per_body_animation(w.registration_id, as_array(body.target_translation),
                                      as_array(body.target_rotation));
            continue;
        }
        w.update_default_vertex_animations(t, targets);
        // Here target.vid counts within the object, whereas the vid kept in per_vertex_animations
        // is global; the update method converts.
        for (const Animation::PerVertexAnimation& target : targets)
            update_per_vertex_animation(w.registration_id, target.vid, as_array(target.target_pos));
    }
}

void SolverInterface::physics_step_prev_operation() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    // The copies come first, since copying the frame velocities later would wipe out the pinned
    // ones set below.
    checked_host_copy(sim.sa_q_frame, sim.sa_q_step_start);
    checked_host_copy(sim.sa_q_v_frame, sim.sa_q_v);
    // The step advances by one sub-step, so a pinned DOF moving at this
    // velocity reaches its target at the end of the step. Only the step's
    // copy changes: a step that fails leaves the frame state as it was.
    const float h = scene_params->get_substep_dt();
    // A pin at 1.00 with target 1.02 and h = 0.01 gets velocity 2. The global vertex id serves as
    // DOF index because soft vertices come first, with one DOF each.
    for (const Animation::PerVertexAnimation& e : per_vertex_animations)
        sim.sa_q_v[e.vid] = (e.target_pos - sim.sa_q_frame[e.vid]) / h;
    for (const Animation::PerBodyAnimation& b : per_body_animations) {
        const tavra::float4x4 M = make_model_matrix(b.target_translation, b.target_rotation, b.target_scale);
        const uint32_t d = b.body_id;
        tavra::float3 a[3];
        // A body owns four DOFs: d is its translation, and d + 1 to d + 3 are the images of the
        // template's three axes.
        for (uint32_t k = 0; k < 3; ++k) {
            a[k] = tavra::make_float3(M[k]);
            sim.sa_q_v[d + 1 + k] = (a[k] - sim.sa_q_frame[d + 1 + k]) / h;
        }
        // The target names the mesh origin; the DOF is the template's centroid.
        const tavra::float3 c = sim.sa_affine_body_centroid[(d - sim.num_verts_soft) / 4];
        // Needs all three axes, so it follows the loop. With 100 soft vertices, d = 108 belongs to
        // body (108 - 100) / 4 = 2.
        sim.sa_q_v[d] = (translation_at(b.target_translation, a[0], a[1], a[2], c) - sim.sa_q_frame[d]) / h;
    }
}

// Publishes the finished step as the new frame state. Until this runs, the frame arrays and the
// counter still describe the previous frame.
void SolverInterface::physics_step_post_operation() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    checked_host_copy(sim.sa_x, sim.sa_x_frame);
    checked_host_copy(sim.sa_v, sim.sa_v_frame);
    checked_host_copy(sim.sa_q, sim.sa_q_frame);
    checked_host_copy(sim.sa_q_v, sim.sa_q_v_frame);
    scene_params->current_frame += 1;
}

// Resetting the frame arrays is enough for the DOFs, because physics_step_prev_operation refills
// the step's start positions and velocities from them. Carried slips belong to the contacts of the
// abandoned state, so they go too.
void SolverInterface::restart_system() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    drop_carried_slips();
    checked_host_copy(sim.sa_x_initial, sim.sa_x_frame);
    checked_host_copy(sim.sa_v_initial, sim.sa_v_frame);
    checked_host_copy(sim.sa_q_initial, sim.sa_q_frame);
    checked_host_copy(sim.sa_q_v_initial, sim.sa_q_v_frame);
}

}  // namespace qlt

// Positions and targets a script hands over after initialisation are checked
// before they are written: one NaN or inf in the frame state or in a target
// makes every Newton system of the next step non-finite.
#include <algorithm>
#include <cmath>

#include "Solver/Core/errors.h"
#include "Solver/SimulationSolver/newton_arithmetic.h"
#include "Solver/SimulationSolver/solver_interface.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

bool is_finite(const SolverInterface::Position& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Up to this many rows one pass on the calling thread is cheaper than waking
// the workers.
constexpr size_t serial_row_limit = size_t{1} << 14;

// Index of the first row that is not finite; rows.size() when all are.
uint32_t first_non_finite_row(std::span<const SolverInterface::Position> rows) {
    const uint32_t n = qlt::parallel_detail::checked_loop_size(rows.size(), "finite position check");
    if (rows.size() <= serial_row_limit) {
        for (uint32_t i = 0; i < n; ++i)
            if (!is_finite(rows[i])) return i;
        return n;
    }
    return CpuParallel::parallel_for_and_reduce(
        0u, n, [rows, n](uint32_t i) { return is_finite(rows[i]) ? n : i; },
        [](uint32_t a, uint32_t b) { return std::min(a, b); }, n);
}

}  // namespace

std::string SolverInterface::describe_global_vertex(uint32_t global_vid) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const Initializer::WorldData& w = world_data[mesh.sa_vert_mesh_id[global_vid]];
    return fmt::format("vertex {} of object '{}' (registration id {})", mesh.sa_vert_local_id[global_vid], w.model_name,
                       w.registration_id);
}

std::string SolverInterface::describe_dof(uint32_t dof) const {
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    // Soft DOFs are their vertices; each affine body then owns four DOFs.
    if (dof < sim.num_verts_soft) return describe_global_vertex(dof);
    const uint32_t body = (dof - sim.num_verts_soft) / 4;
    const Initializer::WorldData& w = world_data[sim.sa_affine_body_mesh_id[body]];
    return fmt::format("DOF {} of body '{}' (registration id {})", (dof - sim.num_verts_soft) % 4, w.model_name,
                       w.registration_id);
}

void SolverInterface::require_finite_vertex_rows(uint32_t registration_id, uint32_t first_vid,
                                                 std::span<const Position> rows, std::string_view what) const {
    const uint32_t bad = first_non_finite_row(rows);
    if (bad == rows.size()) return;
    const Initializer::WorldData& w = world_data[checked_sorted_index(registration_id)];
    const Position& p = rows[bad];
    throw_error("Object '{}' (registration id {}): vertex {} has the non-finite {} ({}, {}, {}); nothing was written.",
                w.model_name, registration_id, first_vid + bad, what, p[0], p[1], p[2]);
}

void SolverInterface::require_finite_body_value(uint32_t registration_id, const Position& value,
                                                std::string_view what) const {
    if (is_finite(value)) return;
    const Initializer::WorldData& w = world_data[checked_sorted_index(registration_id)];
    throw_error("Object '{}' (registration id {}): the body has the non-finite {} ({}, {}, {}); nothing was written.",
                w.model_name, registration_id, what, value[0], value[1], value[2]);
}

void SolverInterface::require_free_vertices_above_ground() const {
    const SceneParams& p = *scene_params;
    if (!p.use_floor || p.contact_energy_type == 0) return;
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    // A vertex no deeper than the barrier's smallest gap (at the ground, or
    // below it by rounding) is lifted out by the first Newton iteration: its
    // step from that gap is about that gap.
    uint32_t deepest = 0, count = 0;
    float deepest_gap = 0.0f;
    for (uint32_t v = 0; v < sim.num_verts; ++v) {
        if (mesh.sa_is_fixed[v] != 0) continue;
        // Where the step starts: body vertices follow their DOFs.
        const tavra::float3 x = apply_template_rule(sim.sa_vert_to_dof[v], sim.sa_vert_template[v], sim.sa_q_frame);
        const float d = x.y - p.floor.y - sim.sa_vert_contact_offset[v];
        if (!(d < -ground_min_gap_ratio * sim.sa_vert_d_hat[v])) continue;
        if (count++ == 0 || d < deepest_gap) {
            deepest = v;
            deepest_gap = d;
        }
    }
    if (count == 0) return;
    throw_error("The step was refused: {} lies {} m below the ground (the floor at y = {} plus its contact offset of "
                "{} m), {} free vertices in all. The ground's barrier keeps a free vertex above the ground but cannot "
                "lift one out of it, so the step would leave them there; move them above the ground, or pin them, "
                "before stepping. Nothing was moved.",
                describe_global_vertex(deepest), -deepest_gap, p.floor.y, sim.sa_vert_contact_offset[deepest], count);
}

}  // namespace qlt

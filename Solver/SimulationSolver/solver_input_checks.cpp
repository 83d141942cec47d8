// Positions and targets a script hands over after initialisation are checked
// before they are written: one NaN or inf in the frame state or in a target
// makes every Newton system of the next step non-finite.
#include <algorithm>
#include <cmath>

#include "Solver/Core/errors.h"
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

}  // namespace qlt

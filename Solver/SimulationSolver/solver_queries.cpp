// Translation between registration ids, sorted indices and global and local
// vertex ids, and the per-object results of the frame state.
#include "Solver/Core/errors.h"
#include "Solver/SimulationSolver/solver_interface.h"

namespace qlt {

namespace {
// Every lookup here rests on the host mesh record: one table maps registration ids to sorted
// indices, another maps them back, and entries s and s + 1 of a prefix array bound the global
// range of sorted object s. Index queries answer a miss with the sentinel or an empty list, while
// the calls that read or write one object's result throw instead. The whole-scene getters walk the
// objects in sorted order, copy each range and file it under its registration id, turning global
// vertex ids in faces and edges into local ones. Current positions are read from and written to
// the host frame state.
SolverInterface::Position to_position(const tavra::float3& p) { return {p.x, p.y, p.z}; }

// out[registration id] = f(sorted index) for every object.
template <typename List, typename Fill>
void per_object(const MeshData<std::vector>& mesh, std::vector<List>& out, Fill&& fill) {
    // Sized by object count, so each registration id has a slot even when its object has no
    // elements. If sorted_to_registration is {2, 0, 1}, sorted object 0 fills out[2].
    out.resize(mesh.num_meshes);
    for (uint32_t e = 0; e < mesh.num_meshes; ++e) fill(e, out[mesh.sorted_to_registration[e]]);
}

// Copies the half-open range [first, last): 4 and 7 put source[4] to source[6] into out[0] to
// out[2]. Equal bounds give an empty list; last must not be below first, since the unsigned
// difference would wrap. Bounds against source are the caller's duty.
template <typename Source, typename Convert, typename List>
void copy_range(const Source& source, uint32_t first, uint32_t last, Convert&& convert, List& out) {
    out.resize(last - first);
    for (uint32_t i = first; i < last; ++i) out[i - first] = convert(source[i]);
}
}  // namespace

uint32_t SolverInterface::query_local_vid_from_global_vid(uint32_t global_vid) const {
    const auto& local = data.host_mesh_data->sa_vert_local_id;
    return global_vid < local.size() ? local[global_vid] : invalid_query_index;
}

uint32_t SolverInterface::query_sorted_index_from_registration_id(uint32_t registration_id) const {
    const auto& table = data.host_mesh_data->registration_to_sorted;
    // While the table is still empty, before init_data, this test refuses each id.
    if (registration_id >= table.size()) {
        tavra::log_warning("Invalid registration_id {}. Out of range.", registration_id);
        return invalid_query_index;
    }
    return table[registration_id];
}

// Throws rather than returning the sentinel because callers index the prefix arrays with the
// result straight away.
uint32_t SolverInterface::checked_sorted_index(uint32_t registration_id) const {
    const auto& table = data.host_mesh_data->registration_to_sorted;
    if (registration_id >= table.size()) throw_error("Invalid registration_id {}. Out of range.", registration_id);
    return table[registration_id];
}

uint32_t SolverInterface::query_registration_id_from_sorted_index(uint32_t sorted_index) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    if (sorted_index >= mesh.num_meshes) {
        tavra::log_warning("Invalid sorted index {}. Out of range.", sorted_index);
        return invalid_query_index;
    }
    return mesh.sorted_to_registration[sorted_index];
}

uint32_t SolverInterface::query_registration_id_from_global_vid(uint32_t global_vid) const {
    const auto& mesh_id = data.host_mesh_data->sa_vert_mesh_id;
    if (global_vid >= mesh_id.size()) {
        tavra::log_warning("Invalid global_vid {}. Out of range.", global_vid);
        return invalid_query_index;
    }
    // The per-vertex mesh id is a sorted index, so a second lookup is needed to reach the
    // registration id.
    return query_registration_id_from_sorted_index(mesh_id[global_vid]);
}

uint32_t SolverInterface::query_global_vid_from_registration_id_and_local_vid(uint32_t registration_id,
                                                                             uint32_t local_vid) const {
    const uint32_t s = query_sorted_index_from_registration_id(registration_id);
    // Must precede the prefix reads: the sentinel would index far past the array, and s + 1 would
    // wrap to 0. The query above has already logged the warning.
    if (s == invalid_query_index) return invalid_query_index;
    const auto& prefix = data.host_mesh_data->prefix_num_verts;
    // The difference is the object's vertex count. With prefix {0, 4, 10} and s = 1 it is 6, so
    // local id 5 gives global id 9 and local id 6 is refused.
    if (local_vid >= prefix[s + 1] - prefix[s]) {
        tavra::log_warning("Invalid local_vid {} for registration_id {}. Out of range.", local_vid, registration_id);
        return invalid_query_index;
    }
    return prefix[s] + local_vid;
}

std::vector<uint32_t> SolverInterface::query_vert_adj_edges(uint32_t global_vid) const {
    const auto& adjacency = data.host_mesh_data->vert_adj_edges;
    if (global_vid >= adjacency.size()) {
        tavra::log_warning("Invalid global_vid {}. Out of range.", global_vid);
        return {};
    }
    // Returned by value; a vertex without edges also gives an empty list, so only the warning
    // tells it from a miss.
    return adjacency[global_vid];
}

void SolverInterface::get_curr_vertices_to_host(std::vector<std::vector<Position>>& out) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    per_object(mesh, out, [&](uint32_t e, std::vector<Position>& list) {
        copy_range(data.host_sim_data->sa_x_frame, mesh.prefix_num_verts[e], mesh.prefix_num_verts[e + 1],
                   to_position, list);
    });
}

void SolverInterface::get_rest_vertices_to_host(std::vector<std::vector<Position>>& out) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    per_object(mesh, out, [&](uint32_t e, std::vector<Position>& list) {
        // Uses the same vertex ranges as the current positions, so equal places in the two results
        // are the same vertex.
        copy_range(mesh.sa_rest_x, mesh.prefix_num_verts[e], mesh.prefix_num_verts[e + 1], to_position, list);
    });
}

void SolverInterface::get_triangles_to_host(std::vector<std::vector<Triangle>>& out) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    per_object(mesh, out, [&](uint32_t e, std::vector<Triangle>& list) {
        // Faces store global vertex ids; subtracting the object's first one makes them index its
        // own vertex list. With base 4, face (4, 6, 5) becomes (0, 2, 1).
        const uint32_t base = mesh.prefix_num_verts[e];
        copy_range(
            mesh.sa_faces, mesh.prefix_num_faces[e], mesh.prefix_num_faces[e + 1],
            [base](const tavra::uint3& f) { return Triangle{f.x - base, f.y - base, f.z - base}; }, list);
    });
}

void SolverInterface::get_edges_to_host(std::vector<std::vector<Edge>>& out) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    per_object(mesh, out, [&](uint32_t e, std::vector<Edge>& list) {
        const uint32_t base = mesh.prefix_num_verts[e];
        // Entry i of the list is global edge prefix_num_edges[e] + i.
        copy_range(
            mesh.sa_edges, mesh.prefix_num_edges[e], mesh.prefix_num_edges[e + 1],
            [base](const tavra::uint2& d) { return Edge{d.x - base, d.y - base}; }, list);
    });
}

void SolverInterface::get_object_sim_result_by_registration_id(uint32_t registration_id,
                                                               std::vector<Position>& vertices,
                                                               std::vector<Triangle>& faces) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    // Throws on a bad id before either output list is touched.
    const uint32_t s = checked_sorted_index(registration_id);
    const uint32_t base = mesh.prefix_num_verts[s];
    copy_range(data.host_sim_data->sa_x_frame, base, mesh.prefix_num_verts[s + 1], to_position, vertices);
    copy_range(
        mesh.sa_faces, mesh.prefix_num_faces[s], mesh.prefix_num_faces[s + 1],
        [base](const tavra::uint3& f) { return Triangle{f.x - base, f.y - base, f.z - base}; }, faces);
}

void SolverInterface::set_object_sim_result_by_registration_id(uint32_t registration_id,
                                                               const std::vector<Position>& positions) {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const uint32_t s = checked_sorted_index(registration_id);
    const uint32_t first = mesh.prefix_num_verts[s], n = mesh.prefix_num_verts[s + 1] - first;
    if (positions.size() != n)
        throw_error("Input vertex count {} does not match the number of vertices {} for the mesh with registration id "
                    "{}.",
                    positions.size(), n, registration_id);
    // Runs before the slips are dropped and before the first write, so a refused call leaves the
    // frame state and the carried contacts as they were.
    require_finite_vertex_rows(registration_id, 0, positions, "position");
    drop_carried_slips();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t g = first + i;
        const tavra::float3 p{positions[i][0], positions[i][1], positions[i][2]};
        sim.sa_x_frame[g] = p;
        const VertexToDofMap m = sim.sa_vert_to_dof[g];
        // A soft vertex has a DOF of its own that holds its position, so both copies must change
        // together. An affine body's DOFs are shared by its vertices, and no single vertex
        // position determines them.
        if (!m.is_rigid_body()) sim.sa_q_frame[m.dof_index()] = p;
    }
}

void SolverInterface::get_visualize_curves(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                                           std::vector<CurvePoint>& colors) const {
    // The resolver fills the lists itself; no per-object split or index shift is applied here.
    data.intersection_resolver->get_intersection_curves(vertices, edges, colors);
}

}  // namespace qlt

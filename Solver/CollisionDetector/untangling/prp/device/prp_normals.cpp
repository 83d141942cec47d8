/*
 * Computes face normals from vertex positions, then edge and vertex normals as area-weighted
 * averages of the adjacent face normals. The device path builds three kernels and submits them to
 * a stream; the host path runs the same two helper functions in CPU loops. Both share one order:
 * the face pass fills the array that the other two passes read, while the edge and vertex passes
 * do not depend on each other.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_normals.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::float3;
using tavra::uint3;
using tavra::compute::BufferView;

void DevicePRPPrecomputeShaders::compile_normals(AsyncCompiler& compiler) {
    shader_face_normals = compiler.compile_named(
        "prp_face_normals", [](uint32_t i, BufferView<const uint3> faces, BufferView<const float3> positions,
                               BufferView<const uint32_t> face_mesh_ids, BufferView<const uint32_t> orientations,
                               BufferView<float3> face_normals) {
            const uint3 f = faces[i];
            // The orientation is stored per object, so it takes two lookups: a face 7 with
            // face_mesh_ids[7] = 2 uses orientations[2].
            face_normals[i] =
                prp_face_normal(positions[f[0]], positions[f[1]], positions[f[2]], orientations[face_mesh_ids[i]]);
        });
    // One body serves edges and vertices, because both adjacencies have the same packed layout;
    // only the buffers bound at dispatch differ. Row i of the adjacency gives normal i.
    const auto adjacent_normals = [](uint32_t i, BufferView<const uint32_t> packed, BufferView<const float> face_areas,
                                     BufferView<const float3> face_normals, BufferView<float3> normals) {
        normals[i] = prp_area_weighted_normal(packed, i, face_areas, face_normals);
    };
    shader_edge_normals = compiler.compile_named("prp_edge_normals", adjacent_normals);
    shader_vertex_normals = compiler.compile_named("prp_vertex_normals", adjacent_normals);
}

void host_compute_prp_normals(const MeshData<std::vector>& mesh, const std::vector<float3>& positions,
                              std::vector<float3>& face_normals, std::vector<float3>& edge_normals,
                              std::vector<float3>& vert_normals) {
    // Sized before the loops, since the threads write by index and never append.
    face_normals.resize(mesh.num_faces);
    edge_normals.resize(mesh.num_edges);
    vert_normals.resize(mesh.num_verts);
    CpuParallel::parallel_for(0, mesh.num_faces, [&](uint32_t i) {
        const uint3 f = mesh.sa_faces[i];
        face_normals[i] = prp_face_normal(positions[f[0]], positions[f[1]], positions[f[2]],
                                          mesh.sa_mesh_face_orientation[mesh.sa_face_mesh_id[i]]);
    });
    // Must follow the face loop, whose results it reads. The weights are the areas stored in the
    // mesh record, not areas recomputed from positions.
    CpuParallel::parallel_for(0, mesh.num_edges, [&](uint32_t i) {
        edge_normals[i] = prp_area_weighted_normal(mesh.sa_edge_adj_faces_csr, i, mesh.sa_face_area, face_normals);
    });
    CpuParallel::parallel_for(0, mesh.num_verts, [&](uint32_t i) {
        vert_normals[i] = prp_area_weighted_normal(mesh.sa_vert_adj_faces_csr, i, mesh.sa_face_area, face_normals);
    });
}

// Submits the work without waiting for it, so the caller has to synchronise before reading the
// normals on the host. The kernels must already be compiled, and the counts must fit the bound
// buffers, as the kernel bodies make no range check of their own. A zero count skips its dispatch.
void device_compute_prp_normals(const tavra::compute::Device& /*device*/, tavra::compute::Stream& stream,
                                UntanglingData<tavra::compute::Buffer>* untangling,
                                MeshData<tavra::compute::Buffer>* mesh, SimulationData<tavra::compute::Buffer>* sim,
                                uint32_t num_faces, uint32_t num_edges, uint32_t num_verts,
                                DevicePRPPrecomputeShaders& shaders) {
    // Edge and vertex normals read the face normals: the stream runs the
    // three dispatches in submission order.
    if (num_faces != 0)
        stream << shaders
                      .shader_face_normals(mesh->sa_faces.view(), sim->sa_x.view(), mesh->sa_face_mesh_id.view(),
                                           mesh->sa_mesh_face_orientation.view(), untangling->face_normals.view())
                      .dispatch(num_faces);
    // Reads the whole face normal buffer through the adjacency, so num_faces has to cover each
    // face listed there; a smaller count would mix in stale normals.
    if (num_edges != 0)
        stream << shaders
                      .shader_edge_normals(mesh->sa_edge_adj_faces_csr.view(), mesh->sa_face_area.view(),
                                           untangling->face_normals.view(), untangling->edge_normals.view())
                      .dispatch(num_edges);
    if (num_verts != 0)
        stream << shaders
                      .shader_vertex_normals(mesh->sa_vert_adj_faces_csr.view(), mesh->sa_face_area.view(),
                                             untangling->face_normals.view(), untangling->vert_normals.view())
                      .dispatch(num_verts);
}

}  // namespace qlt

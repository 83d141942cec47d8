// Download of the detected edge-face pairs with their keys, and the check of
// every id before the host stages use them as indices.
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/format.h"

namespace qlt {

void validate_ef_pair(uint32_t i, const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh) {
    const tavra::uint2 key = collision.narrow_phase_list_ef_indices[i];
    const auto& ids = collision.narrow_phase_list_ef[i].indices;
    // Only the masked bits form the vertex number; any other bit left set could push a valid id
    // past V.
    const uint32_t mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;
    const tavra::uint2 edge{ids[0] & mask, ids[1] & mask};
    const tavra::uint3 face{ids[2] & mask, ids[3] & mask, ids[4] & mask};
    const uint32_t V = mesh.num_verts;
    if (key.x < mesh.num_edges && key.y < mesh.num_faces && edge.x < V && edge.y < V && face.x < V && face.y < V &&
        face.z < V)
        return;
    fatal("Invalid EF pair: pair_idx = {}, edge_id = {}, face_id = {}, edge = {}, face = {} . Num Verts/Edges/Faces = "
          "{}/{}/{}",
          i, key.x, key.y, edge, face, V, mesh.num_edges, mesh.num_faces);
}

void IntersectionResolver::download_intersection_list(tavra::compute::Stream& stream) {
    CollisionData<std::vector>& host = *host_collision_data;
    const CollisionData<Buffer>& dev = *collision_data;
    // The count must already be on the host. Zero returns before any resize or copy, so the lists
    // then keep their earlier contents.
    const uint32_t n = host.narrow_phase_collision_count[1];
    if (n == 0) return;
    // The host lists mirror the device capacity; only [0, n) is meaningful.
    const size_t C = dev.narrow_phase_list_ef.size();
    // Sizing to the capacity instead of n means a resize happens only when the device list's size
    // has changed, not whenever the pair count does.
    if (host.narrow_phase_list_ef.size() != C) host.narrow_phase_list_ef.resize(C);
    if (host.narrow_phase_list_ef_indices.size() != C) host.narrow_phase_list_ef_indices.resize(C);
    // view(0, n) needs n <= C, and the detection counter can run past the capacity, so the caller
    // must have dealt with that first. The synchronize makes the host wait for both copies;
    // without it the checks below could read entries not yet written.
    stream << dev.narrow_phase_list_ef.view(0, n).copy_to(host.narrow_phase_list_ef)
           << dev.narrow_phase_list_ef_indices.view(0, n).copy_to(host.narrow_phase_list_ef_indices)
           << tavra::compute::synchronize();
    const MeshData<std::vector>& mesh = *host_mesh_data;
    // Each check only reads the shared lists, so the pairs can be tested in parallel.
    CpuParallel::parallel_for(0, n, [&](uint32_t i) { validate_ef_pair(i, host, mesh); });
}

}  // namespace qlt

#pragma once
// Adjacency between the ray-cast hits of one PRP contour task: two hits touch
// when their source primitives are neighbours on one side of the contour and
// their hit primitives touch on the other. The hits are filed in buckets by
// source primitive so that a query only visits the buckets next to its own.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// The vertex is one of the two ends of sa_edges[edge].
inline bool edge_contains_vert(const MeshData<std::vector>* mesh, uint32_t edge, uint32_t vert) {
    const tavra::uint2 e = mesh->sa_edges[edge];
    return e.x == vert || e.y == vert;
}

// The vertex is one of the three corners of sa_faces[face].
inline bool face_contains_vert(const MeshData<std::vector>* mesh, uint32_t face, uint32_t vert) {
    const tavra::uint3 f = mesh->sa_faces[face];
    return f.x == vert || f.y == vert || f.z == vert;
}

// Searches the edge's face list, not the face's edge triple: face first, edge second.
inline bool face_contains_edge(const MeshData<std::vector>* mesh, uint32_t face, uint32_t edge) {
    for (const uint32_t f : mesh->edge_adj_faces[edge])
        if (f == face) return true;
    return false;
}

// b is one of the other two sides of a face of a.
inline bool edges_adjacent(const MeshData<std::vector>* mesh, uint32_t a, uint32_t b) {
    for (const uint32_t e : mesh->edge_adj_edges[a])
        if (e == b) return true;
    return false;
}

// An edge joins a and b.
inline bool verts_adjacent(const MeshData<std::vector>* mesh, uint32_t a, uint32_t b) {
    for (const uint32_t v : mesh->vert_adj_verts[a])
        if (v == b) return true;
    return false;
}

// The components of a small vector value, in order.
std::vector<uint32_t> vec_to_list(tavra::uint2 v);
std::vector<uint32_t> vec_to_list(tavra::uint3 v);
std::vector<uint32_t> vec_to_list(tavra::uint4 v);

// The hits adjacent to hits[hit_index], never hit_index itself. Buckets hold hit
// indices: VF hits under their source vertex, EE hits under their source edge,
// FV hits under their source face; primitive p's bucket is p * bucket_stride +
// bucket_offset (32-bit arithmetic). A bucket may also hold hits of other types.
// With hit_labels, only hits whose label equals `label` are listed. The order
// is rule order, then mesh-list order, then bucket order; not de-duplicated.
// Every index and id must be within range of the hits, mesh and buckets.
std::vector<uint32_t> find_adjacent_hits(const std::vector<RayCasting::HitInfo>& hits, uint32_t hit_index,
                                         const MeshData<std::vector>* mesh,
                                         const std::vector<std::vector<uint32_t>>& vert_hit_buckets,
                                         const std::vector<std::vector<uint32_t>>& edge_hit_buckets,
                                         const std::vector<std::vector<uint32_t>>& face_hit_buckets,
                                         uint32_t bucket_stride, uint32_t bucket_offset,
                                         const std::vector<uint32_t>* hit_labels, uint32_t label);

}  // namespace qlt

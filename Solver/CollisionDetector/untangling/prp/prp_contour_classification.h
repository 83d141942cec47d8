#pragma once
// Per-pass preparation of the PRP pipeline before any contour is evaluated:
// the shape class of each intersection contour from its EF pair chain, the
// host face / edge / vertex normals of the current positions, and for every
// vertex the contour sides whose intersection boundary touches it.
//
// Contour side key: 2 * contour + side in 32-bit unsigned arithmetic; key ^ 1
// is the other side of the same contour.
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/math.h"

namespace qlt {

// Bit 31 of a stored EF pair vertex id is a flag, not part of the index.
inline constexpr uint32_t prp_ef_vertex_id_mask = 0x7fffffffu;

// A pair whose two edge ids are equal as stored (flags included) stands for a
// loop vertex rather than an edge crossing a face.
inline bool prp_is_loop_vertex_pair(const CollisionPair::EfPair& pair) {
    return pair.indices[0] == pair.indices[1];
}

// ContourType code (0 to 7) of the contour whose pairs, in contour order, are
// contour_pairs. For each loop-vertex pair one byte (1 when its boundary flag
// is set, else 0) is appended to loop_boundary_bytes, in contour order. A
// loop-vertex pair on a boundary edge counts as both kinds; an ordinary pair
// with a single neighbour is an open end, which only matters without boundary
// pairs. An empty contour is Closed. The contour index is not used.
uint32_t classify_contour_type(const std::vector<CollisionPair::EfPair>& pairs,
                               const std::vector<uint32_t>& side_labels,
                               const std::vector<std::vector<uint32_t>>& pair_adjacency,
                               const std::vector<uint8_t>& pair_boundary_edge_flags,
                               std::vector<uint8_t>& loop_boundary_bytes, const std::vector<uint32_t>& contour_pairs,
                               uint32_t contour_index);

// Face, edge and vertex normals of every mesh at the current positions sa_x.
// The three lists must already hold the face, edge and vertex counts; every
// element is overwritten with a unit vector or zero.
void prp_compute_host_normals(const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim,
                              std::vector<tavra::float3>& face_normals, std::vector<tavra::float3>& edge_normals,
                              std::vector<tavra::float3>& vert_normals);

// Replaces vert_boundary_keys by one list per mesh vertex of the contour side
// keys touching it, ascending without repeats: each ordinary EF pair gives its
// edge vertices the key of its own side and its face vertices the other side's.
// Loop-vertex pairs and pairs without a contour give no key. The result does
// not depend on the task count.
void prp_build_vertex_boundary_flags(const CollisionData<std::vector>* collision,
                                     const UntanglingData<std::vector>* untangling,
                                     const MeshData<std::vector>* mesh,
                                     std::vector<std::vector<uint32_t>>& vert_boundary_keys);

}  // namespace qlt

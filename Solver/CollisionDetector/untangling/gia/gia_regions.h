#pragma once
// GIA regions: every intersection contour splits each of its two surfaces
// into two parts. Each edge-face (EF) pair gets a region code (parity + 2 side
// + 4 contour) that says which part the first end of its edge lies in; the
// crossing edges are split at the intersection points, their ends seed the
// parts, and a breadth-first flood grows each part without crossing the
// contour. The chosen part of each side gives its region key (2 contour +
// side) to the vertices it holds, and the packed per-vertex, per-edge and
// per-face key lists carry the result to the device.
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt::gia {

inline constexpr uint32_t no_region = 0xFFFFFFFFu;

// The part of one side that becomes the region, from the sizes of its even
// part (code even) and odd part (even + 1): the smaller one, the even one on
// a tie, no_region when both are empty.
constexpr uint32_t choose_region(uint32_t even, size_t even_size, size_t odd_size) {
    if (even_size == 0 && odd_size == 0) return no_region;
    if (even_size == 0) return even + 1;
    if (odd_size == 0) return even;
    return odd_size < even_size ? even + 1 : even;
}

// ef_pair_region_code of the first n host pairs (n = narrow-phase count 1),
// from their sides, contours and edges: the parity says which part of its
// side the first end of the pair's piece of edge lies in, consistently over
// all crossed edges of a contour that meet at a vertex.
void identify_region(const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh,
                     UntanglingData<std::vector>& untangling);

// The split mesh, the region sets, the region choices (one info line per
// classified contour) and the three packed key lists, from the region codes
// and the contours of the same pass; x are the current host positions.
void flood_filling(const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh,
                   const std::vector<tavra::float3>& x, UntanglingData<std::vector>& untangling);

}  // namespace qlt::gia

#pragma once
// The ray requests the CPU evaluator casts for one ray kind of one contour:
// vertex rays (VF along the combo's direction, FV against it) and edge
// sweeps (EE), each cut where it leaves the box of its targets, so that a
// cast visits only the part of the hierarchy the targets can be in.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/core/vector.h"

namespace qlt {

// What one ray kind of one contour casts from and against; not owned.
struct PrpCastLists {
    const std::vector<uint32_t>* sources;  // vertices (VF, FV) or edges (EE)
    const std::vector<uint32_t>* targets;  // faces or edges, ascending, not empty
    const std::vector<uint32_t>* hops;     // per vertex of the target side; null: no hop filter
    uint32_t max_hop;
    const std::vector<uint64_t>* nodes;    // bits of the hierarchy's nodes holding the targets; null: all
};

// Rays from every source vertex at the target faces of `faces`, along d
// (reversed: against d, FV hits), appended to `out` for output group `group`.
void prp_append_vertex_ray_requests(std::vector<RayCasting::BatchedVertRayRequest>& out, uint32_t group,
                                    const PrpCastLists& lists, const tavra::float3& d, bool reversed,
                                    const std::vector<tavra::float3>& x, const std::vector<tavra::uint3>& faces);

// Every source edge of `edges` swept along d at the target edges, appended to
// `out` for output group `group`. The source ids are the ones of `edges`, so
// every hit's src_id is one too.
void prp_append_edge_sweep_requests(std::vector<RayCasting::BatchedEdgeRayRequest>& out, uint32_t group,
                                    const PrpCastLists& lists, const tavra::float3& d,
                                    const std::vector<tavra::float3>& x, const std::vector<tavra::uint2>& edges);

}  // namespace qlt

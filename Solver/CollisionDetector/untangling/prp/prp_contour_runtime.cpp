/*
 * Looks up a vertex's boundary hop, preferring the dense table over the sparse pairs.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"

#include <algorithm>

#include "Solver/Core/errors.h"

namespace qlt {

uint32_t PrpStandardContourRuntime::boundary_hop_distance(uint32_t side, uint32_t vertex) const {
    QLT_ASSERT(side < 2);
    const auto& dense = boundary_hops[side];
    // A dense entry is final even when it says unreached; the sparse pairs are not consulted then.
    if (vertex < dense.size()) return dense[vertex];
    const auto& sparse = sparse_boundary_hops[side];
    // The binary search needs the pairs sorted by vertex.
    const auto it = std::lower_bound(sparse.begin(), sparse.end(), vertex,
                                     [](const tavra::uint2& entry, uint32_t v) { return entry.x < v; });
    return it != sparse.end() && it->x == vertex ? it->y : unreached_hop;
}

}  // namespace qlt

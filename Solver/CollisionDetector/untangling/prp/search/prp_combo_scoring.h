#pragma once
// Scoring of a PRP hit list: how deep and how widely the source side
// penetrates the other side along the cast direction, what moving the hit
// primitives apart costs, which of the contour's EF pairs (its anchors) the
// hits cover, and how far the hits reach from each side's boundary in hops.
//
// Vertices that count per hit type (source primitive | hit primitive):
// VF src_verts[0] | dst_verts[0..2], EE src_verts[0..1] | dst_verts[0..1],
// FV src_verts[0..2] | dst_verts[0]; other types count none. Sums run per
// block of 256 hits in hit order and the blocks combine in block order, so
// the scores do not depend on the task count.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Offset [m] added to every hit distance of the displacement cost.
inline constexpr float prp_cost_offset = 0.003f;

struct PRPPenetrationEval {
    float volume = 0.0f;     // sum of |dir . n| x area x distance over the hits
    float depth = 0.0f;      // largest hit distance, never below 0
    float objective = 0.0f;  // area x depth^2
    float area = 0.0f;       // summed rest area of the source primitives [m^2]
    float cost = 0.0f;       // sum of (distance + 0.003)^2 / effective inverse mass
};

// Number of source-primitive and hit-primitive vertices of a hit type.
struct PrpHitVertexCounts {
    uint32_t src = 0;
    uint32_t dst = 0;
};
inline PrpHitVertexCounts prp_hit_vertex_counts(int32_t type) {
    switch (type) {
        case 0: return {1, 3};
        case 1: return {2, 2};
        case 2: return {3, 1};
        default: return {0, 0};
    }
}

// Inverse mass of the hit's contact point pair: sum over its vertices of the
// squared weight over the mass (a mass below 1e-8 counts as 1e8); 1 for an
// unknown type.
float compute_effective_inverse_mass_weight(const RayCasting::HitInfo& hit, const std::vector<float>& masses);

PRPPenetrationEval prp_eval_penetration_v2(const std::vector<RayCasting::HitInfo>& hits,
                                           const std::vector<float>& face_areas, const std::vector<float>& edge_areas,
                                           const std::vector<float>& vert_areas, const std::vector<float>& masses,
                                           const std::vector<tavra::float3>& face_normals,
                                           const std::vector<tavra::float3>& edge_normals,
                                           const std::vector<tavra::float3>& vert_normals);

// (largest side-0 hop of the hits' source vertices, largest side-1 hop of
// their hit-primitive vertices); vertices without a hop value are ignored.
std::array<uint32_t, 2> compute_hit_min_max_frontier_hop(const PrpStandardContourRuntime& runtime,
                                                         const std::vector<RayCasting::HitInfo>& hits);

struct PrpAnchorCoverage {
    uint32_t covered = 0;  // anchors covered
    uint32_t anchors = 0;  // anchors of the contour
    float coverage = 0.0f; // covered / anchors, 0 without anchors
};

// An anchor (EF pair p with side label L) is covered when one of its edge
// vertices is a hit vertex on side L and one of its face vertices a hit vertex
// on side 1 - L, where a hit's source vertices lie on its `side` and its hit
// vertices on the other. hit_at(i) gives hit i of n. Vertex ids at or above
// num_verts mark nothing.
template <typename HitAt>
PrpAnchorCoverage prp_anchor_coverage(size_t n, HitAt&& hit_at, const std::vector<uint32_t>& anchors,
                                      const std::vector<CollisionPair::EfPair>& ef_pairs,
                                      const std::vector<uint32_t>& side_labels, uint32_t num_verts) {
    PrpAnchorCoverage out;
    out.anchors = uint32_t(anchors.size());
    if (anchors.empty()) return out;
    // Sorted marks instead of per-vertex flags: the cost follows the hits,
    // not the mesh.
    std::array<std::vector<uint32_t>, 2> marked;
    for (size_t i = 0; i < n; i++) {
        const RayCasting::HitInfo& h = hit_at(i);
        const PrpHitVertexCounts counts = prp_hit_vertex_counts(h.type);
        const uint32_t s = uint32_t(h.side) & 1u;
        for (uint32_t k = 0; k < counts.src; k++)
            if (h.src_verts[k] < num_verts) marked[s].push_back(h.src_verts[k]);
        for (uint32_t k = 0; k < counts.dst; k++)
            if (h.dst_verts[k] < num_verts) marked[1 - s].push_back(h.dst_verts[k]);
    }
    for (auto& m : marked) {
        std::sort(m.begin(), m.end());
        m.erase(std::unique(m.begin(), m.end()), m.end());
    }
    // EF pair vertex ids carry a flag in bit 31.
    const auto is_marked = [&](uint32_t side, uint32_t stored_id) {
        return std::binary_search(marked[side].begin(), marked[side].end(), stored_id & 0x7FFFFFFFu);
    };
    for (const uint32_t p : anchors) {
        const uint32_t L = side_labels[p] & 1u;
        const auto& ids = ef_pairs[p].indices;
        if ((is_marked(L, ids[0]) || is_marked(L, ids[1])) &&
            (is_marked(1 - L, ids[2]) || is_marked(1 - L, ids[3]) || is_marked(1 - L, ids[4])))
            out.covered++;
    }
    out.coverage = float(out.covered) / float(out.anchors);
    return out;
}

// Fills the scores of `result` from the hits: penetration, hit count,
// coverage of the runtime's EF pairs and the frontier hops, with
// frontier_converged = both hops strictly below the result's kring_src /
// kring_dst. Every other field, the hit list included, is left as it is.
void prp_fill_combo_eval_info(PRPMinContourHitInfo& result, const PrpStandardContourRuntime& runtime,
                              const std::vector<RayCasting::HitInfo>& hits,
                              const UntanglingData<std::vector>* untangling,
                              const CollisionData<std::vector>* collision, const MeshData<std::vector>* mesh,
                              const std::vector<float>& face_areas, const std::vector<float>& edge_areas,
                              const std::vector<float>& vert_areas, const std::vector<tavra::float3>& face_normals,
                              const std::vector<tavra::float3>& edge_normals,
                              const std::vector<tavra::float3>& vert_normals);

}  // namespace qlt

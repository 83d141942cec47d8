#pragma once
// Working record of one intersection contour in the standard PRP method: the
// object and component on each side, both objects' primitive lists, the boundary
// vertices and hop and geodesic distances from them, the candidate primitives of
// the current k-ring levels, the combos with one result slot each, the adaptive
// k-ring state and the hierarchies the rays are cast against.
//
// Every array of two is indexed by contour side: side s holds the edges of the
// contour's EF pairs labelled s and the faces of the pairs labelled otherwise;
// side 0 is the source side of the combos (level k_src), side 1 the destination
// (level k_dst). Ids are global (all registered objects together).
#include <array>
#include <cfloat>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/core/vector.h"

namespace qlt {

struct PrpStandardContourRuntime {
    static constexpr uint32_t unreached_hop = 0xFFFFFFFFu;
    static constexpr uint32_t no_kring_limit = 0xFFFFFFFFu;

    uint32_t contour_idx = 0;        // in the untangling record's contour list
    std::vector<uint32_t> ef_pair_ids;  // the contour's EF pairs, in contour order

    // Identity of each side.
    std::array<uint32_t, 2> object_id{};  // registered object (per-vertex mesh index)
    std::array<uint32_t, 2> component_id{0xFFFFFFFFu, 0xFFFFFFFFu};  // topology component label

    // Every vertex, edge and face id of each side's object, ascending (left
    // empty in the sparse form), and the same as (first id, count).
    std::array<std::vector<uint32_t>, 2> range_verts;
    std::array<std::vector<uint32_t>, 2> range_edges;
    std::array<std::vector<uint32_t>, 2> range_faces;
    std::array<tavra::uint2, 2> vert_range{};
    std::array<tavra::uint2, 2> edge_range{};
    std::array<tavra::uint2, 2> face_range{};

    // The sparse form: no dense table and no full-object lists; the hops are
    // grown level by level from the boundary as the k-ring levels need them
    // (kring_limit then follows the largest hop reached, which is exact once
    // the levels reach twice the current ring) and rest distances are settled
    // on demand.
    bool sparse_tables = false;
    std::array<PrpRestDistanceSearch, 2> rest_distance_search;

    // Sparse hops, for vertices beyond the dense table: (vertex, hop) sorted by
    // vertex, grown level by level from the frontier.
    std::array<std::vector<tavra::uint2>, 2> sparse_boundary_hops;
    std::array<std::vector<std::pair<uint32_t, float>>, 2> sparse_boundary_dists;  // (vertex, rest distance [m]) by vertex
    std::array<std::vector<uint32_t>, 2> sparse_frontier;  // vertices reached at sparse_level
    std::array<uint32_t, 2> sparse_level{};
    std::array<bool, 2> sparse_exhausted{};  // the expansion can reach nothing more

    // One entry per EF pair of the contour, keyed by the pair's contour index:
    // on its edge (edge parameter t), ascending by (edge, key, t), and on its
    // face (weights u, v, 1 - u - v), in pair order. Flat lists rather than one
    // list per mesh element, so a runtime stays proportional to its contour.
    // Filled by the device set-up only.
    struct EdgeIntersection {
        uint32_t edge = 0;
        uint32_t key = 0;
        float t = 0.0f;
    };
    struct FaceIntersection {
        uint32_t face = 0;
        uint32_t key = 0;
        tavra::float3 weights;
    };
    std::vector<EdgeIntersection> edge_pair_entries;
    std::vector<FaceIntersection> face_pair_entries;

    std::array<std::vector<uint32_t>, 2> boundary_verts;  // vertices of the contour's EF pairs, sorted, unique

    // Candidate primitives at the current levels.
    std::array<std::vector<uint32_t>, 2> candidate_verts;
    std::array<std::vector<uint32_t>, 2> candidate_edges;
    std::array<std::vector<uint32_t>, 2> candidate_faces;

    // Per ray kind (VF, EE, FV), from the last candidate build: one bit per
    // node of the kind's hierarchy, set where its subtree holds one of the
    // kind's candidate targets, so that casts skip the rest of the object;
    // empty without the hierarchy.
    std::array<std::vector<uint64_t>, 3> candidate_target_nodes;

    // The intrinsic contour-side filter at the last candidate build: applied, and
    // the candidate counts before it.
    bool intrinsic_applied = false;
    std::array<uint32_t, 2> vertex_count_before{};
    std::array<uint32_t, 2> edge_count_before{};
    std::array<uint32_t, 2> face_count_before{};

    // Dense distances from each side's boundary, per global vertex id.
    std::array<std::vector<uint32_t>, 2> boundary_hops;  // hops; 0xFFFFFFFF: not reached
    std::array<std::vector<float>, 2> boundary_dists;    // rest geodesic [m]; FLT_MAX: not reached

    // Deformed boundary distances [m], memoised per vertex, the vertices where
    // it came out shorter than the rest distance, and its range so far.
    std::array<std::unordered_map<uint32_t, float>, 2> deformed_dist_cache;
    std::array<std::unordered_set<uint32_t>, 2> deformed_shortened;
    std::array<float, 2> deformed_distance_min{FLT_MAX, FLT_MAX};
    std::array<float, 2> deformed_distance_max{};

    std::array<uint32_t, 2> max_boundary_hop{};  // largest hop reached inside the side's object
    // Rest geodesic distance [m] of the side's boundary vertices from the other
    // side's boundary: smallest and largest, 0 when none is reachable.
    std::array<float, 2> min_boundary_separation{};
    std::array<float, 2> max_boundary_separation{};

    // Combos: one direction and one result slot each; per-combo flags are 0 or 1.
    std::vector<tavra::float3> combo_dirs;
    std::vector<uint32_t> combo_ids;        // 0 .. combo count - 1
    std::vector<uint8_t> combo_terminal;    // takes no further part in the expansion
    std::vector<uint8_t> objective_pruned;  // pruned by its objective
    std::vector<PRPMinContourHitInfo> combo_results;
    std::vector<uint8_t> combo_present;     // a result is stored in its slot
    bool expansion_exhausted = false;       // the expansion loop stopped for this runtime

    // Hierarchies the rays are cast against; owned by the BVH caches.
    const RayCasting::CachedBVH* face_bvh_dst = nullptr;  // faces of side 1's object
    const RayCasting::CachedBVH* edge_bvh_dst = nullptr;  // edges of side 1's object
    const RayCasting::CachedBVH* face_bvh_src = nullptr;  // faces of side 0's object

    // Adaptive k-ring state: starting and current levels (k_src, k_dst), bounded
    // by the largest boundary hops taken at initialisation.
    std::array<uint32_t, 2> initial_kring{no_kring_limit, no_kring_limit};
    std::array<uint32_t, 2> kring{no_kring_limit, no_kring_limit};
    std::array<uint32_t, 2> kring_limit{};
    bool expansion_finished = false;

    // Hop of vertex v from side's boundary: the dense table where it reaches v,
    // else the sparse pairs; 0xFFFFFFFF when v has no hop value.
    uint32_t boundary_hop_distance(uint32_t side, uint32_t vertex) const;
};

}  // namespace qlt

#pragma once
// Host bounding-volume hierarchies over the triangles or edges of one mesh part,
// and batched ray casts against them: vertex rays against faces (VF, and FV along
// the reversed direction) and edges swept along a direction against edges (EE).
// Every hit is reported, not only the nearest, grouped by the requests' groups.
#include <cstdint>
#include <vector>

#include "tavra/core/vector.h"

namespace qlt::RayCasting {

// One hit: primitive src_id moved along dir by dist touches primitive dst_id.
// Seventeen 32-bit words without padding; every word is written, and vertex slots
// a primitive does not have hold 0xFFFFFFFF, because consumers copy, order and
// fingerprint hits as their raw bytes.
struct HitInfo {
    int32_t type;            // 0 vertex-face, 1 edge-edge, 2 face-vertex
    uint32_t group_idx;      // the request's group
    int32_t side;            // 0 from the casts; set by the consumer
    uint32_t src_id;         // VF: vertex; EE: index in the source edge list; FV: face
    uint32_t dst_id;         // VF: face; EE: target edge id; FV: vertex
    uint32_t src_verts[3];   // vertex ids of src_id's primitive
    uint32_t dst_verts[3];   // vertex ids of dst_id's primitive
    float weights[2];        // VF/FV: weights of the face's first two vertices; EE: 1 - s, 1 - r
    float dir[3];            // the request's direction, unreversed also for FV
    float dist;              // travel to the hit in multiples of |dir|, in [0, limit]
};
static_assert(sizeof(HitInfo) == 68, "68 bytes: consumers compare hits as their raw bytes");
static_assert(alignof(HitInfo) == 4);

inline constexpr uint32_t invalid_id = 0xFFFFFFFFu;

// One ray from a vertex. The direction is not normalised: limits and distances
// are multiples of its length.
struct BatchedVertRayRequest {
    uint32_t group_idx = 0;         // output group, below the call's group count
    uint32_t src_vertex = 0;        // index into the hierarchy's positions
    tavra::float3 dir;
    uint32_t mode = 0;              // 0: along dir, VF hits; 1: along -dir, FV hits
    uint32_t target_begin = 0;      // accepted face ids [begin, begin + count)
    uint32_t target_count = 0;      // 0: nothing is cast; 0xFFFFFFFF: every face
    float max_dist = 0.0f;          // negative: nothing is cast
    const std::vector<uint32_t>* hop_dist = nullptr;         // per vertex, may be null
    uint32_t max_hop = invalid_id;                           // 0xFFFFFFFF: no hop filter
    const std::vector<uint32_t>* allowed_targets = nullptr;  // ascending face ids, may be null
    // One bit per node of the hierarchy (node i: bit i % 64 of word i / 64), set
    // where the node's subtree holds an accepted target
    // (CachedBVH::collect_target_nodes); the walk skips every other node. Null:
    // every node is walked.
    const std::vector<uint64_t>* allowed_nodes = nullptr;
};

// One edge swept along a direction.
struct BatchedEdgeRayRequest {
    uint32_t group_idx = 0;
    uint32_t src_edge = 0;          // index into the call's source edge list
    tavra::float3 dir;
    uint32_t target_begin = 0;      // accepted edge ids, as for vertex rays
    uint32_t target_count = 0;
    float max_dist = 0.0f;
    float min_proj = 0.0f;          // nodes wholly below this projection on dir are skipped
    const std::vector<uint32_t>* hop_dist = nullptr;
    uint32_t max_hop = invalid_id;
    const std::vector<uint32_t>* allowed_targets = nullptr;  // ascending edge ids, may be null
    const std::vector<uint64_t>* allowed_nodes = nullptr;    // as for vertex rays
};

// Counters a cast adds to; it never resets them.
struct BatchedRaycastStats {
    uint64_t request_count = 0;    // requests cast
    uint64_t node_visits = 0;      // nodes taken from the stack
    uint64_t primitive_tests = 0;  // leaf primitives examined
    uint64_t target_rejects = 0;   // refused by the target range or the allowed list
    uint64_t hop_rejects = 0;      // refused by the hop limit
    uint64_t hit_count = 0;        // hits found
};

// A top-down median-split hierarchy with leaves of at most 8 primitives, built
// once on the positions of build time and never refitted; exact tests read the
// current positions through `positions`. The primitive list and the positions
// belong to the caller and must outlive every use.
struct CachedBVH {
    struct BVHNode {
        tavra::float3 box_min;
        tavra::float3 box_max;
        uint32_t left = invalid_id;   // left child in nodes
        uint32_t right = invalid_id;  // right child in nodes
        uint32_t first = invalid_id;  // leaf: first position in prim_ids
        uint32_t count = 0;           // leaf: number of primitives
        bool is_leaf() const { return left == invalid_id && right == invalid_id; }
    };

    std::vector<BVHNode> nodes;  // pre-order, root at 0: a left child follows its parent
    std::vector<uint32_t> prim_ids;  // the caller's ids, permuted by the build
    std::vector<uint32_t> parents;   // per node; 0xFFFFFFFF at the root
    uint32_t first_prim_id = 0;      // smallest listed id
    std::vector<uint32_t> leaf_of_prim;  // per id from first_prim_id to the largest: its leaf, 0xFFFFFFFF unlisted
    const std::vector<tavra::float3>* positions = nullptr;  // per vertex, not owned
    uint32_t prim_kind = 0;  // 1 triangles, 2 edges, 0 not built

    // Replace the whole content. Every id must index the primitive list and every
    // vertex id of a listed primitive the positions; no id equals 0xFFFFFFFF.
    void build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
               const std::vector<tavra::uint3>& faces);
    void build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
               const std::vector<tavra::uint2>& edges);

    // The node bits (one per node, as the requests' allowed_nodes) of the nodes
    // whose subtrees hold a primitive of `targets` (unlisted ids are ignored):
    // the leaves that hold them and every node above these. A walk that skips
    // the other nodes visits the targets in the same order as a full walk.
    void collect_target_nodes(const std::vector<uint32_t>& targets, std::vector<uint64_t>& bits) const;

    // Box of the segment p0-p1 swept by t dir.
    static void compute_swept_aabb(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& dir,
                                   float t, tavra::float3& lo, tavra::float3& hi);

    // One group of hits per group index; within a group the hits of its requests in
    // request order, each request's in traversal order. Safe to call concurrently.
    std::vector<std::vector<HitInfo>> ray_cast_from_verts_batched(const std::vector<BatchedVertRayRequest>& requests,
                                                                  const std::vector<tavra::uint3>& faces,
                                                                  uint32_t group_count, float max_distance,
                                                                  BatchedRaycastStats* stats) const;
    std::vector<std::vector<HitInfo>> ray_cast_from_edges_batched(const std::vector<BatchedEdgeRayRequest>& requests,
                                                                  const std::vector<tavra::uint2>& source_edges,
                                                                  const std::vector<tavra::uint2>& target_edges,
                                                                  uint32_t group_count, float max_distance,
                                                                  BatchedRaycastStats* stats) const;

    // One primitive while the tree is built; packed (40 bytes) because the
    // selection moves these records.
    struct BuildPrim {
        float centroid[3];
        float box_min[3], box_max[3];
        uint32_t id;
    };

private:
    // Builds the subtree over work[begin, end) with its root at nodes[index].
    void build_node(uint32_t begin, uint32_t end, uint32_t index, std::vector<BuildPrim>& work);
    template <typename Prim>
    void build_tree(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                    const std::vector<Prim>& prims, uint32_t kind);
};

}  // namespace qlt::RayCasting

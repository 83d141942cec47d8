/*
 * Builds a bounding-volume tree over a chosen list of triangles or edges by recursive median
 * splits, and boxes a segment swept along a direction. Both build overloads copy the id list, keep
 * the address of the position vector and recurse through build_node, which reorders the copied ids
 * in place so that each node covers one contiguous range of them. The position vector must
 * therefore stay alive and in place for as long as that address is read.
 */
#include <algorithm>

#include "Solver/CollisionDetector/ray_casting.h"
#include "tavra/core/math.h"

namespace qlt::RayCasting {

namespace {

using tavra::float3;

// Ranges up to this size become leaves; 9 ids split into leaves of 4 and 5.
constexpr uint32_t max_leaf_size = 8;

inline uint32_t vertex_count(const tavra::uint3&) { return 3; }
inline uint32_t vertex_count(const tavra::uint2&) { return 2; }

template <typename Prim>
float3 centroid(const Prim& prim, const std::vector<float3>& P) {
    if constexpr (std::is_same_v<Prim, tavra::uint3>)
        return (P[prim.x] + P[prim.y] + P[prim.z]) / 3.0f;
    else
        return (P[prim.x] + P[prim.y]) * 0.5f;
}

}  // namespace

template <typename Prim>
void CachedBVH::build_tree(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                           const std::vector<Prim>& prims, uint32_t kind) {
    prim_ids = ids;
    positions = &P;
    prim_kind = kind;
    nodes.clear();
    nodes.reserve(2 * ids.size() + 1);  // no reallocation during the recursion
    if (ids.empty()) return;
    // Indexed by primitive id, so its size follows the largest id.
    std::vector<float3> centroids(size_t{*std::max_element(ids.begin(), ids.end())} + 1);
    // Computed once here, since every level of the recursion compares them; slots of unlisted ids
    // are never read.
    for (uint32_t id : ids) centroids[id] = centroid(prims[id], P);
    if constexpr (std::is_same_v<Prim, tavra::uint3>)
        build_bvh_node_faces(0, static_cast<uint32_t>(ids.size()), prims, centroids);
    else
        build_bvh_node_edges(0, static_cast<uint32_t>(ids.size()), prims, centroids);
}

void CachedBVH::build(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                      const std::vector<tavra::uint3>& faces) {
    build_tree(ids, P, faces, 1);
}

void CachedBVH::build(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                      const std::vector<tavra::uint2>& edges) {
    build_tree(ids, P, edges, 2);
}

uint32_t CachedBVH::build_bvh_node_faces(uint32_t begin, uint32_t end, const std::vector<tavra::uint3>& faces,
                                         const std::vector<float3>& centroids) {
    return build_node(begin, end, faces, centroids);
}

uint32_t CachedBVH::build_bvh_node_edges(uint32_t begin, uint32_t end, const std::vector<tavra::uint2>& edges,
                                         const std::vector<float3>& centroids) {
    return build_node(begin, end, edges, centroids);
}

// Returns the index of the node made for prim_ids[begin, end). The range must not be empty,
// because its first primitive seeds the box.
template <typename Prim>
uint32_t CachedBVH::build_node(uint32_t begin, uint32_t end, const std::vector<Prim>& prims,
                               const std::vector<float3>& centroids) {
    const std::vector<float3>& P = *positions;
    BVHNode node;
    node.box_min = P[prims[prim_ids[begin]][0]];
    node.box_max = node.box_min;
    for (uint32_t i = begin; i < end; i++) {
        const Prim& prim = prims[prim_ids[i]];
        for (uint32_t k = 0; k < vertex_count(prim); k++) {
            node.box_min = tavra::min(node.box_min, P[prim[k]]);
            node.box_max = tavra::max(node.box_max, P[prim[k]]);
        }
    }
    // Appended before its children, so the root is node 0 and a parent precedes its whole subtree.
    const uint32_t index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(node);
    if (end - begin <= max_leaf_size) {
        nodes[index].first = begin;
        nodes[index].count = end - begin;
        return index;
    }
    // Split along the longest side; on ties x wins over y and z, and y over z, so (2, 3, 3) gives
    // y.
    const float3 ext = node.box_max - node.box_min;
    int axis = 0;
    if (ext.y > ext.x && ext.y >= ext.z)
        axis = 1;
    else if (ext.z > ext.x && ext.z > ext.y)
        axis = 2;
    // Halving by count leaves both sides non-empty even when all centroids coincide, so the
    // recursion ends.
    const uint32_t mid = (begin + end) / 2;
    // Only partitions around mid, leaving each half unordered. Nothing outside [begin, end) moves,
    // so ranges already stored in other leaves stay valid.
    std::nth_element(prim_ids.begin() + begin, prim_ids.begin() + mid, prim_ids.begin() + end,
                     [&](uint32_t a, uint32_t b) { return centroids[a][axis] < centroids[b][axis]; });
    const uint32_t left = build_node(begin, mid, prims, centroids);
    nodes[index].left = left;
    const uint32_t right = build_node(mid, end, prims, centroids);
    nodes[index].right = right;
    return index;
}

// The swept segment is a parallelogram, so the box of its four corners encloses it, for negative t
// too. With p0 = (0,0,0), p1 = (1,0,0), dir = (0,0,1) and t = 2, the box runs from (0,0,0) to
// (1,0,2).
void CachedBVH::compute_swept_aabb(const float3& p0, const float3& p1, const float3& dir, float t, float3& lo,
                                   float3& hi) {
    const float3 q0 = p0 + t * dir, q1 = p1 + t * dir;
    lo = tavra::min(tavra::min(p0, p1), tavra::min(q0, q1));
    hi = tavra::max(tavra::max(p0, p1), tavra::max(q0, q1));
}

}  // namespace qlt::RayCasting

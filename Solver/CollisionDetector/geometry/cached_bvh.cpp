#include <algorithm>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/core/math.h"
#include "tavra/fiber/parallel.h"

namespace qlt::RayCasting {

namespace {

using tavra::float3;

constexpr uint32_t max_leaf_size = 8;
// Subtrees over more primitives than this build their halves in parallel.
constexpr uint32_t parallel_subtree_size = 8192;

// Nodes of the subtree over n primitives: a leaf up to max_leaf_size, else the
// node and its halves (the left one over n / 2). The subtrees of one depth
// differ in size by at most one, so each depth is two (size, count) groups.
uint32_t subtree_node_count(uint32_t n) {
    uint64_t nodes = 0;
    uint64_t size[2] = {n, n + 1ull}, count[2] = {1, 0};
    while (count[0] + count[1] > 0) {
        const uint64_t low = size[0] / 2;
        uint64_t next[2] = {0, 0};  // subtrees of size low and low + 1
        for (int g = 0; g < 2; g++) {
            if (count[g] == 0) continue;
            nodes += count[g];
            if (size[g] <= max_leaf_size) continue;
            next[size[g] / 2 - low] += count[g];
            next[(size[g] + 1) / 2 - low] += count[g];
        }
        size[0] = low, size[1] = low + 1;
        count[0] = next[0], count[1] = next[1];
    }
    return static_cast<uint32_t>(nodes);
}

template <typename Prim>
CachedBVH::BuildPrim make_build_prim(uint32_t id, const Prim& prim, const std::vector<float3>& P) {
    float3 c, lo, hi;
    if constexpr (std::is_same_v<Prim, tavra::uint3>) {
        c = (P[prim.x] + P[prim.y] + P[prim.z]) / 3.0f;
        lo = tavra::min(tavra::min(P[prim.x], P[prim.y]), P[prim.z]);
        hi = tavra::max(tavra::max(P[prim.x], P[prim.y]), P[prim.z]);
    } else {
        c = (P[prim.x] + P[prim.y]) * 0.5f;
        lo = tavra::min(P[prim.x], P[prim.y]);
        hi = tavra::max(P[prim.x], P[prim.y]);
    }
    return {{c.x, c.y, c.z}, {lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}, id};
}

}  // namespace

template <typename Prim>
void CachedBVH::build_tree(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                           const std::vector<Prim>& prims, uint32_t kind) {
    prim_ids = ids;
    positions = &P;
    prim_kind = kind;
    nodes.clear();
    parents.clear();
    leaf_of_prim.clear();
    first_prim_id = 0;
    if (ids.empty()) return;
    // Every subtree's place in the pre-order follows from its primitive count,
    // so the halves can be built at once into their own slots.
    nodes.resize(subtree_node_count(static_cast<uint32_t>(ids.size())));
    // The recursion reorders records that carry each primitive's centroid and box
    // with its id, so every level reads them in sequence instead of gathering
    // vertices; the selection moves records exactly as it would move bare ids.
    std::vector<BuildPrim> work(ids.size());
    for (size_t i = 0; i < ids.size(); i++) work[i] = make_build_prim(ids[i], prims[ids[i]], P);
    parents.assign(nodes.size(), invalid_id);
    build_node(0, static_cast<uint32_t>(ids.size()), 0, work);
    for (size_t i = 0; i < ids.size(); i++) prim_ids[i] = work[i].id;
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    first_prim_id = *lo;
    leaf_of_prim.assign(size_t(*hi - *lo) + 1, invalid_id);
    for (uint32_t i = 0; i < nodes.size(); i++)
        if (nodes[i].is_leaf())
            for (uint32_t k = 0; k < nodes[i].count; k++) leaf_of_prim[prim_ids[nodes[i].first + k] - *lo] = i;
}

void CachedBVH::build(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                      const std::vector<tavra::uint3>& faces) {
    build_tree(ids, P, faces, 1);
}

void CachedBVH::build(const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                      const std::vector<tavra::uint2>& edges) {
    build_tree(ids, P, edges, 2);
}

void CachedBVH::build_node(uint32_t begin, uint32_t end, uint32_t index, std::vector<BuildPrim>& work) {
    BVHNode node;
    float lo[3], hi[3];
    for (int k = 0; k < 3; k++) lo[k] = work[begin].box_min[k], hi[k] = work[begin].box_max[k];
    for (uint32_t i = begin + 1; i < end; i++)
        for (int k = 0; k < 3; k++) {
            lo[k] = tavra::min(lo[k], work[i].box_min[k]);
            hi[k] = tavra::max(hi[k], work[i].box_max[k]);
        }
    node.box_min = {lo[0], lo[1], lo[2]};
    node.box_max = {hi[0], hi[1], hi[2]};
    if (end - begin <= max_leaf_size) {
        node.first = begin;
        node.count = end - begin;
        nodes[index] = node;
        return;
    }
    const float3 ext = node.box_max - node.box_min;
    int axis = 0;
    if (ext.y > ext.x && ext.y >= ext.z)
        axis = 1;
    else if (ext.z > ext.x && ext.z > ext.y)
        axis = 2;
    const uint32_t mid = (begin + end) / 2;
    std::nth_element(work.begin() + begin, work.begin() + mid, work.begin() + end,
                     [axis](const BuildPrim& a, const BuildPrim& b) { return a.centroid[axis] < b.centroid[axis]; });
    node.left = index + 1;
    node.right = index + 1 + subtree_node_count(mid - begin);
    nodes[index] = node;
    parents[node.left] = parents[node.right] = index;
    // The halves touch disjoint ranges of `work` and of the nodes.
    if (end - begin > parallel_subtree_size) {
        tavra::fiber::parallel(2, [&](size_t half) {
            if (half == 0)
                build_node(begin, mid, node.left, work);
            else
                build_node(mid, end, node.right, work);
        });
    } else {
        build_node(begin, mid, node.left, work);
        build_node(mid, end, node.right, work);
    }
}

void CachedBVH::collect_target_nodes(const std::vector<uint32_t>& targets, std::vector<uint64_t>& bits) const {
    bits.assign((nodes.size() + 63) / 64, 0);
    for (const uint32_t t : targets) {
        if (t < first_prim_id || t - first_prim_id >= leaf_of_prim.size()) continue;
        // Upwards until a node already marked: everything above it is too.
        for (uint32_t n = leaf_of_prim[t - first_prim_id]; n != invalid_id; n = parents[n]) {
            uint64_t& word = bits[n / 64];
            const uint64_t bit = uint64_t(1) << (n % 64);
            if (word & bit) break;
            word |= bit;
        }
    }
}

void CachedBVH::compute_swept_aabb(const float3& p0, const float3& p1, const float3& dir, float t, float3& lo,
                                   float3& hi) {
    const float3 q0 = p0 + t * dir, q1 = p1 + t * dir;
    lo = tavra::min(tavra::min(p0, p1), tavra::min(q0, q1));
    hi = tavra::max(tavra::max(p0, p1), tavra::max(q0, q1));
}

}  // namespace qlt::RayCasting

#pragma once
// The buffers of one linear bounding-volume hierarchy over the vertices, edges
// or triangles of the global mesh.
//
// Node numbering for n leaves: internal nodes 0 .. n-2 with the root at 0, and
// the leaf of sorted position k (ascending Morton key) at node n-1+k. With one
// leaf, node 0 is both root and leaf. 0xFFFFFFFF is "no node". Intersection
// detection and the device PRP traversal read these buffers directly, so the
// layout and the numbering are shared contracts.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/Core/float_n.h"
#include "tavra/compute.h"

namespace qlt {

enum class LBVHTreeType : uint32_t {
    Vert = 0,  // one leaf per vertex
    Face = 1,  // one leaf per triangle
    Edge = 2,  // one leaf per mesh edge
};

inline constexpr uint32_t lbvh_invalid_node = 0xFFFFFFFFu;

template <template <typename...> typename Container>
struct LbvhData {
    // Per primitive, primitive order: its centre (vertex, edge midpoint, triangle
    // centroid) after the scene-box reduction, the centre normalised to the
    // scene box after the Morton pass.
    Container<tavra::float3> sa_leaf_center;
    // Per 256-primitive block of the reduction: its box (vec[0] minimum, vec[1]
    // maximum); element 0 holds the scene box once the reduction is done.
    Container<XMatrix<2, 3>> sa_block_aabb;
    // Per primitive, primitive order: (30-bit Morton code << 32) | primitive.
    Container<uint64_t> sa_morton;
    // Per sorted leaf: its key, strictly ascending.
    Container<uint64_t> sa_morton_sorted;
    // Per sorted leaf: its primitive index (identity before the sort).
    Container<uint32_t> sa_sorted_leaf_index;
    // Per node: parent node; the root's is 0xFFFFFFFF.
    Container<uint32_t> sa_parent;
    // Per node: the two child nodes of an internal node; (p, p) for the leaf of
    // primitive p.
    Container<tavra::uint2> sa_children;
    // Per node: the primitive of a leaf, 0xFFFFFFFF for an internal node.
    Container<uint32_t> sa_node_primitive;
    // Per node: packed box {(min, visit flag), (max, ready flag)}; the flags
    // coordinate the bottom-up refit.
    Container<std::array<tavra::float4, 2>> sa_node_aabb;
    // One word: 1 while the tree is sound, 0 once a kernel found it broken.
    Container<uint32_t> sa_is_healthy;
    // One word: num_leaves, where the kernels read the leaf count.
    Container<uint32_t> sa_num_leaves;

    std::vector<uint64_t> host_morton;             // per primitive: mirror of sa_morton for the host sort
    std::vector<uint32_t> host_sorted_leaf_index;  // per sorted leaf: sorted on the host, uploaded back
    std::vector<uint32_t> host_is_healthy;         // one word: mirror of sa_is_healthy, valid after a sync

    uint32_t num_leaves = 0;  // n
    uint32_t num_nodes = 0;   // 2n - 1 (0 for an empty tree)
    uint32_t num_inner = 0;   // n - 1 (0 for an empty tree)
    LBVHTreeType tree_type = LBVHTreeType::Vert;

    LbvhData() = default;
    LbvhData(const LbvhData&) = delete;
    LbvhData& operator=(const LbvhData&) = delete;
    LbvhData(LbvhData&&) = default;
    LbvhData& operator=(LbvhData&&) = default;

    // Sizes the record for n leaves of the given kind, replacing every buffer it
    // held. Contents are undefined until written; the owner uploads num_leaves
    // into sa_num_leaves before any kernel runs. n = 0 makes an empty tree (a
    // scene with edges but no faces): only the two one-word buffers exist and
    // every operation on the tree does nothing.
    void allocate(const tavra::compute::Device& device, uint32_t n, LBVHTreeType type);
};

template <>
void LbvhData<tavra::compute::Buffer>::allocate(const tavra::compute::Device& device, uint32_t n,
                                                 LBVHTreeType type);

using LbvhDeviceData = LbvhData<tavra::compute::Buffer>;

// "Vert", "Face", and "Edge" for any other value.
const char* lbvh_tree_type_name(LBVHTreeType type);

}  // namespace qlt

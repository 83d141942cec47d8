#pragma once
// One linear BVH: its kernels and the record they work on. Per time step the
// caller reduces the scene box and constructs the topology from Morton keys;
// per Newton iteration it writes the leaf boxes, refits bottom-up and queries
// candidate pairs. Everything is enqueued on the caller's stream.
//
// The kernels take the record's buffers as dispatch arguments, read from
// lbvh_data at each call, so a record that is allocated again, or another
// record, is used without compiling again.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh_data.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/Core/container_bytes.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/vertex_property.h"
#include "tavra/compute.h"

namespace qlt {

namespace lbvh_detail {
template <typename T>
using View = tavra::compute::BufferView<T>;
template <typename T>
using CView = tavra::compute::BufferView<const T>;
using NodeBox = std::array<tavra::float4, 2>;
using Box = XMatrix<2, 3>;
using tavra::compute::Shader1D;
}  // namespace lbvh_detail

// Traversal stack entries of the queries. Keys are distinct and their top two
// bits are zero, so the common prefix grows by at least one bit per internal
// level from 2 to at most 63: no internal node lies deeper than 61, and a
// depth-first walk never holds more than 63 pending nodes.
inline constexpr int lbvh_query_stack_size = 64;

// Leading zero bits of a 64-bit value; 64 for zero.
uint32_t clz_ulong(uint64_t x);

// Spreads the low 10 bits of v to every third bit.
uint32_t expand_bits(uint32_t v);

// 30-bit Morton code of a point of the unit cube: bit 3k+2 is bit k of the
// quantised x, 3k+1 of y, 3k of z; each axis is quantised to 0..1023 with NaN
// and values at or beyond 1 going to 1023.
uint32_t morton3D(const tavra::float3& c);

// Sorts indices so that morton[indices[k]] ascends; keys are distinct, so the
// order is unique. scratch holds the sort's work arrays between calls.
struct MortonSortScratch {
    std::vector<uint64_t> keys[2];
    std::vector<uint32_t> values[2];
};
void sort_leaf_indices_by_morton(const std::vector<uint64_t>& morton, std::vector<uint32_t>& indices,
                                 MortonSortScratch& scratch);

class LBVH {
    template <typename T>
    using View = lbvh_detail::View<T>;
    template <typename T>
    using CView = lbvh_detail::CView<T>;
    using NodeBox = lbvh_detail::NodeBox;
    using Box = lbvh_detail::Box;
    using float3 = tavra::float3;
    using uint2 = tavra::uint2;
    using uint3 = tavra::uint3;

public:
    // The record the operations work on; set by the owner before any operation.
    LbvhDeviceData* lbvh_data = nullptr;

    // Scene-box reduction, stage 1 (centres and per-block boxes) per tree type.
    lbvh_detail::Shader1D<CView<float3>, View<float3>, View<Box>> fn_reduce_vert_tree_aabb;
    lbvh_detail::Shader1D<CView<float3>, CView<uint2>, View<float3>, View<Box>> fn_reduce_edge_tree_aabb;
    lbvh_detail::Shader1D<CView<float3>, CView<uint3>, View<float3>, View<Box>> fn_reduce_face_tree_aabb;
    // Stage 2 over the block boxes: one block, or atomic merges of many.
    lbvh_detail::Shader1D<View<Box>> fn_reduce_block_aabb_single;
    lbvh_detail::Shader1D<View<Box>> fn_reduce_block_aabb_multi;
    // Construction.
    lbvh_detail::Shader1D<View<uint32_t>, View<uint32_t>, View<uint32_t>> fn_reset_tree;
    lbvh_detail::Shader1D<CView<Box>, View<float3>, View<uint64_t>, View<uint32_t>> fn_morton_keys;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint32_t>, CView<uint64_t>, View<uint64_t>, View<uint2>,
                          View<uint32_t>>
        fn_init_leaves;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint64_t>, View<uint32_t>, View<uint2>> fn_make_internal_nodes;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint2>, View<uint32_t>> fn_verify_parent_links;
    // Leaf boxes: num_leaves, sorted leaf index, node boxes, start, end,
    // [edges | faces,] thickness.
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint32_t>, View<NodeBox>, CView<float3>, CView<float3>,
                          CView<float>>
        fn_update_vert_leaf_aabb;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint32_t>, View<NodeBox>, CView<float3>, CView<float3>,
                          CView<uint2>, CView<float>>
        fn_update_edge_leaf_aabb;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint32_t>, View<NodeBox>, CView<float3>, CView<float3>,
                          CView<uint3>, CView<float>>
        fn_update_face_leaf_aabb;
    // Refit.
    lbvh_detail::Shader1D<View<NodeBox>> fn_reset_internal_aabb;
    lbvh_detail::Shader1D<CView<uint32_t>, CView<uint32_t>, CView<uint2>, View<uint32_t>, View<NodeBox>> fn_refit;
    // Queries: node boxes, children, node primitives, start, end, [faces and
    // vertex properties | edges,] count word, list, health flag, d_hat,
    // offset, capacity, num_inner.
    lbvh_detail::Shader1D<CView<NodeBox>, CView<uint2>, CView<uint32_t>, CView<float3>, CView<float3>, CView<uint3>,
                          CView<VertexProperty>, View<uint32_t>, View<uint32_t>, View<uint32_t>, CView<float>,
                          CView<float>, uint32_t, uint32_t>
        fn_query_from_verts;
    // The edge tree against itself: node boxes, children, node primitives,
    // sorted leaf index, edges, count word, list, health flag, capacity,
    // num_inner.
    lbvh_detail::Shader1D<CView<NodeBox>, CView<uint2>, CView<uint32_t>, CView<uint32_t>, CView<uint2>,
                          View<uint32_t>, View<uint32_t>, View<uint32_t>, uint32_t, uint32_t>
        fn_query_from_edges;
    lbvh_detail::Shader1D<CView<NodeBox>, CView<uint2>, CView<uint32_t>, CView<float3>, CView<float3>,
                          CView<uint2>, View<uint32_t>, View<uint32_t>, View<uint32_t>, CView<float>, CView<float>,
                          uint32_t, uint32_t>
        fn_query_from_edges_unculled;

    void compile(AsyncCompiler& compiler);

    // Scene box and primitive centres; the form must match the tree type and
    // the primitive count must equal num_leaves.
    void reduce_vert_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions);
    void reduce_edge_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions, CView<uint2> edges);
    void reduce_face_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions, CView<uint3> faces);
    // Topology from the centres and scene box of the preceding reduction. Ends
    // with the health download and no synchronisation.
    void construct_tree(tavra::compute::Stream& stream);

    // Leaf boxes over the start and end positions, grown by the thickness of
    // each primitive's first vertex.
    void update_vert_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                     CView<float3> end);
    void update_edge_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                     CView<float3> end, CView<uint2> edges);
    void update_face_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                     CView<float3> end, CView<uint3> faces);
    // Internal boxes bottom-up from fresh leaf boxes, then the health download.
    void refit(tavra::compute::Stream& stream);

    // Candidate pairs (query primitive, tree primitive) appended to list through
    // the one-word count, which keeps counting past the list's capacity
    // (list.size() / 2). Each query ends with the health download, so a broken
    // tree met by a query shows in host_is_healthy after the next sync.
    // The vertex query leaves out the faces that can never touch the vertex
    // (incident to it, or an invalid combination: both fixed, one affine
    // body), as the proximity and CCD queries would.
    void broad_phase_query_from_verts(tavra::compute::Stream& stream, CView<float3> start, CView<float3> end,
                                      CView<uint3> faces, CView<VertexProperty> properties, View<uint32_t> count,
                                      View<uint32_t> list, CView<float> d_hat, CView<float> offset);
    // The edge query is the edge tree against itself, on its leaf boxes (the
    // thickness of the last leaf update is the pairs' reach): each unordered
    // pair of overlapping edges that share no vertex once, as (lower edge,
    // higher edge).
    void broad_phase_query_from_edges(tavra::compute::Stream& stream, CView<uint2> edges, View<uint32_t> count,
                                      View<uint32_t> list);
    void broad_phase_query_from_edges_unculled(tavra::compute::Stream& stream, CView<float3> start,
                                               CView<float3> end, CView<uint2> edges, View<uint32_t> count,
                                               View<uint32_t> list, CView<float> d_hat, CView<float> offset);

    // Fatal when host_is_healthy says the tree is broken; the caller
    // synchronises first.
    void check_health(tavra::compute::Stream& stream);

    // Developer check of the internal-node construction on eight points; logs
    // the parent and child links. Runs on a private object and record, so this
    // object keeps its record and shaders.
    void unit_test(tavra::compute::Device& device, tavra::compute::Stream& stream);

    // Bytes of the host sort's work arrays.
    uint64_t sort_scratch_bytes() const {
        return container_bytes(sort_scratch_.keys[0]) + container_bytes(sort_scratch_.keys[1]) +
               container_bytes(sort_scratch_.values[0]) + container_bytes(sort_scratch_.values[1]);
    }

private:
    LbvhDeviceData& data(const char* operation) const;
    void check_primitive_count(const LbvhDeviceData& d, size_t count, const char* what) const;
    void reduce_block_aabb(tavra::compute::Stream& stream, LbvhDeviceData& d, size_t primitives);
    // The bodies of the operations of each kind, over the record's buffers
    // and the caller's inputs, in the order the shader takes them.
    template <typename Shader, typename... Inputs>
    void reduce_tree_aabb(tavra::compute::Stream& stream, const char* operation, LBVHTreeType type, Shader& shader,
                          size_t primitives, Inputs... inputs);
    template <typename Shader, typename... Inputs>
    void update_leaf_aabb(tavra::compute::Stream& stream, const char* operation, Shader& shader, size_t primitives,
                          Inputs... inputs);
    template <typename Shader, typename... Inputs>
    void query(tavra::compute::Stream& stream, const char* operation, Shader& shader, size_t queries,
               View<uint32_t> count, View<uint32_t> list, CView<float> d_hat, CView<float> offset, Inputs... inputs);

    MortonSortScratch sort_scratch_;
};

}  // namespace qlt

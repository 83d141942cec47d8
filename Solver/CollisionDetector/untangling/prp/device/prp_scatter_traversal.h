#pragma once
// The scatter traversals of the batched ray casts: one thread per request
// walks the face tree (VF along the task's direction from a source vertex,
// FV against it from a destination vertex) or the edge tree (EE: a source
// edge swept along the direction) and appends every allowed hit to its
// task's block of capacity slots through the task's counter. The counter
// counts every hit, also when the block is full, so a count above the
// capacity tells the caller to cast again with more slots; nothing is
// written past a block. A traversal whose 64-entry stack is full skips the
// subtree and one that exceeds its budget of 200000 nodes stops: both are
// reported with device_report (counted per message, Device::take_report_count),
// so hits lost that way never pass for a complete cast.
//
// Raw hit record of slot s: ids (VF: vertex, face; FV: face + 0x80000000,
// vertex; EE: edge + 0x40000000, edge), attrs (VF, FV: weights of the face's
// second and third vertices, travel t L along the ray, 0; EE: s on the source
// edge, u on the edge hit, travel t, 0) and the task. Slot order within a task
// follows the atomic adds: VF hits, then EE, then FV, each in no fixed order.
//
// Every ray is first cut to its task's target box (prp_task_ray_boxes.h,
// widened by prp_widened_box): a ray that misses it casts nothing, and nodes
// are entered only when the cut part of the ray meets them; an EE sweep's box
// is cut to the box likewise. The exact tests still see the whole ray, so the
// cut only spares nodes that hold no target of the task.
// The kernels and the host twins are loops around the element functions below.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_task_ray_boxes.h"
#include "tavra/compute/atomic.h"
#include "tavra/compute/device_assert.h"

namespace qlt {

inline constexpr uint32_t prp_traversal_stack_size = 64;
inline constexpr uint32_t prp_traversal_iteration_budget = 200000;
inline constexpr uint32_t prp_no_primitive = 0xFFFFFFFFu;

inline constexpr const char* prp_vf_stack_overflow = "PRP task VF scatter traversal stack overflow.";
inline constexpr const char* prp_fv_stack_overflow = "PRP task FV scatter traversal stack overflow.";
inline constexpr const char* prp_ee_stack_overflow = "PRP task EE scatter traversal stack overflow.";
inline constexpr const char* prp_vf_budget_exceeded = "PRP task VF scatter traversal exceeded iteration budget.";
inline constexpr const char* prp_fv_budget_exceeded = "PRP task FV scatter traversal exceeded iteration budget.";
inline constexpr const char* prp_ee_budget_exceeded = "PRP task EE scatter traversal exceeded iteration budget.";

// The argument list of shader_vf_scatter_traversal and of
// shader_fv_scatter_traversal, in binding order (the list the VF/FV form of
// traversal_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpTraversalKernelArguments {
    View<const tavra::float3> positions;     // sa_x
    View<const tavra::uint3> faces;          // sa_faces
    View<const PrpNodeBox> node_boxes;       // face tree sa_node_aabb
    View<const tavra::uint2> children;       // face tree sa_children
    View<const uint32_t> node_primitive;     // face tree sa_node_primitive
    View<const uint32_t> is_healthy;         // face tree sa_is_healthy [0]
    View<const uint32_t> request_ids;        // VF: source vertices; FV: destination vertices
    View<const uint32_t> request_task_ids;
    View<const tavra::uint2> task_range;     // (begin, count) of the faces that may be hit
    View<const uint32_t> row_prefix;         // tasks + 1 row offsets of row_ids
    View<const uint32_t> row_ids;            // per task, the faces that may be hit, ascending
    View<const tavra::float3> task_dirs;     // prp_batch_combo_dirs
    View<const PrpNodeBox> task_boxes;       // per task and kind: prp_batch_task_ray_boxes
    float ray_length;                        // L: rays end at origin + L dir
    View<uint32_t> hit_counts;               // per task: hits found, zeroed before VF
    View<tavra::uint2> out_ids;              // prp_batch_uint2_indices
    View<tavra::float4> out_attrs;           // prp_batch_hit_attrs
    View<uint32_t> out_tasks;                // prp_batch_hit_combo_id
    uint32_t capacity;                       // slots per task
    uint32_t request_count;
};

// The argument list of shader_ee_scatter_traversal, in binding order (the EE
// form of traversal_kernel_arguments).
template <template <typename> typename View>
struct PrpEdgeTraversalKernelArguments {
    View<const tavra::float3> positions;
    View<const tavra::uint2> edges;          // sa_edges
    View<const PrpNodeBox> node_boxes;       // edge tree
    View<const tavra::uint2> children;
    View<const uint32_t> node_primitive;
    View<const uint32_t> is_healthy;
    View<const uint32_t> request_ids;        // source edges
    View<const float> request_max_dist;      // sweep distance, clamped to [0, L]
    View<const uint32_t> request_task_ids;
    View<const tavra::uint2> task_range;     // (begin, count) of the edges that may be hit
    View<const float> task_proj_min;         // smallest projection of the task's target edges on dir
    View<const uint32_t> row_prefix;
    View<const uint32_t> row_ids;
    View<const tavra::float3> task_dirs;
    View<const PrpNodeBox> task_boxes;       // per task and kind: prp_batch_task_ray_boxes
    float ray_length;
    View<uint32_t> hit_counts;
    View<tavra::uint2> out_ids;
    View<tavra::float4> out_attrs;
    View<uint32_t> out_tasks;
    uint32_t capacity;
    uint32_t request_count;
};

// Counts a hit of task t and stores it when its block has room.
template <typename Args>
inline void prp_record_raw_hit(const Args& a, uint32_t t, const tavra::uint2& ids, const tavra::float4& attrs) {
    const uint32_t old = tavra::compute::atomic_fetch_add(prp_at(a.hit_counts, t), 1u);
    if (old >= a.capacity) return;
    const size_t slot = size_t(t) * a.capacity + old;
    prp_at(a.out_ids, slot) = ids;
    prp_at(a.out_attrs, slot) = attrs;
    prp_at(a.out_tasks, slot) = t;
}

// Depth-first walk from the root: cull(node) decides whether a node is
// entered, leaf(primitive) handles a leaf. Children that find the stack full
// are skipped and reported; the walk stops after the budget of popped nodes.
template <typename Args, typename Cull, typename Leaf>
inline void prp_traverse(const Args& a, const char* stack_overflow, const char* budget_exceeded, Cull&& cull,
                         Leaf&& leaf) {
    uint32_t stack[prp_traversal_stack_size] = {};
    uint32_t pointer = 1, iterations = 0;
    while (pointer > 0) {
        const uint32_t node = stack[--pointer];
        if (cull(prp_at(a.node_boxes, node))) {
            const uint32_t primitive = prp_at(a.node_primitive, node);
            if (primitive != prp_no_primitive) {
                leaf(primitive);
            } else {
                const tavra::uint2 c = prp_at(a.children, node);
                for (uint32_t child : {c.x, c.y}) {
                    if (pointer < prp_traversal_stack_size)
                        stack[pointer++] = child;
                    else
                        tavra::compute::device_report(stack_overflow);
                }
            }
        }
        if (++iterations > prp_traversal_iteration_budget) {
            tavra::compute::device_report(budget_exceeded);
            return;
        }
    }
}

// Thread i of the VF (reversed = false) or FV (reversed = true) traversal.
template <bool reversed, typename Args>
inline void prp_vertex_scatter_traversal_element(uint32_t i, const Args& a) {
    if (i >= a.request_count || a.is_healthy[0] == 0) return;
    const uint32_t t = a.request_task_ids[i];
    const tavra::uint2 range = prp_at(a.task_range, t);
    if (range.y == 0) return;
    const tavra::float3 dir = reversed ? -prp_at(a.task_dirs, t) : prp_at(a.task_dirs, t);
    const uint32_t v = a.request_ids[i];
    const tavra::float3 origin = prp_at(a.positions, v);
    const tavra::float3 end = origin + dir * a.ray_length;
    const PrpRaySpan span = prp_ray_box_span(
        origin, dir,
        prp_widened_box(prp_at(a.task_boxes, prp_task_box_index(t, reversed ? prp_task_box_fv : prp_task_box_vf))),
        a.ray_length);
    if (!(span.lo <= span.hi)) return;
    const tavra::float3 inv{1.0f / dir.x, 1.0f / dir.y, 1.0f / dir.z};
    prp_traverse(
        a, reversed ? prp_fv_stack_overflow : prp_vf_stack_overflow,
        reversed ? prp_fv_budget_exceeded : prp_vf_budget_exceeded,
        [&](const PrpNodeBox& box) { return prp_ray_box_hit(origin, inv, box, span.lo, span.hi); },
        [&](uint32_t face) {
            if (!prp_index_in_range(face, range.x, range.y) ||
                !prp_sorted_row_contains(a.row_prefix, a.row_ids, t, face))
                return;
            const tavra::uint3 f = prp_at(a.faces, face);
            if (f.x == v || f.y == v || f.z == v) return;  // faces holding the ray's vertex are never hit
            const tavra::float4 r = prp_segment_triangle_hit(origin, end, prp_at(a.positions, f.x),
                                                             prp_at(a.positions, f.y), prp_at(a.positions, f.z));
            if (!(r.w > 0.5f && r.z >= 0.0f)) return;
            const tavra::uint2 ids = reversed ? tavra::uint2{face + (prp_hit_type_fv << prp_hit_type_shift), v}
                                              : tavra::uint2{v, face};
            prp_record_raw_hit(a, t, ids, {r.x, r.y, r.z * a.ray_length, 0.0f});
        });
}

// Thread i of the EE traversal.
template <typename Args>
inline void prp_edge_scatter_traversal_element(uint32_t i, const Args& a) {
    if (i >= a.request_count || a.is_healthy[0] == 0) return;
    const uint32_t t = a.request_task_ids[i];
    const tavra::uint2 range = prp_at(a.task_range, t);
    const float floor = prp_at(a.task_proj_min, t);
    if (range.y == 0) return;
    const tavra::float3 dir = prp_at(a.task_dirs, t);
    float d = a.request_max_dist[i];
    if (d < 0.0f) d = 0.0f;
    if (d > a.ray_length) d = a.ray_length;
    if (d <= 0.0f) return;
    const uint32_t src = a.request_ids[i];
    const tavra::uint2 e = prp_at(a.edges, src);
    const tavra::float3 p0 = prp_at(a.positions, e.x), p1 = prp_at(a.positions, e.y);
    const PrpEdgeSweep w = prp_edge_sweep(p0, p1, dir, d, floor);
    tavra::float3 cull_min = w.swept_min, cull_max = w.swept_max;
    prp_clip_to_box(cull_min, cull_max, prp_widened_box(prp_at(a.task_boxes, prp_task_box_index(t, prp_task_box_ee))));
    if (prp_box_is_empty(cull_min, cull_max)) return;
    prp_traverse(
        a, prp_ee_stack_overflow, prp_ee_budget_exceeded,
        [&](const PrpNodeBox& box) {
            return prp_swept_edge_box_cull(cull_min, cull_max, w.plane_normal, w.plane_offset, w.has_plane,
                                           w.proj_lower, w.proj_upper, w.proj_margin, w.plane_margin, dir, box);
        },
        [&](uint32_t edge) {
            // The row search comes last: most edges a sweep reaches lie beside
            // it or parallel to it, which the hit test finds sooner.
            if (!prp_index_in_range(edge, range.x, range.y)) return;
            const tavra::uint2 f = prp_at(a.edges, edge);
            if (e.x == f.x || e.x == f.y || e.y == f.x || e.y == f.y) return;  // edges sharing a vertex never hit
            const tavra::float4 r = prp_edge_edge_sweep_hit(p0, p1, prp_at(a.positions, f.x), prp_at(a.positions, f.y),
                                                            w.swept_min, w.swept_max, dir, d);
            if (!(r.w > 0.5f) || !prp_sorted_row_contains(a.row_prefix, a.row_ids, t, edge)) return;
            prp_record_raw_hit(a, t, {src + (prp_hit_type_ee << prp_hit_type_shift), edge}, {r.y, r.z, r.x, 0.0f});
        });
}

// Host twins over host lists.
void host_vf_scatter_traversal(const PrpTraversalKernelArguments<PrpHostView>& a);
void host_fv_scatter_traversal(const PrpTraversalKernelArguments<PrpHostView>& a);
void host_ee_scatter_traversal(const PrpEdgeTraversalKernelArguments<PrpHostView>& a);

}  // namespace qlt

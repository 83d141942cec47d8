#pragma once
// The boxes of each task's ray targets, the clip region of its rays: per task
// the box of its destination faces (what VF rays may hit), of its destination
// edges (what EE sweeps may hit) and of its source faces (what FV rays may
// hit), over the current positions. A traversal cuts its ray (or sweep) to its
// task's box and never enters a node the cut ray misses, so a ray casts only
// through the region its task's targets occupy.
//
// One reduction over the three CSR row tables at once: thread g takes the
// prp_task_box_group consecutive row entries of its table from
// g * prp_task_box_group (the threads cover each id table's whole length, so
// the caller needs no read-back of the row totals; threads past a table's
// last row, prefix[task_count], do nothing), extends a box per task it crosses and merges each
// into the task's box with atomic minima and maxima (order-free, so the boxes
// are the same on every run and core count). The boxes are reset to empty
// first; a task without targets keeps the empty box, which every ray misses.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"
#include "tavra/compute/atomic.h"

namespace qlt {

// Which of a task's three boxes: entry 3 t + kind of the box table.
inline constexpr uint32_t prp_task_box_vf = 0;  // destination faces
inline constexpr uint32_t prp_task_box_ee = 1;  // destination edges
inline constexpr uint32_t prp_task_box_fv = 2;  // source faces
inline constexpr uint32_t prp_task_box_kinds = 3;
inline constexpr uint32_t prp_task_box_group = 64;  // row entries one thread reduces

inline size_t prp_task_box_index(uint32_t t, uint32_t kind) { return size_t(t) * prp_task_box_kinds + kind; }

// Threads that cover an id table of this length.
inline uint32_t prp_task_box_groups(size_t table_length) {
    return uint32_t(table_length / prp_task_box_group + (table_length % prp_task_box_group != 0));
}

// The argument list of shader_task_ray_boxes, in binding order.
template <template <typename> typename View>
struct PrpTaskRayBoxKernelArguments {
    View<const tavra::float3> positions;     // sa_x
    View<const tavra::uint3> faces;          // sa_faces
    View<const tavra::uint2> edges;          // sa_edges
    View<const uint32_t> dst_face_prefix;    // tasks + 1 row offsets of dst_face_ids
    View<const uint32_t> dst_face_ids;       // per task row: destination faces
    View<const uint32_t> dst_edge_prefix;
    View<const uint32_t> dst_edge_ids;       // per task row: destination edges
    View<const uint32_t> src_face_prefix;
    View<const uint32_t> src_face_ids;       // per task row: source faces
    View<PrpNodeBox> task_boxes;             // per task and kind (prp_task_box_index), reset to empty
    uint32_t task_count;
};

// The reduction's thread count: one per prp_task_box_group entries of each id table.
template <typename Args>
inline uint32_t prp_task_box_thread_count(const Args& a) {
    return prp_task_box_groups(a.dst_face_ids.size()) + prp_task_box_groups(a.dst_edge_ids.size()) +
           prp_task_box_groups(a.src_face_ids.size());
}

inline void prp_extend_box(tavra::float3& lo, tavra::float3& hi, const tavra::float3& p) {
    lo = prp_min3(lo, p);
    hi = prp_max3(hi, p);
}

// Merges [lo, hi] into box (relaxed-order atomic minima and maxima).
inline void prp_atomic_merge_box(PrpNodeBox& box, const tavra::float3& lo, const tavra::float3& hi) {
    for (int k = 0; k < 3; ++k) {
        tavra::compute::atomic_fetch_min(box[0][k], lo[k]);
        tavra::compute::atomic_fetch_max(box[1][k], hi[k]);
    }
}

// Entries [g * group, ...) of one row table into the boxes of `kind`; corners
// adds the corners of a primitive to a box.
template <typename Args, typename Prefix, typename Ids, typename Corners>
inline void prp_task_box_rows(const Args& a, uint32_t kind, const Prefix& prefix, const Ids& ids, uint32_t g,
                              Corners&& corners) {
    const uint32_t entries = prp_at(prefix, a.task_count);
    const uint32_t begin = g * prp_task_box_group;
    if (begin >= entries) return;
    const uint32_t end = begin + prp_task_box_group < entries ? begin + prp_task_box_group : entries;
    // The task whose row holds entry begin: the last t with prefix[t] <= begin.
    uint32_t lo_t = 0, hi_t = a.task_count;
    while (hi_t - lo_t > 1) {
        const uint32_t mid = (lo_t + hi_t) >> 1;
        if (prp_at(prefix, mid) <= begin)
            lo_t = mid;
        else
            hi_t = mid;
    }
    uint32_t t = lo_t;
    const PrpNodeBox empty = prp_empty_box();
    tavra::float3 lo = empty[0].xyz(), hi = empty[1].xyz();
    for (uint32_t k = begin; k < end; ++k) {
        if (k >= prp_at(prefix, size_t(t) + 1)) {
            if (!prp_box_is_empty(lo, hi)) prp_atomic_merge_box(prp_at(a.task_boxes, prp_task_box_index(t, kind)), lo, hi);
            lo = empty[0].xyz(), hi = empty[1].xyz();
            while (k >= prp_at(prefix, size_t(t) + 1)) ++t;
        }
        corners(prp_at(ids, k), lo, hi);
    }
    if (!prp_box_is_empty(lo, hi)) prp_atomic_merge_box(prp_at(a.task_boxes, prp_task_box_index(t, kind)), lo, hi);
}

// Thread g of the reduction: groups of the destination faces, then of the
// destination edges, then of the source faces.
template <typename Args>
inline void prp_task_ray_box_element(uint32_t g, const Args& a) {
    const auto face_corners = [&](uint32_t f, tavra::float3& lo, tavra::float3& hi) {
        const tavra::uint3 c = prp_at(a.faces, f);
        for (const uint32_t v : {c.x, c.y, c.z}) prp_extend_box(lo, hi, prp_at(a.positions, v));
    };
    const auto edge_corners = [&](uint32_t e, tavra::float3& lo, tavra::float3& hi) {
        const tavra::uint2 c = prp_at(a.edges, e);
        for (const uint32_t v : {c.x, c.y}) prp_extend_box(lo, hi, prp_at(a.positions, v));
    };
    const uint32_t g_vf = prp_task_box_groups(a.dst_face_ids.size()), g_ee = prp_task_box_groups(a.dst_edge_ids.size());
    if (g < g_vf)
        prp_task_box_rows(a, prp_task_box_vf, a.dst_face_prefix, a.dst_face_ids, g, face_corners);
    else if (g < g_vf + g_ee)
        prp_task_box_rows(a, prp_task_box_ee, a.dst_edge_prefix, a.dst_edge_ids, g - g_vf, edge_corners);
    else if (g < prp_task_box_thread_count(a))
        prp_task_box_rows(a, prp_task_box_fv, a.src_face_prefix, a.src_face_ids, g - g_vf - g_ee, face_corners);
}

// Box i of the first count set to the empty box.
template <typename Boxes>
inline void prp_reset_task_ray_box_element(uint32_t i, const Boxes& boxes, uint32_t count) {
    if (i < count) prp_at(boxes, i) = prp_empty_box();
}

// Host twins over host lists: the reset of every box of task_count tasks, then
// the reduction.
void host_task_ray_boxes(const PrpTaskRayBoxKernelArguments<PrpHostView>& a);

}  // namespace qlt

#pragma once
// The exact filter of the raw hits of a batch: a raw hit is valid when its
// candidate element is in its task's exact candidate row (VF: the face hit
// among the destination faces, EE: the edge hit among the destination edges,
// FV: the face among the source faces). One kernel, two passes: the count
// pass counts the valid hits per task and per type; the scatter pass, with
// the per-task counters preloaded with the valid offsets, writes the valid
// hits task by task into the compact outputs. Thread i is the i-th stored raw
// hit in task order, found by bisection over the raw offsets; a task's stored
// hits are its first min(raw count, capacity) slots, so an attempt whose
// counts overflowed never reads another task's slots. A scatter slot at or
// past the compact capacity is not written and sets the overflow flag. The
// order within a task follows the atomic adds; the set and the task ranges do
// not. The kernel and the host twin are loops around the element function.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"
#include "tavra/compute/atomic.h"

namespace qlt {

inline constexpr uint32_t prp_exact_count_pass = 0;
inline constexpr uint32_t prp_exact_scatter_pass = 1;

// The argument list of shader_indexed_exact_filter, in binding order (the
// list exact_filter_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpExactFilterKernelArguments {
    View<const tavra::uint2> raw_ids;         // prp_batch_uint2_indices
    View<const tavra::float4> raw_attrs;      // prp_batch_hit_attrs
    View<const uint32_t> raw_counts;          // prp_runtime_count: hits found per task
    View<const uint32_t> raw_offsets;         // prp_runtime_prefix: exclusive prefix of raw_counts
    View<const uint32_t> dst_face_prefix;
    View<const uint32_t> dst_face_ids;
    View<const uint32_t> dst_edge_prefix;
    View<const uint32_t> dst_edge_ids;
    View<const uint32_t> src_face_prefix;
    View<const uint32_t> src_face_ids;
    View<uint32_t> task_counters;             // count pass: valid hits per task; scatter pass: write cursors
    View<uint32_t> type_counters;             // [4]: valid VF, EE, FV, all (count pass)
    View<uint32_t> overflow;                  // [0]: a scatter slot past the compact capacity
    View<tavra::uint2> out_ids;               // prp_runtime_uint2_indices
    View<tavra::float4> out_attrs;            // prp_runtime_hit_attrs
    View<uint32_t> out_tasks;                 // prp_batch_compact_task_id
    uint32_t capacity;                        // raw slots per task
    uint32_t task_count;
    uint32_t thread_limit;                    // count pass: capacity * tasks; scatter pass: raw total
    uint32_t compact_capacity;                // count pass: 0; scatter pass: valid hits
    uint32_t mode;                            // prp_exact_count_pass or prp_exact_scatter_pass
};

template <typename Args>
inline void prp_indexed_exact_filter_element(uint32_t i, const Args& a) {
    using namespace tavra::compute;
    if (a.task_count == 0 || i >= a.thread_limit) return;
    // The last task whose raw offset is not above i: empty tasks share their
    // offset with the next one and never get a hit.
    uint32_t lo = 0, hi = a.task_count;
    while (lo + 1 < hi) {
        const uint32_t mid = (lo + hi) >> 1;
        if (prp_at(a.raw_offsets, mid) <= i)
            lo = mid;
        else
            hi = mid;
    }
    const uint32_t t = lo, offset = prp_at(a.raw_offsets, t);
    const uint32_t raw_count = prp_at(a.raw_counts, t);
    const uint32_t stored = raw_count < a.capacity ? raw_count : a.capacity;
    if (i < offset || i - offset >= stored) return;
    const size_t raw = size_t(t) * a.capacity + (i - offset);
    const tavra::uint2 h = prp_at(a.raw_ids, raw);
    const PrpHit hit = prp_decode_hit(h);
    const uint32_t type = hit.type;
    bool valid = false;
    if (type == prp_hit_type_vf)
        valid = prp_sorted_row_contains(a.dst_face_prefix, a.dst_face_ids, t, hit.target);
    else if (type == prp_hit_type_ee)
        valid = prp_sorted_row_contains(a.dst_edge_prefix, a.dst_edge_ids, t, hit.target);
    else if (type == prp_hit_type_fv)
        valid = prp_sorted_row_contains(a.src_face_prefix, a.src_face_ids, t, hit.source);
    if (!valid) return;
    const uint32_t slot = atomic_fetch_add(prp_at(a.task_counters, t), 1u);
    if (a.mode == prp_exact_count_pass) {
        atomic_fetch_add(a.type_counters[type], 1u);
        atomic_fetch_add(a.type_counters[3], 1u);
        return;
    }
    if (slot >= a.compact_capacity) {
        atomic_exchange(a.overflow[0], 1u);
        return;
    }
    prp_at(a.out_ids, slot) = h;
    prp_at(a.out_attrs, slot) = prp_at(a.raw_attrs, raw);
    prp_at(a.out_tasks, slot) = t;
}

// Host twin over host lists.
void host_indexed_exact_filter(const PrpExactFilterKernelArguments<PrpHostView>& a);

}  // namespace qlt

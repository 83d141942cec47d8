#pragma once
// Compaction of the hits that device selection kept: each kept hit takes the
// next output slot from one atomic counter. The counter counts every kept hit,
// so a count above the output capacity tells the caller that the outputs were
// too small (nothing is written past them). The slot order follows the
// atomic adds and is not reproducible: consumers order the compacted hits
// themselves. The kernel and the host twin are loops around the element
// function below.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"
#include "tavra/core/vector.h"

namespace qlt {

// The argument list of shader_compact_valid_hits, in binding order (the list
// compact_valid_hits_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpCompactValidHitsKernelArguments {
    View<const tavra::uint2> hit_ids;     // prp_runtime_uint2_indices
    View<const tavra::float4> hit_attrs;  // prp_runtime_hit_attrs
    View<const uint32_t> hit_tasks;       // prp_batch_compact_task_id
    View<const uint32_t> keep_flags;      // prp_runtime_flags, non-zero kept
    View<tavra::uint2> out_ids;           // prp_batch_uint2_indices
    View<tavra::float4> out_attrs;        // prp_batch_hit_attrs
    View<uint32_t> out_tasks;             // prp_batch_hit_combo_id
    View<uint32_t> slot_counter;          // [0]: kept hits, zeroed by the caller
    uint32_t count;                       // input hits; the dispatch size
};

// Output capacity: the smallest of the three output views.
template <typename Args>
inline size_t prp_compact_output_capacity(const Args& a) {
    const size_t n = a.out_ids.size() < a.out_attrs.size() ? a.out_ids.size() : a.out_attrs.size();
    return n < a.out_tasks.size() ? n : a.out_tasks.size();
}

template <typename Args>
inline void prp_compact_valid_hits_element(uint32_t i, const Args& a) {
    if (i >= a.count || a.keep_flags[i] == 0) return;
    const uint32_t slot = tavra::compute::atomic_fetch_add(a.slot_counter[0], 1u);
    if (slot >= prp_compact_output_capacity(a)) return;
    a.out_ids[slot] = a.hit_ids[i];
    a.out_attrs[slot] = a.hit_attrs[i];
    a.out_tasks[slot] = a.hit_tasks[i];
}

// Host twin over host lists.
void host_compact_valid_hits(const PrpCompactValidHitsKernelArguments<PrpHostView>& a);

}  // namespace qlt

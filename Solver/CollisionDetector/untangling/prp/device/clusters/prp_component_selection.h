#pragma once
// Coverage and choice of one component per task: each valid component (a
// dense number from prp_component_roots.h) sets, in its block of the
// coverage mask, the (side, vertex) bits of its kept hits; counts the task's
// EF pairs it covers on both sides; completes its canonical key; then five
// passes of order-independent atomic maxima and minima pick per task the
// component with the largest coverage, then the most kept hits, then the
// smallest canonical key (high word, low word), then the smallest root, so
// the choice does not depend on thread order. Finally only the hits of the
// chosen component inside the task's locality stay flagged. The kernels and
// the host twins are loops around the element functions below.
//
// Coverage mask: the dense numbers are covered in chunks of D, the chunk from
// dense number `dense_begin` over one mask of D blocks: W words per dense
// number d from word (d - dense_begin) * W, so the mask is bounded by the
// chunk rather than by the component count; the bit of vertex v on side s is
// s * nv + v. Dense numbers outside the chunk are skipped (below it they wrap
// past D). The caller keeps D * W and 2 * nv below 2^32 (checked on the host
// in 64 bits); a block outside the mask is a broken invariant.
#include <cstdint>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_roots.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"

namespace qlt {

// The argument list of shader_task_selection_reset, in binding order (the
// list task_selection_reset_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpTaskSelectionResetKernelArguments {
    View<uint32_t> selected_roots;          // prp_batch_selected_roots
    View<uint32_t> selected_boundary_counts;
    View<uint32_t> selected_hit_counts;
    View<uint32_t> selected_keys;
    View<uint32_t> selected_key_highs;
    View<uint32_t> task_component_count;
    View<uint32_t> task_largest_component_hits;
    View<float> task_max_kept_tgt_geom;
    uint32_t n;  // tasks
    uint32_t H;  // hits: the "no selection" root
};

// The argument list of shader_coverage_mask, in binding order (the list
// coverage_mask_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpCoverageMaskKernelArguments {
    View<const tavra::uint2> hit_ids;
    View<const uint32_t> hit_tasks;
    View<const uint32_t> hit_flags;
    View<const uint32_t> parent;
    View<const tavra::uint3> faces;
    View<const tavra::uint2> edges;
    View<const uint32_t> hop_table;
    View<const uint32_t> task_locality_max_hop;
    View<const uint32_t> root_dense_id;
    View<uint32_t> coverage_mask;  // prp_runtime_coverage_dense_mask, zeroed
    uint32_t H, nv, W;
    uint32_t dense_begin, D;  // the chunk: dense numbers dense_begin .. dense_begin + D - 1
    uint32_t locality_mode;   // 0: every hit counts as kept
};

// The argument list of shader_root_coverage_count, in binding order.
template <template <typename> typename View>
struct PrpRootCoverageCountArguments {
    View<const uint32_t> root_task_idx;
    View<const uint32_t> root_hit_count;
    View<const uint32_t> root_boundary_attached;
    View<const uint32_t> root_dense_id;
    View<const uint32_t> task_ef_prefix;      // prp_batch_task_ef_prefix
    View<const tavra::uint3> task_ef_edges;   // (edge vertex 0, edge vertex 1, side of the edge)
    View<const tavra::uint3> task_ef_faces;   // the face's vertices
    View<const uint32_t> coverage_mask;
    View<uint32_t> root_coverage_count;  // written for the roots of the chunk only
    uint32_t nv, W, dense_begin, D, H;
};

// The argument list of shader_root_canonical_key, in binding order.
template <template <typename> typename View>
struct PrpRootCanonicalKeyArguments {
    View<const tavra::uint2> hit_ids;
    View<const uint32_t> hit_flags;
    View<const uint32_t> parent;
    View<uint32_t> root_canonical_key;
    View<const uint32_t> root_canonical_key_high;
    View<uint32_t> error_flag;  // [0]
    uint32_t H;
};

// The argument list of shader_component_selection, in binding order (the list
// component_selection_kernel_arguments completes in the kernel language).
// best[k] are the five per-task accumulators S0..S4 (start values 0, 0,
// 0xFFFFFFFF, 0xFFFFFFFF, H).
template <template <typename> typename View>
struct PrpComponentSelectionKernelArguments {
    View<const uint32_t> root_task_idx;
    View<const uint32_t> root_hit_count;
    View<const uint32_t> root_boundary_attached;
    View<const uint32_t> root_coverage_count;
    View<const uint32_t> root_kept_hit_count;
    View<const uint32_t> root_canonical_key;
    View<const uint32_t> root_canonical_key_high;
    View<uint32_t> best_coverage;    // S0: largest coverage
    View<uint32_t> best_kept;        // S1: most kept hits at that coverage
    View<uint32_t> best_key_high;    // S2: smallest high key word among those
    View<uint32_t> best_key_low;     // S3: smallest low word at that high word
    View<uint32_t> best_root;        // S4: smallest root among those
    View<uint32_t> task_component_count;
    View<uint32_t> task_largest_component_hits;
    uint32_t pass;                   // 0 to 4, in stream order
    uint32_t H;
};

// The argument list of shader_task_component_stats, in binding order (the list
// task_component_stats_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpTaskComponentStatsKernelArguments {
    View<const uint32_t> best_coverage;
    View<const uint32_t> best_kept;
    View<const uint32_t> best_key_high;
    View<const uint32_t> best_key_low;
    View<const uint32_t> best_root;
    View<const float> root_max_kept_tgt_geom;
    View<uint32_t> selected_roots;
    View<uint32_t> selected_boundary_counts;
    View<uint32_t> selected_hit_counts;
    View<uint32_t> selected_keys;
    View<uint32_t> selected_key_highs;
    View<float> task_max_kept_tgt_geom;
    uint32_t n, H;
};

// The argument list of shader_flag_selected_hits, in binding order.
template <template <typename> typename View>
struct PrpFlagSelectedHitsArguments {
    View<const tavra::uint2> hit_ids;
    View<const uint32_t> hit_tasks;
    View<const uint32_t> parent;
    View<const tavra::uint3> faces;
    View<const tavra::uint2> edges;
    View<const uint32_t> hop_table;
    View<const uint32_t> task_locality_max_hop;
    View<const uint32_t> selected_roots;
    View<uint32_t> hit_flags;  // read and rewritten
    uint32_t H, nv;
    uint32_t keep_all;  // non-zero: every flagged hit with a valid root stays
    uint32_t locality;  // non-zero: the task's locality limit applies
};

template <typename Args>
inline void prp_task_selection_reset_element(uint32_t t, const Args& a) {
    if (t >= a.n) return;
    prp_at(a.selected_roots, t) = a.H;
    prp_at(a.selected_boundary_counts, t) = 0;
    prp_at(a.selected_hit_counts, t) = 0;
    prp_at(a.selected_keys, t) = 0xFFFFFFFFu;
    prp_at(a.selected_key_highs, t) = 0xFFFFFFFFu;
    prp_at(a.task_component_count, t) = 0;
    prp_at(a.task_largest_component_hits, t) = 0;
    prp_at(a.task_max_kept_tgt_geom, t) = 0.0f;
}

// First word of block d of the chunk's mask, checked to lie in the mask with
// room for the 2 * nv bits.
template <typename Mask>
inline size_t prp_coverage_block(const Mask& mask, uint32_t d, uint32_t W, uint32_t nv) {
    const size_t first = size_t(d) * W;
    tavra::compute::device_assert(first + W <= mask.size() && 2 * uint64_t(nv) <= 32 * uint64_t(W),
                                  "PRP coverage block outside the coverage mask");
    return first;
}

template <typename Args>
inline void prp_coverage_mask_element(uint32_t i, const Args& a) {
    if (i >= a.H || a.hit_flags[i] == 0) return;
    const uint32_t root = a.parent[i];
    if (root >= a.H) return;
    const uint32_t d = prp_at(a.root_dense_id, root) - a.dense_begin;
    if (d >= a.D) return;
    const uint32_t task = a.hit_tasks[i];
    const PrpHitVertices hv = prp_hit_vertices(prp_decode_hit(a.hit_ids[i]), a.faces, a.edges);
    if (a.locality_mode != 0 && !prp_within_locality(prp_target_min_hop(hv, a.hop_table, task, a.nv),
                                                     prp_at(a.task_locality_max_hop, task)))
        return;
    prp_coverage_block(a.coverage_mask, d, a.W, a.nv);
    for (uint32_t k = 0; k < hv.source_count; ++k)
        prp_bitset_atomic_set(a.coverage_mask, d, a.W, a.nv, 0u, hv.source[k]);
    for (uint32_t k = 0; k < hv.target_count; ++k)
        prp_bitset_atomic_set(a.coverage_mask, d, a.W, a.nv, 1u, hv.target[k]);
}

// Thread i, a candidate root: how many of its task's EF pairs have a covered
// vertex on the edge's side among the edge's two vertices and one on the other
// side among the face's three.
template <typename Args>
inline void prp_root_coverage_count_element(uint32_t i, const Args& a) {
    if (i >= a.H || prp_at(a.root_hit_count, i) == 0 || prp_at(a.root_boundary_attached, i) == 0) return;
    const uint32_t d = prp_at(a.root_dense_id, i) - a.dense_begin;
    if (d >= a.D) return;
    prp_coverage_block(a.coverage_mask, d, a.W, a.nv);
    const uint32_t task = prp_at(a.root_task_idx, i);
    const uint32_t first = prp_at(a.task_ef_prefix, task), end = prp_at(a.task_ef_prefix, size_t(task) + 1);
    const auto bit = [&](uint32_t side, uint32_t v) { return prp_bitset_test(a.coverage_mask, d, a.W, a.nv, side, v); };
    uint32_t covered = 0;
    for (uint32_t k = first; k < end; ++k) {
        const tavra::uint3 e = prp_at(a.task_ef_edges, k), f = prp_at(a.task_ef_faces, k);
        const uint32_t s = e.z, o = e.z ^ 1u;
        const bool edge_side = bit(s, e.x) || bit(s, e.y);
        const bool face_side = bit(o, f.x) || bit(o, f.y) || bit(o, f.z);
        covered += edge_side && face_side ? 1u : 0u;
    }
    prp_at(a.root_coverage_count, i) = covered;
}

template <typename Args>
inline void prp_root_canonical_key_element(uint32_t i, const Args& a) {
    using namespace tavra::compute;
    if (i >= a.H || a.hit_flags[i] == 0) return;
    const uint32_t root = a.parent[i];
    if (root >= a.H) {
        atomic_exchange(a.error_flag[0], 1u);
        return;
    }
    const PrpHit hit = prp_decode_hit(a.hit_ids[i]);
    if (prp_at(a.root_canonical_key_high, root) == prp_canonical_key_high(hit.type, hit.source))
        atomic_fetch_min(prp_at(a.root_canonical_key, root), prp_canonical_key_low(hit.source, hit.target));
}

// Pass p of the choice, thread i a candidate root. Each pass reads only the
// accumulators the earlier passes completed.
template <typename Args>
inline void prp_component_selection_element(uint32_t i, const Args& a) {
    using namespace tavra::compute;
    if (i >= a.H || prp_at(a.root_hit_count, i) == 0 || prp_at(a.root_boundary_attached, i) == 0) return;
    const uint32_t t = prp_at(a.root_task_idx, i);
    const uint32_t cov = prp_at(a.root_coverage_count, i), kept = prp_at(a.root_kept_hit_count, i);
    const uint32_t high = prp_at(a.root_canonical_key_high, i), low = prp_at(a.root_canonical_key, i);
    // The criteria the earlier passes settled, each only read once settled.
    const bool best_cov = a.pass > 0 && cov == prp_at(a.best_coverage, t);
    const bool best_kept = best_cov && a.pass > 1 && kept == prp_at(a.best_kept, t);
    const bool best_high = best_kept && a.pass > 2 && high == prp_at(a.best_key_high, t);
    const bool best_low = best_high && a.pass > 3 && low == prp_at(a.best_key_low, t);
    switch (a.pass) {
        case 0:
            atomic_fetch_add(prp_at(a.task_component_count, t), 1u);
            atomic_fetch_max(prp_at(a.task_largest_component_hits, t), prp_at(a.root_hit_count, i));
            atomic_fetch_max(prp_at(a.best_coverage, t), cov);
            return;
        case 1:
            if (best_cov) atomic_fetch_max(prp_at(a.best_kept, t), kept);
            return;
        case 2:
            if (best_kept) atomic_fetch_min(prp_at(a.best_key_high, t), high);
            return;
        case 3:
            if (best_high) atomic_fetch_min(prp_at(a.best_key_low, t), low);
            return;
        default:
            if (best_low) atomic_fetch_min(prp_at(a.best_root, t), i);
            return;
    }
}

template <typename Args>
inline void prp_task_component_stats_element(uint32_t t, const Args& a) {
    if (t >= a.n) return;
    const uint32_t r = prp_at(a.best_root, t);
    prp_at(a.selected_roots, t) = r;
    prp_at(a.selected_boundary_counts, t) = prp_at(a.best_coverage, t);
    prp_at(a.selected_hit_counts, t) = prp_at(a.best_kept, t);
    prp_at(a.selected_key_highs, t) = prp_at(a.best_key_high, t);
    prp_at(a.selected_keys, t) = prp_at(a.best_key_low, t);
    prp_at(a.task_max_kept_tgt_geom, t) = r < a.H ? prp_at(a.root_max_kept_tgt_geom, r) : 0.0f;
}

// Hit i keeps its flag only when it belongs to the chosen component of its
// task (or every component is kept) and, with the locality switch, lies
// inside the task's locality; a hit with an invalid root loses its flag.
template <typename Args>
inline void prp_flag_selected_hits_element(uint32_t i, const Args& a) {
    if (i >= a.H || a.hit_flags[i] == 0) return;
    const uint32_t task = a.hit_tasks[i], root = a.parent[i];
    uint32_t flag = 1u;
    if (root >= a.H) {
        flag = 0u;
    } else if (a.keep_all == 0) {
        if (prp_at(a.selected_roots, task) != root) {
            flag = 0u;
        } else if (a.locality != 0) {
            const PrpHitVertices hv = prp_hit_vertices(prp_decode_hit(a.hit_ids[i]), a.faces, a.edges);
            if (!prp_within_locality(prp_target_min_hop(hv, a.hop_table, task, a.nv),
                                     prp_at(a.task_locality_max_hop, task)))
                flag = 0u;
        }
    }
    a.hit_flags[i] = flag;
}

// Host twins over host lists.
void host_task_selection_reset(const PrpTaskSelectionResetKernelArguments<PrpHostView>& a);
void host_coverage_mask(const PrpCoverageMaskKernelArguments<PrpHostView>& a);
void host_root_coverage_count(const PrpRootCoverageCountArguments<PrpHostView>& a);
void host_root_canonical_key(const PrpRootCanonicalKeyArguments<PrpHostView>& a);
void host_component_selection(const PrpComponentSelectionKernelArguments<PrpHostView>& a);
void host_task_component_stats(const PrpTaskComponentStatsKernelArguments<PrpHostView>& a);
void host_flag_selected_hits(const PrpFlagSelectedHitsArguments<PrpHostView>& a);

}  // namespace qlt

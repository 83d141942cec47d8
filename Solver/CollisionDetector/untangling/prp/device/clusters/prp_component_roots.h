#pragma once
// Component records of the clustered hits: once the union-find has pointed
// every hit at its root, one record per root collects the task, the hit and
// kept-hit counts, whether the component touches its contour on both sides
// (boundary attachment), the high word of its canonical key and the largest
// target-side boundary distance of its kept hits; valid components (hits and
// attachment) then get dense numbers. The kernels and the host twins are
// loops around the element functions below.
//
// Canonical key of a hit: the 64-bit value type * 2^62 + a * 2^31 + b of its
// identifier (type, source a, target b), kept as a high word (type << 30) |
// (a >> 1) and a low word ((a & 1) << 31) | b; a component's key is the
// smallest of its kept hits'.
//
// A parent outside the hit range, or more valid components than dense
// numbers, sets the shared error flag; nothing is written out of range.
#include <cstdint>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"

namespace qlt {

inline constexpr uint32_t prp_no_root = 0xFFFFFFFFu;

inline uint32_t prp_canonical_key_high(uint32_t type, uint32_t a) { return type << 30 | a >> 1; }
inline uint32_t prp_canonical_key_low(uint32_t a, uint32_t b) { return a << 31 | b; }

// The argument list of shader_root_stats_reset, in binding order.
template <template <typename> typename View>
struct PrpRootStatsResetArguments {
    View<uint32_t> root_task_idx;            // prp_runtime_root_task_idx
    View<uint32_t> root_hit_count;           // prp_runtime_root_hit_count
    View<uint32_t> root_kept_hit_count;      // prp_runtime_root_kept_hit_count
    View<uint32_t> root_boundary_attached;   // prp_runtime_root_boundary_attached
    View<uint32_t> root_coverage_count;      // prp_runtime_root_coverage_count
    View<uint32_t> root_canonical_key;       // prp_runtime_root_canonical_key
    View<uint32_t> root_canonical_key_high;  // prp_runtime_root_canonical_key_high
    View<float> root_max_kept_tgt_geom;      // prp_runtime_root_max_kept_tgt_geom
    View<uint32_t> root_dense_id;            // prp_runtime_root_dense_id
    uint32_t count;
};

// The argument list of shader_root_stats, in binding order (the list
// root_stats_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpRootStatsKernelArguments {
    View<const tavra::uint2> hit_ids;         // prp_runtime_uint2_indices
    View<const uint32_t> hit_tasks;           // prp_batch_compact_task_id
    View<const uint32_t> hit_flags;           // prp_runtime_flags
    View<const uint32_t> parent;              // prp_runtime_cc_parent, compressed to roots
    View<const tavra::uint3> faces;           // sa_faces
    View<const tavra::uint2> edges;           // sa_edges
    View<const uint32_t> vert_adj_contours;   // prp_vert_adj_contours_csr: keys 2 * contour + side
    View<const uint32_t> task_contour_idx;    // prp_batch_task_contour_idx
    View<const uint32_t> hop_table;           // prp_batch_task_boundary_hop_dense
    View<const float> geom_table;             // prp_batch_task_boundary_geom_dense
    View<const uint32_t> task_locality_max_hop;
    View<uint32_t> root_task_idx;
    View<uint32_t> root_hit_count;
    View<uint32_t> root_kept_hit_count;
    View<uint32_t> root_boundary_attached;
    View<uint32_t> root_canonical_key_high;
    View<float> root_max_kept_tgt_geom;
    View<uint32_t> error_flag;                // [0]
    uint32_t H;
    uint32_t nv;
    uint32_t locality_mode;                   // 0: every hit counts as kept
};

// The argument list of shader_root_dense_id, in binding order.
template <template <typename> typename View>
struct PrpRootDenseIdArguments {
    View<const uint32_t> root_hit_count;
    View<const uint32_t> root_boundary_attached;
    View<uint32_t> root_dense_id;
    View<uint32_t> valid_root_count;  // prp_runtime_valid_root_count [0]
    View<uint32_t> error_flag;        // [0]
    uint32_t H;
    uint32_t D;                       // dense numbers available
};

template <typename Args>
inline void prp_root_stats_reset_element(uint32_t i, const Args& a) {
    if (i >= a.count) return;
    prp_at(a.root_task_idx, i) = prp_no_root;
    prp_at(a.root_hit_count, i) = 0;
    prp_at(a.root_kept_hit_count, i) = 0;
    prp_at(a.root_boundary_attached, i) = 0;
    prp_at(a.root_coverage_count, i) = 0;
    prp_at(a.root_canonical_key, i) = 0xFFFFFFFFu;
    prp_at(a.root_canonical_key_high, i) = 0xFFFFFFFFu;
    prp_at(a.root_max_kept_tgt_geom, i) = 0.0f;
    prp_at(a.root_dense_id, i) = prp_no_root;
}

// A hit is boundary-attached when every source vertex lists the key of its
// contour's side 0 and every target vertex the key of side 1.
template <typename Packed>
inline bool prp_hit_boundary_attached(const PrpHitVertices& h, const Packed& vert_adj_contours, uint32_t contour) {
    const uint32_t k0 = 2u * contour, k1 = k0 + 1u;
    bool attached = true;
    for (uint32_t k = 0; k < h.source_count; ++k)
        attached = attached && prp_vertex_in_contour_side(vert_adj_contours, h.source[k], k0);
    for (uint32_t k = 0; k < h.target_count; ++k)
        attached = attached && prp_vertex_in_contour_side(vert_adj_contours, h.target[k], k1);
    return attached;
}

template <typename Args>
inline void prp_root_stats_element(uint32_t i, const Args& a) {
    using namespace tavra::compute;
    if (i >= a.H || a.hit_flags[i] == 0) return;
    const PrpHit hit = prp_decode_hit(a.hit_ids[i]);
    const uint32_t task = a.hit_tasks[i];
    const uint32_t root = a.parent[i];
    if (root >= a.H) {
        atomic_exchange(a.error_flag[0], 1u);
        return;
    }
    // Every hit of a component writes the same task.
    atomic_store(prp_at(a.root_task_idx, root), task);
    atomic_fetch_add(prp_at(a.root_hit_count, root), 1u);
    atomic_fetch_min(prp_at(a.root_canonical_key_high, root), prp_canonical_key_high(hit.type, hit.source));
    const PrpHitVertices hv = prp_hit_vertices(hit, a.faces, a.edges);
    if (prp_hit_boundary_attached(hv, a.vert_adj_contours, prp_at(a.task_contour_idx, task)))
        atomic_exchange(prp_at(a.root_boundary_attached, root), 1u);
    const bool kept = a.locality_mode == 0 ||
                      prp_within_locality(prp_target_min_hop(hv, a.hop_table, task, a.nv),
                                          prp_at(a.task_locality_max_hop, task));
    if (!kept) return;
    atomic_fetch_add(prp_at(a.root_kept_hit_count, root), 1u);
    for (uint32_t k = 0; k < hv.target_count; ++k)
        prp_atomic_max_odd_row(a.root_max_kept_tgt_geom, root, a.geom_table, task, a.nv, hv.target[k]);
}

template <typename Args>
inline void prp_root_dense_id_element(uint32_t i, const Args& a) {
    using namespace tavra::compute;
    if (i >= a.H) return;
    uint32_t dense = prp_no_root;
    if (prp_at(a.root_hit_count, i) > 0 && prp_at(a.root_boundary_attached, i) > 0) {
        const uint32_t d = atomic_fetch_add(a.valid_root_count[0], 1u);
        if (d < a.D)
            dense = d;
        else
            atomic_exchange(a.error_flag[0], 1u);
    }
    prp_at(a.root_dense_id, i) = dense;
}

// Host twins over host lists.
void host_root_stats_reset(const PrpRootStatsResetArguments<PrpHostView>& a);
void host_root_stats(const PrpRootStatsKernelArguments<PrpHostView>& a);
void host_root_dense_id(const PrpRootDenseIdArguments<PrpHostView>& a);

}  // namespace qlt

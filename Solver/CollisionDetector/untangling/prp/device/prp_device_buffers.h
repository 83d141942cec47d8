#pragma once
// The device buffers of the PRP path that the device kernels read and write,
// beside the untangling record (which holds the three normal sets). A class
// template over its container like the other records; one field list declares
// the members and drives the visitor, so sizing, clearing and the layout tests
// cannot miss one. The device pipeline creates and grows every buffer (growth
// replaces a buffer, so no kernel captures one: all are dispatch arguments).
//
// Index spaces: "per task" is one entry per task of the batched evaluation
// (task t = the t-th contour of the chunk); "per slot" one entry per raw hit
// slot, task t owning [t * capacity, (t + 1) * capacity); "per hit" one entry
// per exact-filtered (compact) hit, tasks in task order; "per root" one entry
// per hit index, meaningful at the component roots; "per hash slot" one entry
// per slot of the keyed table. Two-row dense tables hold entry (2t + s) * V + v
// for vertex v on contour side s of task t. Hit identifiers: type in bits
// 30-31 (0 VF, 1 EE, 2 FV), index in bits 0-29 (prp_kernel_helpers.h).
#include <array>
#include <cstdint>
#include <type_traits>

#include "Solver/CollisionDetector/untangling/prp/device/prp_combo_summary.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"
#include "tavra/core/vector.h"

// X(element type, member) /* index space: content */.
// clang-format off
#define QLT_PRP_DEVICE_BUFFER_FIELDS(X)                                                                            \
    /* per-task tables */                                                                                       \
    X(tavra::float3, prp_batch_combo_dirs) /* per task: ray direction of the evaluated combo */ \
    X(tavra::uint2, prp_batch_task_hit_range) /* per task: (first hit, hit count) of its compact hits */ \
    X(uint32_t, prp_batch_task_boundary_hop_dense) /* two rows per task: hop of each vertex from that side's boundary, 0xFFFFFFFF none */ \
    X(float, prp_batch_task_boundary_geom_dense) /* two rows per task: geometric distance from that side's boundary [m] */ \
    X(uint32_t, prp_batch_task_locality_max_hop) /* per task: largest target hop a kept hit may have, 0xFFFFFFFF none */ \
    X(uint32_t, prp_batch_task_contour_idx) /* per task: its contour */ \
    X(uint32_t, prp_batch_task_ef_prefix) /* tasks + 1: start of each task's EF records */ \
    X(tavra::uint3, prp_batch_task_ef_edges) /* per EF record: edge vertex 0, edge vertex 1, side label of the pair */ \
    X(tavra::uint3, prp_batch_task_ef_faces) /* per EF record: the face's three vertices */ \
    X(tavra::uint2, prp_batch_task_target_face_range) /* per task: (begin, count) of faces VF rays may hit */ \
    X(tavra::uint2, prp_batch_task_target_edge_range) /* per task: (begin, count) of edges EE sweeps may hit */ \
    X(tavra::uint2, prp_batch_task_source_face_range) /* per task: (begin, count) of faces FV rays may hit */ \
    X(::qlt::PrpNodeBox, prp_batch_task_ray_boxes) /* per task and kind (3 t + kind: VF, EE, FV targets): box of the targets, min in [0], max in [1] */ \
    X(float, prp_batch_task_target_edge_proj_min) /* per task: smallest projection of its target edges' ends on the direction */ \
    X(uint32_t, prp_batch_task_dst_face_prefix) /* tasks + 1: rows of prp_batch_task_dst_face_ids */ \
    X(uint32_t, prp_batch_task_dst_face_ids) /* per task row: destination faces, ascending */ \
    X(uint32_t, prp_batch_task_dst_edge_prefix) /* tasks + 1: rows of prp_batch_task_dst_edge_ids */ \
    X(uint32_t, prp_batch_task_dst_edge_ids) /* per task row: destination edges, ascending */ \
    X(uint32_t, prp_batch_task_src_face_prefix) /* tasks + 1: rows of prp_batch_task_src_face_ids */ \
    X(uint32_t, prp_batch_task_src_face_ids) /* per task row: source faces, ascending */ \
    X(::qlt::PRPDeviceComboSummary, prp_batch_combo_summary) /* per task: summary of its kept hits */ \
    /* ray requests */                                                                                          \
    X(uint32_t, prp_batch_vf_request_src_ids) /* per VF request: the source vertex casting the ray */ \
    X(uint32_t, prp_batch_vf_request_task_id) /* per VF request: its task */ \
    X(uint32_t, prp_batch_ee_request_src_ids) /* per EE request: the source edge swept */ \
    X(float, prp_batch_ee_request_ray_max_dist) /* per EE request: sweep distance in direction lengths */ \
    X(uint32_t, prp_batch_ee_request_task_id) /* per EE request: its task */ \
    X(uint32_t, prp_batch_fv_request_dst_ids) /* per FV request: the destination vertex casting the reversed ray */ \
    X(uint32_t, prp_batch_fv_request_task_id) /* per FV request: its task */ \
    /* hits */                                                                                                  \
    X(tavra::uint2, prp_batch_uint2_indices) /* per slot: raw hit (tagged source id, target index) */ \
    X(tavra::float4, prp_batch_hit_attrs) /* per slot: raw hit parameters (x, y weights or edge parameters, z travel) */ \
    X(uint32_t, prp_batch_hit_combo_id) /* per slot: the task that cast the ray (a task index) */ \
    X(tavra::uint2, prp_runtime_uint2_indices) /* per hit: compact hit (tagged source id, target index) */ \
    X(tavra::float4, prp_runtime_hit_attrs) /* per hit: compact hit parameters; z the travel along the ray */ \
    X(uint32_t, prp_batch_compact_task_id) /* per hit: its task */ \
    X(uint32_t, prp_runtime_count) /* per task (rounded up to 256): raw hits found, also past the capacity */ \
    X(uint32_t, prp_runtime_prefix) /* per task (rounded up to 256): exclusive prefix of prp_runtime_count */ \
    X(uint32_t, prp_total_counts) /* scratch counters and scans of one batched evaluation */ \
    X(uint32_t, prp_runtime_flags) /* per hit: 1 kept, 0 culled */ \
    /* keyed adjacency table */                                                                                 \
    X(uint32_t, prp_keyed_csr_hash_keys) /* per hash slot: its key, 0xFFFFFFFF empty */ \
    X(uint32_t, prp_keyed_csr_count_src) /* per hash slot: hits filed under its key */ \
    X(uint32_t, prp_keyed_csr_prefix_src) /* per hash slot: start of its row in prp_keyed_csr_data_src */ \
    X(uint32_t, prp_keyed_csr_fill_counts) /* per hash slot: fill cursor of its row */ \
    X(uint32_t, prp_keyed_csr_data_src) /* per hit: hit indices, row after row */ \
    X(uint32_t, prp_csr_touched_rows) /* per touched row: its hash slot, first-touch order */ \
    X(uint32_t, prp_csr_touched_counts) /* per touched row: its hit count, 0 past the touched-row count */ \
    X(uint32_t, prp_csr_touched_prefix) /* per touched row: exclusive block scan of prp_csr_touched_counts */ \
    /* union-find */                                                                                            \
    X(uint32_t, prp_runtime_cc_parent) /* per hit: union-find parent, a smaller or equal hit index */ \
    X(uint32_t, prp_runtime_cc_changed) /* [0]: a union lowered a parent this iteration; later the selection's error flag */ \
    X(uint32_t, prp_runtime_cc_converged) /* [0]: an iteration changed nothing */ \
    /* per-root records */                                                                                      \
    X(uint32_t, prp_runtime_root_task_idx) /* per root: its task, 0xFFFFFFFF none */ \
    X(uint32_t, prp_runtime_root_hit_count) /* per root: kept hits of the component */ \
    X(uint32_t, prp_runtime_root_kept_hit_count) /* per root: those inside the task's locality limit */ \
    X(uint32_t, prp_runtime_root_boundary_attached) /* per root: 1 when a hit lies on both contour sides' keys */ \
    X(uint32_t, prp_runtime_root_dense_id) /* per root: dense index of a valid component, 0xFFFFFFFF none */ \
    X(uint32_t, prp_runtime_root_coverage_count) /* per root: EF pairs of the task covered on both sides */ \
    X(uint32_t, prp_runtime_root_canonical_key) /* per root: low word of the smallest hit key */ \
    X(uint32_t, prp_runtime_root_canonical_key_high) /* per root: high word of the smallest hit key */ \
    X(float, prp_runtime_root_max_kept_tgt_geom) /* per root: largest side-1 distance of its kept target vertices [m] */ \
    X(uint32_t, prp_runtime_valid_root_count) /* [0]: valid components (dense indices handed out) */ \
    X(uint32_t, prp_runtime_coverage_dense_mask) /* per dense root: W words, bit s * V + v for vertex v on side s */ \
    /* per-task selection */                                                                                    \
    X(uint32_t, prp_batch_selected_roots) /* per task: selected root, the hit count when none */ \
    X(uint32_t, prp_batch_selected_boundary_counts) /* per task: coverage of the selection */ \
    X(uint32_t, prp_batch_selected_hit_counts) /* per task: kept hits of the selection */ \
    X(uint32_t, prp_batch_selected_keys) /* per task: low key word of the selection */ \
    X(uint32_t, prp_batch_selected_key_highs) /* per task: high key word of the selection */ \
    X(uint32_t, prp_batch_task_component_count) /* per task: valid components */ \
    X(uint32_t, prp_batch_task_largest_component_hits) /* per task: most hits of a valid component */ \
    X(float, prp_batch_task_max_kept_tgt_geom) /* per task: prp_runtime_root_max_kept_tgt_geom of the selection [m] */ \
    /* contour lists */                                                                                         \
    X(uint32_t, prp_vert_adj_contours_csr) /* packed per vertex: sorted contour-side keys 2 * contour + side */
// clang-format on

namespace qlt {

template <template <typename...> typename Container>
struct PrpDeviceBuffers {
#define QLT_PRP_DEVICE_DECLARE_MEMBER(T, name) Container<T> name;
    QLT_PRP_DEVICE_BUFFER_FIELDS(QLT_PRP_DEVICE_DECLARE_MEMBER)
#undef QLT_PRP_DEVICE_DECLARE_MEMBER
};

template <typename>
inline constexpr bool is_prp_device_buffers_v = false;
template <template <typename...> typename C>
inline constexpr bool is_prp_device_buffers_v<PrpDeviceBuffers<C>> = true;

// f(name, member of each record...) for every member, in member order.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_prp_device_buffers_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_field(F&& f, Records&&... records) {
#define QLT_PRP_DEVICE_VISIT_MEMBER(T, name) f(#name, records.name...);
    QLT_PRP_DEVICE_BUFFER_FIELDS(QLT_PRP_DEVICE_VISIT_MEMBER)
#undef QLT_PRP_DEVICE_VISIT_MEMBER
}

}  // namespace qlt

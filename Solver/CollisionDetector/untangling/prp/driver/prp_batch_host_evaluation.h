#pragma once
// The closing steps of a batched evaluation: the optional device summary of
// the kept hits (debug statistics only), the read-back of the health values
// the device steps left (checked in a fixed order: selection error, then
// union-find convergence, then the scatter overflow; the keyed CSR's flags
// after the summary statistics), and the host evaluation: the selected hits
// are compacted on the device, read back, grouped by task, rebuilt as
// RayCasting::HitInfo records, sorted canonically (the compaction order
// follows the device's atomics) and scored by prp_fill_combo_eval_info, one
// task per worker.
#include <cstdint>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_selection.h"

namespace qlt {

// The health values read back after the selection.
struct PrpDeviceHealth {
    uint32_t hash_overflow = 0;   // prp_total_counts[n + 4]
    uint32_t csr_entries = 0;     // [n + 5]
    uint32_t fill_failures = 0;   // [n + 6]
    uint32_t valid_roots = 0;     // prp_runtime_valid_root_count[0]
    uint32_t selection_error = 0; // prp_runtime_cc_changed[0]
    uint32_t converged = 0;       // prp_runtime_cc_converged[0]
};

// Resets and accumulates the per-task summaries of the flagged hits and
// queues their download into summaries (n records), complete at the next
// synchronisation.
void dispatch_device_summary(const PrpBatchEvalContext& context, uint32_t task_count, uint32_t hits,
                             std::vector<PRPDeviceComboSummary>& summaries);

// Downloads the six values and synchronises the stream.
PrpDeviceHealth prp_read_device_health(const PrpBatchEvalContext& context, uint32_t task_count);
// The selection error, the convergence flag and the scatter overflow, in this
// order, each fatal.
void prp_check_selection_health(const PrpDeviceHealth& health, const PrpClusterCsr& csr,
                                const PrpClusterSelection& selection, const PrpScatterResult& scatter,
                                uint32_t task_count);
// The keyed CSR's overflow, entry count and fill failures, in this order, each fatal.
void prp_check_keyed_csr_health(const PrpDeviceHealth& health, const PrpClusterCsr& csr);

// Writes value into the uint statistics when prp_debug is set.
void set_scene_stat(std::string_view key, uint32_t value);
// Adds value to a uint statistic (missing: 0), holding at 0xFFFFFFFF.
void prp_add_saturating_stat(std::string_view key, uint64_t value);
// The shadow statistics of the last batch's summaries (prp_debug only): the
// kept, VF, EE and FV hit sums, each held at 0xFFFFFFFF, and the largest depth.
void prp_record_summary_statistics(const std::vector<PRPDeviceComboSummary>& summaries);

// The host record of a compacted hit (id, attributes) cast along dir, with
// the vertices of its primitives from the mesh lists; a type above 2 is
// rebuilt as FV.
RayCasting::HitInfo prp_rebuild_hit_info(const tavra::uint2& id, const tavra::float4& attrs, const tavra::float3& dir,
                                         const MeshData<std::vector>& mesh);

// Compacts the flagged hits of the batch, reads them back and scores every
// task into result[its contour]. A compacted hit naming a task not below n is
// fatal.
void prp_host_evaluation(const PrpBatchEvalContext& context, std::vector<PrpStandardContourRuntime>& runtimes,
                         const PrpBatchRayCounts& counts, uint32_t combo, bool kring,
                         std::vector<PRPMinContourHitInfo>& result);

}  // namespace qlt

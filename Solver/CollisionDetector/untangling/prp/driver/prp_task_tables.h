#pragma once
// The device evaluator of the device PRP pass: the contour list it is given is
// cut into chunks of at most prp_chunk_task_count consecutive contours (task i
// of a chunk is its i-th contour, side 0 its source side, side 1 its
// destination side); each chunk's candidate lists are packed into flat per-task
// tables and ray requests, uploaded, and evaluated by one batched evaluation.
//
// The sixteen tables that depend only on the candidate sets ("static") are
// uploaded only when the chunk's signature differs from that of the chunk
// uploaded last; the signature covers every list's content (its length, ends
// and a hash of all its ids), so a chunk whose lists differ only inside is
// never served stale tables. The two direction-dependent float tables are
// uploaded on every call.
#include <cstdint>
#include <functional>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "tavra/compute.h"

namespace qlt {

inline constexpr uint32_t prp_chunk_task_count = 32;

// Host state shared by every evaluator call of one contour-evaluation step.
struct PrpPackUploadState {
    bool signature_valid = false;
    std::vector<uint64_t> signature;  // of the chunk whose static tables are uploaded
    // The uploaded ray requests: per request its source (VF, EE) or destination
    // (FV) primitive and its task.
    std::vector<uint32_t> vf_src_ids, vf_task_ids;
    std::vector<uint32_t> ee_src_ids, ee_task_ids;
    std::vector<uint32_t> fv_dst_ids, fv_task_ids;
    std::vector<float> ee_ray_max_dist;       // per EE request: sweep length in direction lengths
    std::vector<float> target_edge_proj_min;  // per task
    std::vector<uint64_t> next_signature;     // scratch of the chunk being packed
    uint32_t static_upload_count = 0;         // chunks whose static tables were packed and uploaded
};

// The six candidate lists a chunk packs for one runtime: the current k-ring
// level candidates (k-ring flag set) or every primitive of each side's object.
struct PrpTaskCandidateLists {
    std::array<const std::vector<uint32_t>*, 2> verts;
    std::array<const std::vector<uint32_t>*, 2> edges;
    std::array<const std::vector<uint32_t>*, 2> faces;
};
PrpTaskCandidateLists prp_task_candidate_lists(const PrpStandardContourRuntime& rt, bool kring);

// What the packing reads and where it uploads.
struct PrpTablePackingContext {
    PrpUploadContext upload;
    PrpDeviceBuffers<tavra::compute::Buffer>* device = nullptr;
    const MeshData<std::vector>* mesh = nullptr;       // edge list
    const SimulationData<std::vector>* sim = nullptr;  // current positions
};

// Appends (length, first id, last id, content hash) of list; the ends are
// 0xFFFFFFFF for an empty list.
void append_vector_signature(std::vector<uint64_t>& signature, const std::vector<uint32_t>& list);
// The signature of one chunk: the flag and task count, then per task the chunk
// entry, the runtime's contour, its levels and its six selected lists.
void prp_chunk_signature(std::vector<uint64_t>& signature, const std::vector<PrpStandardContourRuntime>& runtimes,
                         const uint32_t* chunk, uint32_t m, bool kring);

// (smallest id, largest id + 1 - smallest id) of list; (empty_begin, 0) when empty.
tavra::uint2 prp_list_range(const std::vector<uint32_t>& list, uint32_t empty_begin);

// Fatal when a contour is listed twice: two tasks would write one result.
void prp_check_distinct_chunk_contours(const std::vector<uint32_t>& chunk);

// Per-task request counts: counters[id] += 1 for every id; an id not below
// task_count is fatal.
void count_requests_per_task(uint32_t task_count, std::vector<uint32_t>& counters,
                             const std::vector<uint32_t>& request_task_ids);

// Packs and uploads the static tables of a chunk (m tasks) and fills the
// state's request lists.
void prp_upload_static_tables(PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
                              const uint32_t* chunk, uint32_t m, bool kring, const PrpTablePackingContext& context);
// Computes and uploads the two direction tables of a chunk for combo.
void prp_upload_dynamic_tables(PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
                               const uint32_t* chunk, uint32_t m, uint32_t combo, bool kring,
                               const PrpTablePackingContext& context);

// One batched evaluation of a packed chunk: one record per contour of the
// pass, the chunk's contours filled.
using PrpBatchedComboEvaluation = std::function<std::vector<PRPMinContourHitInfo>(
    const std::vector<uint32_t>& chunk, uint32_t combo, bool kring)>;

// The device evaluator: contour_count records, those of `contours` filled from
// their chunk's batched evaluation; each chunk's wall time [ms] is added to the
// ray-casting time of each of its contours. A contour listed twice in one
// chunk is fatal (two tasks would write one result), and so are, before any
// table is read, a contour not below the runtime and contour counts, a combo
// not below its runtime's combo count and a runtime's contour index not below
// raycast_ms's size; so is an evaluation that returns other than contour_count
// records.
std::vector<PRPMinContourHitInfo> update_runtime_candidates_pack_upload(
    uint32_t contour_count, PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
    const PrpTablePackingContext& context, std::vector<double>& raycast_ms, const std::vector<uint32_t>& contours,
    uint32_t combo, bool kring, const PrpBatchedComboEvaluation& evaluate);

}  // namespace qlt

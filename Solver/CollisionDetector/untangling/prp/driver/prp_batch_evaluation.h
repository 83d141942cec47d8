#pragma once
// The device evaluator of the device PRP pass: one combo of a chunk of at
// most prp_chunk_task_count contours ("tasks") evaluated on the device, in a
// fixed sequence of steps: the ray casting with capacity retry
// (prp_batch_ray_casting.h), the exact scatter (prp_exact_scatter.h), the
// keyed CSR and union-find (prp_cluster_csr.h), the cluster culling and
// device selection (prp_cluster_selection.h), and the compaction and host
// evaluation of the selected hits (prp_batch_host_evaluation.h). Results
// agree with the host evaluator (evaluate_batched_contours_of_single_combo)
// wherever its cluster rules are those of the device: each task's hits are
// sorted canonically before they are scored, so they do not depend on the
// device's atomic order, the core count or the chunk a contour lands in.
//
// How to call it: fill one PrpBatchEvalContext per contour-evaluation step
// (it only refers to records the caller owns; the pack state and the
// boundary-table cache start empty for each step), then either
//  - hand prp_device_combo_evaluator(context, runtimes) to
//    evaluate_current_runtime_directions_template (or the direction
//    optimiser) where the host pipeline passes prp_host_combo_evaluator: it
//    takes (contours, combo, kring) and returns one record per contour of the
//    pass, the listed ones evaluated, chunk by chunk, with the tables packed
//    and uploaded by update_runtime_candidates_pack_upload; or
//  - call evaluate_batched_combos for one chunk whose tables are uploaded.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_exact_scatter.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_task_tables.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt {

// The device mesh lists the cluster steps read besides those of the casts.
struct PrpBatchMeshViews {
    tavra::compute::BufferView<const tavra::uint3> face_edges;      // sa_face_edges
    tavra::compute::BufferView<const uint32_t> vert_adj_verts;      // sa_vert_adj_verts_csr
    tavra::compute::BufferView<const uint32_t> vert_adj_faces;      // sa_vert_adj_faces_csr
    tavra::compute::BufferView<const uint32_t> vert_adj_edges;      // sa_vert_adj_edges_csr
    tavra::compute::BufferView<const uint32_t> edge_adj_faces;      // sa_edge_adj_faces_csr
    tavra::compute::BufferView<const uint32_t> edge_adj_edges;      // sa_edge_adj_edges_csr
    tavra::compute::BufferView<const uint32_t> face_mesh_ids;       // sa_face_mesh_id
    tavra::compute::BufferView<const uint32_t> vert_mesh_ids;       // sa_vert_mesh_id
    tavra::compute::BufferView<const uint32_t> vert_material_types; // sa_vert_material_type
    tavra::compute::BufferView<const float> vert_areas, edge_areas, face_areas;
    tavra::compute::BufferView<const float> vert_masses;
    tavra::compute::BufferView<const tavra::float3> face_normals, edge_normals, vert_normals;
};

// First sizes of the cluster steps, 0 for the sizes derived from the batch.
// Each grows by itself when the batch needs more; tests start them tiny.
struct PrpClusterCapacityHints {
    uint32_t hash_capacity = 0;     // keyed table slots
    uint32_t dense_roots = 0;       // valid components with a dense number
    uint32_t union_iterations = 0;  // union-find iterations between convergence read-backs
    uint32_t mask_roots = 0;        // dense numbers per coverage-mask chunk
};

// What the batched evaluations of a step needed, summed over its batches.
struct PrpBatchEvalCounters {
    uint32_t batches = 0;           // evaluations with at least one task
    uint32_t ray_attempts = 0;      // casts (1 per batch without a retry)
    uint32_t table_builds = 0;      // keyed tables built (1 per batch with hits without a rebuild)
    uint32_t numberings = 0;        // component numberings (likewise)
    uint32_t mask_chunks = 0;       // coverage-mask chunks (1 per batch with valid components in one chunk)
    uint32_t union_iterations = 0;  // union-find iterations run
};

// What a batched evaluation reads, for one contour-evaluation step; not owned.
struct PrpBatchEvalContext {
    uint32_t contour_count = 0;       // records per result
    PrpBatchDeviceInputs device;      // stream, kernels, buffers, positions, topology, trees, first ray capacity
    PrpBatchMeshViews mesh_views;
    PrpClusterCapacityHints hints;
    PrpScatterInputs scatter;         // mesh counts, host EF pairs and their side labels
    PrpBoundaryTableCache* boundary_cache = nullptr;
    PrpPackUploadState* pack_state = nullptr;
    PrpTablePackingContext packing;
    const MeshData<std::vector>* mesh = nullptr;
    const UntanglingData<std::vector>* untangling = nullptr;
    const CollisionData<std::vector>* collision = nullptr;
    const std::vector<tavra::float3>* face_normals = nullptr;  // host copies of the device normals
    const std::vector<tavra::float3>* edge_normals = nullptr;
    const std::vector<tavra::float3>* vert_normals = nullptr;
    std::vector<double>* contour_raycast_ms = nullptr;  // per contour [ms]
    PrpBatchEvalCounters* counters = nullptr;           // optional
};

// The record of a task before its hits are scored: contour, combo, direction,
// hits found (unculled) and the levels evaluated at (0xFFFFFFFF each without
// the k-ring flag, which also marks the whole meshes as evaluated).
void prp_init_task_record(PRPMinContourHitInfo& record, const PrpStandardContourRuntime& runtime, uint32_t combo,
                          bool kring, uint32_t unculled);

// Evaluates combo for the tasks `active` (contours, in task order) of the
// chunk whose tables are uploaded: context.contour_count records, those of
// the tasks filled and scored, the others default. The runtimes' sparse hop
// tables grow as the hits need.
std::vector<PRPMinContourHitInfo> evaluate_batched_combos(const PrpBatchEvalContext& context,
                                                          std::vector<PrpStandardContourRuntime>& runtimes,
                                                          const std::vector<uint32_t>& active, uint32_t combo,
                                                          bool kring);

// The device counterpart of prp_host_combo_evaluator; it refers to context
// and runtimes, which must outlive it.
PrpComboEvaluator prp_device_combo_evaluator(const PrpBatchEvalContext& context,
                                             std::vector<PrpStandardContourRuntime>& runtimes);

}  // namespace qlt

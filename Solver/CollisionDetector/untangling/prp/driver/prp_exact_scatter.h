#pragma once
// Step two of a batched evaluation: the scatter pass of the exact filter
// writes every valid raw hit into the compact hit buffers, task t's hits at
// its valid offset (their order within the task follows the atomic cursor),
// and every compact hit is marked kept in prp_runtime_flags. The per-task
// boundary and EF tables the cluster culling reads are rebuilt and uploaded
// only when the batch's task list differs from the one they were built for.
//
// Tables of a batch of n tasks over V vertices: entry (2t + s) V + v of the
// two dense tables holds vertex v's hop and geometric distance from side s's
// boundary of task t's contour; the EF records of task t (edge vertices and
// side label, face vertices; ids without their flag bit) lie at ef_prefix[t]
// .. ef_prefix[t + 1] - 1 in the contour's pair order.
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_ray_casting.h"

namespace qlt {

// The task list the device tables were last built for: 0xFFFFFFFF, then the
// contours in task order.
struct PrpBoundaryTableCache {
    bool valid = false;
    std::vector<uint32_t> signature;
    uint32_t build_count = 0;  // table builds of the step
};

// The host lists of the per-task tables.
struct PrpBoundaryTables {
    std::vector<uint32_t> ef_prefix;
    std::vector<tavra::uint3> ef_edges, ef_faces;
    std::vector<uint32_t> hop_dense;
    std::vector<float> geom_dense;
    std::vector<uint32_t> locality_max_hop;
};

// Builds the tables of the tasks' runtimes over num_verts vertices. Fatal when
// the dense tables would pass the device element limit, when the EF records
// would, or when a runtime's dense table of a side does not hold num_verts
// entries (hops checked before distances, side 0 before side 1).
void prp_build_boundary_tables(PrpBoundaryTables& tables, const std::vector<PrpStandardContourRuntime>& runtimes,
                               const std::vector<uint32_t>& task_contours,
                               const std::vector<CollisionPair::EfPair>& ef_pairs,
                               const std::vector<uint32_t>& ef_pair_sides, uint32_t num_verts);

// Mesh sizes and host lists the step reads.
struct PrpScatterInputs {
    uint32_t num_verts = 0, num_edges = 0, num_faces = 0;
    const std::vector<CollisionPair::EfPair>* ef_pairs = nullptr;  // narrow_phase_list_ef
    const std::vector<uint32_t>* ef_pair_sides = nullptr;          // ef_pair_mesh_index
};

// What the keyed CSR step needs, and the scatter pass's overflow flag (1: a
// hit fell past the compact capacity), checked after the selection's checks.
struct PrpScatterResult {
    uint32_t element_count = 0;     // V + E + F
    uint32_t padded_hit_count = 0;  // max(hits, 1) rounded up to 256
    uint32_t largest_task_hits = 0;
    uint32_t overflow = 0;
};

// Runs the step for the cast counts of a batch whose prefix total is not 0.
PrpScatterResult prp_scatter_exact_hits(const PrpBatchDeviceInputs& device, const PrpBatchRayCounts& counts,
                                        const std::vector<PrpStandardContourRuntime>& runtimes,
                                        const PrpScatterInputs& inputs, PrpBoundaryTableCache& cache);

}  // namespace qlt

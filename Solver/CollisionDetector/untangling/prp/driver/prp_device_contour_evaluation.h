#pragma once
// The contour evaluation of the device PRP pass. The active contours are
// worked through in batches of prp_chunk_task_count (one chunk of the device
// evaluator each, so at most that many runtimes hold their mesh-sized tables
// at once): per batch the runtimes are set up in parallel (identity,
// geometry, directions, and the contour's edge and face intersection lists),
// the host pipeline's adaptive k-ring loop and direction optimiser run with
// the device evaluator as their callback, and each contour's result is
// selected, its merge data captured and its hits re-scored; the batch's
// runtimes are then released. The evaluator's packing state and table caches
// live for the whole step, so the optimiser's re-evaluations of unchanged
// candidate sets upload no static table again. After the last batch the
// results that larger neighbouring contours cover are cleared.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh_data.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

namespace qlt {

// What the step reads; not owned.
struct PrpDeviceContourEvaluationInputs {
    PrpCapacityContext capacity;
    tavra::compute::Stream* stream = nullptr;
    PrpDeviceBuffers<tavra::compute::Buffer>* buffers = nullptr;
    const DevicePRPPrecomputeShaders* shaders = nullptr;
    const UntanglingData<tavra::compute::Buffer>* untangling_device = nullptr;  // the normals of the positions
    const MeshData<tavra::compute::Buffer>* mesh_device = nullptr;
    const SimulationData<tavra::compute::Buffer>* sim_device = nullptr;
    const LbvhData<tavra::compute::Buffer>* lbvh_face = nullptr;
    const LbvhData<tavra::compute::Buffer>* lbvh_edge = nullptr;
    const MeshData<std::vector>* mesh = nullptr;
    const SimulationData<std::vector>* sim = nullptr;  // current positions sa_x
    const CollisionData<std::vector>* collision = nullptr;
    const UntanglingData<std::vector>* untangling = nullptr;
    const std::vector<std::vector<uint32_t>>* vert_boundary_keys = nullptr;  // per vertex: sorted 2 c + side
    const std::vector<tavra::float3>* face_normals = nullptr;
    const std::vector<tavra::float3>* edge_normals = nullptr;
    const std::vector<tavra::float3>* vert_normals = nullptr;
};

// Sets up the runtime of contour c from its EF pairs: an empty contour keeps
// only its contour index; c not below identity_count (the side identities
// resolved by the pass) is fatal, and so is a pair whose edge or face lies
// outside the mesh. The edge intersection list is sorted by (edge, key, t).
void build_standard_runtime(PrpStandardContourRuntime& runtime, uint32_t contour,
                            const PrpDeviceContourEvaluationInputs& inputs, const PrpRaycastingDirections& directions,
                            size_t identity_count);

// Evaluates the active contours into lists (results, timings, EF pair counts
// of suppressed contours) and raises stage to at least 4, and to at least 5
// when a contour was suppressed. The identity lists must already hold every
// contour's sides.
void device_find_contours_hits_batched(const PrpDeviceContourEvaluationInputs& inputs,
                                       const std::vector<uint32_t>& active, PrpPassLists& lists, uint32_t& stage);

}  // namespace qlt

#pragma once
// The batched contour search of the host PRP pass: the active contours (the
// first untangling_process_contours_count) are worked through in batches of
// PRP_cpu_contour_batch_size. Per batch the runtimes are set up, every combo
// runs the adaptive k-ring expansion with the CPU evaluator, directions are
// optimised, and each contour's response is selected, its merge data
// captured and its hits re-scored; the batch's runtimes are then released.
// After the last batch the responses that larger neighbouring contours cover
// are cleared.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_runtime_setup.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

// The per-contour lists of one pass, indexed by contour.
struct PrpPassLists {
    std::vector<PRPMinContourHitInfo> contour_results;
    std::vector<double> contour_raycast_ms;                     // evaluation time [ms]
    std::vector<uint32_t> contour_pair_counts;                  // EF pairs; 0 once suppressed
    std::vector<std::array<uint32_t, 2>> contour_object_ids;    // per side; 0xFFFFFFFF unresolved
    std::vector<std::array<uint32_t, 2>> contour_component_ids;
    std::vector<SceneParams::PRPDebugInfo> contour_debug_infos;  // with prp_debug only

    // Initial lists for the contours of `untangling`.
    PrpPassLists(const UntanglingData<std::vector>& untangling, bool debug);
};

// What the search reads of the pass; not owned.
struct PrpContourSearchInputs {
    const CollisionData<std::vector>* collision = nullptr;
    const UntanglingData<std::vector>* untangling = nullptr;
    const MeshData<std::vector>* mesh = nullptr;
    const SimulationData<std::vector>* sim = nullptr;
    const std::vector<std::vector<uint32_t>>* vert_boundary_keys = nullptr;
    const std::vector<tavra::float3>* face_normals = nullptr;
    const std::vector<tavra::float3>* edge_normals = nullptr;
    const std::vector<tavra::float3>* vert_normals = nullptr;
    // The runtimes hold dense per-vertex boundary tables and full-object lists,
    // as the device pass packs them, instead of the sparse form; the results
    // are the same.
    bool dense_boundary_tables = false;
};

// Profile scope "suppress_adjacent_contours": clears the result, the EF pair
// count and the evaluation time of every active contour whose response a
// larger neighbouring contour covers (by the merge data of the pass), and
// returns those contours, ascending.
std::vector<uint32_t> prp_suppress_adjacent_contours(PrpPassLists& lists,
                                                     const std::vector<std::vector<uint32_t>>& merge_adjacency,
                                                     const std::vector<float>& merge_areas,
                                                     const std::vector<uint32_t>& active);

// Fills the lists' results, timings, identities and debug records; the
// hierarchies and object lists are shared by all batches. A batch size of 0 is fatal.
void find_contours_hits_batched(const PrpContourSearchInputs& inputs, PrpPassLists& lists,
                                PrpPassHierarchies& hierarchies);

}  // namespace qlt

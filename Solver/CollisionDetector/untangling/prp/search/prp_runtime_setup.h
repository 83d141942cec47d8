#pragma once
// Set-up of the PRP contour runtimes of one batch: each runtime is initialised
// from its contour and gets the three hierarchies its rays are cast against
// (side 1's faces and edges, side 0's faces). The hierarchies and the
// per-object primitive lists they are built over are made once per object and
// pass and shared by every contour of the pass.
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/geometry/bvh_cache.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace qlt {

// Ascending face and edge ids of each object, made on first request. Entries
// are never removed, and the map's nodes do not move, so a list stays valid
// after its lock is released.
class PrpObjectPrimitiveLists {
public:
    const std::vector<uint32_t>& faces(const MeshData<std::vector>& mesh, uint32_t object);
    const std::vector<uint32_t>& edges(const MeshData<std::vector>& mesh, uint32_t object);

private:
    std::unordered_map<uint32_t, std::vector<uint32_t>> object_face_lists, object_edge_lists;
    std::mutex object_face_lists_mutex, object_edge_lists_mutex;
};

// The hierarchies of one pass; their pointers live as long as this.
struct PrpPassHierarchies {
    PrpObjectPrimitiveLists lists;
    RayCasting::BVHCache dst_face_bvh_cache;  // side 1's faces, tag 0
    RayCasting::BVHCache dst_edge_bvh_cache;  // side 1's edges, tag 1
    RayCasting::BVHCache src_face_bvh_cache;  // side 0's faces, tag 3
};

struct PrpRuntimeSetupContext {
    const CollisionData<std::vector>* collision = nullptr;
    const UntanglingData<std::vector>* untangling = nullptr;
    const MeshData<std::vector>* mesh = nullptr;
    const SimulationData<std::vector>* sim = nullptr;  // positions the hierarchies are built on
    PrpRaycastingDirections directions;
    std::vector<std::array<uint32_t, 2>>* contour_object_ids = nullptr;     // per contour, may be null
    std::vector<std::array<uint32_t, 2>>* contour_component_ids = nullptr;  // per contour, may be null
    PrpPassHierarchies* hierarchies = nullptr;
    PrpBoundaryTableForm table_form = PrpBoundaryTableForm::dense;
};

// Initialises `runtime` for contour `contour`: true when the contour has
// pairs and was not skipped, so that it needs hierarchies. Safe to run for
// different contours at once.
bool prp_initialize_standard_runtime(const PrpRuntimeSetupContext& context, PrpStandardContourRuntime& runtime,
                                     uint32_t contour);

// Attaches to an initialised runtime the hierarchies of its side objects at
// the context's positions, built on first request. A build runs on all cores
// while it holds its cache's lock, so this must not run inside a parallel
// loop: a waiting worker could take up a task that waits for the same lock.
void prp_attach_runtime_hierarchies(PrpPassHierarchies& hierarchies, const MeshData<std::vector>& mesh,
                                    const SimulationData<std::vector>& sim, PrpStandardContourRuntime& runtime);

// Both steps for one contour, outside parallel loops for the reason above. A
// contour without pairs, or one that its initialisation skips, keeps no
// hierarchy.
void build_standard_runtime_task(const PrpRuntimeSetupContext& context, PrpStandardContourRuntime& runtime,
                                 uint32_t contour);

}  // namespace qlt

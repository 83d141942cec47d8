#pragma once
// The CPU evaluator of PRP: one combo (candidate separation direction) of a
// batch of contours at a time. Rays are cast from side 0's candidates against
// side 1's (vertex rays VF and swept edges EE) and from side 1's vertices back
// against side 0's faces (FV), all along the combo's direction; hits that are
// neighbours on the mesh (or that bracket the interior of a solid) are linked,
// one connected cluster of hits that touches the contour is kept per contour,
// and the kept hits are scored into one result per contour.
//
// Every hit's source primitive lies on side 0 and its hit primitive on side 1
// (`side` 0). A contour's hits are its VF hits, then its EE hits, then its FV
// hits, each in request order; the result does not depend on the task count.
#include <cstdint>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Packed hit indices filed by primitive while one contour's hits are linked:
// VF hits by source vertex, EE hits by source edge, FV hits by source face and
// by hit vertex. Empty between evaluations; each evaluation empties the
// buckets it used, so filing and clearing cost follows the hits.
struct PrpHitBuckets {
    std::vector<std::vector<uint32_t>> vert;     // per vertex
    std::vector<std::vector<uint32_t>> edge;     // per edge
    std::vector<std::vector<uint32_t>> face;     // per face
    std::vector<std::vector<uint32_t>> fv_vert;  // per vertex

    explicit PrpHitBuckets(const MeshData<std::vector>& mesh)
        : vert(mesh.num_verts), edge(mesh.num_edges), face(mesh.num_faces), fv_vert(mesh.num_verts) {}
};

// What the evaluator reads besides the runtimes, for one pass; not owned.
struct PrpEvaluationContext {
    uint32_t contour_count = 0;  // results per call
    const MeshData<std::vector>* mesh = nullptr;
    const SimulationData<std::vector>* sim = nullptr;  // current positions sa_x
    const UntanglingData<std::vector>* untangling = nullptr;
    const CollisionData<std::vector>* collision = nullptr;
    const std::vector<std::vector<uint32_t>>* vert_boundary_keys = nullptr;  // per vertex: sorted 2 c + side
    PrpHitBuckets* buckets = nullptr;
    const std::vector<tavra::float3>* face_normals = nullptr;
    const std::vector<tavra::float3>* edge_normals = nullptr;
    const std::vector<tavra::float3>* vert_normals = nullptr;
    std::vector<double>* contour_raycast_ms = nullptr;  // per contour [ms]; each call adds its share
};

// One result per contour of the pass, indexed by contour; contours not in
// `contours` keep the initial record. With restrict_to_kring the rays come
// from and go to the runtimes' candidate lists and hit only targets within the
// other side's level; otherwise the whole objects take part, which only
// runtimes in the dense form list (one in the sparse form is fatal there).
std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    const PrpEvaluationContext& context, const std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint32_t>& contours, uint32_t combo, bool restrict_to_kring);

// The request list of `bvh` among the (hierarchy, requests) pairs, appended
// empty when the hierarchy has none yet.
template <typename Request>
std::vector<Request>& prp_find_or_insert_bvh_requests(
    std::vector<std::pair<const RayCasting::CachedBVH*, std::vector<Request>>>& lists,
    const RayCasting::CachedBVH* bvh) {
    for (auto& [key, requests] : lists)
        if (key == bvh) return requests;
    return lists.emplace_back(bvh, std::vector<Request>{}).second;
}

}  // namespace qlt

#pragma once
// What each PRP contour answers with: per batch, its best combo result (or an
// explicit no-response state), which other contours its hits reach, and the
// re-scoring of the selected hits; after the last batch, the contours whose
// responses a larger neighbouring contour covers lose theirs.
//
// Selected results are indexed by contour. Keys of the vertex boundary lists
// are 2 contour + side, ascending per vertex.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Entry c of `selected` for each contour c of `contours`: a copy of its
// runtime's best combo result, or, for a runtime that found none, the
// no-response state (terminal). "prp_response_contour_count" and
// "prp_no_response_contour_count" are assigned, or with `accumulate` added to.
// With prp_debug each runtime's combo statistics go to its entry of
// debug_infos when it has one. No result without an exhausted expansion is fatal.
void select_runtime_best_results(std::vector<PRPMinContourHitInfo>& selected,
                                 std::vector<SceneParams::PRPDebugInfo>& debug_infos,
                                 const std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint32_t>& contours, bool accumulate);

// The contours other than `contour` one hit reaches: those with a side that
// holds all of the hit's source vertices while their other side holds all of
// its hit vertices. Ascending; empty for an unknown hit type.
std::vector<uint32_t> get_adj_contours(const RayCasting::HitInfo& hit,
                                       const std::vector<std::vector<uint32_t>>& vertex_keys, uint32_t contour);

namespace SetOperation {
// Intersection and difference of two ascending lists, ascending.
std::vector<uint32_t> get_elements_in_both_A_and_B(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B);
std::vector<uint32_t> A_remove_B(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B);
}  // namespace SetOperation

// For each contour c of `contours`: areas[c] = its selected area and
// adjacency[c] = the contours between the same two objects (in either order)
// that its selected hits reach, ascending. The four lists hold one entry per contour.
void prp_capture_pre_finalize_contour_merge_data(std::vector<std::vector<uint32_t>>& adjacency,
                                                 std::vector<float>& areas,
                                                 const std::vector<PRPMinContourHitInfo>& selected,
                                                 const std::vector<uint32_t>& contours,
                                                 const std::vector<std::vector<uint32_t>>& vertex_keys,
                                                 const std::vector<std::array<uint32_t, 2>>& object_ids);

// Re-scores the selected hit list of each contour: penetration, hit count and
// coverage of the runtime's EF pairs; everything else stays. Broken hits or
// pairs are fatal.
void prp_finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo>& selected,
                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                          const std::vector<uint32_t>& contours,
                                          const UntanglingData<std::vector>* untangling,
                                          const CollisionData<std::vector>* collision,
                                          const MeshData<std::vector>* mesh, const std::vector<float>& face_areas,
                                          const std::vector<float>& edge_areas, const std::vector<float>& vert_areas,
                                          const std::vector<tavra::float3>& face_normals,
                                          const std::vector<tavra::float3>& edge_normals,
                                          const std::vector<tavra::float3>& vert_normals);

// The active contours to suppress, ascending. Contours with neighbours are
// visited by area, largest first (equal areas by index); a visited contour
// that is not suppressed keeps its response and suppresses its active
// neighbours that come after it in that order. So a contour loses its response
// only to a larger one that keeps its own, and never to a smaller one.
std::vector<uint32_t> prp_select_pre_finalize_contours_to_suppress(const std::vector<std::vector<uint32_t>>& adjacency,
                                                                   const std::vector<float>& areas,
                                                                   const std::vector<uint32_t>& active);

// The initial record with contour_idx = contour; the hit storage is released.
void prp_clear_suppressed_contour_response(PRPMinContourHitInfo& info, uint32_t contour);

}  // namespace qlt

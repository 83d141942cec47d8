#pragma once
// Initialisation of one PRP contour runtime from the contour's EF pairs: the
// object and component of each side, both objects' primitive lists, the
// boundary vertices, hop and geodesic distances from them, one combo per
// candidate separation direction and the starting k-ring levels.
//
// Side s holds the edges of the pairs labelled s and the faces of the others.
// Vertex ids of EF pairs carry a flag in their top bit, masked off here.
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Candidate separation directions of one contour from its intersection points,
// their curve-length weights and both sides' boundary vertices; one combo is
// made per direction.
using PrpRaycastingDirections = std::function<std::vector<tavra::float3>(
    const std::vector<tavra::float3>& points, const std::vector<float>& weights,
    const std::array<std::vector<uint32_t>, 2>& boundary_verts)>;

// How a runtime holds its boundary distances: dense per-vertex tables and
// full-object primitive lists (what the device pass packs), or the sparse form,
// which holds only what the k-ring levels reach; the sparse form measures the
// boundary separations (a debug statistic) only when asked to.
enum class PrpBoundaryTableForm { dense, sparse, sparse_with_separations };

// Fills `runtime` for contour `contour` with EF pairs `pairs` (indices into the
// collision record's EF list). An empty pair list sets only the contour index
// and pair list. Entry `contour` of each identity list that is given receives
// the side objects / components; `pair_side_flips`, when given, flips the side
// of pair i where its byte i is 1. A contour whose pairs do not all join the
// same two objects and components is skipped with a warning: false, and the
// runtime is left as for an empty contour but for its pair list. Broken
// records are fatal.
bool prp_initialize_runtime_identity_and_geometry(PrpStandardContourRuntime& runtime, uint32_t contour,
                                                  const std::vector<uint32_t>& pairs,
                                                  const CollisionData<std::vector>* collision,
                                                  const UntanglingData<std::vector>* untangling,
                                                  const MeshData<std::vector>* mesh,
                                                  const PrpRaycastingDirections& raycasting_directions,
                                                  const std::vector<uint8_t>* pair_side_flips,
                                                  std::vector<std::array<uint32_t, 2>>* contour_object_ids,
                                                  std::vector<std::array<uint32_t, 2>>* contour_component_ids,
                                                  PrpBoundaryTableForm form = PrpBoundaryTableForm::dense);

// (object ids, component ids) of both sides of one EF pair whose edge lies on
// side `edge_side` and face on the other side.
std::pair<std::array<uint32_t, 2>, std::array<uint32_t, 2>> prp_get_contour_side_identity(
    const CollisionPair::EfPair& pair, uint32_t edge_side, const MeshData<std::vector>* mesh);

// Ranges and, with `lists`, ascending id lists of every vertex, edge and face
// of each side's object.
void prp_initialize_runtime_candidate_ranges(PrpStandardContourRuntime& runtime, const MeshData<std::vector>* mesh,
                                             bool lists = true);

// The sparse form of both sides from the runtime's boundary vertices: hop 0 on
// the boundary as the frontier, the rest distance searches seeded there, the
// hops grown to the level the starting k-ring needs, and the separations when
// asked for. The checks are those of the dense tables.
void prp_initialize_runtime_sparse_distances(PrpStandardContourRuntime& runtime, const MeshData<std::vector>* mesh,
                                             bool separations);

// Grows side `side`'s sparse hops until they reach `level` or can reach
// nothing more; a runtime in the sparse form then takes the largest hop
// reached as its k-ring limit of that side.
void prp_reach_runtime_hop_level(PrpStandardContourRuntime& runtime, uint32_t side, uint64_t level,
                                 const MeshData<std::vector>* mesh);

// Sorted, unique boundary vertices of each side from the contour's EF pairs.
void prp_initialize_runtime_boundary_primitives(PrpStandardContourRuntime& runtime,
                                                const std::vector<uint32_t>& pairs,
                                                const CollisionData<std::vector>* collision,
                                                const UntanglingData<std::vector>* untangling,
                                                const std::vector<uint8_t>* pair_side_flips);

// Per pair of the contour: its current intersection point and curve length.
void prp_build_runtime_contour_points(const std::vector<uint32_t>& pairs,
                                      const UntanglingData<std::vector>* untangling,
                                      std::vector<tavra::float3>& points, std::vector<float>& weights);

// One combo per direction of `combo_dirs`, each with a fresh result slot.
void prp_initialize_runtime_combo_state(PrpStandardContourRuntime& runtime);

// Starting k-ring levels from the largest boundary hops and boundary sizes.
void prp_initialize_runtime_adaptive_state(PrpStandardContourRuntime& runtime);

}  // namespace qlt

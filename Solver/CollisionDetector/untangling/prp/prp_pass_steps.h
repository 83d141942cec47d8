#pragma once
// The steps a PRP pass takes alike on the host and on the device path, so the
// two passes cannot drift apart where they must agree: classification of the
// contours, the pass statistics, the result summary in the log, the debug
// export of the evaluated contours, the "[DET]" result fingerprints, and the
// response pairs with their upload and region lists.
#include <cstdint>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

namespace qlt {

// Boundary-edge flags of the ef_count pairs (an edge with at most one face),
// then per contour its ContourType, loop-pair boundary bytes and mesh_closed
// (per side: the side has pairs and none of its ordinary pairs has exactly one
// neighbour), in one profile scope "classify_contours". The contour infos must
// hold one entry per contour. Returns the contours of a type other than
// Undefined.
uint32_t prp_classify_contours(const CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                               const MeshData<std::vector>& mesh, uint32_t ef_count);

// "[DET] P3_classify": the classified count, then per contour its type,
// mesh_closed flags and loop-pair boundary bytes.
void prp_log_classification_fingerprint(const UntanglingData<std::vector>& untangling, uint32_t classified);

// The pass counts ("num_verts" .. "all_contours_classifiable_into_7_types",
// and the frame and Newton iteration that wrote them).
void prp_write_pass_statistics(SceneParams& params, const MeshData<std::vector>& mesh, uint32_t ef_count,
                               uint32_t contour_count, uint32_t classified, uint32_t loop_pairs);

// The contours below untangling_process_contours_count: the evaluated ones.
std::vector<uint32_t> prp_active_contours(uint32_t contour_count, uint32_t process_count);

// The results of a pass reported: with prp_debug each active contour's own
// debug record and evaluation summary into the process-wide maps; "End of
// ray-casting for all contours." and the summary of the active contours'
// results, closed by "  {path} Total ray-casting time for all contours:
// {ms:.2f} ms" (path "CPU" or "GPU"); with prp_debug the result fingerprints
// P4a, the per-field P4f, P4b and P4c.
void prp_report_pass_results(SceneParams& params, const PrpPassLists& lists,
                             const UntanglingData<std::vector>& untangling, const std::vector<uint32_t>& active,
                             std::string_view path, double search_ms);

// Profile scope "construct_constraints": the response pairs of the results
// (the record's lists emptied first), the P5 fingerprint with prp_debug, and
// their upload behind the contact pairs; then the region lists.
void prp_construct_constraints(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                               CollisionData<tavra::compute::Buffer>* collision_device,
                               CollisionData<std::vector>* collision, UntanglingData<std::vector>* untangling,
                               const MeshData<std::vector>* mesh, const std::vector<PRPMinContourHitInfo>& results,
                               const std::vector<tavra::float3>& face_normals,
                               const std::vector<tavra::float3>& edge_normals,
                               const std::vector<tavra::float3>& vert_normals, bool debug);

}  // namespace qlt

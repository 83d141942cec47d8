#pragma once
// Candidate primitives of a PRP contour at its k-ring levels: per side, the
// vertices of the side's object within k hops of the side's boundary and the
// edges and faces whose vertices all are, optionally thinned by the intrinsic
// contour-side test, which drops the candidates that lie nearer to the other
// side's boundary than to their own.
//
// Distances of the side test, for vertex v and side t: the rest geodesic
// distance r_t(v) from the runtime's tables, the straight-line distance g_t(v)
// in current positions to side t's boundary vertices (memoised per side for
// the runtime's life) and their minimum m_t(v). A distance is usable when it is
// finite and below FLT_MAX / 2.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace qlt {

struct SceneParams;

inline bool prp_usable_distance(float x) { return std::isfinite(x) && x < FLT_MAX / 2.0f; }

// The side value of a vertex from its own distance a and the other side's b:
// (a - b) / (a + b + eps) when both are usable, -1 when only a is, and when a
// is not: 1 for a usable b, 0 otherwise.
inline float compute_normalized_phi(float a, float b, float eps) {
    if (prp_usable_distance(a)) return prp_usable_distance(b) ? (a - b) / (a + b + eps) : -1.0f;
    return prp_usable_distance(b) ? 1.0f : 0.0f;
}

// The PRP settings of the intrinsic contour-side test.
struct PrpIntrinsicSideSettings {
    bool enabled = true;   // PRP_use_intrinsic_contour_side_candidates
    bool rest = true;      // PRP_use_rest_geodesic_distance_for_intrinsic_candidates
    bool deformed = true;  // PRP_use_deformed_boundary_distance_for_intrinsic_candidates
    bool blended = false;  // PRP_use_blended_intrinsic_coordinates
    float tau = 0.25f;     // PRP_intrinsic_tau: a vertex passes with a side value up to tau
    float blend_weight = 0.5f;  // PRP_intrinsic_blend_weight: weight of the rest value, clamped to [0, 1]

    static PrpIntrinsicSideSettings from(const SceneParams& params);
};

// The side test of vertex v for side `side` (true: keep). Computes and
// memoises the deformed distances it needs and records the vertices whose
// deformed distance came out shorter than the rest one. Broken positions are fatal.
bool intrinsic_side_vertex_predicate(PrpStandardContourRuntime& runtime, uint32_t side,
                                     const PrpIntrinsicSideSettings& settings,
                                     const SimulationData<std::vector>* sim, uint32_t v);

// An edge is removed when both its vertices fail the vertex test, a face when
// all three fail.
bool intrinsic_side_edge_predicate(PrpStandardContourRuntime& runtime, uint32_t side,
                                   const PrpIntrinsicSideSettings& settings,
                                   const SimulationData<std::vector>* sim, const tavra::uint2& edge);
bool intrinsic_side_face_predicate(PrpStandardContourRuntime& runtime, uint32_t side,
                                   const PrpIntrinsicSideSettings& settings,
                                   const SimulationData<std::vector>* sim, const tavra::uint3& face);

// Rebuilds the six candidate lists of the runtime at levels (k_src, k_dst),
// ascending, and the side filter's statistics. A vertex qualifies at level k
// when its hop is at most k (unreached vertices only at 0xFFFFFFFF). The
// filter is applied only when switched on, with a usable distance kind, with
// both sides resolved and when both sides have boundary vertices: a runtime
// without EF pairs keeps its plain rings.
void build_standard_candidates_at_level(PrpStandardContourRuntime& runtime, uint32_t k_src, uint32_t k_dst,
                                        const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim,
                                        const PrpIntrinsicSideSettings& settings);
void build_standard_candidates_at_level(PrpStandardContourRuntime& runtime, uint32_t k_src, uint32_t k_dst,
                                        const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim);

// build_standard_candidates_at_level at each listed runtime's kring, one
// contour per task. A contour without a runtime is fatal.
void prp_build_candidates_for_contours(std::vector<PrpStandardContourRuntime>& runtimes,
                                       const std::vector<uint32_t>& contours, const MeshData<std::vector>* mesh,
                                       const SimulationData<std::vector>* sim);

}  // namespace qlt

#pragma once
// Refinement of each PRP contour's best separation direction by trust-region
// steps on the unit sphere: the displacement cost of the best combo's hits,
// sum (t + 0.003)^2 / w with each hit distance t varying as t c / (n . d) for
// the hit's normal n and c = n . d at the current direction, is modelled to
// second order in the tangent plane of d; the step (Newton when the reduced
// Hessian is positive definite, else along the gradient) is cut to the trust
// radius, the contour is re-evaluated along the trial direction, and the trial
// is kept only when it wins the same comparison that picks a best combo. The
// radius starts at 0.3, doubles (up to 1) after a step that gained more than
// 0.75 of the predicted decrease, halves after a rejected step and ends the
// runtime's optimisation at 0.01.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Geometric normal of a hit at positions x, not normalised: the hit face's
// (VF) or the source face's (FV) winding normal; for EE the cross product of
// the two edges, or between nearly parallel edges the vector from the source
// edge's point to the hit edge's; (0, 1, 0) for an unknown type.
tavra::float3 get_hit_characteristic_normal(const RayCasting::HitInfo& hit, const tavra::float3* x);

// Up to `iterations` trial steps for each runtime of `ids` that has a best
// result; the trials of one iteration are re-evaluated together by one call
// of `reevaluate`, which runs the k-ring expansion for the given runtimes with
// combo_ids holding just the optimised combo. A rejected trial restores the
// result, the direction and combo_ids; the optimised result carries the trial
// and acceptance counts. An empty callback is fatal when there is work.
void prp_optimize_runtime_directions(std::vector<PrpStandardContourRuntime>& runtimes,
                                     const std::vector<uint32_t>& ids, const MeshData<std::vector>* mesh,
                                     const SimulationData<std::vector>* sim, uint32_t iterations,
                                     const PrpDirectionEvaluation& reevaluate);

}  // namespace qlt

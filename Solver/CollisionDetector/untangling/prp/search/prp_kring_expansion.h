#pragma once
// The adaptive k-ring expansion of PRP: every combo of a set of contour
// runtimes is evaluated at the runtimes' current ring levels; a combo whose
// result is valid and stays inside every ring that could still grow is final
// (eligible), one that cannot beat the best eligible result of its runtime is
// pruned, and the rings of the sides the remaining combos need double (up to
// their limits) before the next level. Generic over how candidates are built
// and how one combo is evaluated, so the host and the device evaluators share it.
//
// A result is valid when it has hits, covers an EF pair, and has a finite
// objective and a finite coverage above 0.
#include <cstdint>
#include <functional>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"

namespace qlt {

// Rebuilds the candidate lists of the listed runtimes at their kring.
using PrpCandidateBuilder = std::function<void(const std::vector<uint32_t>& runtime_ids)>;
// Evaluates one combo for the listed runtimes within their rings (the bool,
// always true here); entry n of the result belongs to runtime n.
using PrpComboEvaluator =
    std::function<std::vector<PRPMinContourHitInfo>(const std::vector<uint32_t>& runtime_ids, uint32_t combo, bool)>;
// Re-runs the expansion for the listed runtimes (used by the direction optimiser).
using PrpDirectionEvaluation =
    std::function<void(std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint32_t>& runtime_ids)>;

// At most this many expansion levels run per call.
inline constexpr uint32_t prp_max_expansion_levels = 65;

bool prp_result_is_valid(const PRPMinContourHitInfo& result);

// Runs the expansion for runtimes `ids` from their initial levels until each
// is finished: expansion_finished, expansion_exhausted (no eligible result),
// the final kring and one result per combo of combo_ids. With prp_debug the
// per-level statistics are written, and with `summary` each runtime's best
// result is logged. Broken callbacks, ids, combos and a stalled or runaway
// expansion are fatal.
void evaluate_current_runtime_directions_template(std::vector<PrpStandardContourRuntime>& runtimes,
                                                  const std::vector<uint32_t>& ids, bool summary,
                                                  const PrpCandidateBuilder& build, const PrpComboEvaluator& evaluate);

// The host pipeline's callbacks over one pass's evaluation context: the
// candidate builder of the k-ring candidates and the CPU evaluator.
PrpCandidateBuilder prp_host_candidate_builder(const PrpEvaluationContext& context,
                                               std::vector<PrpStandardContourRuntime>& runtimes);
PrpComboEvaluator prp_host_combo_evaluator(const PrpEvaluationContext& context,
                                           std::vector<PrpStandardContourRuntime>& runtimes);

// The expansion again for runtimes `ids` with the host callbacks and no summary.
void evaluate_directions_callback(const PrpEvaluationContext& context,
                                  std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint32_t>& ids);

}  // namespace qlt

#pragma once
// The "[DET]" stage fingerprints of a PRP pass (host and device paths alike),
// each from the PrpFingerprint state, so that two runs or two paths can be
// compared byte for byte: the contours (P2), the evaluation results (P4a,
// P4b, P4c: prp_result_fingerprints) and the response pairs (P5).
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt {

// Ascending by the bytes of the whole records (memcmp order): a total order on
// distinct byte patterns, so the result does not depend on the sort.
void sort_hits_canonical(std::vector<RayCasting::HitInfo>& hits);

// P2: each contour's EF pair list, then the side labels of the ef_count pairs.
uint64_t prp_contours_fingerprint(const UntanglingData<std::vector>& untangling, uint32_t ef_count);
// P5: the response pairs, then their index records.
uint64_t prp_response_pairs_fingerprint(const UntanglingData<std::vector>& untangling);

// Logs "[DET] {stage} {value:016x}".
void prp_log_stage_fingerprint(const char* stage, uint64_t value);

}  // namespace qlt

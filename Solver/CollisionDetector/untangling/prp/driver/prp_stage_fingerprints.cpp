/*
 * Reduces the state of a pass to 64-bit values that can be compared between runs, and puts hit
 * lists in a reproducible order first where their order is arbitrary.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"

namespace qlt {

void sort_hits_canonical(std::vector<RayCasting::HitInfo>& hits) {
    std::sort(hits.begin(), hits.end(), [](const RayCasting::HitInfo& a, const RayCasting::HitInfo& b) {
        // Byte order, not numeric order of the fields; it only has to be the same each time.
        return std::memcmp(&a, &b, sizeof(RayCasting::HitInfo)) < 0;
    });
}

uint64_t prp_contours_fingerprint(const UntanglingData<std::vector>& untangling, uint32_t ef_count) {
    PrpFingerprint f;
    for (const std::vector<uint32_t>& pairs : untangling.intersection_contours) f.list(pairs);
    // Only the first ef_count labels are hashed, so the label list must hold at least that many.
    const std::span<const uint32_t> sides(untangling.ef_pair_mesh_index.data(), ef_count);
    f.word(uint64_t(sides.size()));
    for (const uint32_t s : sides) f.bytes(s);
    return f.value();
}

uint64_t prp_response_pairs_fingerprint(const UntanglingData<std::vector>& untangling) {
    PrpFingerprint f;
    f.list(untangling.target_point_template_pairs);
    f.list(untangling.target_point_template_pairs_indices);
    return f.value();
}

void prp_log_stage_fingerprint(const char* stage, uint64_t value) { tavra::log_info("[DET] {} {:016x}", stage, value); }

}  // namespace qlt

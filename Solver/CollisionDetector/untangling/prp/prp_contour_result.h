#pragma once
// The result of one evaluated combo of a PRP contour (one candidate separation
// direction at the contour's current k-ring levels), and after selection the
// response of a whole contour: penetration measures of the kept hits, their
// coverage of the contour's EF pairs, the levels and expansion state it came
// from, the optimisation counters and the hits. One comparison rule picks the
// best of a list wherever a best result is chosen.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/core/vector.h"

namespace qlt {

struct PRPMinContourHitInfo {
    uint32_t contour_idx = 0;  // in the pass's contour list
    uint32_t combo_idx = 0;    // in the contour's combo list
    tavra::float3 sep_dir;     // direction the hits were cast along
    float depth = 0.0f;        // largest hit distance, never below 0
    float volume = 0.0f;       // penetration volume
    float objective = 0.0f;    // area * depth^2
    float area = 0.0f;         // summed area of the hits' source primitives
    float cost = 0.0f;         // displacement cost
    uint32_t hit_count = 0;    // hits scored
    uint32_t unculled = 0;     // hits before cluster culling
    uint32_t max_frontier_hop_src = 0;  // largest side-0 boundary hop of the hits' source vertices
    uint32_t max_frontier_hop_dst = 0;  // largest side-1 boundary hop of the hit primitives' vertices
    uint32_t kring_src = 0xFFFFFFFFu;   // side-0 level evaluated at; 0xFFFFFFFF: whole object
    uint32_t kring_dst = 0xFFFFFFFFu;   // side-1 level
    bool frontier_converged = true;     // both frontier hops strictly inside their levels
    bool full_mesh_evaluated = false;   // both sides evaluated up to their largest level
    bool self_collision_flipped = false;  // exported for debugging only; nothing sets it
    float coverage = 0.0f;              // covered_anchor_count / boundary_anchor_count
    uint32_t covered_anchor_count = 0;  // EF pairs of the contour covered by the hits
    uint32_t boundary_anchor_count = 0; // EF pairs of the contour
    bool eligible = false;  // may be chosen as the contour's response
    bool terminal = false;  // the contour's explicit no-response state
    uint32_t expansion_level_count = 0;  // expansion level, from 1, that produced it
    uint32_t opt_iter_count = 0;         // direction-optimisation iterations run
    uint32_t opt_accepted_count = 0;     // accepted optimisation steps
    std::vector<RayCasting::HitInfo> hits;  // the kept hits
};

// Eligible, with hits, covering at least one EF pair, with a finite objective
// and a finite coverage above 0.
bool prp_has_valid_hits(const PRPMinContourHitInfo& result);

// Every EF pair of a contour that has some is covered.
bool prp_has_full_coverage(const PRPMinContourHitInfo& result);

// objective / coverage^2 in double precision, as a float; +inf when either is
// not finite, coverage is not above 0, or the quotient does not fit a float.
float prp_normalized_objective(const PRPMinContourHitInfo& result);

// The best of the entries with valid hits, end() when none has them. A later
// entry replaces the best only when it wins, step by step: smaller normalised
// objective, then depth, then cost (finite beats non-finite; values within
// 1e-5 x the larger magnitude + 1e-7 pass on), then fewer hits, then the smaller
// combo index. A full tie keeps the earlier entry.
std::vector<PRPMinContourHitInfo>::const_iterator find_best_result_in_combo_results(
    const std::vector<PRPMinContourHitInfo>& results);

}  // namespace qlt

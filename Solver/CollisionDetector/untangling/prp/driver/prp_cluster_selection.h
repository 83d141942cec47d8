#pragma once
// Step four of a batched evaluation: the union-find labels become one record
// per component (task, hits, kept hits, boundary attachment, canonical key,
// largest target-side distance); every valid component (hits and boundary
// attachment) gets a dense number and a coverage mask of the (side, vertex)
// pairs its kept hits touch; per task the component with the largest EF-pair
// coverage, then the most kept hits, then the smallest canonical key, then
// the smallest root is selected; and only the selected component's hits stay
// flagged in prp_runtime_flags.
//
// Dense numbers grow with the batch: the count of valid components is read
// back after numbering, and a batch with more valid components than dense
// numbers is numbered again with room for all of them. The coverage masks are
// made and counted in chunks of at most mask_roots dense numbers, one chunk
// after the other over one mask of that many blocks, so the mask's memory is
// bounded by the word budget (or one block) whatever the component count; each
// chunk is cleared only over the blocks of its components. The five selection
// accumulators live at prp_total_counts[2R + 7 + k n], k = 0 .. 4.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_csr.h"

namespace qlt {

// Mask words of one coverage chunk when no hint is given: 64 MB.
inline constexpr uint64_t prp_coverage_mask_word_budget = uint64_t(1) << 24;

struct PrpClusterSelection {
    uint32_t words_per_root = 0;  // W = (2 nv + 31) / 32
    uint32_t dense_roots = 0;     // D: dense numbers of the last numbering
    uint32_t mask_roots = 0;      // dense numbers per coverage chunk
    uint32_t numberings = 0;      // 1 + the renumberings with a larger D
    uint32_t mask_chunks = 0;     // coverage chunks run (0 without valid components)
    uint32_t valid_roots = 0;     // valid components of the batch
};

// W, the first D = max(2048, 64 n) (or the hint) and the dense numbers per
// coverage chunk, max(1, budget / W) (or the hint); fatal when a chunk's mask
// passes the device element limit.
PrpClusterSelection prp_cluster_selection_sizes(uint32_t task_count, uint32_t num_verts, uint32_t dense_roots_hint,
                                                uint32_t mask_roots_hint);

// Runs the step for the labelled hits of a batch; nothing is waited for
// after the numbering. Broken parents and the convergence flag are left for
// the read-back of the host evaluation.
PrpClusterSelection prp_cluster_culling(const PrpBatchEvalContext& context, const PrpBatchRayCounts& counts,
                                        const PrpClusterCsr& csr);

}  // namespace qlt

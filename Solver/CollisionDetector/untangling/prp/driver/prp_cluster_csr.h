#pragma once
// Step three of a batched evaluation: the compact hits are filed in the keyed
// primitive CSR under (task, source element), and a union-find over
// prp_runtime_cc_parent joins the hits of one task whose source and target
// elements touch (direct union) and, when enabled, the entry and exit hits of
// one ray in a solid (adjacency union).
//
// Neither the table nor the union-find gives up on a legitimate batch: a
// keyed table whose probes overflowed is built again with twice the slots,
// and the union iterations run in rounds of P = max(20, ceil(log2 M) + 2)
// (M the most hits of a task) with the convergence flag read back after each
// round until an iteration changes nothing. Reads back are cheap here: the
// stream runs every command at submission.
//
// The four one-element counters of the table live in prp_total_counts at
// n + 1 (touched rows), n + 4 (probe overflow), n + 5 (row entries) and n + 6
// (fill failures), inside the per-task counters whose values were read back
// before; they are checked after the selection (prp_batch_host_evaluation.h).
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_evaluation.h"

namespace qlt {

// Slots of the keyed table for H hits: max(1024, 2 max(H, 1)) rounded up to
// 256; fatal past 0xFFFFFF00 slots.
uint32_t prp_keyed_hash_capacity(uint32_t hits);
// Union iterations per round for a largest task hit count m.
uint32_t prp_union_iteration_count(uint32_t most_task_hits);

struct PrpClusterCsr {
    uint32_t hits = 0;              // H
    uint32_t touched_capacity = 0;  // T
    uint32_t hash_capacity = 0;     // C of the table built
    uint32_t table_builds = 0;      // 1 + the rebuilds after a probe overflow
    uint32_t round_iterations = 0;  // P
    uint32_t iterations = 0;        // union iterations run
};

// Runs the step for the scattered hits of a batch. Fatal when the keys of n
// tasks over E elements pass 0xFFFFFFFE, when the table cannot hold the hits
// at its largest size, or when the union-find has not converged after H + 1
// iterations: every iteration that changes something hooks at least one root
// of the iteration's start under a smaller hit, so it leaves one component
// fewer, and H hits form at most H components.
PrpClusterCsr prp_build_csr_for_cluster_culling(const PrpBatchEvalContext& context, const PrpBatchRayCounts& counts,
                                                const PrpScatterResult& scatter);

}  // namespace qlt

#pragma once
// The aggregates of the multilevel preconditioner: which nodes of a level
// make up each node of the next coarser level. They follow the sparsity of
// the material blocks, which is fixed for a scene, so they are built once per
// structure; the values of every level are rebuilt at each set-up.
//
// Level 0 holds the DOFs: first the soft DOFs, then four DOFs per affine
// body. Soft nodes are grouped by the greedy aggregation of smoothed
// aggregation (a node whose neighbours are all free starts an aggregate with
// them; left-overs join a neighbouring aggregate, then group among
// themselves); every coarse node has 6 unknowns. A body keeps its own
// unknowns on every level: its four DOFs become two coarse nodes of two DOFs
// each, and a body node of a coarse level is its own aggregate.
#include <cstdint>
#include <vector>

namespace qlt::multilevel {

// Fine nodes of one level and the coarse nodes they make.
struct AggregateLevel {
    uint32_t fine_count = 0;
    uint32_t coarse_count = 0;
    std::vector<uint32_t> coarse_of;     // per fine node: its coarse node
    std::vector<uint32_t> member_begin;  // per coarse node + 1: first entry of members
    std::vector<uint32_t> members;       // fine nodes of each coarse node, ascending
    // Per coarse node: 1 when it carries the DOFs of an affine body as they
    // are (identity transfer), 0 for an aggregate of soft nodes.
    std::vector<uint8_t> body;
};

struct Hierarchy {
    std::vector<AggregateLevel> levels;  // levels[l]: level l to level l + 1
};

// Aggregates from the adjacency of the soft DOFs (CSR over soft_count rows;
// columns below soft_count, self entries and repeats allowed) for a system of
// soft_count soft DOFs and body_count affine bodies. Coarsening stops at the
// first level with at most coarsest_nodes nodes, when a level would keep
// more than 70% of its nodes, or after max_levels transfers.
Hierarchy build_hierarchy(const std::vector<uint32_t>& row_begin, const std::vector<uint32_t>& cols,
                          uint32_t soft_count, uint32_t body_count, uint32_t coarsest_nodes, uint32_t max_levels);

}  // namespace qlt::multilevel

/*
 * Turns the coupling graph of the soft DOFs into a chain of aggregate levels. Each round groups
 * the nodes of one level greedily, projects the graph onto the resulting soft aggregates and feeds
 * that graph to the next round. On every level the soft nodes come first and the body nodes after
 * them, so one index bound tells the two apart. Body nodes never enter the graph; they are grouped
 * by position alone.
 */
#include "Solver/LinearSolver/aggregation.h"

#include <algorithm>

#include "Solver/Core/errors.h"

namespace qlt::multilevel {

namespace {

constexpr uint32_t unassigned = 0xFFFFFFFFu;

// One level of greedy aggregation over the soft nodes [0, soft) of a graph;
// the nodes [soft, n) are body nodes, grouped `body_group` at a time in order.
AggregateLevel aggregate(const std::vector<uint32_t>& row_begin, const std::vector<uint32_t>& cols, uint32_t soft,
                         uint32_t n, uint32_t body_group) {
    AggregateLevel level;
    level.fine_count = n;
    std::vector<uint32_t>& agg = level.coarse_of;
    agg.assign(n, unassigned);
    uint32_t count = 0;
    const auto neighbours = [&](uint32_t i, auto&& f) {
        for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e)
            if (cols[e] != i) f(cols[e]);
    };
    // A free node whose neighbours are all free takes them.
    for (uint32_t i = 0; i < soft; ++i) {
        if (agg[i] != unassigned) continue;
        bool free = true;
        // A node without neighbours passes this test too and becomes an aggregate of its own.
        neighbours(i, [&](uint32_t j) { free = free && agg[j] == unassigned; });
        if (!free) continue;
        agg[i] = count;
        neighbours(i, [&](uint32_t j) { agg[j] = count; });
        ++count;
    }
    // A left-over joins the aggregate of its first aggregated neighbour (as
    // the first pass left them, so the order of left-overs does not matter).
    std::vector<uint32_t> joined = agg;
    for (uint32_t i = 0; i < soft; ++i) {
        if (agg[i] != unassigned) continue;
        // Reads agg and writes joined, so a node placed in this pass cannot attract another. In
        // the chain 0-1-2, node 0 takes 1 in the first pass and node 2 then joins aggregate 0
        // through 1.
        neighbours(i, [&](uint32_t j) {
            if (joined[i] == unassigned && agg[j] != unassigned) joined[i] = agg[j];
        });
    }
    agg.swap(joined);
    // What is left groups with its free neighbours.
    for (uint32_t i = 0; i < soft; ++i) {
        if (agg[i] != unassigned) continue;
        agg[i] = count;
        neighbours(i, [&](uint32_t j) {
            if (agg[j] == unassigned) agg[j] = count;
        });
        ++count;
    }
    const uint32_t soft_aggregates = count;
    // With 10 soft aggregates and a group of 2, a body's four DOFs map to 10, 10, 11, 11; pairs
    // never straddle two bodies.
    for (uint32_t i = soft; i < n; ++i) agg[i] = soft_aggregates + (i - soft) / body_group;
    level.coarse_count = soft_aggregates + (n - soft + body_group - 1) / body_group;
    level.body.assign(level.coarse_count, 0);
    std::fill(level.body.begin() + soft_aggregates, level.body.end(), uint8_t{1});

    level.member_begin.assign(level.coarse_count + 1, 0);
    // Counts go one entry higher, so the running sum below leaves each aggregate's start in place.
    for (uint32_t i = 0; i < n; ++i) ++level.member_begin[agg[i] + 1];
    for (uint32_t c = 0; c < level.coarse_count; ++c) level.member_begin[c + 1] += level.member_begin[c];
    level.members.resize(n);
    std::vector<uint32_t> cursor(level.member_begin.begin(), level.member_begin.end() - 1);
    // Visiting i in ascending order keeps members ascending; the set-up takes a body DOF's place
    // in its pair from this order.
    for (uint32_t i = 0; i < n; ++i) level.members[cursor[agg[i]]++] = i;
    return level;
}

// The adjacency of the soft aggregates of `level` induced by the graph.
void coarse_graph(const AggregateLevel& level, const std::vector<uint32_t>& row_begin,
                  const std::vector<uint32_t>& cols, uint32_t soft_aggregates, std::vector<uint32_t>& coarse_begin,
                  std::vector<uint32_t>& coarse_cols) {
    std::vector<uint32_t> seen(soft_aggregates, unassigned);
    coarse_begin.assign(1, 0);
    coarse_cols.clear();
    for (uint32_t c = 0; c < soft_aggregates; ++c) {
        for (uint32_t m = level.member_begin[c]; m < level.member_begin[c + 1]; ++m) {
            const uint32_t i = level.members[m];
            for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e) {
                const uint32_t d = level.coarse_of[cols[e]];
                // The stamp seen[d] == c drops repeated edges within row c and goes stale by
                // itself at the next row, so nothing is reset.
                if (d == c || d >= soft_aggregates || seen[d] == c) continue;
                seen[d] = c;
                coarse_cols.push_back(d);
            }
        }
        coarse_begin.push_back(uint32_t(coarse_cols.size()));
    }
}

}  // namespace

// Returns no levels when the system already has at most coarsest_nodes nodes; the preconditioner's
// setup then reports false.
Hierarchy build_hierarchy(const std::vector<uint32_t>& row_begin, const std::vector<uint32_t>& cols,
                          uint32_t soft_count, uint32_t body_count, uint32_t coarsest_nodes, uint32_t max_levels) {
    if (row_begin.size() != size_t(soft_count) + 1)
        tavra::fatal("Aggregation graph holds {} row offsets for {} soft DOFs", row_begin.size(), soft_count);
    for (uint32_t c : cols)
        if (c >= soft_count) tavra::fatal("Aggregation graph names DOF {} beyond the {} soft DOFs", c, soft_count);
    Hierarchy h;
    std::vector<uint32_t> begin = row_begin, adjacency = cols;
    uint32_t soft = soft_count;
    uint32_t n = soft_count + 4 * body_count;
    uint32_t body_group = 2;
    while (h.levels.size() < max_levels && n > coarsest_nodes) {
        AggregateLevel level = aggregate(begin, adjacency, soft, n, body_group);
        // At n = 100, 70 coarse nodes are accepted and 71 stop the loop, discarding this level.
        // The 64-bit products cannot overflow.
        if (10 * uint64_t(level.coarse_count) > 7 * uint64_t(n)) break;
        const uint32_t soft_aggregates = level.coarse_count - (n - soft + body_group - 1) / body_group;
        std::vector<uint32_t> next_begin, next_cols;
        coarse_graph(level, begin, adjacency, soft_aggregates, next_begin, next_cols);
        // Body nodes have no graph rows.
        next_begin.resize(size_t(level.coarse_count) + 1, next_begin.back());
        n = level.coarse_count;
        soft = soft_aggregates;
        // From level 1 on body nodes no longer shrink: 100 bodies alone go from 400 to 200 nodes,
        // then the 70% test ends the coarsening.
        body_group = 1;
        begin.swap(next_begin);
        adjacency.swap(next_cols);
        h.levels.push_back(std::move(level));
    }
    return h;
}

}  // namespace qlt::multilevel

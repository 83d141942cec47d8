#include "Solver/LinearSolver/aggregation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qlt::multilevel {
namespace {

// The adjacency of a w x h grid with its 8 neighbours, as CSR.
struct Graph {
    std::vector<uint32_t> begin{0}, cols;
};
Graph grid_graph(uint32_t w, uint32_t h) {
    Graph g;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = int(x) + dx, ny = int(y) + dy;
                    if ((dx || dy) && nx >= 0 && ny >= 0 && nx < int(w) && ny < int(h))
                        g.cols.push_back(uint32_t(ny) * w + uint32_t(nx));
                }
            g.begin.push_back(uint32_t(g.cols.size()));
        }
    return g;
}

// Every level partitions its fine nodes: coarse_of and members agree, the
// members of a coarse node ascend, and the next level has coarse_count nodes.
void expect_partitions(const Hierarchy& h, uint32_t dofs) {
    uint32_t fine = dofs;
    for (size_t l = 0; l < h.levels.size(); ++l) {
        SCOPED_TRACE(l);
        const AggregateLevel& level = h.levels[l];
        ASSERT_EQ(level.fine_count, fine);
        ASSERT_EQ(level.coarse_of.size(), fine);
        ASSERT_EQ(level.member_begin.size(), size_t(level.coarse_count) + 1);
        ASSERT_EQ(level.members.size(), fine);
        ASSERT_EQ(level.body.size(), level.coarse_count);
        std::vector<uint32_t> seen(fine, 0);
        for (uint32_t c = 0; c < level.coarse_count; ++c) {
            ASSERT_LT(level.member_begin[c], level.member_begin[c + 1]) << "empty coarse node " << c;
            for (uint32_t m = level.member_begin[c]; m < level.member_begin[c + 1]; ++m) {
                const uint32_t i = level.members[m];
                EXPECT_EQ(level.coarse_of[i], c);
                ++seen[i];
                if (m > level.member_begin[c]) EXPECT_LT(level.members[m - 1], i);
            }
        }
        for (uint32_t i = 0; i < fine; ++i) EXPECT_EQ(seen[i], 1u) << i;
        fine = level.coarse_count;
    }
}

TEST(Aggregation, GridsCoarsenToTheCoarsestSize) {
    struct Case {
        uint32_t w, h;
    };
    for (const Case c : {Case{10, 10}, Case{100, 100}, Case{250, 3}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const Graph g = grid_graph(c.w, c.h);
        const Hierarchy h = build_hierarchy(g.begin, g.cols, c.w * c.h, 0, 24, 8);
        expect_partitions(h, c.w * c.h);
        ASSERT_FALSE(h.levels.empty());
        // A root takes its 8 neighbours: each level shrinks several-fold.
        uint32_t fine = c.w * c.h;
        for (const AggregateLevel& level : h.levels) {
            EXPECT_LE(10 * uint64_t(level.coarse_count), 7 * uint64_t(fine));
            fine = level.coarse_count;
        }
        EXPECT_LE(h.levels.back().coarse_count, 24u);
        for (const AggregateLevel& level : h.levels)
            for (uint8_t b : level.body) EXPECT_EQ(b, 0);
    }
}

TEST(Aggregation, BodiesKeepTheirUnknownsOnEveryLevel) {
    const Graph g = grid_graph(30, 30);
    const uint32_t soft = 900, bodies = 3;
    const Hierarchy h = build_hierarchy(g.begin, g.cols, soft, bodies, 24, 8);
    expect_partitions(h, soft + 4 * bodies);
    ASSERT_GE(h.levels.size(), 2u);
    // Level 0: each body's four DOFs make two nodes of two DOFs, last.
    const AggregateLevel& first = h.levels[0];
    const uint32_t soft_aggregates = first.coarse_count - 2 * bodies;
    for (uint32_t b = 0; b < bodies; ++b)
        for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(first.coarse_of[soft + 4 * b + d], soft_aggregates + 2 * b + d / 2);
    // Coarser levels pass each body node through on its own, still last.
    for (const AggregateLevel& level : h.levels) {
        const uint32_t body_nodes = 2 * bodies;
        for (uint32_t c = 0; c < level.coarse_count; ++c) EXPECT_EQ(level.body[c], c >= level.coarse_count - body_nodes);
        if (&level == &first) continue;
        for (uint32_t c = level.coarse_count - body_nodes; c < level.coarse_count; ++c)
            EXPECT_EQ(level.member_begin[c + 1] - level.member_begin[c], 1u);
    }
}

TEST(Aggregation, IsolatedNodesAndPoorCoarsening) {
    // Without couplings every node is its own aggregate: no level is worth it.
    const std::vector<uint32_t> begin(101, 0);
    EXPECT_TRUE(build_hierarchy(begin, {}, 100, 0, 24, 8).levels.empty());
    // A system at the coarsest size is factored as it is.
    const Graph small = grid_graph(4, 5);
    EXPECT_TRUE(build_hierarchy(small.begin, small.cols, 20, 0, 24, 8).levels.empty());
    // The level cap holds.
    const Graph g = grid_graph(100, 100);
    EXPECT_EQ(build_hierarchy(g.begin, g.cols, 10000, 0, 24, 1).levels.size(), 1u);
}

TEST(AggregationDeathTest, GraphsOutsideTheSoftDofs) {
    const Graph g = grid_graph(5, 5);
    EXPECT_DEATH(build_hierarchy(g.begin, g.cols, 24, 0, 4, 8), "Aggregation graph holds 26 row offsets for 24 soft DOFs");
    std::vector<uint32_t> cols = g.cols;
    cols[3] = 25;
    EXPECT_DEATH(build_hierarchy(g.begin, cols, 25, 0, 4, 8), "Aggregation graph names DOF 25 beyond the 25 soft DOFs");
}

}  // namespace
}  // namespace qlt::multilevel

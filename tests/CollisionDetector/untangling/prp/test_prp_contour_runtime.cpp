/*
 * Checks the per-contour runtime record: its default state, its reset by assignment, and the
 * lookup of a vertex's hop distance. The lookup reads a table indexed by vertex where that table
 * reaches and searches a list of (vertex, hop) pairs beyond it, returning all ones when neither
 * has a value.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"

namespace qlt {
namespace {

using tavra::uint2;
constexpr uint32_t none = 0xFFFFFFFFu;

// Shared by the fresh and the reset record, so both are held to the same state. Ids and k-ring
// levels start at all ones, limits and hops at 0. The distance range starts inverted, minimum
// above maximum, until a distance is recorded.
void expect_default_state(const PrpStandardContourRuntime& r) {
    using Pair = std::array<uint32_t, 2>;
    EXPECT_EQ(r.component_id, (Pair{none, none}));
    EXPECT_EQ(r.initial_kring, (Pair{none, none}));
    EXPECT_EQ(r.kring, (Pair{none, none}));
    EXPECT_EQ(r.object_id, (Pair{0, 0}));
    EXPECT_EQ(r.kring_limit, (Pair{0, 0}));
    EXPECT_EQ(r.max_boundary_hop, (Pair{0, 0}));
    EXPECT_EQ(r.deformed_distance_min, (std::array<float, 2>{FLT_MAX, FLT_MAX}));
    EXPECT_EQ(r.deformed_distance_max, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_TRUE(r.combo_dirs.empty() && r.combo_ids.empty() && r.combo_results.empty() && r.combo_present.empty());
    EXPECT_EQ(r.face_bvh_dst, nullptr);
    EXPECT_EQ(r.edge_bvh_dst, nullptr);
    EXPECT_EQ(r.face_bvh_src, nullptr);
    EXPECT_FALSE(r.intrinsic_applied || r.expansion_exhausted || r.expansion_finished);
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(r.vert_range[s].x, 0u);
        EXPECT_EQ(r.vert_range[s].y, 0u);
        EXPECT_FALSE(r.sparse_exhausted[s]);
        EXPECT_TRUE(r.boundary_hops[s].empty() && r.sparse_boundary_hops[s].empty() &&
                    r.deformed_dist_cache[s].empty() && r.candidate_verts[s].empty());
    }
}

TEST(PrpContourRuntime, DefaultStateAndResetByAssignment) {
    const PrpStandardContourRuntime fresh;
    expect_default_state(fresh);

    // The batch driver frees a runtime by assigning a default one.
    PrpStandardContourRuntime used;
    // Dirties a sample of each kind of member: arrays, a nested list, a map entry, a pointer and a
    // flag.
    used.component_id = {3, 4};
    used.kring = {1, 2};
    used.boundary_hops[0] = {0, 1, 2};
    used.deformed_dist_cache[1][7] = 0.5f;
    used.deformed_distance_min = {0.1f, 0.2f};
    used.combo_dirs.resize(3);
    used.combo_results.resize(3);
    const RayCasting::CachedBVH bvh;
    // The record stores a plain pointer to this local object, so resetting must null the pointer
    // and leave the object alone.
    used.face_bvh_dst = &bvh;
    used.expansion_finished = true;
    used = PrpStandardContourRuntime{};
    expect_default_state(used);
}

TEST(PrpContourRuntime, HopLookupReadsTheDenseTableThenTheSparsePairs) {
    PrpStandardContourRuntime r;
    // Covers vertices 0 to 4. Vertex 2 is inside the table but unreached, and that answer is
    // final: the pair (2, 9) must not replace it.
    r.boundary_hops[0] = {0, 1, none, 2, 5};
    // A sparse pair inside the dense table's reach is never consulted.
    r.sparse_boundary_hops[0] = {uint2{2, 9}, uint2{7, 3}, uint2{9, 4}};
    // Side 1 has no table, so even vertex 0 is found among the pairs, which are listed by
    // ascending vertex.
    r.sparse_boundary_hops[1] = {uint2{0, 0}, uint2{4, 1}, uint2{100, 6}};
    struct Case {
        uint32_t side, vertex, hop;
    };
    // Probes the gaps between pairs, the ids just past the last pair, and the largest possible id.
    const Case cases[] = {
        {0, 0, 0},   {0, 3, 2},    {0, 4, 5},     {0, 2, none},  // dense, reached or not
        {0, 5, none}, {0, 7, 3},   {0, 8, none},  {0, 9, 4},    {0, 10, none}, {0, none, none},
        {1, 0, 0},   {1, 1, none}, {1, 4, 1},     {1, 99, none}, {1, 100, 6},  {1, 101, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r.boundary_hop_distance(c.side, c.vertex), c.hop) << "side " << c.side << " vertex " << c.vertex;

    const PrpStandardContourRuntime empty;
    EXPECT_EQ(empty.boundary_hop_distance(0, 0), none);
    EXPECT_EQ(empty.boundary_hop_distance(1, 12), none);
}

}  // namespace
}  // namespace qlt

// Scoring of PRP hit lists: the penetration sums of a hand-computed list, the
// block-ordered sums against a serial oracle whatever the task count, the
// anchor coverage against per-vertex flag arrays on a real contour, the
// frontier hops and the filled record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;
using tavra::float3;
// Checks the scoring functions on hand-made hit lists, so no ray is cast here. scoring_hit makes
// the records, with no_vertex in the slots a hit type does not use, and ScoringTables supplies
// small area, mass and normal tables for the penetration sums. On real contours anchor_hits builds
// hits that touch chosen edge-face pairs, filled runs the scorer on them, and the record is
// compared with a plain recount, covered_by_flags or a loop over the boundary hops.
constexpr uint32_t no_vertex = 0xFFFFFFFFu;

// The record is zeroed first, so fields that are not passed in, such as side, read 0. Of the
// weights only two are stored: on a triangle the third vertex gets 1 - b0 - b1, and on an edge
// pair b0 and b1 belong to the first vertex of each edge.
HitInfo scoring_hit(int32_t type, uint32_t src_id, std::array<uint32_t, 3> src, std::array<uint32_t, 3> dst,
                    float b0, float b1, float3 dir, float dist) {
    HitInfo h;
    std::memset(&h, 0, sizeof(h));
    h.type = type;
    h.src_id = src_id;
    std::copy(src.begin(), src.end(), h.src_verts);
    std::copy(dst.begin(), dst.end(), h.dst_verts);
    h.weights[0] = b0, h.weights[1] = b1;
    h.dir[0] = dir.x, h.dir[1] = dir.y, h.dir[2] = dir.z;
    h.dist = dist;
    return h;
}

// Tables of a four-vertex, two-edge, one-face world.
struct ScoringTables {
    std::vector<float> face_areas{0.5f}, edge_areas{0.25f, 0.125f}, vert_areas{0.1f, 0.2f, 0.3f, 0.4f};
    // Vertex 2 has mass 0, which the scorer turns into an inverse mass of 1e8 and not a division
    // by zero. Hits that touch it get a huge weight and so add almost nothing to the cost.
    std::vector<float> masses{1.0f, 2.0f, 0.0f, 4.0f};
    std::vector<float3> face_normals{float3{0.0f, 0.0f, 1.0f}};
    std::vector<float3> edge_normals{float3{0.6f, 0.8f, 0.0f}, float3{1.0f, 0.0f, 0.0f}};
    std::vector<float3> vert_normals{float3{0.0f, 1.0f, 0.0f}, float3{0.0f, 0.6f, 0.8f}, float3{1.0f, 0.0f, 0.0f},
                                     float3{0.0f, 0.0f, 1.0f}};
    // Passes the tables in the order the scorer expects: areas and normals both run face, edge,
    // vertex, with the masses in between.
    PRPPenetrationEval eval(const std::vector<HitInfo>& hits) const {
        return prp_eval_penetration_v2(hits, face_areas, edge_areas, vert_areas, masses, face_normals, edge_normals,
                                       vert_normals);
    }
};

TEST(PrpComboScoring, PenetrationOfAHandComputedHitList) {
    const ScoringTables t;
    const float3 up{0.0f, 1.0f, 0.0f};
    const std::vector<HitInfo> hits{
        // VF: vertex 0 (area 0.1, normal up: c = 1) onto face (1, 2, 3), depth 0.5.
        scoring_hit(0, 0, {0, no_vertex, no_vertex}, {1, 2, 3}, 0.2f, 0.3f, up, 0.5f),
        // EE: edge 1 = (1, 3) (area 0.125, normal x: c = 0) onto edge (0, 2), at distance 0.
        scoring_hit(1, 1, {1, 3, no_vertex}, {0, 2, no_vertex}, 0.25f, 0.5f, up, 0.0f),
        // FV: face 0 = (0, 1, 3) (area 0.5, normal z) reached from vertex 2, along (0, 0.6, 0.8).
        scoring_hit(2, 0, {0, 1, 3}, {2, no_vertex, no_vertex}, 0.5f, 0.25f, float3{0.0f, 0.6f, 0.8f}, 0.25f),
        // Unknown type: no area, weight 1.
        scoring_hit(7, 0, {0, 1, 2}, {3, 0, 1}, 0.0f, 0.0f, up, 0.75f),
    };
    // Inverse masses 1, 0.5, 1e8 (mass 0), 0.25.
    const double w_vf = 1.0 + 0.04 * 0.5 + 0.09 * 1e8 + 0.25 * 0.25;
    // The source edge has weights 0.25 and 0.75, squared 0.0625 and 0.5625, on vertices 1 and 3.
    // The target edge has 0.5 on both ends, which gives 0.25 each on vertices 0 and 2.
    const double w_ee = 0.0625 * 0.5 + 0.5625 * 0.25 + 0.25 * 1.0 + 0.25 * 1e8;
    // The source face has weights 0.5, 0.25 and 0.25 on vertices 0, 1 and 3. The single target
    // vertex 2 counts with weight 1, so its 1e8 dominates the sum.
    const double w_fv = 0.25 * 1.0 + 0.0625 * 0.5 + 0.0625 * 0.25 + 1e8;
    EXPECT_FLOAT_EQ(compute_effective_inverse_mass_weight(hits[0], t.masses), float(w_vf));
    EXPECT_FLOAT_EQ(compute_effective_inverse_mass_weight(hits[1], t.masses), float(w_ee));
    EXPECT_FLOAT_EQ(compute_effective_inverse_mass_weight(hits[2], t.masses), float(w_fv));
    EXPECT_EQ(compute_effective_inverse_mass_weight(hits[3], t.masses), 1.0f);

    const PRPPenetrationEval e = t.eval(hits);
    // Each hit adds c * area * distance, where c comes from the direction and the source normal:
    // 0.05 for VF, 0 for EE and 0.1 for FV, 0.15 in all. The unknown type has no area and adds
    // nothing.
    const double volume = 1.0 * 0.1 * 0.5 + 0.0 + 0.8 * 0.5 * 0.25;
    const double area = 0.1 + 0.125 + 0.5;
    // Each hit costs (distance + 0.003) squared over its inverse-mass weight, so the EE hit at
    // distance 0 still has a small cost. The unknown type has weight 1 and therefore adds 0.753
    // squared undivided.
    const double cost = 0.503 * 0.503 / w_vf + 0.003 * 0.003 / w_ee + 0.253 * 0.253 / w_fv + 0.753 * 0.753;
    EXPECT_FLOAT_EQ(e.volume, float(volume));
    EXPECT_EQ(e.depth, 0.75f) << "the unknown type still reaches deepest";
    EXPECT_FLOAT_EQ(e.area, float(area));
    EXPECT_FLOAT_EQ(e.cost, float(cost));
    // The objective is the summed area times the squared greatest depth, here 0.725 * 0.5625. The
    // depth comes from the unknown type even though that hit adds no area.
    EXPECT_FLOAT_EQ(e.objective, float(area * 0.75 * 0.75));

    const PRPPenetrationEval none = t.eval({});
    EXPECT_EQ(none.volume + none.depth + none.objective + none.area + none.cost, 0.0f);
}

TEST(PrpComboScoring, BlockOrderedSumsMatchASerialOracleOnEveryTaskCount) {
    const ScoringTables t;
    // The fixed seed gives the same hits on each run, which makes a mismatch repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<HitInfo> hits;
    for (int i = 0; i < 1000; i++) {
        const int32_t type = i % 3;
        // EE hits switch between edges 0 and 1, while VF and FV use element 0, the only face there
        // is. Both weights stay below 0.5, so the third triangle weight, 1 - b0 - b1, does not go
        // negative.
        hits.push_back(scoring_hit(type, type == 1 ? i % 2 : 0, {0, 1, 3}, {1, 2, 3}, u(rng) * 0.5f, u(rng) * 0.5f,
                                   float3{u(rng), u(rng), u(rng)}, u(rng)));
    }
    // Serial oracle: per block of 256 in hit order, then blocks in order.
    PRPPenetrationEval expected;
    // Float addition depends on grouping, so the oracle must use the same blocks to match bit for
    // bit. The 1000 hits split into three blocks of 256 and a last one of 232.
    for (size_t first = 0; first < hits.size(); first += 256) {
        const std::vector<HitInfo> block(hits.begin() + first, hits.begin() + std::min(hits.size(), first + 256));
        PRPPenetrationEval b;
        for (const HitInfo& h : block) {
            // Scoring a list of one hit yields that hit's own contribution, so the oracle tests
            // the summing order and not the formula, which the hand-computed test covers.
            const PRPPenetrationEval one = t.eval({h});
            b.volume += one.volume, b.depth = std::max(b.depth, one.depth), b.area += one.area, b.cost += one.cost;
        }
        expected.volume += b.volume, expected.depth = std::max(expected.depth, b.depth);
        expected.area += b.area, expected.cost += b.cost;
    }
    for (const size_t tasks : {size_t(1), size_t(2), size_t(0)}) {
        std::optional<tavra::fiber::TaskLimit> limit;
        // A count of 0 leaves the optional empty, so that pass runs without a limit. The limit is
        // dropped at the end of each pass and does not carry over to the next.
        if (tasks) limit.emplace(tasks);
        const PRPPenetrationEval e = t.eval(hits);
        EXPECT_EQ(e.volume, expected.volume);
        EXPECT_EQ(e.depth, expected.depth);
        EXPECT_EQ(e.area, expected.area);
        EXPECT_EQ(e.cost, expected.cost);
        // The product is written in this order because a different grouping could round
        // differently and break the exact comparison.
        EXPECT_EQ(e.objective, expected.area * expected.depth * expected.depth);
    }
}

// Hits that cover chosen EF pairs of a contour: a VF hit from an edge vertex
// onto the pair's face for pairs labelled 0, an FV hit from the face to an
// edge vertex for pairs labelled 1, and for `wrong_side` pairs the same hits
// with the sides exchanged.
std::vector<HitInfo> anchor_hits(prp_test::Scene& s, const std::vector<uint32_t>& pairs, bool wrong_side) {
    const auto& m = s.rig.host_mesh;
    std::vector<HitInfo> hits;
    for (const uint32_t p : pairs) {
        // The pair's key holds the edge in x and the face in y, both as indices into the mesh
        // tables.
        const tavra::uint2 key = s.rig.host_collision.narrow_phase_list_ef_indices[p];
        const tavra::uint2 e = m.sa_edges[key.x];
        const tavra::uint3 f = m.sa_faces[key.y];
        // The pair's label is the side its edge lies on. With label 0 the edge vertex must be the
        // source, with label 1 the face. The inequality flips this choice when wrong_side is set,
        // so the same vertices end up on the opposite sides.
        const bool label0 = (s.rig.host_untangling.ef_pair_mesh_index[p] == 0) != wrong_side;
        if (label0)
            hits.push_back(scoring_hit(0, e.x, {e.x, no_vertex, no_vertex}, {f.x, f.y, f.z}, 0.3f, 0.3f,
                                       float3{0, 1, 0}, 0.01f));
        else
            hits.push_back(scoring_hit(2, key.y, {f.x, f.y, f.z}, {e.x, no_vertex, no_vertex}, 0.3f, 0.3f,
                                       float3{0, 1, 0}, 0.02f));
    }
    return hits;
}

// The coverage rule with one flag per vertex and side.
uint32_t covered_by_flags(prp_test::Scene& s, const std::vector<uint32_t>& anchors, const std::vector<HitInfo>& hits) {
    const uint32_t V = s.rig.host_mesh.num_verts;
    // Both arrays start at zero, one per side. A vertex marked on side 0 stays unmarked on side 1,
    // which is what makes hits on the wrong sides fail.
    std::vector<uint8_t> mark[2] = {std::vector<uint8_t>(V), std::vector<uint8_t>(V)};
    for (const HitInfo& h : hits) {
        const PrpHitVertexCounts n = prp_hit_vertex_counts(h.type);
        for (uint32_t k = 0; k < n.src; k++) mark[h.side][h.src_verts[k]] = 1;
        // Targets lie opposite the source, so they are marked on side 1 - h.side. For a hit with
        // side 0 that is side 1.
        for (uint32_t k = 0; k < n.dst; k++) mark[1 - h.side][h.dst_verts[k]] = 1;
    }
    uint32_t covered = 0;
    for (const uint32_t p : anchors) {
        const uint32_t L = s.rig.host_untangling.ef_pair_mesh_index[p];
        const auto& id = s.rig.host_collision.narrow_phase_list_ef[p].indices;
        // The mask drops the top bit of the stored index, leaving the low 31 bits as the vertex
        // number. Without it an entry with that bit set would read far outside the array.
        const auto on = [&](uint32_t side, uint32_t k) { return mark[side][id[k] & 0x7FFFFFFFu] != 0; };
        // Entries 0 and 1 are the edge's vertices and 2 to 4 the face's. A pair is covered when
        // one edge vertex is marked on side L and one face vertex on the other side. With L = 1
        // the edge is looked up on side 1 and the face on side 0.
        covered += (on(L, 0) || on(L, 1)) && (on(1 - L, 2) || on(1 - L, 3) || on(1 - L, 4));
    }
    return covered;
}

PRPMinContourHitInfo filled(prp_test::Scene& s, const PrpStandardContourRuntime& r, const std::vector<HitInfo>& hits,
                            uint32_t k_src, uint32_t k_dst) {
    const auto& m = s.rig.host_mesh;
    PRPMinContourHitInfo info;
    // The levels must be set before the scorer runs, because it compares the frontier hops with
    // them to decide convergence. The combo index 5 is only there to show that the scorer leaves
    // it alone.
    info.kring_src = k_src, info.kring_dst = k_dst;
    info.combo_idx = 5;
    std::vector<float3> fn(m.num_faces, float3{0, 1, 0}), en(m.num_edges, float3{0, 1, 0}), vn(m.num_verts, float3{0, 1, 0});
    prp_fill_combo_eval_info(info, r, hits, &s.rig.host_untangling, &s.rig.host_collision, &m, m.sa_face_area,
                             m.sa_edge_area, m.sa_vert_area, fn, en, vn);
    return info;
}

TEST(PrpComboScoring, CoverageOfAContourMatchesPerVertexFlags) {
    prp_test::Scene s(untangling_scenes::box_through_cloth(7));
    const PrpStandardContourRuntime r = s.runtime(0, {});
    const auto& pairs = r.ef_pair_ids;
    // More than six pairs make the third taken below at least two pairs, so it is neither empty
    // nor the full set.
    ASSERT_GT(pairs.size(), 6u);
    const std::vector<uint32_t> some(pairs.begin(), pairs.begin() + pairs.size() / 3);
    struct Case {
        const char* what;
        std::vector<HitInfo> hits;
    };
    const std::vector<Case> cases{{"every pair", anchor_hits(s, pairs, false)},
                                  {"a third of the pairs", anchor_hits(s, some, false)},
                                  {"the right vertices on the wrong sides", anchor_hits(s, pairs, true)},
                                  {"no hits", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Levels of 0xFFFFFFFF stand for no k-ring limit. Coverage has to come out the same with
        // finite levels, which the calls with 9 and 9 below use.
        const PRPMinContourHitInfo info = filled(s, r, c.hits, 0xFFFFFFFFu, 0xFFFFFFFFu);
        const uint32_t covered = covered_by_flags(s, pairs, c.hits);
        EXPECT_EQ(info.covered_anchor_count, covered);
        EXPECT_EQ(info.boundary_anchor_count, pairs.size());
        EXPECT_EQ(info.coverage, float(covered) / float(pairs.size()));
        EXPECT_EQ(info.hit_count, c.hits.size());
        EXPECT_TRUE(info.hits.empty()) << "the hit list is the caller's to store";
        EXPECT_EQ(info.combo_idx, 5u);
    }
    // These two fixed expectations do not go through covered_by_flags, so an error shared by the
    // scorer and the flag oracle would still be seen.
    EXPECT_EQ(filled(s, r, cases[0].hits, 9, 9).covered_anchor_count, pairs.size());
    EXPECT_EQ(filled(s, r, cases[2].hits, 9, 9).covered_anchor_count, 0u);

    // Without anchors nothing is covered whatever the hits.
    PrpStandardContourRuntime bare = r;
    // An empty anchor list would make the coverage ratio 0 / 0, and the scorer must return 0 for
    // it and not NaN.
    bare.ef_pair_ids.clear();
    const PRPMinContourHitInfo info = filled(s, bare, cases[0].hits, 9, 9);
    EXPECT_EQ(info.coverage, 0.0f);
    EXPECT_EQ(info.covered_anchor_count + info.boundary_anchor_count, 0u);
}

TEST(PrpComboScoring, FrontierHopsAndConvergence) {
    prp_test::Scene s(untangling_scenes::crossing_squares(8));
    PrpStandardContourRuntime r = s.runtime(0, {});
    std::vector<HitInfo> hits = anchor_hits(s, r.ef_pair_ids, false);
    // A hit whose vertices lie far from both boundaries, and a vertex with no hop.
    const uint32_t far0 = r.range_verts[0].back(), far1 = r.range_verts[1].back();
    hits.push_back(scoring_hit(0, far0, {far0, no_vertex, no_vertex}, {far1, far1, far1}, 0.3f, 0.3f, float3{0, 1, 0},
                               0.1f));
    // The marker for an unreached vertex must be skipped when taking the maximum, or this single
    // vertex would decide the target hop.
    r.boundary_hops[1][far1] = PrpStandardContourRuntime::unreached_hop;
    uint32_t src = 0, dst = 0;
    for (const HitInfo& h : hits) {
        const PrpHitVertexCounts n = prp_hit_vertex_counts(h.type);
        // Sources are read from the hops of side 0 and targets from side 1, which fits because
        // scoring_hit leaves side at 0 in all these hits.
        for (uint32_t k = 0; k < n.src; k++) src = std::max(src, r.boundary_hops[0][h.src_verts[k]]);
        for (uint32_t k = 0; k < n.dst; k++)
            if (r.boundary_hops[1][h.dst_verts[k]] != PrpStandardContourRuntime::unreached_hop)
                dst = std::max(dst, r.boundary_hops[1][h.dst_verts[k]]);
    }
    ASSERT_GT(src, 0u);
    EXPECT_EQ(compute_hit_min_max_frontier_hop(r, hits), (std::array<uint32_t, 2>{src, dst}));
    struct Case {
        uint32_t k_src, k_dst;
        bool converged;
    };
    // Convergence needs each greatest hop to be strictly below its level. Level src + 1 passes,
    // level src fails, and one failing side is enough to fail the whole. The unlimited level
    // passes for both.
    for (const Case c : {Case{src + 1, dst + 1, true}, Case{src, dst + 1, false}, Case{src + 1, dst, false},
                         Case{0xFFFFFFFFu, 0xFFFFFFFFu, true}}) {
        const PRPMinContourHitInfo info = filled(s, r, hits, c.k_src, c.k_dst);
        EXPECT_EQ(info.max_frontier_hop_src, src);
        EXPECT_EQ(info.max_frontier_hop_dst, dst);
        EXPECT_EQ(info.frontier_converged, c.converged);
    }
    // No hits: both hops 0, converged exactly when both levels are above 0.
    EXPECT_TRUE(filled(s, r, {}, 1, 1).frontier_converged);
    // With no hits the hop is 0, and 0 is not below a level of 0, so even an empty list can be
    // unconverged.
    EXPECT_FALSE(filled(s, r, {}, 0, 1).frontier_converged);
    const PRPMinContourHitInfo none = filled(s, r, {}, 1, 1);
    EXPECT_EQ(none.depth + none.cost + none.objective, 0.0f);
    EXPECT_EQ(none.boundary_anchor_count, r.ef_pair_ids.size());
    EXPECT_EQ(none.coverage, 0.0f);
}

}  // namespace
}  // namespace qlt

// Selection, merge data, finalisation and suppression of PRP responses: the
// best copy or the no-response state with its counters, the contours one hit
// reaches, the merge neighbours, the suppression order (larger contours keep
// theirs; asymmetric and chained neighbourhoods), the re-scoring of a scene's
// selected hits and the fatal checks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_selection.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;

// Installs a fresh SceneParams as the current one, so a test can read the counters that selection
// writes there. It has to be constructed before the first selection call. count uses at(), so a
// counter that was never written throws instead of reading as zero.
struct SelectionParams {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    SelectionParams() { set_scene_params_ptr(params); }
    uint32_t count(const char* key) const { return params->prp_debug_info.uint_stats.at(key); }
};

// A candidate with two hits that covers its single boundary anchor (1 of 1, coverage 1). Two such
// results differ only in combo index and objective, so the objective alone decides between them.
PRPMinContourHitInfo eligible_result(uint32_t combo, float objective) {
    PRPMinContourHitInfo r;
    r.combo_idx = combo;
    r.hits.resize(2);
    r.hit_count = 2;
    r.objective = objective;
    r.coverage = 1.0f;
    r.covered_anchor_count = r.boundary_anchor_count = 1;
    r.eligible = true;
    return r;
}

TEST(PrpResponseSelection, BestCopyOrNoResponseWithCounters) {
    SelectionParams live;
    std::vector<PrpStandardContourRuntime> rts(3);
    rts[0].contour_idx = 0;
    rts[0].combo_dirs.resize(2);
    rts[0].combo_present = {1, 1};
    // The lower objective wins: combo 0 scores 2 and combo 1 scores 1, so combo 1 must be chosen
    // although it comes later.
    rts[0].combo_results = {eligible_result(0, 2.0f), eligible_result(1, 1.0f)};
    rts[1].contour_idx = 1;
    // No results at all is acceptable only because the expansion is marked exhausted; without the
    // flag the selection aborts, as the death test below checks.
    rts[1].expansion_exhausted = true;
    rts[2].contour_idx = 2;
    // The other way to no response: a result exists but is default-constructed, without the
    // eligible flag that eligible_result sets.
    rts[2].combo_results = {PRPMinContourHitInfo{}};
    rts[2].expansion_exhausted = true;
    std::vector<PRPMinContourHitInfo> selected(3);
    std::vector<SceneParams::PRPDebugInfo> infos;
    select_runtime_best_results(selected, infos, rts, {0, 1, 2}, false);
    EXPECT_EQ(selected[0].combo_idx, 1u);
    EXPECT_EQ(selected[0].hits.size(), 2u);
    for (const uint32_t c : {1u, 2u}) {
        EXPECT_TRUE(selected[c].terminal);
        EXPECT_EQ(selected[c].contour_idx, c);
        EXPECT_TRUE(selected[c].hits.empty());
        EXPECT_EQ(selected[c].kring_src, 0xFFFFFFFFu);
    }
    EXPECT_EQ(live.count("prp_response_contour_count"), 1u);
    EXPECT_EQ(live.count("prp_no_response_contour_count"), 2u);
    // Clearing the hits in the runtime must not reach the selected result, so later changes to a
    // runtime cannot alter what was chosen.
    rts[0].combo_results[1].hits.clear();  // the selection holds its own copy
    EXPECT_EQ(selected[0].hits.size(), 2u);
    // With the last argument true the counters accumulate: contour 1 adds one no-response, 2
    // becomes 3, and the response count stays at 1.
    select_runtime_best_results(selected, infos, rts, {1}, true);
    EXPECT_EQ(live.count("prp_response_contour_count"), 1u);
    EXPECT_EQ(live.count("prp_no_response_contour_count"), 3u);
    // With false the counters restart, even for an empty contour list, so both are written as zero
    // rather than keeping 1 and 3.
    select_runtime_best_results(selected, infos, rts, {}, false);
    EXPECT_EQ(live.count("prp_response_contour_count") + live.count("prp_no_response_contour_count"), 0u);

    // With prp_debug the combo statistics go to the contours that have a record.
    live.params->prp_debug = true;
    // Two records for three contours: contour 2 is selected as well but has no record, and must be
    // skipped without indexing past the end.
    infos.resize(2);
    select_runtime_best_results(selected, infos, rts, {0, 1, 2}, false);
    EXPECT_EQ(infos[0].uint_stats.at("prp.c0.combo_count"), 2u);
    EXPECT_EQ(infos[1].uint_stats.at("prp.c1.combo_count"), 0u);
}

TEST(PrpResponseSelectionDeathTest, NoResultWithoutAnExhaustedExpansionIsFatal) {
    SelectionParams live;
    std::vector<PrpStandardContourRuntime> rts(1);
    // The runtime sits at position 0 but carries contour index 4, so the message shows that the
    // reported number is the runtime's own contour_idx. The expansion_exhausted flag stays unset,
    // which is what makes the missing result fatal.
    rts[0].contour_idx = 4;
    std::vector<PRPMinContourHitInfo> selected(1);
    std::vector<SceneParams::PRPDebugInfo> infos;
    EXPECT_DEATH(select_runtime_best_results(selected, infos, rts, {0}, false),
                 "PRP contour 4 has no selectable response without an explicit no-response terminal state\\.");
}

// Builds a hit from its type and vertices, with every other field zero. Type 0 is a vertex against
// a face, 1 an edge against an edge and 2 a face against a vertex, so a vertex uses one slot, an
// edge two and a face three. The tests put 9 in unused slots, an index beyond their five key
// lists.
HitInfo key_hit(int32_t type, std::array<uint32_t, 3> src, std::array<uint32_t, 3> dst) {
    HitInfo h;
    std::memset(&h, 0, sizeof(h));
    h.type = type;
    std::copy(src.begin(), src.end(), h.src_verts);
    std::copy(dst.begin(), dst.end(), h.dst_verts);
    return h;
}

TEST(PrpResponseSelection, ContoursOneHitReaches) {
    // Vertex 0 lies on contour 0 side 0 and contour 2 side 1; the face (1, 2,
    // 3) on contour 0 side 1 and contour 2 side 0; vertex 4 on contour 2 side 1 only.
    const std::vector<std::vector<uint32_t>> keys{{0, 5}, {1, 4}, {1, 4, 7}, {1, 4}, {5}};
    // A key is twice the contour plus the side, so 5 means contour 2 side 1. Vertex 0 has keys 0
    // and 5; the face has the keys shared by all its vertices, {1, 4}, and loses 7 because only
    // vertex 2 has it. Keys 5 and 4 join the two sides of contour 2; contour 0 is the one asking
    // and is left out.
    EXPECT_EQ(get_adj_contours(key_hit(0, {0, 9, 9}, {1, 2, 3}), keys, 0), (std::vector<uint32_t>{2}));
    EXPECT_EQ(get_adj_contours(key_hit(0, {0, 9, 9}, {1, 2, 3}), keys, 2), (std::vector<uint32_t>{0}))
        << "seen from contour 2, its own keys do not count";
    // The same rule with the face as source: its shared keys {1, 4} meet key 5 of vertex 4, again
    // on contour 2.
    EXPECT_EQ(get_adj_contours(key_hit(2, {1, 2, 3}, {4, 9, 9}), keys, 0), (std::vector<uint32_t>{2}));
    // For two edges the keys are intersected per edge: (1, 3) gives {1, 4}, and (0, 4) gives {5}
    // from {0, 5} and {5}. Only contour 2 is on both.
    EXPECT_EQ(get_adj_contours(key_hit(1, {1, 3, 9}, {0, 4, 9}), keys, 0), (std::vector<uint32_t>{2}));
    // The target face mixes {1, 4} with {0, 5}, so its vertices have no key in common and the hit
    // reaches nothing.
    EXPECT_EQ(get_adj_contours(key_hit(0, {2, 9, 9}, {1, 3, 0}), keys, 0), std::vector<uint32_t>{})
        << "primitives that share no contour side";
    // An unknown hit type gives an empty list instead of an abort.
    EXPECT_EQ(get_adj_contours(key_hit(7, {0, 0, 0}, {1, 1, 1}), keys, 0), std::vector<uint32_t>{});

    using namespace SetOperation;
    // Both inputs are in ascending order here, and the results keep that order.
    EXPECT_EQ(get_elements_in_both_A_and_B({1, 3, 5, 7}, {0, 3, 4, 7, 9}), (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(A_remove_B({1, 3, 5, 7}, {0, 3, 4, 7, 9}), (std::vector<uint32_t>{1, 5}));
    EXPECT_EQ(get_elements_in_both_A_and_B({}, {1}), std::vector<uint32_t>{});
    // Removing nothing returns the input whole, including the largest uint32_t value.
    EXPECT_EQ(A_remove_B({2, 0xFFFFFFFFu}, {}), (std::vector<uint32_t>{2, 0xFFFFFFFFu}));
}

TEST(PrpResponseSelection, MergeNeighboursShareTheTwoObjectsInEitherOrder) {
    SelectionParams live;
    // The hit of contour 0 reaches contours 1 and 2; contour 1 is unresolved.
    const std::vector<std::vector<uint32_t>> keys{{0, 2, 5}, {1, 3, 4}, {1, 3, 4, 7}, {1, 3, 4}, {5}};
    // Keys 2 and 3 are the two sides of contour 1, added to the lists of the previous test, so the
    // hit reaches contour 1 as well as contour 2.
    std::vector<PRPMinContourHitInfo> selected(3);
    selected[0].hits = {key_hit(0, {0, 9, 9}, {1, 2, 3})};
    selected[0].area = 0.25f;
    // The fill values 99 and -1 tell an entry that was overwritten from one that was left alone.
    std::vector<std::vector<uint32_t>> adjacency(3, {99});
    std::vector<float> areas(3, -1.0f);
    struct Case {
        std::array<uint32_t, 2> ids0, ids2;
        std::vector<uint32_t> expected;
    };
    // The object pair is compared without regard to order, so (3, 5) matches (5, 3). Sharing one
    // object is not enough: (3, 5) against (3, 6) gives no neighbour. Two pairs that are equal but
    // hold the unresolved id 0xFFFFFFFF do not match either.
    for (const Case& c : {Case{{3, 5}, {5, 3}, {2}}, Case{{3, 5}, {3, 5}, {2}}, Case{{3, 5}, {3, 6}, {}},
                          Case{{0xFFFFFFFFu, 5}, {0xFFFFFFFFu, 5}, {}}}) {
        const std::vector<std::array<uint32_t, 2>> ids{c.ids0, {0xFFFFFFFFu, 0xFFFFFFFFu}, c.ids2};
        prp_capture_pre_finalize_contour_merge_data(adjacency, areas, selected, {0}, keys, ids);
        EXPECT_EQ(adjacency[0], c.expected);
        EXPECT_EQ(areas[0], 0.25f);
        EXPECT_EQ(adjacency[1], std::vector<uint32_t>{99}) << "contours outside the list stay";
    }
    // One area too few for three contours: the sizes must agree before anything is written by
    // contour index.
    std::vector<float> short_areas(2);
    const std::vector<std::array<uint32_t, 2>> ids(3);
    EXPECT_DEATH(prp_capture_pre_finalize_contour_merge_data(adjacency, short_areas, selected, {0}, keys, ids),
                 "Pre-finalize contour merge storage mismatch: selected 3, adjacency 3, area 2, object ids 3\\.");
    // Index 3 is the first one past the three contours, which pins the bound as exclusive.
    EXPECT_DEATH(prp_capture_pre_finalize_contour_merge_data(adjacency, areas, selected, {3}, keys, ids),
                 "Pre-finalize contour merge target 3 exceeds contour count 3\\.");
}

// Contours take their turn by descending area, the smaller index first on a tie. One that still
// has its response suppresses the active neighbours it lists, but not those ranked above it. A
// suppressed contour therefore always has a neighbour that kept its response.
TEST(PrpResponseSelection, SuppressionKeepsEveryIntersectionAnswered) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint32_t>> adjacency;
        std::vector<float> areas;
        std::vector<uint32_t> active, suppressed;
    };
    // In the first row both areas are 1, so index 0 goes first and 1 is suppressed; in the second,
    // areas 1 and 2 reverse that. The row with active list {2, 0, 1} also shows that the list need
    // not be sorted.
    const std::vector<Case> cases{
        {"equal areas listing each other: the smaller index keeps", {{1}, {0}}, {1, 1}, {0, 1}, {1}},
        {"the larger area keeps", {{1}, {0}}, {1, 2}, {0, 1}, {0}},
        // Only the smaller b lists the larger a: b does not take a's response.
        {"asymmetric: a smaller contour never suppresses a larger one", {{}, {0}}, {3, 1}, {0, 1}, {}},
        {"asymmetric the other way", {{1}, {}}, {3, 1}, {0, 1}, {1}},
        // a (3) covers b (1); c (2) lists a: a keeps its response, so b stays covered.
        {"a contour that suppressed another keeps its own", {{1}, {}, {0}}, {3, 1, 2}, {0, 1, 2}, {1}},
        {"inactive neighbours are left alone", {{1, 2}, {}, {}}, {5, 1, 1}, {0, 1}, {1}},
        {"self and empty lists", {{0}, {}, {}}, {1, 1, 1}, {2, 0, 1}, {}},
        {"nothing active", {{1}, {0}}, {1, 1}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(prp_select_pre_finalize_contours_to_suppress(c.adjacency, c.areas, c.active), c.suppressed);
    }
}

TEST(PrpResponseSelectionDeathTest, BrokenMergeGraphsAreFatal) {
    // Contour 1 lists neighbour 5 in a graph of two. Only the last check is meant to get as far as
    // that entry; the earlier ones stop on their own fault first.
    const std::vector<std::vector<uint32_t>> adj{{1}, {5}};
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1}, {0}),
                 "Pre-finalize contour merge area count 1 does not match adjacency count 2\\.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1, 1}, {2}),
                 "Active contour 2 exceeds pre-finalize merge graph size 2\\.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1, 1}, {0, 0}),
                 "Active contour 0 is duplicated in pre-finalize merge selection\\.");
    // A NaN area cannot be ranked, since every ordering comparison with it is false, so it has to
    // be rejected before the areas decide an order.
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {std::numeric_limits<float>::quiet_NaN(), 1}, {0}),
                 "Contour 0 has non-finite pre-finalize penetration area nan during merge selection\\.");
    // Contour 1 has the larger area, so contour 0, which lists it, cannot suppress it first and
    // its bad neighbour is read.
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1, 2}, {0, 1}),
                 "Contour 1 merge adjacency 5 exceeds graph size 2\\.");
}

// A scene expanded and selected with the host callbacks.
struct SelectedScene {
    // Members are initialised in declaration order, and eval and selected are both built from
    // scene, so scene must stay first.
    prp_test::Scene scene;
    prp_test::Evaluation eval;
    std::vector<PRPMinContourHitInfo> selected;
    SelectedScene()
        : scene(untangling_scenes::box_through_cloth(7)),
          eval(scene, {tavra::float3{0, 1, 0}, tavra::float3{0, -1, 0}, tavra::float3{1, 0, 0}}),
          selected(scene.contour_count()) {
        const auto ids = eval.all_contours();
        // Evaluation has to come before selection: it fills the results in the runtimes, and
        // selection aborts on a contour with neither a usable result nor an exhausted expansion.
        evaluate_current_runtime_directions_template(eval.runtimes, ids, false,
                                                     prp_host_candidate_builder(eval.context, eval.runtimes),
                                                     prp_host_combo_evaluator(eval.context, eval.runtimes));
        std::vector<SceneParams::PRPDebugInfo> none;
        select_runtime_best_results(selected, none, eval.runtimes, ids, false);
    }
    // Rescores s in place, so callers pass a copy and keep selected as the baseline. The
    // untangling and collision buffers are passed by pointer, which lets a test corrupt them and
    // have finalisation see it.
    void finalize(std::vector<PRPMinContourHitInfo>& s) {
        const auto& m = scene.rig.host_mesh;
        prp_finalize_selected_best_hit_infos(s, eval.runtimes, eval.all_contours(), &scene.rig.host_untangling,
                                             &scene.rig.host_collision, &m, m.sa_face_area, m.sa_edge_area,
                                             m.sa_vert_area, eval.face_normals, eval.edge_normals, eval.vert_normals);
    }
};

TEST(PrpResponseSelection, FinalisationRescoresTheSelectedHits) {
    SelectedScene s;
    const auto& m = s.scene.rig.host_mesh;
    std::vector<PRPMinContourHitInfo> final = s.selected;
    s.finalize(final);
    bool answered = false;
    for (size_t c = 0; c < final.size(); c++) {
        SCOPED_TRACE(c);
        const PRPMinContourHitInfo& before = s.selected[c];
        const PRPMinContourHitInfo& after = final[c];
        // A contour without a response has no hits to score; it only has to keep its terminal
        // state.
        if (before.terminal) {
            EXPECT_TRUE(after.terminal);
            continue;
        }
        // The expected values come from scoring the finalised hits directly with the same areas
        // and normals, so depth, objective, cost and area are compared exactly, without a
        // tolerance.
        const PRPPenetrationEval p = prp_eval_penetration_v2(after.hits, m.sa_face_area, m.sa_edge_area, m.sa_vert_area,
                                                             m.sa_vert_mass, s.eval.face_normals, s.eval.edge_normals,
                                                             s.eval.vert_normals);
        EXPECT_EQ(after.depth, p.depth);
        EXPECT_EQ(after.objective, p.objective);
        EXPECT_EQ(after.cost, p.cost);
        EXPECT_EQ(after.area, p.area);
        EXPECT_EQ(after.hit_count, after.hits.size());
        // The anchors of a contour are its EF pairs, so the total comes from the runtime and not
        // from the hits.
        EXPECT_EQ(after.boundary_anchor_count, s.eval.runtimes[c].ef_pair_ids.size());
        EXPECT_LE(after.covered_anchor_count, after.boundary_anchor_count);
        EXPECT_EQ(after.covered_anchor_count, before.covered_anchor_count) << "the evaluator's coverage rule";
        EXPECT_EQ(after.combo_idx, before.combo_idx);
        EXPECT_EQ(after.kring_src, before.kring_src);
        answered = answered || after.covered_anchor_count > 0;
    }
    // Without this the loop would also pass if every contour were terminal or covered no anchor.
    EXPECT_TRUE(answered);
    // A selected result whose hits were dropped is scored as having none.
    std::vector<PRPMinContourHitInfo> dropped = s.selected;
    dropped[0].hits.clear();
    // The flag is cleared too, so the empty result goes through scoring and is not taken for a
    // no-response contour.
    dropped[0].terminal = false;
    s.finalize(dropped);
    EXPECT_EQ(dropped[0].covered_anchor_count + dropped[0].hit_count, 0u);
    EXPECT_EQ(dropped[0].depth + dropped[0].objective, 0.0f);
    // The anchor total stays even with no hits, so the contour counts as uncovered rather than as
    // having nothing to cover.
    EXPECT_EQ(dropped[0].boundary_anchor_count, s.eval.runtimes[0].ef_pair_ids.size());

    PRPMinContourHitInfo cleared = s.selected[0];
    prp_clear_suppressed_contour_response(cleared, 7);
    EXPECT_EQ(cleared.contour_idx, 7u);
    // A suppressed contour differs from a no-response one: terminal is false and
    // frontier_converged is true.
    EXPECT_TRUE(cleared.hits.empty() && !cleared.terminal && cleared.frontier_converged);
    // Zero capacity means the hit storage is released, not merely emptied.
    EXPECT_EQ(cleared.hits.capacity(), 0u);
    EXPECT_EQ(cleared.kring_src, 0xFFFFFFFFu);
}

TEST(PrpResponseSelectionDeathTest, BrokenSelectionsAreFatalAtFinalisation) {
    SelectedScene s;
    // Finds the first contour with hits, since the edits below change hits[0].
    uint32_t c = 0;
    while (c < s.selected.size() && s.selected[c].hits.empty()) c++;
    ASSERT_LT(c, s.selected.size());
    // Each edit works on a new copy of the selection, so one broken field does not carry over to
    // the next check. Changes to the scene buffers are made outside this lambda and do persist, so
    // they are undone by hand.
    const auto broken = [&](auto&& edit) {
        std::vector<PRPMinContourHitInfo> sel = s.selected;
        edit(sel[c]);
        s.finalize(sel);
    };
    const uint32_t V = s.scene.rig.host_mesh.num_verts;
    // Terminal means no response, which contradicts a result that still holds hits.
    EXPECT_DEATH(broken([](PRPMinContourHitInfo& r) { r.terminal = true; }),
                 fmt::format("PRP no-response contour {} unexpectedly contains [0-9]+ materialized Hits\\.", c));
    EXPECT_DEATH(broken([](PRPMinContourHitInfo& r) { r.hits[0].side = 2; }),
                 "Finalized PRP Hit has invalid source mesh role 2\\.");
    EXPECT_DEATH(broken([&](PRPMinContourHitInfo& r) { r.hits[0].src_verts[0] = V; }),
                 fmt::format("Finalized PRP source vertex {} exceeds vertex count {}\\.", V, V));
    // V + 1 instead of V, so the number in the message also differs from that of the source check.
    EXPECT_DEATH(broken([&](PRPMinContourHitInfo& r) { r.hits[0].dst_verts[0] = V + 1; }),
                 fmt::format("Finalized PRP target vertex {} exceeds vertex count {}\\.", V + 1, V));
    const uint32_t pair = s.eval.runtimes[c].ef_pair_ids[0];
    s.scene.rig.host_untangling.ef_pair_mesh_index[pair] = 3;
    EXPECT_DEATH(broken([](PRPMinContourHitInfo&) {}),
                 fmt::format("Finalized PRP EF pair {} has invalid mesh role 3\\.", pair));
    // Back to a valid role, or the next check would die on the role before it reaches the vertex.
    s.scene.rig.host_untangling.ef_pair_mesh_index[pair] = 0;
    uint32_t& id = s.scene.rig.host_collision.narrow_phase_list_ef[pair].indices[3];
    const uint32_t kept = id;
    // With or without its top bit this value is at least V, so it names no vertex either way.
    id = V | 0x80000000u;
    EXPECT_DEATH(broken([](PRPMinContourHitInfo&) {}),
                 fmt::format("Finalized PRP EF pair {} references a vertex outside {} vertices\\.", pair, V));
    id = kept;
    // The size of the pair array is the first index past its end. This change is not undone,
    // because no check follows it.
    s.eval.runtimes[c].ef_pair_ids.push_back(uint32_t(s.scene.rig.host_untangling.ef_pair_mesh_index.size()));
    EXPECT_DEATH(broken([](PRPMinContourHitInfo&) {}), "Finalized PRP contour pair [0-9]+ exceeds EF storage\\.");
}

}  // namespace
}  // namespace qlt

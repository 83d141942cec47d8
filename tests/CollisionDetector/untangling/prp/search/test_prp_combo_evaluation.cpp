// The CPU evaluation of one combo on the shared scenes: results that do not
// depend on how contours are batched or on the task count, kept hits that are
// one boundary-attached cluster of the candidates scored as such, whole-object
// mode, contours without targets or outside the list, and the fatal checks.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/CollisionDetector/untangling/prp/prp_hit_adjacency.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;
using tavra::float3;

// Evaluates each axis direction on the shared scenes and checks the returned records against the
// runtimes that produced them. EvaluatedScene builds a scene, its evaluation state and its k-ring
// candidates, in that order, because k-ring evaluation reads the candidate lists. The tests then
// pass evaluate a contour list and an index into axis_directions, and get back a vector indexed by
// contour number, not by place in the list. Calls on one evaluation share its hit buckets and
// timing array, so leftovers of one call could reach the next.
const std::vector<float3> axis_directions{float3{0, 1, 0}, float3{0, -1, 0}, float3{1, 0, 0},
                                          float3{-1, 0, 0}, float3{0, 0, 1},  float3{0, 0, -1}};

// Members are initialised in declaration order, so scene has to stay above eval, whose constructor
// takes it. Candidates are built in the constructor body, once the runtimes exist.
struct EvaluatedScene {
    prp_test::Scene scene;
    prp_test::Evaluation eval;
    explicit EvaluatedScene(const prp_test::SceneCase& c) : scene(c.build(c.n)), eval(scene, axis_directions) {
        prp_build_candidates_for_contours(eval.runtimes, eval.all_contours(), &scene.rig.host_mesh,
                                          &scene.rig.host_sim);
    }
};

// Compares exactly, without tolerance, since regrouping the work must not change a single bit. The
// direction is compared as 16 raw bytes and the hits as whole records, so even 0 and -0 differ
// there. The size check comes before the memcmp, which keeps the read inside both lists.
bool same_result(const PRPMinContourHitInfo& a, const PRPMinContourHitInfo& b) {
    return a.contour_idx == b.contour_idx && a.combo_idx == b.combo_idx && std::memcmp(&a.sep_dir, &b.sep_dir, 16) == 0 &&
           a.depth == b.depth && a.volume == b.volume && a.objective == b.objective && a.area == b.area &&
           a.cost == b.cost && a.hit_count == b.hit_count && a.unculled == b.unculled && a.coverage == b.coverage &&
           a.covered_anchor_count == b.covered_anchor_count && a.kring_src == b.kring_src &&
           a.max_frontier_hop_src == b.max_frontier_hop_src && a.max_frontier_hop_dst == b.max_frontier_hop_dst &&
           a.hits.size() == b.hits.size() &&
           (a.hits.empty() || std::memcmp(a.hits.data(), b.hits.data(), a.hits.size() * sizeof(HitInfo)) == 0);
}

// Looks at the lists inside the four tables and not at the table sizes, so tables that stay
// allocated between calls still count as empty.
bool buckets_empty(const PrpHitBuckets& b) {
    for (const auto* table : {&b.vert, &b.edge, &b.face, &b.fv_vert})
        for (const auto& bucket : *table)
            if (!bucket.empty()) return false;
    return true;
}

class PrpComboEvaluationScenes : public testing::TestWithParam<prp_test::SceneCase> {};

TEST_P(PrpComboEvaluationScenes, ResultsDoNotDependOnBatchingOrTaskCount) {
    EvaluatedScene s(GetParam());
    const auto contours = s.eval.all_contours();
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++) {
        SCOPED_TRACE(combo);
        const auto together = s.eval.evaluate(contours, combo);
        // The next evaluate call uses the same buckets, so a hit left behind here could show up in
        // another contour's result.
        EXPECT_TRUE(buckets_empty(s.eval.buckets));
        ASSERT_EQ(together.size(), contours.size());
        for (const uint32_t c : contours) {
            // A batch of one contour still returns a vector indexed by contour number, hence
            // alone[c] and not alone[0].
            const auto alone = s.eval.evaluate({c}, combo);
            EXPECT_TRUE(same_result(alone[c], together[c])) << "contour " << c;
        }
        // The limit holds until the end of this loop pass, so it covers the serial run below,
        // while the first two kinds of run of the next combo are again free of it.
        tavra::fiber::TaskLimit one(1);
        const auto serial = s.eval.evaluate(contours, combo);
        for (const uint32_t c : contours) EXPECT_TRUE(same_result(serial[c], together[c])) << "contour " << c;
    }
}

// The binary search needs an ascending list. On an unsorted one it could miss an id that is
// present, so this helper also relies on the order of the candidate, range and key lists it is
// given.
bool sorted_has(const std::vector<uint32_t>& list, uint32_t id) { return std::binary_search(list.begin(), list.end(), id); }

// Hits are connected when each reaches every other through hit adjacency.
bool connected(const std::vector<HitInfo>& hits, const MeshData<std::vector>& m) {
    // The buckets hold positions in the hit list, filed under the source element: vertex for type
    // 0, edge for type 1, face for the rest. find_adjacent_hits takes them to look up neighbours.
    std::vector<std::vector<uint32_t>> vb(m.num_verts), eb(m.num_edges), fb(m.num_faces);
    for (uint32_t i = 0; i < hits.size(); i++)
        (hits[i].type == 0 ? vb : hits[i].type == 1 ? eb : fb)[hits[i].src_id].push_back(i);
    std::vector<uint8_t> seen(hits.size(), 0);
    // The breadth-first walk starts at hit 0, so the list must not be empty. The caller skips
    // empty results before it gets here.
    std::deque<uint32_t> queue{0};
    seen[0] = 1;
    size_t reached = 1;
    while (!queue.empty()) {
        const uint32_t i = queue.front();
        queue.pop_front();
        // A hit is marked when it is queued, not when it is taken out, so one that is adjacent to
        // several others is counted once and reached can be compared with the list size.
        for (const uint32_t j : find_adjacent_hits(hits, i, &m, vb, eb, fb, 1, 0, nullptr, 0))
            if (!seen[j]) seen[j] = 1, reached++, queue.push_back(j);
    }
    return reached == hits.size();
}

TEST_P(PrpComboEvaluationScenes, KeptHitsAreOneBoundaryAttachedClusterOfTheCandidates) {
    EvaluatedScene s(GetParam());
    const auto& m = s.scene.rig.host_mesh;
    // Counts the results that cover at least one anchor over all combos. Without it the test would
    // pass on a scene where each result is empty and the loop over hits never runs.
    uint32_t answered = 0;
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++) {
        const auto results = s.eval.evaluate(s.eval.all_contours(), combo);
        for (uint32_t c = 0; c < results.size(); c++) {
            SCOPED_TRACE(testing::Message() << "contour " << c << " combo " << combo);
            const PRPMinContourHitInfo& r = results[c];
            const PrpStandardContourRuntime& rt = s.eval.runtimes[c];
            EXPECT_EQ(r.contour_idx, c);
            EXPECT_EQ(r.combo_idx, combo);
            EXPECT_TRUE(all(r.sep_dir == axis_directions[combo]));
            EXPECT_EQ(r.kring_src, rt.kring[0]);
            EXPECT_EQ(r.kring_dst, rt.kring[1]);
            EXPECT_FALSE(r.full_mesh_evaluated);
            EXPECT_GE(r.unculled, r.hit_count);
            ASSERT_EQ(r.hit_count, r.hits.size());
            if (r.hits.empty()) continue;
            bool attached = false;
            int32_t last_type = 0;
            for (const HitInfo& h : r.hits) {
                // With side 0 the source lies on side 0 of the contour and the target on side 1,
                // which is why sources are looked up in candidate lists [0] and targets in [1].
                EXPECT_EQ(h.side, 0);
                EXPECT_GE(h.type, last_type) << "VF, then EE, then FV";
                last_type = h.type;
                if (h.type == 0) {
                    EXPECT_TRUE(sorted_has(rt.candidate_verts[0], h.src_id));
                    EXPECT_TRUE(sorted_has(rt.candidate_faces[1], h.dst_id));
                } else if (h.type == 1) {
                    EXPECT_TRUE(sorted_has(rt.candidate_edges[0], h.src_id)) << "a global edge id";
                    EXPECT_TRUE(sorted_has(rt.candidate_edges[1], h.dst_id));
                    // Reading the edge table at src_id must give the hit's own first vertex. A
                    // position within the candidate list would in general lead to another edge.
                    EXPECT_EQ(m.sa_edges[h.src_id].x, h.src_verts[0]);
                } else {
                    EXPECT_TRUE(sorted_has(rt.candidate_faces[0], h.src_id));
                    EXPECT_TRUE(sorted_has(rt.candidate_verts[1], h.dst_id));
                }
                const PrpHitVertexCounts n = prp_hit_vertex_counts(h.type);
                bool on = true;
                // A vertex's key list holds 2 * c when it lies on side 0 of contour c's boundary
                // and 2 * c + 1 for side 1, so contour 3 uses keys 6 and 7. A hit is attached only
                // if all its source vertices carry the first key and all its target vertices the
                // second.
                for (uint32_t k = 0; k < n.src; k++) on = on && sorted_has(s.eval.keys[h.src_verts[k]], 2 * c);
                for (uint32_t k = 0; k < n.dst; k++) on = on && sorted_has(s.eval.keys[h.dst_verts[k]], 2 * c + 1);
                // One attached hit is enough for the whole cluster, as the others only have to be
                // connected to it.
                attached = attached || on;
            }
            EXPECT_TRUE(attached) << "the cluster touches the contour on both sides";
            EXPECT_TRUE(connected(r.hits, m));
            // The copy keeps the contour, combo and k-ring levels, and the call below writes the
            // scores again from the kept hits alone. An exact match shows that the stored scores
            // belong to these hits and not to a larger list.
            PRPMinContourHitInfo rescored = r;
            prp_fill_combo_eval_info(rescored, rt, r.hits, &s.scene.rig.host_untangling, &s.scene.rig.host_collision,
                                     &m, m.sa_face_area, m.sa_edge_area, m.sa_vert_area, s.eval.face_normals,
                                     s.eval.edge_normals, s.eval.vert_normals);
            EXPECT_TRUE(same_result(rescored, r));
            answered += r.covered_anchor_count > 0;
        }
    }
    EXPECT_GT(answered, 0u) << "some combo covers an EF pair";
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrpComboEvaluationScenes, testing::ValuesIn(prp_test::scene_cases),
                         [](const auto& info) { return prp_test::scene_case_name(info.param); });

TEST(PrpComboEvaluation, WholeObjectModeCastsFromAndAtTheWholeObjects) {
    EvaluatedScene s(prp_test::scene_cases[1]);
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++) {
        // The last argument turns k-ring mode off. Both levels then read 0xFFFFFFFF and the
        // full-mesh flag is set, where the k-ring test above expects the runtime's levels and a
        // cleared flag.
        const auto results = s.eval.evaluate({0}, combo, false);
        const PRPMinContourHitInfo& r = results[0];
        EXPECT_EQ(r.kring_src, 0xFFFFFFFFu);
        EXPECT_EQ(r.kring_dst, 0xFFFFFFFFu);
        EXPECT_TRUE(r.full_mesh_evaluated);
        for (const HitInfo& h : r.hits) {
            const auto& rt = s.eval.runtimes[0];
            // Sources are checked against the runtime's whole-object ranges on side 0, picked by
            // hit type: vertices for VF, edges for EE, faces for FV.
            const auto& src = h.type == 0 ? rt.range_verts[0] : h.type == 1 ? rt.range_edges[0] : rt.range_faces[0];
            EXPECT_TRUE(sorted_has(src, h.src_id));
        }
    }
}

TEST(PrpComboEvaluation, ContoursWithoutTargetsOrOutsideTheList) {
    EvaluatedScene s(prp_test::scene_cases[2]);
    ASSERT_GT(s.eval.runtimes.size(), 0u);
    PrpStandardContourRuntime& rt = s.eval.runtimes[0];
    // These three lists are enough to stop all hit types: VF loses its target faces, EE its target
    // edges and FV its source faces. The vertex lists and the source edges may stay filled.
    for (auto* list : {&rt.candidate_faces[0], &rt.candidate_faces[1], &rt.candidate_edges[1]}) list->clear();
    // Clearing the timings first means that a value above zero afterwards comes from this call,
    // and that a zero shows a contour was not touched.
    std::fill(s.eval.raycast_ms.begin(), s.eval.raycast_ms.end(), 0.0);
    const auto results = s.eval.evaluate({0}, 2);
    const PRPMinContourHitInfo& r = results[0];
    EXPECT_EQ(r.unculled, 0u) << "no targets, no request";
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_EQ(r.depth + r.objective + r.cost, 0.0f);
    EXPECT_EQ(r.boundary_anchor_count, 0u) << "not scored";
    EXPECT_EQ(r.combo_idx, 2u);
    EXPECT_EQ(r.kring_src, rt.kring[0]);
    EXPECT_GT(s.eval.raycast_ms[0], 0.0);
    // Contours that were not asked for still have an entry in the returned vector, and it must
    // equal a default-constructed record.
    const PRPMinContourHitInfo initial;
    for (uint32_t c = 1; c < results.size(); c++) {
        EXPECT_TRUE(same_result(results[c], initial)) << c;
        EXPECT_EQ(s.eval.raycast_ms[c], 0.0);
    }
}

// Runtimes in the sparse form, which list no whole objects, cast in k-ring
// mode but refuse the whole-object mode rather than cast nothing.
TEST(PrpComboEvaluationDeathTest, WholeObjectsOfSparseRuntimesAreFatal) {
    // EvaluatedScene has no argument for the table form, so the same steps are written out here
    // with the sparse form passed in.
    const prp_test::SceneCase& c = prp_test::scene_cases[1];
    prp_test::Scene scene(c.build(c.n));
    prp_test::Evaluation eval(scene, axis_directions, PrpBoundaryTableForm::sparse);
    prp_build_candidates_for_contours(eval.runtimes, eval.all_contours(), &scene.rig.host_mesh, &scene.rig.host_sim);
    ASSERT_TRUE(eval.runtimes[0].sparse_tables);
    uint32_t found = 0;
    // Summing over the six combos shows that k-ring mode does work on these runtimes, so the
    // failure expected below is tied to the whole-object mode and not to a broken setup.
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++) found += eval.evaluate({0}, combo)[0].unculled;
    EXPECT_GT(found, 0u);
    EXPECT_DEATH(eval.evaluate({0}, 0, false),
                 "PRP whole-object evaluation of contour 0, whose runtime holds sparse boundary tables\\.");
}

TEST(PrpComboEvaluationDeathTest, ContourOrComboWithoutARuntimeIsFatal) {
    EvaluatedScene s(prp_test::scene_cases[1]);
    // The runtimes are numbered 0 to n - 1, so n is the first index past the end, and the message
    // names it both as the contour and as the runtime count.
    const uint32_t n = uint32_t(s.eval.runtimes.size());
    EXPECT_DEATH(s.eval.evaluate({n}, 0), fmt::format("PRP combo evaluation of contour {} with {} runtimes", n, n));
    // Contour 0 is valid here, so only the combo can fail: six directions give combos 0 to 5.
    EXPECT_DEATH(s.eval.evaluate({0}, 6), "PRP combo 6 evaluated for contour 0 with 6 combos\\.");
}

}  // namespace
}  // namespace qlt

// Candidate primitives at k-ring levels: the rings of the shared scenes'
// contours against a breadth-first ring walk of the mesh, the intrinsic side
// filter against a direct evaluation of its rule, the side value, the vertex
// test's forms on a hand-made runtime, when the filter applies, the parallel
// build and the fatal checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <deque>
#include <limits>
#include <optional>

#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using tavra::float3;
// Builds contour runtimes from shared mesh scenes or by hand, runs the candidate builder on them,
// and compares the vertex, edge and face lists it leaves with lists worked out here in a slower,
// plainer way. The expected path runs from hop counts to ring lists and then, when the side filter
// is on, through a second restatement of its rule. A runtime is often reused for several levels,
// so its lists must be replaced while its memoised distances persist. The constant below serves
// both as the unlimited ring level and as the hop of a vertex the walk never reached.
constexpr uint32_t whole = 0xFFFFFFFFu;

// Hops from side s's boundary by a breadth-first walk inside the side's object.
std::vector<uint32_t> ring_walk_hops(const MeshData<std::vector>& m, const PrpStandardContourRuntime& r, uint32_t s) {
    std::vector<uint32_t> hop(m.num_verts, whole);
    std::deque<uint32_t> queue;
    // All boundary vertices start at hop 0, so a later hop counts edges to the nearest of them.
    // The comma keeps both the marking and the push inside the loop.
    for (const uint32_t b : r.boundary_verts[s]) hop[b] = 0, queue.push_back(b);
    while (!queue.empty()) {
        const uint32_t v = queue.front();
        queue.pop_front();
        // A vertex gets its hop when it is queued, so it is queued once at most, and the first-in
        // first-out order makes that first hop the smallest one.
        for (const uint32_t u : m.vert_adj_verts[v])
            if (m.sa_vert_mesh_id[u] == r.object_id[s] && hop[u] == whole) hop[u] = hop[v] + 1, queue.push_back(u);
    }
    return hop;
}

// Ids in ascending order for one side, so comparing these lists with a runtime's also checks the
// order of its candidates.
struct Rings {
    std::vector<uint32_t> verts, edges, faces;
};

// An edge or face belongs to the ring when all its corners lie within k hops. A face with corner
// hops 1, 1 and 2 is out at level 1 and in at level 2.
Rings ring_oracle(const MeshData<std::vector>& m, const PrpStandardContourRuntime& r, uint32_t s, uint32_t k) {
    const std::vector<uint32_t> hop = ring_walk_hops(m, r, s);
    // At the unlimited level the hop test passes for unreached vertices too, so pieces of the
    // object not connected to the boundary are included. The object test is then what keeps other
    // objects out.
    const auto in = [&](uint32_t v) { return m.sa_vert_mesh_id[v] == r.object_id[s] && hop[v] <= k; };
    Rings out;
    for (uint32_t v = 0; v < m.num_verts; v++)
        if (in(v)) out.verts.push_back(v);
    for (uint32_t e = 0; e < m.num_edges; e++)
        if (in(m.sa_edges[e].x) && in(m.sa_edges[e].y)) out.edges.push_back(e);
    for (uint32_t f = 0; f < m.num_faces; f++)
        if (in(m.sa_faces[f].x) && in(m.sa_faces[f].y) && in(m.sa_faces[f].z)) out.faces.push_back(f);
    return out;
}

// Turns the side filter off so that a test sees the plain rings.
PrpIntrinsicSideSettings filter_off() {
    PrpIntrinsicSideSettings s;
    s.enabled = false;
    return s;
}

class PrpKringScenes : public testing::TestWithParam<prp_test::SceneCase> {};

TEST_P(PrpKringScenes, RingsMatchABreadthFirstWalk) {
    prp_test::Scene scene(GetParam().build(GetParam().n));
    const auto& m = scene.rig.host_mesh;
    // Without a contour the loop below would check nothing and still pass.
    ASSERT_GT(scene.contour_count(), 0u);
    for (uint32_t c = 0; c < scene.contour_count(); c++) {
        // One runtime serves all levels of a contour, so a build that kept entries from the level
        // before would be noticed.
        PrpStandardContourRuntime r = scene.runtime(c, {});
        for (const uint32_t k : {0u, 1u, 2u, 4u, whole}) {
            SCOPED_TRACE(testing::Message() << "contour " << c << " level " << k);
            // The two sides get different levels, which would expose a swap: 1 with 2, 4 with 5.
            // Adding one to the unlimited level would wrap to 0, so side 1 takes level 1 there.
            build_standard_candidates_at_level(r, k, k == whole ? 1u : k + 1, &m, &scene.rig.host_sim, filter_off());
            EXPECT_FALSE(r.intrinsic_applied);
            for (uint32_t s = 0; s < 2; s++) {
                const uint32_t level = s == 0 ? k : (k == whole ? 1u : k + 1);
                const Rings ring = ring_oracle(m, r, s, level);
                EXPECT_EQ(r.candidate_verts[s], ring.verts);
                EXPECT_EQ(r.candidate_edges[s], ring.edges);
                EXPECT_EQ(r.candidate_faces[s], ring.faces);
                // The counts taken before filtering equal the final ring sizes here because
                // nothing is filtered.
                EXPECT_EQ(r.vertex_count_before[s], ring.verts.size());
                EXPECT_EQ(r.edge_count_before[s], ring.edges.size());
                EXPECT_EQ(r.face_count_before[s], ring.faces.size());
                if (level == 0) {
                    EXPECT_EQ(r.candidate_verts[s], r.boundary_verts[s]);
                }
                if (level == whole) {
                    EXPECT_EQ(r.candidate_verts[s], r.range_verts[s]);
                }
            }
        }
    }
}

// The default rule evaluated directly: rest stage, then the straight-line stage.
bool default_rule_keeps(const PrpStandardContourRuntime& r, const std::vector<float3>& x, uint32_t s, uint32_t v) {
    // FLT_MAX marks an unreachable vertex, so a finite value from half of it upwards counts as no
    // distance, as do infinity and NaN.
    const auto usable = [](float d) { return std::isfinite(d) && d < FLT_MAX / 2; };
    // Measures to the nearest boundary vertex, not to the nearest point on a boundary edge. An
    // empty boundary yields FLT_MAX, which is not usable.
    const auto straight = [&](uint32_t t) {
        float best = FLT_MAX;
        for (const uint32_t b : r.boundary_verts[t]) best = std::min(best, tavra::length(x[v] - x[b]));
        return best;
    };
    const float rs = r.boundary_dists[s][v], ro = r.boundary_dists[1 - s][v];
    // A vertex with no rest distance to its own side is dropped, whatever its position in space
    // says.
    if (!usable(rs)) return false;
    // The value runs from about -1 near the own side to 1 near the other. Distances 0.5 and 0.4
    // give 0.1 / 0.9 = 0.11 and pass; 1.0 and 0.2 give 0.8 / 1.2 = 0.67 and fail. The small term
    // keeps the divisor above zero when both distances are 0. With no rest distance to the other
    // side this stage is skipped and the straight-line stage decides.
    if (usable(ro) && !((rs - ro) / (rs + ro + 1e-6f) <= 0.25f)) return false;
    const float gs = straight(s), go = straight(1 - s);
    // With nothing to measure against on the other side, passing the rest stage is enough.
    if (!usable(go)) return true;
    return (gs - go) / (gs + go + 1e-6f) <= 0.25f;
}

TEST_P(PrpKringScenes, DefaultFilterKeepsWhatItsRuleKeeps) {
    prp_test::Scene scene(GetParam().build(GetParam().n));
    const auto& m = scene.rig.host_mesh;
    const auto& x = scene.rig.host_sim.sa_x;
    const PrpIntrinsicSideSettings defaults;
    size_t removed = 0;
    for (uint32_t c = 0; c < scene.contour_count(); c++) {
        SCOPED_TRACE(c);
        PrpStandardContourRuntime r = scene.runtime(c, {});
        // Largest memoised distance per side so far, carried from one level to the next.
        float widest[2] = {0.0f, 0.0f};
        // The levels rise on the same runtime, so distances memoised at a low level are still
        // there when the larger ring is filtered.
        for (const uint32_t k : {1u, 3u, whole}) {
            build_standard_candidates_at_level(r, k, k, &m, &scene.rig.host_sim, defaults);
            // Stops here if the filter did not run, since the expected lists and the memo checks
            // below assume it did.
            ASSERT_TRUE(r.intrinsic_applied);
            for (uint32_t s = 0; s < 2; s++) {
                const Rings ring = ring_oracle(m, r, s, k);
                const auto keeps = [&](uint32_t v) { return default_rule_keeps(r, x, s, v); };
                std::vector<uint32_t> verts, edges, faces;
                for (const uint32_t v : ring.verts)
                    if (keeps(v)) verts.push_back(v);
                // An edge or face survives when one corner passes, although the ring itself needs
                // all corners within the level. Kept faces can therefore have corners that are
                // missing from the kept vertices.
                for (const uint32_t e : ring.edges)
                    if (keeps(m.sa_edges[e].x) || keeps(m.sa_edges[e].y)) edges.push_back(e);
                for (const uint32_t f : ring.faces)
                    if (keeps(m.sa_faces[f].x) || keeps(m.sa_faces[f].y) || keeps(m.sa_faces[f].z))
                        faces.push_back(f);
                EXPECT_EQ(r.candidate_verts[s], verts);
                EXPECT_EQ(r.candidate_edges[s], edges);
                EXPECT_EQ(r.candidate_faces[s], faces);
                EXPECT_EQ(r.vertex_count_before[s], ring.verts.size());
                // The expected vertices are a subset of the ring, so this unsigned difference
                // cannot wrap.
                removed += ring.verts.size() - verts.size();

                // The memo holds the straight-line distance of every vertex it
                // answered; its range only widens; shortened means shorter than at rest.
                const auto& memo = r.deformed_dist_cache[s];
                float lo = FLT_MAX, hi = 0.0f;
                for (const auto& [v, g] : memo) {
                    lo = std::min(lo, g), hi = std::max(hi, g);
                    EXPECT_EQ(r.deformed_shortened[s].count(v) == 1, r.boundary_dists[s][v] > g) << v;
                }
                EXPECT_EQ(r.deformed_distance_min[s], lo);
                EXPECT_EQ(r.deformed_distance_max[s], hi);
                EXPECT_GE(hi, widest[s]);
                widest[s] = hi;
            }
        }
    }
    // The sum covers all contours and levels of the case. A filter that dropped nothing would
    // leave it at 0.
    if (GetParam().one_object) {
        EXPECT_GT(removed, 0u) << "a self-intersection has vertices nearer the other side";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrpKringScenes, testing::ValuesIn(prp_test::scene_cases),
                         [](const auto& info) { return prp_test::scene_case_name(info.param); });

// Covers the ratio for two usable distances and its fixed values otherwise: -1 when only the
// second is missing, 1 when only the first is, 0 when both are. The expected ratios are formed in
// float arithmetic as well, which is why exact comparison works.
TEST(PrpKringCandidates, NormalizedPhi) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float a, b, phi;
    };
    for (const Case c : {Case{1.0f, 3.0f, (1.0f - 3.0f) / (4.0f + 1e-6f)}, Case{0.0f, 2.0f, -2.0f / (2.0f + 1e-6f)},
                         Case{2.0f, FLT_MAX, -1.0f}, Case{2.0f, inf, -1.0f}, Case{FLT_MAX, 2.0f, 1.0f},
                         Case{inf, 2.0f, 1.0f}, Case{nan, 2.0f, 1.0f}, Case{FLT_MAX, FLT_MAX, 0.0f},
                         Case{inf, inf, 0.0f}, Case{nan, nan, 0.0f}, Case{FLT_MAX / 2, 1.0f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        EXPECT_EQ(compute_normalized_phi(c.a, c.b, 1e-6f), c.phi);
    }
}

// One vertex (id 0) and one boundary vertex per side (ids 1, 2) on the x axis,
// with hand-set rest distances.
struct SideTestRuntime {
    PrpStandardContourRuntime r;
    SimulationData<std::vector> sim;
    // Vertex 0 sits at the origin, so its straight-line distances to the two sides are the
    // absolute values of own_x and other_x, independent of the rest distances passed in.
    SideTestRuntime(float own_x, float other_x, float rest_own, float rest_other) {
        sim.sa_x = {float3{0.0f, 0.0f, 0.0f}, float3{own_x, 0.0f, 0.0f}, float3{other_x, 0.0f, 0.0f}};
        r.boundary_verts = {std::vector<uint32_t>{1}, std::vector<uint32_t>{2}};
        // Indexed by vertex id: entry 0 is the vertex under test, and each boundary vertex is at 0
        // from its own side and unreachable from the other.
        r.boundary_dists = {std::vector<float>{rest_own, 0.0f, FLT_MAX}, std::vector<float>{rest_other, FLT_MAX, 0.0f}};
    }
    // Side 0 is the own side in all cases. The memo lives in r, so repeated calls on one object
    // share it.
    bool keeps(const PrpIntrinsicSideSettings& st) { return intrinsic_side_vertex_predicate(r, 0, st, &sim, 0); }
};

TEST(PrpKringCandidates, VertexTestForms) {
    // The three variants differ from the defaults in a single switch each.
    PrpIntrinsicSideSettings plain, blended, rest_only, deformed_only;
    blended.blended = true;
    rest_only.deformed = false;
    deformed_only.rest = false;
    // Copies the blended settings and changes the weight alone.
    const auto weight = [&](float w) {
        PrpIntrinsicSideSettings s = blended;
        s.blend_weight = w;
        return s;
    };
    struct Case {
        const char* what;
        float own_x, other_x, rest_own, rest_other;
        PrpIntrinsicSideSettings settings;
        bool keep;
    };
    const float far = FLT_MAX;
    // In the weight cases the shortened distance is the smaller of rest and space: 0.5 for the own
    // side and 0.1 for the other, hence 0.4 / 0.6 = 0.67. The rest value is -0.5 / 1.5 = -0.33.
    // Their mean is about 0.17, under the 0.25 threshold, so weight 0.5 still keeps the vertex.
    const std::vector<Case> cases{
        {"on its own boundary", 0.0f, 1.0f, 0.0f, 1.0f, plain, true},
        {"nearer the other side at rest", 1.0f, 0.2f, 1.0f, 0.2f, plain, false},
        {"nearer the other side in space only", 1.0f, 0.2f, 0.2f, 1.0f, plain, false},
        {"... which the rest stage alone keeps", 1.0f, 0.2f, 0.2f, 1.0f, rest_only, true},
        {"unreachable at rest from its own boundary", 0.1f, 5.0f, far, 5.0f, plain, false},
        {"... judged by its shortened distances when blended", 0.1f, 5.0f, far, 5.0f, blended, true},
        {"other side unreachable at rest", 0.1f, 5.0f, 0.1f, far, plain, true},
        {"straight-line stage alone", 1.0f, 0.2f, 0.2f, 1.0f, deformed_only, false},
        // Rest says keep (-0.33), the shortened distances say drop (+0.67):
        // the weight decides.
        {"weight 1: rest value", 1.0f, 0.1f, 0.5f, 1.0f, weight(1.0f), true},
        {"weight 1.5 acts as 1", 1.0f, 0.1f, 0.5f, 1.0f, weight(1.5f), true},
        {"weight 0.5: the mean", 1.0f, 0.1f, 0.5f, 1.0f, weight(0.5f), true},
        {"weight 0: shortened value", 1.0f, 0.1f, 0.5f, 1.0f, weight(0.0f), false},
        {"weight -0.5 acts as 0", 1.0f, 0.1f, 0.5f, 1.0f, weight(-0.5f), false},
        {"non-finite weight fails", 0.0f, 1.0f, 0.0f, 1.0f, weight(std::numeric_limits<float>::quiet_NaN()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new runtime per case, because a distance memoised for one case would be wrong for the
        // next.
        SideTestRuntime t(c.own_x, c.other_x, c.rest_own, c.rest_other);
        EXPECT_EQ(t.keeps(c.settings), c.keep);
    }
    // The straight-line distances are memoised once per side and their
    // shortening against rest recorded.
    SideTestRuntime t(1.0f, 0.2f, 0.2f, 1.0f);
    // At rest the value is -0.8 / 1.2 = -0.67, so the vertex goes on to the straight-line stage,
    // which measures both sides. The second call must not add entries.
    t.keeps(plain);
    t.keeps(plain);
    EXPECT_EQ(t.r.deformed_dist_cache[0].size(), 1u);
    EXPECT_EQ(t.r.deformed_dist_cache[0].at(0), 1.0f);
    EXPECT_EQ(t.r.deformed_dist_cache[1].at(0), 0.2f);
    EXPECT_EQ(t.r.deformed_shortened[0].count(0), 0u) << "1.0 in space against 0.2 at rest";
    EXPECT_EQ(t.r.deformed_shortened[1].count(0), 1u) << "0.2 in space against 1.0 at rest";
}

TEST(PrpKringCandidates, WhenTheFilterApplies) {
    prp_test::Scene two(untangling_scenes::crossing_squares(6));
    prp_test::Scene one(untangling_scenes::cloth_folded_through_itself(7));
    const auto& sim2 = two.rig.host_sim;
    // Rest distances alone are enough in the one-component scene but not between two objects. With
    // the straight-line distance also on, as in the defaults, the filter applies there too.
    PrpIntrinsicSideSettings rest_only;
    rest_only.deformed = false;
    PrpIntrinsicSideSettings none = rest_only;
    none.rest = false;
    struct Case {
        const char* what;
        prp_test::Scene* scene;
        PrpIntrinsicSideSettings settings;
        bool applied;
    };
    for (const Case& c : {Case{"defaults, two objects", &two, {}, true},
                          Case{"rest only, two objects", &two, rest_only, false},
                          Case{"rest only, one component", &one, rest_only, true},
                          Case{"neither distance", &two, none, false}, Case{"switched off", &two, filter_off(), false}}) {
        SCOPED_TRACE(c.what);
        PrpStandardContourRuntime r = c.scene->runtime(0, {});
        build_standard_candidates_at_level(r, 2, 2, &c.scene->rig.host_mesh, &c.scene->rig.host_sim, c.settings);
        EXPECT_EQ(r.intrinsic_applied, c.applied);
        // When the filter does not apply, nothing is dropped, so the counts from before it equal
        // the sizes after it.
        if (!c.applied) {
            for (uint32_t s = 0; s < 2; s++) EXPECT_EQ(r.vertex_count_before[s], r.candidate_verts[s].size());
        }
    }
    // A runtime without EF pairs keeps its defaults, {0, 0} objects included:
    // no boundary to measure from, so no filter and nothing fatal.
    PrpStandardContourRuntime empty;
    // The filter is requested here with its default settings, so it is the missing boundary that
    // leaves it unapplied.
    build_standard_candidates_at_level(empty, 3, 3, &two.rig.host_mesh, &sim2, PrpIntrinsicSideSettings{});
    EXPECT_FALSE(empty.intrinsic_applied);
    EXPECT_TRUE(empty.candidate_verts[0].empty() && empty.candidate_faces[1].empty());
}

TEST(PrpKringCandidates, SparseSideOfAnObjectWithoutVerticesStaysEmpty) {
    prp_test::Scene scene(untangling_scenes::crossing_squares(6));
    PrpStandardContourRuntime r = scene.runtime(0, {});
    // Side 1 loses its vertex list and the y members of its three ranges, yet keeps a seed below
    // from which its sparse walk can grow.
    r.range_verts[1].clear();
    r.vert_range[1].y = r.edge_range[1].y = r.face_range[1].y = 0;
    // The seed is one boundary vertex at hop 0, which is also the whole frontier.
    r.sparse_boundary_hops[1] = {tavra::uint2{r.boundary_verts[1][0], 0}};
    r.sparse_frontier[1] = {r.boundary_verts[1][0]};
    build_standard_candidates_at_level(r, 2, 2, &scene.rig.host_mesh, &scene.rig.host_sim, filter_off());
    EXPECT_EQ(r.sparse_level[1], 4u) << "grown to twice the level";
    EXPECT_TRUE(r.candidate_verts[1].empty() && r.candidate_edges[1].empty() && r.candidate_faces[1].empty());
    // Side 0 was left intact, so emptying one side must not empty the other.
    EXPECT_FALSE(r.candidate_verts[0].empty());
}

TEST(PrpKringCandidates, ParallelBuildMatchesOneByOneWhateverTheTaskCount) {
    prp_test::Scene scene(untangling_scenes::box_through_cloth(7));
    const auto& m = scene.rig.host_mesh;
    auto expected = scene.runtimes({});
    std::vector<uint32_t> contours;
    for (uint32_t c = 0; c < scene.contour_count(); c++) {
        // Levels differ by contour and by side, such as {1, 1}, {2, 3} and {3, 5}, so a result
        // stored under the wrong contour or side would show.
        expected[c].kring = {c + 1, 2 * c + 1};
        build_standard_candidates_at_level(expected[c], c + 1, 2 * c + 1, &m, &scene.rig.host_sim);
        contours.push_back(c);
    }
    // 1 holds the build to a single task; 0 sets no limit.
    for (const size_t tasks : {size_t(1), size_t(0)}) {
        // Lives for one pass of the loop, so the limit from the first pass is gone before the
        // second.
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        auto runtimes = scene.runtimes({});
        for (uint32_t c = 0; c < scene.contour_count(); c++) runtimes[c].kring = {c + 1, 2 * c + 1};
        // Takes no levels as arguments: it reads them from kring, which must be set on the
        // runtimes beforehand.
        prp_build_candidates_for_contours(runtimes, contours, &m, &scene.rig.host_sim);
        for (uint32_t c = 0; c < scene.contour_count(); c++) {
            EXPECT_EQ(runtimes[c].candidate_verts, expected[c].candidate_verts);
            EXPECT_EQ(runtimes[c].candidate_edges, expected[c].candidate_edges);
            EXPECT_EQ(runtimes[c].candidate_faces, expected[c].candidate_faces);
        }
    }
}

TEST(PrpKringCandidatesDeathTest, BrokenInputsAreFatal) {
    prp_test::Scene scene(untangling_scenes::crossing_squares(6));
    const auto& m = scene.rig.host_mesh;
    const PrpIntrinsicSideSettings defaults;
    PrpStandardContourRuntime r = scene.runtime(0, {});
    // A death test runs its statement in a child process, so r is unchanged for the checks that
    // follow.
    EXPECT_DEATH(build_standard_candidates_at_level(r, 2, 2, &m, nullptr, defaults),
                 "Deformed boundary distance requires host simulation positions\\.");
    // A copy, because the last check still uses the scene's own positions.
    SimulationData<std::vector> sim = scene.rig.host_sim;
    // A boundary vertex has hop 0 and so is a candidate at any level too. The message may name it
    // in either role.
    const uint32_t v = r.boundary_verts[0][0];
    sim.sa_x[v].y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_DEATH(build_standard_candidates_at_level(r, 2, 2, &m, &sim, defaults),
                 fmt::format("Contour 0 (candidate|boundary) vertex {} has a non-finite current position\\.", v));
    // Cutting the array to v entries makes v the first id out of range and also removes the NaN,
    // leaving the size check as the one that can fire. Any vertex from v upwards may be met first,
    // so the pattern leaves the id open.
    sim.sa_x.resize(v);
    EXPECT_DEATH(build_standard_candidates_at_level(r, 2, 2, &m, &sim, defaults),
                 "Contour 0 (candidate|boundary) vertex [0-9]+ exceeds current-position array size [0-9]+\\.");
    std::vector<PrpStandardContourRuntime> runtimes(2);
    // Contour 2 is the first index past the two runtimes.
    EXPECT_DEATH(prp_build_candidates_for_contours(runtimes, {0, 2}, &m, &scene.rig.host_sim),
                 "PRP candidate build for contour 2 beyond 2 runtimes\\.");
}

}  // namespace
}  // namespace qlt

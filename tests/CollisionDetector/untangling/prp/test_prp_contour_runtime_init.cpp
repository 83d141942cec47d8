// Runtime initialisation of PRP contours on the contours of the shared
// untangling scenes against oracles built from the mesh's own lists, the
// starting k-ring levels, combo reset, side flips, the empty contour, task
// count independence and the fatal identity checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using tavra::float3;
using RuntimeInitSides = std::array<std::vector<uint32_t>, 2>;

// A scene run through detection, preprocessing and contour construction.
using RuntimeInitScene = prp_test::Scene;

// What the direction provider was handed, and the directions it answers with.
struct RecordedDirections {
    // Directions returned by the provider; the runtime should get one combo for each.
    std::vector<float3> answer;
    std::vector<float3> points;
    std::vector<float> weights;
    RuntimeInitSides boundary;
    // Tells a provider that was not called apart from one called with empty lists.
    uint32_t calls = 0;
    // The returned function keeps a pointer to this record, so the record must outlive it.
    // Arguments are copied, and a later call overwrites those of an earlier one.
    PrpRaycastingDirections provider() {
        return [this](const std::vector<float3>& p, const std::vector<float>& w, const RuntimeInitSides& b) {
            points = p, weights = w, boundary = b, calls++;
            return answer;
        };
    }
};

// Runs the whole initialisation for contour c into a default runtime and returns it. The optional
// lists default to null, which leaves flips off and identities unreported. The function's own
// return value is dropped, so the skip test calls it directly.
PrpStandardContourRuntime init_runtime(RuntimeInitScene& s, uint32_t c, const PrpRaycastingDirections& dirs,
                                       const std::vector<uint8_t>* flips = nullptr,
                                       std::vector<std::array<uint32_t, 2>>* objects = nullptr,
                                       std::vector<std::array<uint32_t, 2>>* components = nullptr,
                                       PrpBoundaryTableForm form = PrpBoundaryTableForm::dense) {
    PrpStandardContourRuntime r;
    prp_initialize_runtime_identity_and_geometry(r, c, s.contours()[c], &s.rig.host_collision, &s.rig.host_untangling,
                                                 &s.rig.host_mesh, dirs, flips, objects, components, form);
    return r;
}

// Boundary sets from the pairs' edge and face keys and the mesh's element lists.
RuntimeInitSides boundary_oracle(const RuntimeInitScene& s, const std::vector<uint32_t>& pairs, bool flipped) {
    // Goes through the pair's key: x is a mesh edge, y a mesh face. The edge's two vertices go to
    // the pair's side and the face's three to the other, so label 1 puts the edge on side 1, or on
    // side 0 when flipped.
    const auto& m = s.rig.host_mesh;
    RuntimeInitSides out;
    for (const uint32_t p : pairs) {
        const tavra::uint2 key = s.rig.host_collision.narrow_phase_list_ef_indices[p];
        const uint32_t side = s.rig.host_untangling.ef_pair_mesh_index[p] ^ uint32_t(flipped);
        const tavra::uint2 e = m.sa_edges[key.x];
        const tavra::uint3 f = m.sa_faces[key.y];
        out[side].insert(out[side].end(), {e.x, e.y});
        out[side ^ 1].insert(out[side ^ 1].end(), {f.x, f.y, f.z});
    }
    // Neighbouring pairs share vertices, so each side is sorted and stripped of repeats to give a
    // set that compares by equality.
    for (auto& b : out) {
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
    }
    return out;
}

// Starting level: the rounded-up root of the boundary size, capped by the farthest hop and then
// raised to at least 3. For 12 hops and 50 vertices the root 7.07 rounds up to 8, below the cap,
// so the level is 8.
uint32_t kring_oracle(uint32_t max_hop, size_t boundary_count) {
    if (max_hop == 0) return 3;
    // The small subtraction keeps perfect squares from rounding up: 100 vertices must give 10,
    // even if the root came out a hair above it.
    const auto root = uint32_t(std::ceil(std::sqrt(double(boundary_count)) - 1e-9));
    // The floor is applied last, so it beats the cap: with 2 hops and 50 vertices, min gives 2 and
    // max makes it 3.
    return std::max(3u, std::min(max_hop, root));
}

// The parameter n is handed to the builder. The flag one_object says that both sides of the
// contours belong to the same object, as in a self-intersection.
struct RuntimeInitCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    uint32_t n;
    bool one_object;
};

class PrpRuntimeInitScenes : public testing::TestWithParam<RuntimeInitCase> {};

TEST_P(PrpRuntimeInitScenes, FillsEveryFieldFromTheContour) {
    RuntimeInitScene s(GetParam().build(GetParam().n));
    const auto& m = s.rig.host_mesh;
    const auto& u = s.rig.host_untangling;
    const uint32_t C = uint32_t(s.contours().size());
    // Guards against a scene without contours, where the loop would check nothing.
    ASSERT_GT(C, 0u);
    // Filled with 7 so that an entry the call fails to write is noticed in the comparison below.
    std::vector<std::array<uint32_t, 2>> objects(C, {7, 7}), components(C, {7, 7});
    for (uint32_t c = 0; c < C; c++) {
        SCOPED_TRACE(c);
        const auto& pairs = s.contours()[c];
        RecordedDirections rec;
        // Contours 0, 1, 2, 3 get 1, 2, 3, 1 directions, so a fixed combo count would fail.
        rec.answer.resize(c % 3 + 1);  // contours differ in combo count
        // The x component carries the index, which makes a swapped or repeated direction visible.
        for (size_t k = 0; k < rec.answer.size(); k++) rec.answer[k] = float3{float(k), 1.0f, 0.0f};
        const PrpStandardContourRuntime r = init_runtime(s, c, rec.provider(), nullptr, &objects, &components);

        EXPECT_EQ(r.contour_idx, c);
        EXPECT_EQ(r.ef_pair_ids, pairs);
        const RuntimeInitSides boundary = boundary_oracle(s, pairs, false);
        EXPECT_EQ(r.boundary_verts, boundary);
        for (uint32_t side = 0; side < 2; side++) {
            SCOPED_TRACE(side);
            // Every boundary vertex of a side lies in the side's object and component.
            for (const uint32_t v : boundary[side]) {
                EXPECT_EQ(m.sa_vert_mesh_id[v], r.object_id[side]);
                EXPECT_EQ(m.vert_component_id[v], r.component_id[side]);
            }
            // The object's ranges, listed by scanning the mesh.
            const uint32_t obj = r.object_id[side];
            // An edge or face is assigned to the object of its first vertex.
            std::vector<uint32_t> verts, edges, faces;
            for (uint32_t v = 0; v < m.num_verts; v++)
                if (m.sa_vert_mesh_id[v] == obj) verts.push_back(v);
            for (uint32_t e = 0; e < m.num_edges; e++)
                if (m.sa_vert_mesh_id[m.sa_edges[e].x] == obj) edges.push_back(e);
            for (uint32_t f = 0; f < m.num_faces; f++)
                if (m.sa_vert_mesh_id[m.sa_faces[f].x] == obj) faces.push_back(f);
            EXPECT_EQ(r.range_verts[side], verts);
            EXPECT_EQ(r.range_edges[side], edges);
            EXPECT_EQ(r.range_faces[side], faces);
            // Ranges are stored as first index and count, not as first and last. Reading front()
            // needs a nonempty list, which holds because the side has boundary vertices in this
            // object.
            EXPECT_EQ(r.vert_range[side].x, verts.front());
            EXPECT_EQ(r.vert_range[side].y, verts.size());
            EXPECT_EQ(r.edge_range[side].x, edges.front());
            EXPECT_EQ(r.edge_range[side].y, edges.size());
            EXPECT_EQ(r.face_range[side].x, faces.front());
            EXPECT_EQ(r.face_range[side].y, faces.size());
            EXPECT_TRUE(r.sparse_boundary_hops[side].empty());

            // The current and the initial level start equal, while the limit is the farthest hop.
            // The level can exceed that limit: with 2 hops it starts at 3.
            const uint32_t level = kring_oracle(r.max_boundary_hop[side], boundary[side].size());
            EXPECT_EQ(r.kring[side], level);
            EXPECT_EQ(r.initial_kring[side], level);
            EXPECT_EQ(r.kring_limit[side], r.max_boundary_hop[side]);
        }
        // Checks the scene's flag in both directions: separate objects must give two ids, a
        // self-intersection one.
        EXPECT_EQ(r.object_id[0] == r.object_id[1], GetParam().one_object);
        if (GetParam().one_object) EXPECT_EQ(r.component_id[0], r.component_id[1]);
        EXPECT_EQ(objects[c], r.object_id);
        EXPECT_EQ(components[c], r.component_id);

        // The distance tables are the hop step's own on the same boundary.
        std::array<std::vector<uint32_t>, 2> hops;
        std::array<std::vector<float>, 2> dists;
        std::array<uint32_t, 2> max_hop{};
        std::array<float, 2> min_sep{}, max_sep{};
        // Recomputed from the oracle's boundary and the runtime's objects, then compared exactly,
        // floats included. Equal inputs must therefore give bitwise repeatable distances.
        calculate_hop_dist_and_geom_dist_in_mesh(hops, dists, max_hop, min_sep, max_sep, &m, boundary, r.object_id);
        EXPECT_EQ(r.boundary_hops, hops);
        EXPECT_EQ(r.boundary_dists, dists);
        EXPECT_EQ(r.max_boundary_hop, max_hop);
        EXPECT_EQ(r.min_boundary_separation, min_sep);
        EXPECT_EQ(r.max_boundary_separation, max_sep);

        // The provider saw the contour's points, weights and boundary.
        ASSERT_EQ(rec.calls, 1u);
        ASSERT_EQ(rec.points.size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); i++) {
            EXPECT_TRUE(all(rec.points[i] == u.ef_pair_pos_3d[pairs[i]]));
            EXPECT_EQ(rec.weights[i], u.ef_pair_curve_length[pairs[i]]);
        }
        EXPECT_EQ(rec.boundary, boundary);

        // One fresh combo per direction.
        const size_t n = rec.answer.size();
        // Asserted before the loop, because the loop indexes the runtime's lists by the provider's
        // count.
        ASSERT_EQ(r.combo_dirs.size(), n);
        for (size_t k = 0; k < n; k++) {
            EXPECT_TRUE(all(r.combo_dirs[k] == rec.answer[k]));
            EXPECT_EQ(r.combo_ids[k], k);
        }
        // The per-combo flag lists get one zero byte per direction, and the results list the same
        // length.
        EXPECT_EQ(r.combo_terminal, std::vector<uint8_t>(n, 0));
        EXPECT_EQ(r.objective_pruned, std::vector<uint8_t>(n, 0));
        EXPECT_EQ(r.combo_present, std::vector<uint8_t>(n, 0));
        EXPECT_EQ(r.combo_results.size(), n);
    }
}

// The sparse form holds no per-vertex table and no object list, starts at the
// dense form's levels, holds the hops of what it grew (the dense hops there)
// and measures the same separations when asked to.
TEST_P(PrpRuntimeInitScenes, SparseFormStartsWhereTheDenseFormStarts) {
    RuntimeInitScene s(GetParam().build(GetParam().n));
    const uint32_t C = uint32_t(s.contours().size());
    // One fixed direction is enough here, since nothing below looks at the combos.
    const auto dirs = [](const auto&, const auto&, const auto&) { return std::vector<float3>{{0.0f, 1.0f, 0.0f}}; };
    for (uint32_t c = 0; c < C; c++) {
        SCOPED_TRACE(c);
        const PrpStandardContourRuntime d = init_runtime(s, c, dirs);
        for (const auto form : {PrpBoundaryTableForm::sparse, PrpBoundaryTableForm::sparse_with_separations}) {
            const PrpStandardContourRuntime r = init_runtime(s, c, dirs, nullptr, nullptr, nullptr, form);
            EXPECT_TRUE(r.sparse_tables);
            // Levels must match even where the sparse form has recorded a smaller farthest hop
            // than the dense one.
            EXPECT_EQ(r.kring, d.kring);
            EXPECT_EQ(r.initial_kring, d.initial_kring);
            EXPECT_EQ(r.vert_range[0].y, d.vert_range[0].y);
            for (uint32_t side = 0; side < 2; side++) {
                EXPECT_TRUE(r.boundary_hops[side].empty() && r.boundary_dists[side].empty());
                EXPECT_TRUE(r.range_verts[side].empty() && r.range_edges[side].empty() && r.range_faces[side].empty());
                // The sparse form may stop before it has reached the whole object, so its farthest
                // hop is bounded by the dense value, not equal to it.
                EXPECT_LE(r.max_boundary_hop[side], d.max_boundary_hop[side]);
                EXPECT_EQ(r.kring_limit[side], r.max_boundary_hop[side]);
                // At most one entry per vertex of the object: the size may equal the vertex count
                // but not exceed it.
                EXPECT_LT(r.sparse_boundary_hops[side].size(), d.vert_range[side].y + 1);
                // Entries are (vertex, hop), so x indexes the dense table. Whatever part was grown
                // must already hold final distances.
                for (const tavra::uint2 e : r.sparse_boundary_hops[side])
                    EXPECT_EQ(e.y, d.boundary_hops[side][e.x]) << "vertex " << e.x;
            }
            // Only the form that asks for separations fills them, and then exactly as the dense
            // form does. The plain sparse form leaves them at 0.
            const bool measured = form == PrpBoundaryTableForm::sparse_with_separations;
            for (uint32_t side = 0; side < 2; side++) {
                EXPECT_EQ(r.min_boundary_separation[side], measured ? d.min_boundary_separation[side] : 0.0f);
                EXPECT_EQ(r.max_boundary_separation[side], measured ? d.max_boundary_separation[side] : 0.0f);
            }
        }
    }
}

// Flips keep each side inside the objects taken from the first pair only when
// both sides are one object, as in a self-intersection.
TEST(PrpRuntimeInit, FlipsSwapTheSidesOfTheirPairs) {
    RuntimeInitScene s(untangling_scenes::cloth_folded_through_itself(7));
    const auto& pairs = s.contours()[0];
    // With a single pair, the partial flip below would be the same as flipping all of them.
    ASSERT_GT(pairs.size(), 1u);
    RecordedDirections rec;
    // One flag per pair, in contour order. Flipping moves each edge to the other side together
    // with its face.
    const std::vector<uint8_t> all_flipped(pairs.size(), 1);
    EXPECT_EQ(init_runtime(s, 0, rec.provider(), &all_flipped).boundary_verts, boundary_oracle(s, pairs, true));

    // A list shorter than the contour flips only the pairs it reaches.
    const std::vector<uint8_t> first_flipped{1};
    // Built from two parts: every pair but the first with its normal sides, and the first pair
    // with its sides swapped.
    RuntimeInitSides expected = boundary_oracle(s, {pairs.begin() + 1, pairs.end()}, false);
    const RuntimeInitSides first = boundary_oracle(s, {pairs[0]}, true);
    // The two parts can share vertices, so the merged list is sorted and made unique again.
    for (uint32_t side = 0; side < 2; side++) {
        auto& b = expected[side];
        b.insert(b.end(), first[side].begin(), first[side].end());
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
    }
    EXPECT_EQ(init_runtime(s, 0, rec.provider(), &first_flipped).boundary_verts, expected);
}

TEST_P(PrpRuntimeInitScenes, DoesNotDependOnTheTaskCount) {
    RuntimeInitScene s(GetParam().build(GetParam().n));
    const uint32_t C = uint32_t(s.contours().size());
    // Returns the contour's points as directions, so the combos depend on the contour's data and
    // number one per pair.
    const PrpRaycastingDirections dirs = [](const std::vector<float3>& p, const std::vector<float>&,
                                            const RuntimeInitSides&) { return p; };
    auto run = [&](bool one_task) {
        // The optional lets the limit exist for one run and not the other. It lives until the
        // lambda returns, so it covers the parallel loop and is gone before the second run.
        std::optional<tavra::fiber::TaskLimit> limit;
        if (one_task) limit.emplace(1);
        // Sized before the tasks start. Each task writes its own element and the vector does not
        // grow, so no lock is needed.
        std::vector<PrpStandardContourRuntime> runtimes(C);
        tavra::fiber::parallel(C, [&](uint32_t c) {
            prp_initialize_runtime_identity_and_geometry(runtimes[c], c, s.contours()[c], &s.rig.host_collision,
                                                         &s.rig.host_untangling, &s.rig.host_mesh, dirs, nullptr,
                                                         nullptr, nullptr);
        });
        return runtimes;
    };
    const auto one = run(true);
    const auto many = run(false);
    // Compares floats exactly: a result that depended on how work was split between tasks, such as
    // a reordered sum, would fail.
    for (uint32_t c = 0; c < C; c++) {
        EXPECT_EQ(one[c].boundary_verts, many[c].boundary_verts);
        EXPECT_EQ(one[c].boundary_hops, many[c].boundary_hops);
        EXPECT_EQ(one[c].boundary_dists, many[c].boundary_dists);
        EXPECT_EQ(one[c].kring, many[c].kring);
        ASSERT_EQ(one[c].combo_dirs.size(), many[c].combo_dirs.size());
        for (size_t k = 0; k < one[c].combo_dirs.size(); k++)
            EXPECT_TRUE(all(one[c].combo_dirs[k] == many[c].combo_dirs[k]));
    }
}

// The folded cloth is the one scene where a contour has both sides in a single object, so its last
// value is true.
INSTANTIATE_TEST_SUITE_P(Scenes, PrpRuntimeInitScenes,
                         testing::Values(RuntimeInitCase{"vertical_through_horizontal",
                                                         untangling_scenes::vertical_through_horizontal, 8, false},
                                         RuntimeInitCase{"crossing_squares", untangling_scenes::crossing_squares, 8,
                                                         false},
                                         RuntimeInitCase{"box_through_cloth", untangling_scenes::box_through_cloth, 7,
                                                         false},
                                         RuntimeInitCase{"cloth_folded_through_itself",
                                                         untangling_scenes::cloth_folded_through_itself, 7, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrpRuntimeInit, EmptyContourSetsOnlyItsIndex) {
    RuntimeInitScene s(untangling_scenes::crossing_squares(6));
    RecordedDirections rec;
    rec.answer = {float3{0.0f, 1.0f, 0.0f}};
    // Four entries, so that index 3 is in range and leaving it untouched is a decision, not a
    // length check.
    std::vector<std::array<uint32_t, 2>> objects(4, {7, 7}), components(4, {7, 7});
    PrpStandardContourRuntime r;
    // The braces pass an empty pair list. There is no first pair to take objects or components
    // from, so the remaining steps have nothing to work on.
    prp_initialize_runtime_identity_and_geometry(r, 3, {}, &s.rig.host_collision, &s.rig.host_untangling,
                                                 &s.rig.host_mesh, rec.provider(), nullptr, &objects, &components);
    EXPECT_EQ(r.contour_idx, 3u);
    EXPECT_TRUE(r.ef_pair_ids.empty());
    EXPECT_EQ(r.component_id, (std::array<uint32_t, 2>{0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_TRUE(r.boundary_verts[0].empty() && r.boundary_verts[1].empty());
    EXPECT_TRUE(r.range_verts[0].empty() && r.boundary_hops[0].empty());
    EXPECT_TRUE(r.combo_dirs.empty() && r.combo_results.empty());
    // The level keeps its default, the no-limit value, instead of the floor of 3 that a contour
    // with pairs would get.
    EXPECT_EQ(r.kring[0], PrpStandardContourRuntime::no_kring_limit);
    // The provider is not asked for directions when there is nothing to resolve.
    EXPECT_EQ(rec.calls, 0u);
    EXPECT_EQ(objects[3], (std::array<uint32_t, 2>{7, 7}));
    EXPECT_EQ(components[3], (std::array<uint32_t, 2>{7, 7}));
}

// Feeds the level rule directly with hop and boundary counts, without a mesh.
TEST(PrpRuntimeInit, StartingLevelsFollowHopsAndBoundarySize) {
    struct Case {
        uint32_t max_hop;
        uint32_t boundary;
        uint32_t level;
    };
    // Worked rows: 5 hops with 100 vertices has root 10, capped to 5; 100 hops with 101 vertices
    // has root 10.05, raised to 11; 20 hops with 4 vertices has root 2, lifted to the floor of 3.
    for (const Case c : {Case{12, 50, 8}, Case{0, 50, 3}, Case{2, 50, 3}, Case{1, 1, 3}, Case{20, 4, 3},
                         Case{5, 100, 5}, Case{100, 100, 10}, Case{100, 101, 11}, Case{9, 10, 4}, Case{0, 0, 3}}) {
        SCOPED_TRACE(testing::Message() << c.max_hop << " " << c.boundary);
        PrpStandardContourRuntime r;
        r.max_boundary_hop = {c.max_hop, 7};
        // Only the size of the boundary list enters the rule, so its vertex ids can all be 0.
        r.boundary_verts[0].assign(c.boundary, 0);
        r.boundary_verts[1].assign(9, 0);
        prp_initialize_runtime_adaptive_state(r);
        EXPECT_EQ(r.kring[0], c.level);
        EXPECT_EQ(r.initial_kring[0], c.level);
        // Side 1 is the same in every row: 7 hops and 9 vertices give root 3. It shows that the
        // sides are computed independently.
        EXPECT_EQ(r.kring[1], 3u);
        EXPECT_EQ(r.kring_limit, (std::array<uint32_t, 2>{c.max_hop, 7}));
    }
}

TEST(PrpRuntimeInit, ComboStateResetsEverySlot) {
    // The stale state below has four slots, so these sizes test shrinking to nothing, shrinking
    // and growing.
    for (const size_t n : {size_t(0), size_t(2), size_t(6)}) {
        SCOPED_TRACE(n);
        PrpStandardContourRuntime r;
        r.combo_results.resize(4);
        // Makes every old result look used, including a hit list that owns memory.
        for (auto& res : r.combo_results) res.hits.resize(3), res.depth = 1.0f, res.combo_idx = 9, res.eligible = true;
        r.combo_terminal.assign(4, 1);
        r.objective_pruned.assign(4, 1);
        r.combo_present.assign(4, 1);
        r.combo_ids.assign(4, 9);
        // The number of directions decides the size of all the other combo lists, so it must be
        // set before the call.
        r.combo_dirs.assign(n, float3{1.0f, 0.0f, 0.0f});
        prp_initialize_runtime_combo_state(r);
        ASSERT_EQ(r.combo_results.size(), n);
        for (size_t k = 0; k < n; k++) {
            EXPECT_EQ(r.combo_ids[k], k);
            const PRPMinContourHitInfo& res = r.combo_results[k];
            EXPECT_TRUE(res.hits.empty());
            // The old hit storage has to be released, not just cleared, so a reused slot holds no
            // memory from its former contour.
            EXPECT_EQ(res.hits.capacity(), 0u);
            EXPECT_EQ(res.depth, 0.0f);
            EXPECT_EQ(res.combo_idx, 0u);
            EXPECT_FALSE(res.eligible);
        }
        EXPECT_EQ(r.combo_ids.size(), n);
        EXPECT_EQ(r.combo_terminal, std::vector<uint8_t>(n, 0));
        EXPECT_EQ(r.objective_pruned, std::vector<uint8_t>(n, 0));
        EXPECT_EQ(r.combo_present, std::vector<uint8_t>(n, 0));
    }
}

TEST(PrpRuntimeInit, SideIdentityOfOnePair) {
    const MeshData<std::vector> m = untangling_scenes::crossing_squares(4);
    // Vertex ids are contiguous per object, and the prefix entry is the first vertex of object 1.
    const uint32_t t = m.prefix_num_verts[1];
    CollisionPair::EfPair pair;
    // Edge of object 1 (flag bit set on one id), face of object 0.
    pair.indices = {t | 0x80000000u, t + 1, 0, 1, 4 | 0x80000000u};
    // The same pair under both labels: edge side 0 gives objects {1, 0}, edge side 1 gives {0, 1}.
    // Flag bits on the ids must not affect the lookup.
    for (const uint32_t edge_side : {0u, 1u}) {
        const auto [objects, components] = prp_get_contour_side_identity(pair, edge_side, &m);
        EXPECT_EQ(objects[edge_side], 1u);
        EXPECT_EQ(objects[edge_side ^ 1], 0u);
        EXPECT_EQ(components[edge_side], m.vert_component_id[t]);
        EXPECT_EQ(components[edge_side ^ 1], m.vert_component_id[0]);
    }
}

// Each row breaks one requirement of the identity lookup and expects the message for it. The name
// ends in DeathTest so that googletest runs the suite ahead of ordinary ones.
TEST(PrpRuntimeInitDeathTest, BrokenIdentityIsFatal) {
    const MeshData<std::vector> m = untangling_scenes::crossing_squares(4);
    const uint32_t V = m.num_verts, t = m.prefix_num_verts[1];
    auto identity = [](std::array<uint32_t, 5> ids, uint32_t side, const MeshData<std::vector>* mesh) {
        CollisionPair::EfPair pair;
        pair.indices = ids;
        prp_get_contour_side_identity(pair, side, mesh);
    };
    // One component label fewer than vertices: the object labels still number V, the topology
    // labels V - 1.
    MeshData<std::vector> short_labels = m;
    short_labels.vert_component_id.pop_back();
    // Here the count is right but one vertex carries the all-ones value that stands for no label.
    MeshData<std::vector> unlabelled = m;
    unlabelled.vert_component_id[5] = 0xFFFFFFFFu;
    // Vertices 0 and 1 stay in one object but get different components, which shows that sharing
    // the object is not enough.
    MeshData<std::vector> split = m;
    split.vert_component_id[1] = split.vert_component_id[0] + 1;
    struct Case {
        std::array<uint32_t, 5> ids;
        uint32_t side;
        const MeshData<std::vector>* mesh;
        // Matched as a regular expression against the error output, which is why the dots are
        // escaped.
        std::string message;
    };
    // Ids below t belong to object 0 and those from t on to object 1. The row with V and the flag
    // bit set expects plain V in the message, so the flag is stripped before the range check.
    const std::vector<Case> cases{
        {{0, 1, t, t + 1, t + 4}, 2, &m, "EF edge side 2 is invalid while resolving contour identity\\."},
        {{0, 1, t, t + 1, t + 4}, 0, nullptr, "Mesh data is null while resolving contour identity\\."},
        {{0, 1, t, t + 1, t + 4}, 0, &short_labels,
         fmt::format("Contour identity requires {} object and topology labels, got {} and {}\\.", V, V, V - 1)},
        {{V, 1, t, t + 1, t + 4}, 0, &m, fmt::format("EF edge vertex {} exceeds mesh vertex count {}\\.", V, V)},
        {{0, V + 3, t, t + 1, t + 4}, 0, &m,
         fmt::format("EF edge vertex {} exceeds mesh vertex count {}\\.", V + 3, V)},
        {{0, 1, t, t + 1, V | 0x80000000u}, 1, &m,
         fmt::format("EF face vertex {} exceeds mesh vertex count {}\\.", V, V)},
        {{0, 1, 5, t + 1, t + 4}, 0, &unlabelled, "EF face vertex 5 has no topology component label\\."},
        {{0, t, t, t + 1, t + 4}, 0, &m,
         "EF edge vertices do not share one registered object and topology component\\."},
        {{0, 1, 0, 1, 4}, 0, &split, "EF edge vertices do not share one registered object and topology component\\."},
        {{0, 1, t, 2, t + 4}, 0, &m, "EF face vertices do not share one registered object and topology component\\."},
    };
    for (const Case& c : cases) EXPECT_DEATH(identity(c.ids, c.side, c.mesh), c.message);

    PrpStandardContourRuntime r;
    EXPECT_DEATH(prp_initialize_runtime_candidate_ranges(r, nullptr),
                 "Mesh data is null while initializing PRP candidate ranges\\.");
}

TEST(PrpRuntimeInitDeathTest, InvalidSideLabelOfALaterPairIsFatal) {
    RuntimeInitScene s(untangling_scenes::crossing_squares(6));
    const auto& pairs = s.contours()[0];
    ASSERT_GT(pairs.size(), 1u);
    // The first pair stays valid, so the failure shows that labels of later pairs are checked too.
    s.rig.host_untangling.ef_pair_mesh_index[pairs[1]] = 2;
    EXPECT_DEATH(init_runtime(s, 0, [](const auto&, const auto&, const auto&) { return std::vector<float3>{}; }),
                 "EF edge side 2 is invalid while resolving contour identity\\.");
    // Calling the boundary step directly reaches its own label check, which names the pair and the
    // contour. The null last argument is no obstacle, as the label check fires first.
    PrpStandardContourRuntime r;
    EXPECT_DEATH(prp_initialize_runtime_boundary_primitives(r, pairs, &s.rig.host_collision, &s.rig.host_untangling,
                                                            nullptr),
                 fmt::format("EF pair {} of contour 0 has invalid side label 2\\.", pairs[1]));
    // The second id equals the number of labels, so it is the first one past the end.
    const std::vector<uint32_t> beyond{pairs[0], uint32_t(s.rig.host_untangling.ef_pair_mesh_index.size())};
    EXPECT_DEATH(prp_initialize_runtime_boundary_primitives(r, beyond, &s.rig.host_collision, &s.rig.host_untangling,
                                                            nullptr),
                 "EF pair [0-9]+ of contour 0 is beyond the [0-9]+ EF pairs and [0-9]+ side labels\\.");
    // An identity list that is passed must have an entry for the contour. Only a null pointer
    // means that no list is wanted.
    std::vector<std::array<uint32_t, 2>> short_list(0);
    // Restores a valid label first, otherwise the label check could end the process before the
    // list length is looked at.
    s.rig.host_untangling.ef_pair_mesh_index[pairs[1]] = 0;
    EXPECT_DEATH(init_runtime(s, 0, [](const auto&, const auto&, const auto&) { return std::vector<float3>{}; },
                              nullptr, &short_list),
                 "PRP contour 0 has no entry in an identity list of 0 contours\\.");
}

// A contour one of whose later pairs joins other objects (as a pair reaching a
// third object would) is skipped with a warning instead of stopping the process.
TEST(PrpRuntimeInit, ContourWhosePairsJoinOtherObjectsIsSkipped) {
    RuntimeInitScene s(untangling_scenes::crossing_squares(6));
    const auto& pairs = s.contours()[0];
    // The altered pair must not be the first, because the first pair sets the objects that the
    // others are compared with.
    ASSERT_GT(pairs.size(), 1u);
    auto& m = s.rig.host_mesh;
    // The last pair's face moves to its edge's object.
    auto& ids = s.rig.host_collision.narrow_phase_list_ef[pairs.back()].indices;
    // The object that owns the pair's edge, with the flag bit removed from the vertex id before
    // the lookup.
    const uint32_t own = m.sa_vert_mesh_id[ids[0] & 0x7FFFFFFFu];
    // The first face of that object. With it the pair joins the object to itself, while the first
    // pair joins two different objects.
    const tavra::uint3 f = m.sa_faces[m.prefix_num_faces[own]];
    ids[2] = f.x, ids[3] = f.y, ids[4] = f.z;
    std::vector<std::array<uint32_t, 2>> objects(1, {7, 7}), components(1, {7, 7});
    RecordedDirections rec;
    PrpStandardContourRuntime r;
    // False tells the caller that the contour was skipped and the runtime is not ready for use.
    EXPECT_FALSE(prp_initialize_runtime_identity_and_geometry(r, 0, pairs, &s.rig.host_collision,
                                                              &s.rig.host_untangling, &m, rec.provider(), nullptr,
                                                              &objects, &components));
    // The pair ids are stored before the objects are compared, so they remain set. Everything that
    // depends on the identity keeps its default.
    EXPECT_EQ(r.ef_pair_ids, pairs);
    EXPECT_EQ(r.component_id, (std::array<uint32_t, 2>{0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_TRUE(r.boundary_verts[0].empty() && r.boundary_hops[0].empty() && r.combo_dirs.empty());
    EXPECT_EQ(rec.calls, 0u);
    EXPECT_EQ(objects[0], (std::array<uint32_t, 2>{7, 7})) << "identity lists stay unwritten";
    EXPECT_EQ(components[0], (std::array<uint32_t, 2>{7, 7}));
}

}  // namespace
}  // namespace qlt

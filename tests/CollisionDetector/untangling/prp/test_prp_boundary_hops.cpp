// Hop and rest geodesic distances from the sides of intersection contours:
// dense tables against breadth-first search and a double-precision Dijkstra
// on the contours of the shared scenes, the separations, the fatal boundary
// check, and the sparse level-by-level form against the dense one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <queue>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using RayCasting::HitInfo;
// Slot s belongs to side s of one contour and 1 - s to the opposite side; the tests use that
// arithmetic both to label boundaries and to look up distances from the other side.
template <typename T>
using Sides = std::array<T, 2>;

// One contour's sides: boundary vertices and the object of each side.
struct ContourSides {
    // Sorted and free of duplicates when contour_sides fills it; the hand-written cases further
    // down may repeat a vertex or leave a side empty.
    Sides<std::vector<uint32_t>> boundary;
    // Equal for both sides when a mesh crosses itself, which is the case where the separations
    // carry real values.
    Sides<uint32_t> objects{};
};

// Results of one dense run. The tables are indexed by global vertex id and cover the whole mesh; a
// vertex its side can't reach holds 0xFFFFFFFF as hop and FLT_MAX as distance.
struct DenseHops {
    Sides<std::vector<uint32_t>> hops;
    Sides<std::vector<float>> dists;
    Sides<uint32_t> max_hop{};
    // min_sep[s] and max_sep[s] are the smallest and largest rest distance from side 1 - s to a
    // boundary vertex of side s, and both stay 0 when the sides lie on different objects.
    Sides<float> min_sep{}, max_sep{};
};

DenseHops dense(const MeshData<std::vector>& m, const ContourSides& c) {
    DenseHops d;
    calculate_hop_dist_and_geom_dist_in_mesh(d.hops, d.dists, d.max_hop, d.min_sep, d.max_sep, &m, c.boundary,
                                             c.objects);
    return d;
}

// Side s holds the edges of the pairs labelled s and the faces of the others.
std::vector<ContourSides> contour_sides(MeshData<std::vector> md) {
    // The rig takes over the mesh passed in, so the tests build the same scene a second time to
    // have a copy of their own to query.
    untangling_test::Rig rig(std::move(md));
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    const auto& u = rig.host_untangling;
    const auto& m = rig.host_mesh;
    std::vector<ContourSides> out;
    // Each contour is a list of pair indices that address both the edge-face list and the label
    // array.
    for (const auto& pairs : u.intersection_contours) {
        ContourSides c;
        for (const uint32_t p : pairs) {
            const tavra::uint2 key = rig.host_collision.narrow_phase_list_ef_indices[p];
            // The label picks the side of the edge. With label 1 the edge's two vertices go to
            // boundary[1] and the face's three to boundary[0], so each pair feeds both sides.
            const uint32_t label = u.ef_pair_mesh_index[p];
            const tavra::uint2 e = m.sa_edges[key.x];
            const tavra::uint3 f = m.sa_faces[key.y];
            c.boundary[label].insert(c.boundary[label].end(), {e.x, e.y});
            c.boundary[1 - label].insert(c.boundary[1 - label].end(), {f.x, f.y, f.z});
        }
        for (uint32_t s = 0; s < 2; s++) {
            auto& b = c.boundary[s];
            // Neighbouring pairs share vertices. Sorting first is needed because std::unique drops
            // adjacent repeats only, and later tests depend on both properties: the sparse lookup
            // is a binary search by vertex, and reached_count is compared with the boundary size.
            std::sort(b.begin(), b.end());
            b.erase(std::unique(b.begin(), b.end()), b.end());
            // One vertex stands for the whole side, which assumes that all its vertices share an
            // object. front() needs a non-empty side, and a single pair is enough to fill both.
            c.objects[s] = m.sa_vert_mesh_id[b.front()];
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Oracles over the object's vertices in double precision.
std::vector<uint32_t> bfs(const MeshData<std::vector>& m, const std::vector<uint32_t>& seeds, uint32_t object) {
    // The unreached marker equals the one in the dense table, so the two vectors can be compared
    // as a whole.
    std::vector<uint32_t> hop(m.num_verts, 0xFFFFFFFFu);
    std::deque<uint32_t> queue;
    // A repeated seed is merely queued twice; its hop is 0 either way and the result does not
    // change.
    for (const uint32_t b : seeds) hop[b] = 0, queue.push_back(b);
    while (!queue.empty()) {
        const uint32_t v = queue.front();
        queue.pop_front();
        // Scans the full edge list for every vertex instead of using vert_adj_verts, which is slow
        // but keeps the expected values independent of the adjacency lists.
        for (const tavra::uint2 e : m.sa_edges) {
            // Gives the other end of the edge, or the marker when the edge does not touch v.
            const uint32_t u = e.x == v ? e.y : e.y == v ? e.x : 0xFFFFFFFFu;
            if (u == 0xFFFFFFFFu || m.sa_vert_mesh_id[u] != object || hop[u] != 0xFFFFFFFFu) continue;
            hop[u] = hop[v] + 1;
            queue.push_back(u);
        }
    }
    return hop;
}

// Plain Dijkstra without a heap: each round settles the nearest open vertex by a linear scan, then
// relaxes its edges. Unreached vertices stay at INFINITY, whereas the dense table uses FLT_MAX, so
// callers test isfinite before comparing.
std::vector<double> dijkstra(const MeshData<std::vector>& m, const std::vector<uint32_t>& seeds, uint32_t object) {
    std::vector<double> dist(m.num_verts, INFINITY);
    std::vector<bool> done(m.num_verts, false);
    for (const uint32_t b : seeds) dist[b] = 0.0;
    for (;;) {
        uint32_t v = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < m.num_verts; i++)
            if (!done[i] && std::isfinite(dist[i]) && (v == 0xFFFFFFFFu || dist[i] < dist[v])) v = i;
        // No open vertex with a finite distance is left. Every other round settles one vertex, so
        // the loop ends after at most num_verts + 1 rounds.
        if (v == 0xFFFFFFFFu) return dist;
        done[v] = true;
        for (const tavra::uint2 e : m.sa_edges) {
            const uint32_t u = e.x == v ? e.y : e.y == v ? e.x : 0xFFFFFFFFu;
            if (u == 0xFFFFFFFFu || m.sa_vert_mesh_id[u] != object) continue;
            // Lengths come from the rest positions, so the deformation of the scene does not enter
            // the distances.
            const tavra::float3 a = m.sa_rest_x[u], b = m.sa_rest_x[v];
            const double l = std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) +
                                       double(a.z - b.z) * (a.z - b.z));
            // Settled neighbours are relaxed too; lengths are not negative, so that can't lower
            // their value.
            dist[u] = std::min(dist[u], dist[v] + l);
        }
    }
}

struct HopSceneCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    uint32_t n;
    // True when both contour sides lie on the same object; it decides which separations the dense
    // test expects.
    bool one_object;
};

class PrpBoundaryHopScenes : public ::testing::TestWithParam<HopSceneCase> {};

TEST_P(PrpBoundaryHopScenes, DenseTablesMatchTheOracles) {
    const MeshData<std::vector> m = GetParam().build(GetParam().n);
    const std::vector<ContourSides> contours = contour_sides(GetParam().build(GetParam().n));
    ASSERT_FALSE(contours.empty());
    for (const ContourSides& c : contours) {
        EXPECT_EQ(c.objects[0] == c.objects[1], GetParam().one_object);
        const DenseHops d = dense(m, c);
        Sides<std::vector<double>> exact;
        for (uint32_t s = 0; s < 2; s++) {
            ASSERT_EQ(d.hops[s].size(), m.num_verts);
            ASSERT_EQ(d.dists[s].size(), m.num_verts);
            // Hops are integers, so they must match exactly, including the unreached marker on
            // vertices of other objects; the distances below get a relative tolerance.
            EXPECT_EQ(d.hops[s], bfs(m, c.boundary[s], c.objects[s])) << "side " << s;
            exact[s] = dijkstra(m, c.boundary[s], c.objects[s]);
            uint32_t max_hop = 0;
            for (uint32_t v = 0; v < m.num_verts; v++) {
                if (!std::isfinite(exact[s][v])) {
                    EXPECT_EQ(d.dists[s][v], FLT_MAX) << "side " << s << " vertex " << v;
                    continue;
                }
                // Single-precision sums over a few dozen edges.
                EXPECT_NEAR(d.dists[s][v], exact[s][v], 1e-5 * (1.0 + exact[s][v])) << "side " << s << " vertex " << v;
                // Runs for reached vertices only; otherwise the marker 0xFFFFFFFF would become the
                // maximum.
                max_hop = std::max(max_hop, d.hops[s][v]);
            }
            EXPECT_EQ(d.max_hop[s], max_hop);
        }
        for (uint32_t s = 0; s < 2; s++) {
            double lo = INFINITY, hi = 0.0;
            for (const uint32_t b : c.boundary[s]) {
                // Looks up side s's own boundary vertex in the distances measured from the
                // opposite side, which is how the separation of side s is defined.
                const double e = exact[1 - s][b];
                if (std::isfinite(e)) lo = std::min(lo, e), hi = std::max(hi, e);
            }
            // With two objects no search reaches the other boundary, lo stays INFINITY, and the
            // separations are expected to be 0 instead of an unreached marker.
            if (!GetParam().one_object) {
                EXPECT_EQ(d.min_sep[s], 0.0f);
                EXPECT_EQ(d.max_sep[s], 0.0f);
            } else {
                ASSERT_TRUE(std::isfinite(lo));
                EXPECT_NEAR(d.min_sep[s], lo, 1e-5 * (1.0 + lo));
                EXPECT_NEAR(d.max_sep[s], hi, 1e-5 * (1.0 + hi));
                // A positive maximum means that at least one boundary vertex of this side is not
                // on the opposite boundary, so the comparison is not between zeros alone.
                EXPECT_GT(d.max_sep[s], 0.0f);
            }
        }
    }
}

// Contour runtimes are initialised in fiber loops: results must not depend
// on how the contours were spread over tasks.
TEST_P(PrpBoundaryHopScenes, SameBytesForEveryTaskCount) {
    const MeshData<std::vector> m = GetParam().build(GetParam().n);
    std::vector<ContourSides> contours = contour_sides(GetParam().build(GetParam().n));
    // More work items than one block: each contour repeated with its sides swapped.
    const size_t base = contours.size();
    // The bound is the size taken before the loop, since the body appends to the same vector. The
    // objects are swapped along with the boundaries because each boundary vertex must lie in its
    // side's object.
    for (size_t i = 0; i < base; i++) {
        ContourSides c = contours[i];
        std::swap(c.boundary[0], c.boundary[1]);
        std::swap(c.objects[0], c.objects[1]);
        contours.push_back(std::move(c));
    }
    // Computes every contour 200 times under the given task limit. Each work item writes its own
    // slot of out, which is sized beforehand, so the items share nothing but read-only input.
    auto run = [&](size_t tasks) {
        tavra::fiber::TaskLimit limit(tasks);
        std::vector<DenseHops> out(contours.size() * 200);
        tavra::fiber::parallel(out.size(), [&](size_t i) { out[i] = dense(m, contours[i % contours.size()]); });
        return out;
    };
    // The run with one task is the reference for the runs with 3 and 8.
    const std::vector<DenseHops> one = run(1);
    for (const size_t tasks : {3, 8}) {
        const std::vector<DenseHops> many = run(tasks);
        for (size_t i = 0; i < one.size(); i++)
            for (uint32_t s = 0; s < 2; s++) {
                ASSERT_EQ(one[i].hops[s], many[i].hops[s]);
                // memcmp demands identical bits, which is stricter than ==: 0.0f and -0.0f would
                // count as different.
                ASSERT_EQ(0, std::memcmp(one[i].dists[s].data(), many[i].dists[s].data(),
                                         one[i].dists[s].size() * sizeof(float)));
                ASSERT_EQ(one[i].max_hop, many[i].max_hop);
                ASSERT_EQ(std::memcmp(&one[i].min_sep, &many[i].min_sep, sizeof(one[i].min_sep)), 0);
                ASSERT_EQ(std::memcmp(&one[i].max_sep, &many[i].max_sep, sizeof(one[i].max_sep)), 0);
            }
    }
}

// The on-demand search against the dense table, bit for bit, with queries in
// descending vertex order (so that later queries find settled vertices); and
// a fresh search asked with a bound below a vertex's distance gives the exact
// value or stops with a lower bound that reaches the bound, then goes on to
// the exact value.
TEST_P(PrpBoundaryHopScenes, OnDemandRestDistancesAreTheDenseValues) {
    const MeshData<std::vector> m = GetParam().build(GetParam().n);
    // Counts the queries that end early at their bound; the final check needs at least one, or the
    // lower-bound branch would go untested.
    uint32_t stopped = 0;
    for (const ContourSides& c : contour_sides(GetParam().build(GetParam().n))) {
        const DenseHops d = dense(m, c);
        for (uint32_t s = 0; s < 2; s++) {
            // The object's vertices form the half-open range [first, end) in the global numbering.
            const uint32_t first = m.prefix_num_verts[c.objects[s]], end = m.prefix_num_verts[c.objects[s] + 1];
            PrpRestDistanceSearch exact;
            exact.seed(c.boundary[s], first, end, &m);
            // Right after seeding, the boundary vertices alone count as reached. The equality
            // relies on contour_sides having removed duplicates.
            EXPECT_EQ(exact.reached_count(), c.boundary[s].size());
            // The test happens before the decrement, so v runs from num_verts - 1 down to 0
            // without unsigned wrap-around. Vertices of other objects are queried as well and must
            // give an exact FLT_MAX.
            for (uint32_t v = m.num_verts; v-- > 0;) {
                const PrpRestDistanceSearch::Distance e = exact.distance(v, INFINITY);
                ASSERT_TRUE(e.exact);
                ASSERT_EQ(std::memcmp(&e.value, &d.dists[s][v], sizeof(float)), 0) << "side " << s << " vertex " << v;
                const float dist = d.dists[s][v];
                // Skips seeds, whose distance 0 leaves no positive bound below it, and unreached
                // vertices, which have no finite distance to halve.
                if (!(dist > 0.0f && dist < FLT_MAX)) continue;
                PrpRestDistanceSearch fresh;
                fresh.seed(c.boundary[s], first, end, &m);
                // Half the true distance is a bound the search may stop at. For a vertex at
                // distance 1.0 the bound is 0.5, and the answer is either exactly 1.0 or a lower
                // bound between 0.5 and 1.0.
                const PrpRestDistanceSearch::Distance b = fresh.distance(v, 0.5f * dist);
                if (b.exact) {
                    EXPECT_EQ(b.value, dist) << "vertex " << v;
                } else {
                    stopped++;
                    EXPECT_GE(b.value, 0.5f * dist) << "vertex " << v;
                    EXPECT_LE(b.value, dist) << "vertex " << v;
                }
                // Asks the same search again, so a search that stopped early must resume from its
                // kept state and still end on the dense value.
                EXPECT_EQ(fresh.distance(v, INFINITY).value, dist) << "vertex " << v;
            }
        }
    }
    EXPECT_GT(stopped, 0u) << "bounds stop searches";
}

// The scene name becomes the test's name suffix, for which GoogleTest accepts letters, digits and
// underscores. The folded cloth is the one scene that crosses itself.
INSTANTIATE_TEST_SUITE_P(
    Scenes, PrpBoundaryHopScenes,
    ::testing::Values(
        HopSceneCase{"vertical_through_horizontal", untangling_scenes::vertical_through_horizontal, 6, false},
        HopSceneCase{"crossing_squares", untangling_scenes::crossing_squares, 6, false},
        HopSceneCase{"box_through_cloth", untangling_scenes::box_through_cloth, 6, false},
        HopSceneCase{"cloth_folded_through_itself", untangling_scenes::cloth_folded_through_itself, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two 3 x 3 grids, vertices row-major; cells split along their anti-diagonal.
MeshData<std::vector> hop_grids() {
    // Both grids have 9 vertices at spacing 0.5, numbered 0 to 8 for the first and 9 to 17 for the
    // second.
    const float h = 0.5f;
    return untangling_scenes::build(
        {untangling_scenes::grid(3, {0.0f, 0.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "a"),
         untangling_scenes::grid(3, {0.0f, 1.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "b")});
}

TEST(PrpBoundaryHops, StayInsideEachSidesObject) {
    MeshData<std::vector> m = hop_grids();
    // First vertex of the second object, 9 here, so t + k is vertex k of the second grid.
    const uint32_t t = m.prefix_num_verts[1];
    // Join the objects in the adjacency lists: the searches must not cross.
    m.vert_adj_verts[2].push_back(t);
    // The link is entered in both directions, so a search from either object meets it and has to
    // reject the foreign vertex itself.
    m.vert_adj_verts[t].push_back(2);
    const float inf = FLT_MAX, h = 0.5f;
    const uint32_t none = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        ContourSides sides;
        std::array<std::pair<uint32_t, uint32_t>, 4> hops;  // (vertex, side-0 hop)
        std::array<std::pair<uint32_t, float>, 3> dists;    // (vertex, side-0 distance)
        Sides<uint32_t> max_hop;
    };
    // In the corner case the diagonal of the first cell joins 1 and 3, not 0 and 4, so vertex 4 is
    // 2 hops and 2 * 0.5 = 1.0 away and vertex 8 is 4 hops away. In the last case the centre t + 4
    // has every vertex of its grid within 2 hops, while the empty side reaches nothing and reports
    // a maximum hop of 0.
    const Case cases[] = {
        {"corner seed",
         {{{{0}, {t + 8}}}, {0, 1}},
         {{{0, 0}, {1, 1}, {4, 2}, {t, none}}},
         {{{3, h}, {4, 2 * h}, {t + 1, inf}}},
         {4, 4}},
        {"repeated seeds along an edge",
         {{{{0, 1, 1, 2}, {t}}}, {0, 1}},
         {{{2, 0}, {3, 1}, {8, 2}, {t + 2, none}}},
         {{{3, h}, {5, h}, {7, 2 * h}}},
         {2, 4}},
        {"a side without boundary",
         {{{{}, {t + 4}}}, {0, 1}},
         {{{0, none}, {4, none}, {8, none}, {t, none}}},
         {{{0, inf}, {4, inf}, {t, inf}}},
         {0, 2}},
    };
    for (const Case& c : cases) {
        const DenseHops d = dense(m, c.sides);
        for (const auto& [v, hop] : c.hops) EXPECT_EQ(d.hops[0][v], hop) << c.what << " vertex " << v;
        for (const auto& [v, dist] : c.dists) EXPECT_FLOAT_EQ(d.dists[0][v], dist) << c.what << " vertex " << v;
        EXPECT_EQ(d.max_hop, c.max_hop) << c.what;
        // Different objects: nothing of one side reaches the other's boundary.
        EXPECT_EQ(d.min_sep, (Sides<float>{0.0f, 0.0f})) << c.what;
        EXPECT_EQ(d.max_sep, (Sides<float>{0.0f, 0.0f})) << c.what;
        // Despite the added link, side 0 must leave the whole second grid unreached, and side 1
        // the whole first one.
        for (uint32_t v = t; v < m.num_verts; v++) EXPECT_EQ(d.hops[0][v], none) << c.what;
        for (uint32_t v = 0; v < t; v++) EXPECT_EQ(d.dists[1][v], inf) << c.what;
    }
}

TEST(PrpBoundaryHops, ReusedTablesAreRefilled) {
    const MeshData<std::vector> m = hop_grids();
    // Fills the tables from the opposite corners first. Values left near vertex 0 are smaller than
    // the right ones for a seed at 8, so a run that only lowered existing entries would differ
    // from the fresh tables.
    DenseHops d = dense(m, {{{{0}, {m.prefix_num_verts[1]}}}, {0, 1}});
    const ContourSides other{{{{8}, {m.num_verts - 1}}}, {0, 1}};
    calculate_hop_dist_and_geom_dist_in_mesh(d.hops, d.dists, d.max_hop, d.min_sep, d.max_sep, &m, other.boundary,
                                             other.objects);
    const DenseHops fresh = dense(m, other);
    EXPECT_EQ(d.hops, fresh.hops);
    EXPECT_EQ(d.dists, fresh.dists);
    EXPECT_EQ(d.max_hop, fresh.max_hop);
}

TEST(PrpBoundaryHopsDeathTest, BoundaryVertexOutsideItsObjectIsFatal) {
    const MeshData<std::vector> m = hop_grids();
    const uint32_t t = m.prefix_num_verts[1];
    // Vertex 3 lies in the first grid but is listed for side 1, whose object is the second.
    EXPECT_DEATH(dense(m, {{{{0}, {t + 1, 3}}}, {0, 1}}),
                 "Boundary vertex 3 of mesh 1 has non-zero initial hop distance");
    // num_verts is 18, one past the last valid id, so this covers an index outside the mesh as
    // well as one in the wrong object.
    EXPECT_DEATH(dense(m, {{{{0, m.num_verts}, {t}}}, {0, 1}}),
                 "Boundary vertex 18 of mesh 0 has non-zero initial hop distance");
    // The message names the side's object, not the side.
    EXPECT_DEATH(dense(m, {{{{t}, {0, t + 2}}}, {1, 0}}),
                 fmt::format("Boundary vertex {} of mesh 0 has non-zero initial hop distance", t + 2));
    // The mesh has objects 0 and 1, so object id 2 is rejected by a separate message.
    EXPECT_DEATH(dense(m, {{{{0}, {t}}}, {0, 2}}), "PRP boundary distances of object 2 with 2 objects\\.");
}

// The sparse state of one contour, seeded as level 0 at the boundary.
struct SparseHops {
    // Entries are (vertex, hop), ascending by vertex; hop() depends on that order.
    Sides<std::vector<tavra::uint2>> hops;
    // The vertices found at the current level, from which the next expansion starts.
    Sides<std::vector<uint32_t>> frontier;
    Sides<uint32_t> level{};
    Sides<bool> exhausted{};
    Sides<uint32_t> max_hop{};
    Sides<uint32_t> objects{};

    // Seeding copies the boundary in its given order, so it must already be sorted and free of
    // repeats. Without seeding, the lists stay empty and only the objects are set.
    SparseHops(const ContourSides& c, bool seeded) : objects(c.objects) {
        if (!seeded) return;
        for (uint32_t s = 0; s < 2; s++) {
            for (const uint32_t b : c.boundary[s]) hops[s].push_back({b, 0});
            frontier[s] = c.boundary[s];
        }
    }
    void expand(const MeshData<std::vector>& m, uint32_t s) {
        prp_expand_sparse_boundary_hop_one_level(hops, frontier, level, exhausted, max_hop, objects, &m, s);
    }
    // Empty dense tables make the sparse state do the work; filled ones are expected to leave it
    // untouched.
    void ensure(const MeshData<std::vector>& m, const Sides<std::vector<uint32_t>>& dense_hops,
                const std::vector<HitInfo>& hits) {
        prp_ensure_sparse_boundary_hops_for_hits(hops, frontier, level, exhausted, max_hop, dense_hops, objects, &m,
                                                 hits);
    }
    uint32_t hop(uint32_t s, uint32_t v) const {
        // lower_bound returns the first entry whose vertex is not below v, which may belong to a
        // later vertex or be the end, hence both checks. A miss yields the dense table's marker,
        // so the two forms compare directly.
        const auto it = std::lower_bound(hops[s].begin(), hops[s].end(), v,
                                         [](const tavra::uint2& e, uint32_t x) { return e.x < x; });
        return it != hops[s].end() && it->x == v ? it->y : 0xFFFFFFFFu;
    }
};

// Builds a hit of one source vertex against a destination face; the two unused source slots hold
// the marker 0xFFFFFFFF.
HitInfo vf_hit(uint32_t src_vert, tavra::uint3 dst_face) {
    HitInfo h{};
    h.type = 0;
    h.src_verts[0] = src_vert;
    h.src_verts[1] = h.src_verts[2] = 0xFFFFFFFFu;
    h.dst_verts[0] = dst_face.x, h.dst_verts[1] = dst_face.y, h.dst_verts[2] = dst_face.z;
    return h;
}

TEST_P(PrpBoundaryHopScenes, SparseLevelsGrowToTheDenseTable) {
    const MeshData<std::vector> m = GetParam().build(GetParam().n);
    for (const ContourSides& c : contour_sides(GetParam().build(GetParam().n))) {
        const DenseHops d = dense(m, c);
        SparseHops sp(c, true);
        for (uint32_t s = 0; s < 2; s++) {
            uint32_t steps = 0;
            while (!sp.exhausted[s]) {
                sp.expand(m, s);
                // Limits the loop if exhausted is never set. A useful expansion adds at least one
                // vertex, so a correct search needs fewer steps than there are vertices.
                ASSERT_LT(++steps, m.num_verts);
            }
            // The expansion that finds nothing new must not raise the level, otherwise it would
            // end above the largest hop.
            EXPECT_EQ(sp.level[s], d.max_hop[s]);
            EXPECT_EQ(sp.max_hop[s], d.max_hop[s]);
            EXPECT_TRUE(sp.frontier[s].empty());
            std::vector<tavra::uint2> expected;
            // Walking the vertices in ascending order gives the expected list the order of the
            // sparse one, so comparing by index also checks sorting and missing or repeated
            // entries.
            for (uint32_t v = 0; v < m.num_verts; v++)
                if (d.hops[s][v] != 0xFFFFFFFFu) expected.push_back({v, d.hops[s][v]});
            ASSERT_EQ(sp.hops[s].size(), expected.size());
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(sp.hops[s][i].x, expected[i].x);
                EXPECT_EQ(sp.hops[s][i].y, expected[i].y) << "vertex " << expected[i].x;
            }
            // Expanding an exhausted side changes nothing.
            const auto before = sp.hops[s].size();
            sp.expand(m, s);
            EXPECT_EQ(sp.hops[s].size(), before);
            EXPECT_EQ(sp.level[s], d.max_hop[s]);
        }

        // Hits whose farthest vertex lies at level k on each side stop the
        // expansion there.
        const Sides<std::vector<uint32_t>> no_dense;
        SparseHops lazy(c, true);
        std::vector<HitInfo> hits;
        Sides<uint32_t> deepest{};
        // The strides of 5 faces and 7 vertices thin out the combinations while still sampling the
        // whole mesh.
        for (uint32_t f = 0; f < m.num_faces; f += 5) {
            const tavra::uint3 face = m.sa_faces[f];
            for (uint32_t v = 0; v < m.num_verts; v += 7) {
                if (m.sa_vert_mesh_id[v] != c.objects[0] || m.sa_face_mesh_id[f] != c.objects[1]) continue;
                // Checking one corner is enough for the face: its corners are joined by edges, so
                // if one is reached, all are.
                if (d.hops[0][v] == 0xFFFFFFFFu || d.hops[1][face.x] == 0xFFFFFFFFu) continue;
                hits.push_back(vf_hit(v, face));
            }
        }
        ASSERT_FALSE(hits.empty());
        for (const HitInfo& h : hits) {
            std::vector<uint32_t> a{h.src_verts[0]}, b(h.dst_verts, h.dst_verts + 3);
            // With two objects, side 0 has to cover the source vertex and side 1 the face. With
            // one object all four vertices lie in both sides' object, so each side has to cover
            // all of them.
            if (c.objects[0] == c.objects[1]) a.insert(a.end(), b.begin(), b.end()), b = a;
            for (const uint32_t v : a) deepest[0] = std::max(deepest[0], d.hops[0][v]);
            for (const uint32_t v : b) deepest[1] = std::max(deepest[1], d.hops[1][v]);
        }
        lazy.ensure(m, no_dense, hits);
        for (uint32_t s = 0; s < 2; s++) {
            // The level must equal the deepest hit exactly: a lower one would leave a hit vertex
            // unknown, a higher one would be wasted work.
            EXPECT_EQ(lazy.level[s], deepest[s]) << "side " << s;
            EXPECT_EQ(lazy.exhausted[s], false);
            // Compares each hit vertex on the side responsible for it: the source on side 0 and
            // the face corners on side 1, or every vertex on both sides for a single object.
            for (const HitInfo& h : hits)
                for (const uint32_t v : {h.src_verts[0], h.dst_verts[0], h.dst_verts[1], h.dst_verts[2]})
                    if (m.sa_vert_mesh_id[v] == c.objects[s] &&
                        (s == (v == h.src_verts[0] ? 0u : 1u) || c.objects[0] == c.objects[1]))
                        EXPECT_EQ(lazy.hop(s, v), d.hops[s][v]) << "side " << s << " vertex " << v;
        }
    }
}

TEST(PrpBoundaryHops, SparseEdgeCases) {
    const MeshData<std::vector> m = hop_grids();
    const uint32_t t = m.prefix_num_verts[1];
    const ContourSides c{{{{0}, {t}}}, {0, 1}};

    // Nothing seeds the frontier: the first expansion marks the side exhausted.
    SparseHops empty(c, false);
    // A level other than 0 makes it visible that expanding an empty frontier leaves the level as
    // it was.
    empty.level = {3, 0};
    empty.expand(m, 0);
    EXPECT_TRUE(empty.exhausted[0]);
    EXPECT_FALSE(empty.exhausted[1]);
    EXPECT_EQ(empty.level[0], 3u);
    EXPECT_TRUE(empty.hops[0].empty());

    // Filled dense tables answer every lookup: ensuring changes nothing.
    const DenseHops d = dense(m, c);
    SparseHops seeded(c, true);
    // Vertex 8 is 4 hops from seed 0, so this hit would force side 0 to expand if the dense table
    // were not consulted.
    const std::vector<HitInfo> hits{vf_hit(8, m.sa_faces[m.num_faces - 1])};
    seeded.ensure(m, d.hops, hits);
    EXPECT_EQ(seeded.level, (Sides<uint32_t>{0, 0}));
    EXPECT_EQ(seeded.frontier[0], std::vector<uint32_t>{0});
    EXPECT_EQ(seeded.hops[0].size(), 1u);

    // Without them, vertex 8 at hop 4 sets side 0's level; hit vertices of the
    // wrong object are ignored, and an unknown hit type adds nothing.
    HitInfo odd = vf_hit(t + 8, m.sa_faces[0]);
    HitInfo unknown = vf_hit(7, m.sa_faces[0]);
    unknown.type = 5;
    // Starts from the untouched seeds at level 0, since the call before changed nothing.
    seeded.ensure(m, {}, {hits[0], odd, unknown});
    EXPECT_EQ(seeded.level[0], 4u);
    EXPECT_EQ(seeded.hop(0, 8), 4u);
    EXPECT_EQ(seeded.hop(0, t + 8), 0xFFFFFFFFu);
    EXPECT_EQ(seeded.level[1], d.max_hop[1]);  // the last face's vertices: up to t + 8

    // A hit vertex no level reaches: side 0 expands until exhausted.
    SparseHops island(ContourSides{{{{}, {t}}}, {0, 1}}, true);
    // Side 0 has no seeds, so vertex 4 can't be found at any level; the exhausted flag is what
    // ends the expansion, and the level stays 0.
    island.ensure(m, {}, {vf_hit(4, m.sa_faces[m.num_faces - 1])});
    EXPECT_TRUE(island.exhausted[0]);
    EXPECT_EQ(island.level[0], 0u);
}

}  // namespace
}  // namespace qlt

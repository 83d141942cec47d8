/*
 * Builds bounding volume trees over small hand-made inputs and large random ones, then inspects
 * the flat node array and the id permutation that each build leaves behind. The hand-made cases
 * pin exact node counts, child links and split axes. The random ones go through a shared
 * structural checker that recomputes leaf boxes from the primitives. Trees built under different
 * task limits are compared with the single-task tree, which alone goes through the checker. Random
 * engines have fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/core/math.h"
#include "tavra/fiber/parallel.h"

namespace qlt {
namespace {

using RayCasting::CachedBVH;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;

// Degenerate edges (both ends at one point) put each centroid exactly where asked.
struct PointEdges {
    std::vector<float3> positions;
    std::vector<uint2> edges;
    explicit PointEdges(const std::vector<float3>& centroids) : positions(centroids) {
        // Each edge is {i, i}, so primitive id, edge index and position index are the same number,
        // and expected leaves can be written directly as point indices.
        for (uint32_t i = 0; i < centroids.size(); i++) edges.push_back({i, i});
    }
};

std::vector<uint32_t> iota_ids(uint32_t n) {
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    return ids;
}

// Valid for leaves only: an internal node has invalid_id in first, which would put the iterators
// out of range. The ids are sorted because the tests fix which ids a leaf holds, not their order
// inside it.
std::vector<uint32_t> leaf_ids(const CachedBVH& bvh, const CachedBVH::BVHNode& node) {
    std::vector<uint32_t> ids(bvh.prim_ids.begin() + node.first, bvh.prim_ids.begin() + node.first + node.count);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(CachedBVH, SmallTreesByHand) {
    std::vector<float3> c;
    // x runs from 0 to 8 while y cycles through 0, 0.5 and 1, so x is clearly the longest axis and
    // ids ascend along it.
    for (int i = 0; i < 9; i++) c.push_back({float(i), 0.5f * float(i % 3), 0});
    const PointEdges pe(c);

    CachedBVH empty;
    // Even with no ids the build must set the primitive kind and the positions pointer. The tree
    // refers to the caller's vector by address, so that vector has to outlive any use of the
    // pointer.
    empty.build({}, pe.positions, pe.edges);
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_EQ(empty.prim_kind, 2u);
    EXPECT_EQ(empty.positions, &pe.positions);

    CachedBVH one_leaf;
    one_leaf.build(iota_ids(8), pe.positions, pe.edges);
    ASSERT_EQ(one_leaf.nodes.size(), 1u);
    EXPECT_EQ(one_leaf.nodes[0].first, 0u);
    EXPECT_EQ(one_leaf.nodes[0].count, 8u);
    EXPECT_TRUE(one_leaf.nodes[0].is_leaf());
    // Ids 0 to 7 are in the tree, so the box ends at x = 7; point 8 is in the positions but must
    // not widen it.
    EXPECT_EQ(one_leaf.nodes[0].box_max.x, 7.0f);
    EXPECT_EQ(one_leaf.nodes[0].box_max.y, 1.0f);

    // Nine: a root and leaves of 4 and 5 in pre-order, split along x.
    CachedBVH nine;
    // The ids come in shuffled, so the expected leaves can only result from ordering by centroid,
    // not from input order. Half of nine rounds down, giving the left leaf 4 ids and the right one
    // 5.
    nine.build({8, 3, 5, 0, 1, 7, 2, 6, 4}, pe.positions, pe.edges);
    ASSERT_EQ(nine.nodes.size(), 3u);
    const auto& root = nine.nodes[0];
    EXPECT_EQ(root.left, 1u);
    EXPECT_EQ(root.right, 2u);
    EXPECT_EQ(root.first, RayCasting::invalid_id);
    EXPECT_EQ(root.count, 0u);
    EXPECT_EQ(leaf_ids(nine, nine.nodes[1]), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(leaf_ids(nine, nine.nodes[2]), (std::vector<uint32_t>{4, 5, 6, 7, 8}));

    // Building again replaces everything.
    nine.build(iota_ids(3), pe.positions, pe.edges);
    EXPECT_EQ(nine.nodes.size(), 1u);
    EXPECT_EQ(nine.prim_ids.size(), 3u);
}

TEST(CachedBVH, SplitAxisTies) {
    // Ids 0..8 on a diagonal pattern whose order differs on each axis; the left
    // leaf holds the four smallest centroids on the chosen axis.
    struct Case {
        const char* name;
        float3 extent;  // scale of the centroids' box
        int axis;
    };
    const Case cases[] = {
        {"cube splits on x", {1, 1, 1}, 0},
        {"y and z tie above x: y", {1, 2, 2}, 1},
        {"z largest", {1, 2, 3}, 2},
        {"x and y tie above z: x", {2, 2, 1}, 0},
    };
    for (const auto& cs : cases) {
        std::vector<float3> c(9);
        for (int i = 0; i < 9; i++) {
            // Orders per axis: x by i, y by (i * 4) % 9, z by (i * 7) % 9.
            c[i] = {cs.extent.x * float(i) / 8, cs.extent.y * float((i * 4) % 9) / 8,
                    cs.extent.z * float((i * 7) % 9) / 8};
        }
        const PointEdges pe(c);
        CachedBVH bvh;
        bvh.build(iota_ids(9), pe.positions, pe.edges);
        ASSERT_EQ(bvh.nodes.size(), 3u) << cs.name;
        std::vector<uint32_t> by_axis = iota_ids(9);
        std::sort(by_axis.begin(), by_axis.end(), [&](uint32_t a, uint32_t b) { return c[a][cs.axis] < c[b][cs.axis]; });
        by_axis.resize(4);
        std::sort(by_axis.begin(), by_axis.end());
        EXPECT_EQ(leaf_ids(bvh, bvh.nodes[1]), by_axis) << cs.name;
    }
}

// Checks the structure of a whole tree against its primitives: pre-order
// numbering, leaves of at most 8, every id in exactly one leaf, tight leaf boxes
// and parents enclosing their children.
template <typename Prim>
void check_tree(const CachedBVH& bvh, const std::vector<uint32_t>& ids, const std::vector<float3>& P,
                const std::vector<Prim>& prims) {
    // Needs a non-empty id list, since a build from no ids has no nodes. A failed ASSERT here
    // returns from this helper only; the calling test carries on.
    ASSERT_FALSE(bvh.nodes.empty());
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < bvh.nodes.size(); i++) {
        const auto& n = bvh.nodes[i];
        if (n.is_leaf()) {
            ASSERT_GE(n.count, 1u);
            ASSERT_LE(n.count, 8u);
            // Start values for the running minimum and maximum; they work as long as coordinates
            // stay well within 1e30 in magnitude.
            float3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
            for (uint32_t k = 0; k < n.count; k++) {
                const uint32_t id = bvh.prim_ids[n.first + k];
                seen.push_back(id);
                const Prim& prim = prims[id];
                for (uint32_t v = 0; v < (std::is_same_v<Prim, uint3> ? 3u : 2u); v++) {
                    lo = tavra::min(lo, P[prim[v]]);
                    hi = tavra::max(hi, P[prim[v]]);
                }
            }
            // Exact comparison is right here: minimum and maximum pick existing coordinates and
            // never round, so a tight box matches bit for bit in value.
            EXPECT_TRUE(tavra::all(lo == n.box_min) && tavra::all(hi == n.box_max)) << "leaf " << i;
            continue;
        }
        // The left child directly follows its parent and the right child comes after the left
        // subtree, so links always point forward and cannot form a cycle.
        ASSERT_EQ(n.left, i + 1) << "pre-order";
        ASSERT_GT(n.right, n.left);
        for (uint32_t child : {n.left, n.right}) {
            const auto& ch = bvh.nodes[child];
            EXPECT_TRUE(tavra::all(ch.box_min >= n.box_min) && tavra::all(ch.box_max <= n.box_max));
        }
    }
    std::vector<uint32_t> want = ids;
    std::sort(want.begin(), want.end());
    std::sort(seen.begin(), seen.end());
    // Comparing sorted lists, not sets, catches an id stored in two leaves as well as one that was
    // dropped.
    EXPECT_EQ(seen, want);
    // A binary tree with n non-empty leaves has 2n - 1 nodes, so this bound leaves some slack.
    EXPECT_LE(bvh.nodes.size(), 2 * ids.size() + 1);
}

TEST(CachedBVH, RandomTreesAreWellFormed) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float3> P(300);
    for (auto& p : P) p = {u(rng), 3 * u(rng), 0.5f * u(rng)};
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    for (uint32_t i = 0; i + 2 < P.size(); i++) {
        faces.push_back({i, i + 1, i + 2});
        edges.push_back({i, i + 2});
    }
    // 1 gives a single leaf, while 17 no longer fits into two leaves of 8. 297 uses every id drawn
    // from; there are 298 primitives, so all ids are valid indices.
    for (const uint32_t n : {1u, 17u, 100u, 297u}) {
        // A sparse, shuffled subset of ids: the table of centroids follows the largest.
        std::vector<uint32_t> ids = iota_ids(297);
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(n);
        CachedBVH tri, seg;
        tri.build(ids, P, faces);
        seg.build(ids, P, edges);
        EXPECT_EQ(tri.prim_kind, 1u);
        EXPECT_EQ(seg.prim_kind, 2u);
        check_tree(tri, ids, P, faces);
        check_tree(seg, ids, P, edges);
    }
}

// Trees large enough that their upper halves are built in parallel: well
// formed, and the same bytes for every task count.
TEST(CachedBVH, LargeTreesAreTheSameForEveryTaskCount) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const uint32_t n = 50001;  // odd: halves of unequal size on every path
    // One more point than edges, because edge i joins points i and i + 1.
    std::vector<float3> P(n + 1);
    for (auto& p : P) p = {u(rng), 2 * u(rng), 0.25f * u(rng)};
    std::vector<uint2> edges;
    for (uint32_t i = 0; i < n; i++) edges.push_back({i, i + 1});
    std::vector<uint32_t> ids = iota_ids(n);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<CachedBVH> trees(3);
    for (const size_t tasks : {1, 2, 8}) {
        // Declared ahead of the build and alive until the iteration ends, so the limit covers the
        // whole build.
        const tavra::fiber::TaskLimit limit(tasks);
        trees[tasks == 1 ? 0 : tasks == 2 ? 1 : 2].build(ids, P, edges);
    }
    // Checking one tree is enough: the others must equal it node by node and id by id.
    check_tree(trees[0], ids, P, edges);
    for (const CachedBVH& t : {trees[1], trees[2]}) {
        ASSERT_EQ(t.nodes.size(), trees[0].nodes.size());
        EXPECT_EQ(t.prim_ids, trees[0].prim_ids);
        for (size_t i = 0; i < t.nodes.size(); i++) {
            const auto &a = t.nodes[i], &b = trees[0].nodes[i];
            ASSERT_TRUE(tavra::all(a.box_min == b.box_min) && tavra::all(a.box_max == b.box_max) && a.left == b.left &&
                        a.right == b.right && a.first == b.first && a.count == b.count)
                << "node " << i;
        }
    }
}

TEST(CachedBVH, SweptBox) {
    float3 lo, hi;
    // The third vector times 2 is the shift (1, 4, -2). It takes the first two points to (1, 4,
    // -2) and (2, 3, -2), and the expected box bounds all four points.
    CachedBVH::compute_swept_aabb({0, 0, 0}, {1, -1, 0}, {0.5f, 2, -1}, 2.0f, lo, hi);
    EXPECT_TRUE(tavra::all(lo == float3{0, -1, -2}));
    EXPECT_TRUE(tavra::all(hi == float3{2, 4, 0}));
}

}  // namespace
}  // namespace qlt

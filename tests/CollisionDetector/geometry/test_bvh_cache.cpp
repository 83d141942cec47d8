#include "Solver/CollisionDetector/geometry/bvh_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "tavra/fiber/parallel.h"

namespace qlt {
namespace {

using RayCasting::BVHCache;
using RayCasting::CachedBVH;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;

TEST(BVHCache, VectorHash) {
    EXPECT_EQ(BVHCache::vector_hash({}), 0u);
    EXPECT_EQ(BVHCache::vector_hash({0}), 1ull ^ (0x9e3779b97f4a7c15ull + 64));
    // h = 2, then h ^= 5 + c + (2 << 6) + (2 >> 2), then h ^= 7 + c + (h << 6) + (h >> 2), mod 2^64.
    uint64_t h = 2;
    h ^= 5 + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= 7 + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    EXPECT_EQ(BVHCache::vector_hash({5, 7}), h);
    EXPECT_NE(BVHCache::vector_hash({5, 7}), BVHCache::vector_hash({7, 5}));
}

// A strip of n - 2 triangles and its edges over n vertices (22 by default).
struct Strip {
    std::vector<float3> positions;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    explicit Strip(uint32_t n = 22) {
        for (uint32_t i = 0; i < n; i++) positions.push_back({float(i / 2), float(i % 2), 0});
        for (uint32_t i = 0; i + 2 < n; i++) {
            faces.push_back({i, i + 1, i + 2});
            edges.push_back({i, i + 2});
        }
    }
};

std::vector<uint32_t> sorted_ids(const CachedBVH* bvh) {
    std::vector<uint32_t> ids = bvh->prim_ids;
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(BVHCache, HitsOnlyForTheSameInputs) {
    Strip s;
    BVHCache cache;
    const std::vector<uint32_t> ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const CachedBVH* a = cache.get_or_build(ids, s.positions, s.faces, 42);
    EXPECT_EQ(a->prim_kind, 1u);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 42), a);

    // Keyed by the id list's hash: equal lists meet, a reordered list is another key.
    const CachedBVH* h = cache.get_or_build(ids, s.positions, s.faces, 0xFFFFFFFF);
    EXPECT_EQ(cache.get_or_build(std::vector<uint32_t>(ids), s.positions, s.faces, 0xFFFFFFFF), h);
    std::vector<uint32_t> reversed(ids.rbegin(), ids.rend());
    EXPECT_NE(cache.get_or_build(reversed, s.positions, s.faces, 0xFFFFFFFF), h);

    // The same key with other ids (a colliding 32-bit key): the tree of those ids.
    const std::vector<uint32_t> other{10, 11, 12};
    const CachedBVH* b = cache.get_or_build(other, s.positions, s.faces, 42);
    EXPECT_NE(b, a);
    EXPECT_EQ(sorted_ids(b), other);
    EXPECT_EQ(sorted_ids(a), ids);

    // The same key and ids over edges: an edge tree, not the face tree.
    const CachedBVH* e = cache.get_or_build(ids, s.positions, s.edges, 42);
    EXPECT_NE(e, a);
    EXPECT_EQ(e->prim_kind, 2u);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.edges, 42), e);

    // Moved positions: a new tree on the current positions; the old one is untouched.
    const float old_top = a->nodes[0].box_max.z;
    for (float3& p : s.positions) p.z += 5.0f;
    const CachedBVH* moved = cache.get_or_build(ids, s.positions, s.faces, 42);
    EXPECT_NE(moved, a);
    EXPECT_EQ(moved->nodes[0].box_max.z, 5.0f);
    EXPECT_EQ(a->nodes[0].box_max.z, old_top);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 42), moved);

    // Another position array with equal values is other storage: another tree.
    const std::vector<float3> copy = s.positions;
    const CachedBVH* c = cache.get_or_build(ids, copy, s.faces, 42);
    EXPECT_NE(c, moved);
    EXPECT_EQ(c->positions, &copy);
}

// Every input the tree depends on takes part in the identity check, on lists long
// enough to be fingerprinted on all cores: the order of the ids, a vertex id of
// a listed primitive, and one bit of one coordinate.
TEST(BVHCache, EveryChangeOfTheInputsMisses) {
    Strip s(20002);
    BVHCache cache;
    std::vector<uint32_t> ids(s.faces.size());
    for (uint32_t i = 0; i < ids.size(); i++) ids[i] = i;
    const CachedBVH* a = cache.get_or_build(ids, s.positions, s.faces, 9);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 9), a);

    std::swap(ids[17], ids[19000]);
    const CachedBVH* swapped = cache.get_or_build(ids, s.positions, s.faces, 9);
    EXPECT_NE(swapped, a);
    std::swap(ids[17], ids[19000]);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 9), a);

    const uint3 face = s.faces[12345];
    s.faces[12345].z = face.x;
    const CachedBVH* rewired = cache.get_or_build(ids, s.positions, s.faces, 9);
    EXPECT_NE(rewired, a);
    EXPECT_NE(rewired, swapped);
    s.faces[12345] = face;
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 9), a);

    s.positions[20001].y = std::nextafter(s.positions[20001].y, 2.0f);
    const CachedBVH* nudged = cache.get_or_build(ids, s.positions, s.faces, 9);
    EXPECT_NE(nudged, a);
    EXPECT_NE(nudged, rewired);
    EXPECT_EQ(cache.get_or_build(ids, s.positions, s.faces, 9), nudged);
}

TEST(BVHCache, ConcurrentCallersShareOneBuild) {
    Strip s;
    BVHCache cache;
    const std::vector<uint32_t> ids{3, 1, 4, 15, 9, 2, 6, 5};
    std::vector<const CachedBVH*> got(64);
    tavra::fiber::parallel(got.size(), [&](size_t i) {
        got[i] = i % 2 ? cache.get_or_build(ids, s.positions, s.faces, 7)
                       : cache.get_or_build(ids, s.positions, s.edges, 7);
    });
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], got[i % 2]) << i;
    EXPECT_NE(got[0], got[1]);
}

}  // namespace
}  // namespace qlt

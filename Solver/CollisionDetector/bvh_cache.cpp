#include "Solver/CollisionDetector/bvh_cache.h"

#include <bit>
#include <cstring>

namespace qlt::RayCasting {

namespace {

// A 64-bit hash of one vertex occurrence: its id and the bits of its position.
inline uint64_t vertex_hash(uint32_t v, const tavra::float3& p) {
    const uint64_t a = (uint64_t{std::bit_cast<uint32_t>(p.x)} << 32) | std::bit_cast<uint32_t>(p.y);
    const uint64_t b = (uint64_t{std::bit_cast<uint32_t>(p.z)} << 32) | v;
    uint64_t h = (a ^ 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
    h ^= (b + (h >> 29)) * 0x94d049bb133111ebull;
    return h ^ (h >> 32);
}

// Fingerprint of the geometry an id list names: the sum of the hashes of every
// vertex occurrence. Independent terms keep the pass at memory speed; the ids
// themselves are compared exactly. Out-of-range vertex ids are the build's
// precondition, not checked here either.
template <typename Prim>
uint64_t geometry_fingerprint(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& P,
                              const std::vector<Prim>& prims) {
    constexpr uint32_t verts = std::is_same_v<Prim, tavra::uint3> ? 3 : 2;
    uint64_t h = 0;
    for (uint32_t id : ids) {
        const Prim& prim = prims[id];
        for (uint32_t k = 0; k < verts; k++) h += vertex_hash(prim[k], P[prim[k]]);
    }
    return h;
}

}  // namespace

uint64_t BVHCache::vector_hash(const std::vector<uint32_t>& ids) {
    uint64_t h = ids.size();
    for (uint32_t v : ids) h ^= uint64_t{v} + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

template <typename Prim>
const CachedBVH* BVHCache::lookup_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                           const std::vector<Prim>& prims, uint32_t key_id, uint32_t kind) {
    const uint64_t key = key_id == invalid_id ? vector_hash(ids) : uint64_t{key_id};
    const uint64_t geometry = geometry_fingerprint(ids, positions, prims);
    std::lock_guard lock(mutex);
    const auto [begin, end] = cache.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        const Entry& e = it->second;
        if (e.bvh.prim_kind == kind && e.bvh.positions == &positions && e.primitives == &prims &&
            e.geometry == geometry && e.ids == ids)
            return &e.bvh;
    }
    Entry entry;
    entry.bvh.build(ids, positions, prims);
    entry.ids = ids;
    entry.primitives = &prims;
    entry.geometry = geometry;
    return &cache.emplace(key, std::move(entry))->second.bvh;
}

const CachedBVH* BVHCache::get_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                        const std::vector<tavra::uint2>& edges, uint32_t key_id) {
    return lookup_or_build(ids, positions, edges, key_id, 2);
}

const CachedBVH* BVHCache::get_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                        const std::vector<tavra::uint3>& faces, uint32_t key_id) {
    return lookup_or_build(ids, positions, faces, key_id, 1);
}

}  // namespace qlt::RayCasting

#include "Solver/CollisionDetector/bvh_cache.h"

#include <bit>
#include <cstring>

namespace qlt::RayCasting {

namespace {

inline uint64_t mix(uint64_t h, uint64_t v) {
    // splitmix64 finaliser over the running state: every input bit reaches every output bit.
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

inline uint64_t mix_position(uint64_t h, const tavra::float3& p) {
    h = mix(h, (uint64_t{std::bit_cast<uint32_t>(p.x)} << 32) | std::bit_cast<uint32_t>(p.y));
    return mix(h, std::bit_cast<uint32_t>(p.z));
}

// Out-of-range vertex ids are the build's precondition, not checked here either.
template <typename Prim>
uint64_t geometry_fingerprint(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& P,
                              const std::vector<Prim>& prims) {
    constexpr uint32_t verts = std::is_same_v<Prim, tavra::uint3> ? 3 : 2;
    uint64_t h = ids.size();
    for (uint32_t id : ids) {
        const Prim& prim = prims[id];
        for (uint32_t k = 0; k < verts; k++) {
            h = mix(h, prim[k]);
            h = mix_position(h, P[prim[k]]);
        }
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

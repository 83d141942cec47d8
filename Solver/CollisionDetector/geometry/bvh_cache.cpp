#include "Solver/CollisionDetector/geometry/bvh_cache.h"

#include <bit>
#include <cstring>

#include "Solver/Utils/cpu_parallel.h"

namespace qlt::RayCasting {

namespace {

inline uint64_t mix(uint64_t h) {
    h = (h ^ (h >> 31)) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
}

// A 64-bit hash of the primitive at position i of an id list: i, its id, and the
// id and position bits of each of its vertices, as 64-bit words. Each word is
// weighted by its own odd constant, so a change of any one word changes the sum,
// and one mix spreads it; a multiply-add per word keeps the pass at memory speed.
template <typename Prim>
inline uint64_t primitive_hash(uint32_t i, uint32_t id, const Prim& prim, const std::vector<tavra::float3>& P) {
    constexpr uint32_t verts = std::is_same_v<Prim, tavra::uint3> ? 3 : 2;
    constexpr uint64_t weight[2 * 3] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                                        0xd6e8feb86659fd93ull, 0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull};
    uint64_t h = (uint64_t{i} << 32 | id) * 0xbf58476d1ce4e5b9ull;
    for (uint32_t k = 0; k < verts; k++) {
        const tavra::float3& p = P[prim[k]];
        const uint64_t a = (uint64_t{std::bit_cast<uint32_t>(p.x)} << 32) | std::bit_cast<uint32_t>(p.y);
        const uint64_t b = (uint64_t{std::bit_cast<uint32_t>(p.z)} << 32) | prim[k];
        h += a * weight[2 * k] + b * weight[2 * k + 1];
    }
    return mix(h);
}

// Fingerprint of an id list and of the geometry it names: the sum of the hashes
// of its primitives, each hashed with its position in the list. Independent terms
// let the pass run on all cores at memory speed, outside the cache's lock.
// Out-of-range vertex ids are the build's precondition, not checked here either.
template <typename Prim>
uint64_t fingerprint(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& P,
                     const std::vector<Prim>& prims) {
    const uint32_t n = parallel_detail::checked_loop_size(ids.size(), "BVH cache fingerprint");
    const uint32_t* id = ids.data();
    return CpuParallel::parallel_for_and_reduce(
        0u, n, [&](uint32_t i) { return primitive_hash(i, id[i], prims[id[i]], P); },
        [](uint64_t a, uint64_t b) { return a + b; }, uint64_t{0}, 4096u);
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
    const uint64_t print = fingerprint(ids, positions, prims);
    std::lock_guard lock(mutex);
    const auto [begin, end] = cache.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        const Entry& e = it->second;
        if (e.bvh.prim_kind == kind && e.bvh.positions == &positions && e.primitives == &prims &&
            e.bvh.prim_ids.size() == ids.size() && e.fingerprint == print)
            return &e.bvh;
    }
    Entry entry;
    entry.bvh.build(ids, positions, prims);
    entry.primitives = &prims;
    entry.fingerprint = print;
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

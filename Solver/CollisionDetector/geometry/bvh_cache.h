#pragma once
// Builds each host hierarchy once and hands out stable pointers to it. One mutex
// guards every lookup and every build, so two builds never run at once and a
// lookup waits for a build in progress; handed-out hierarchies are immutable and
// may be cast against concurrently without locking.
//
// A key alone never decides a hit: the caller's key is 32 bits and often the low
// half of a hash, and the positions it passes move between steps. An entry is
// returned only when it was built from the same primitive kind, the same position
// and primitive storage, an id list of the same length, and the same 64-bit
// fingerprint of the id list in order and of the listed primitives' vertex ids and
// positions; otherwise a new entry is built beside it, so pointers handed out
// earlier stay valid and unchanged. The fingerprint is computed on all cores
// before the lock is taken, so a hit holds the lock only to compare a few words.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"

namespace qlt::RayCasting {

class BVHCache {
public:
    // h = count; h ^= v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2) per value, mod 2^64.
    static uint64_t vector_hash(const std::vector<uint32_t>& ids);

    // key_id 0xFFFFFFFF keys by vector_hash(ids). The pointer lives as long as the cache.
    const CachedBVH* get_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                  const std::vector<tavra::uint2>& edges, uint32_t key_id);
    const CachedBVH* get_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                  const std::vector<tavra::uint3>& faces, uint32_t key_id);

private:
    struct Entry {
        CachedBVH bvh;
        const void* primitives = nullptr;  // the primitive list it was built from
        uint64_t fingerprint = 0;          // of the id list and the geometry it names
    };
    template <typename Prim>
    const CachedBVH* lookup_or_build(const std::vector<uint32_t>& ids, const std::vector<tavra::float3>& positions,
                                     const std::vector<Prim>& prims, uint32_t key_id, uint32_t kind);

    std::unordered_multimap<uint64_t, Entry> cache;  // node-based: entries never move
    std::mutex mutex;
};

}  // namespace qlt::RayCasting

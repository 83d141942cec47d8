#pragma once
// Friction anchors: a contact that sticks through a frame carries its
// tangential slip into the next frame, so that its static friction is a spring
// about where the stick began, not about each frame's start. Without it a
// sticking contact under a steady tangential load creeps by load / stiffness
// every frame, however small the load.
//
// The frame's end writes the slip of each sticking friction pair (|u| below
// the sliding threshold) into an open-addressing table keyed by the pair's
// primitives; the next frame's first friction pass looks each new pair up and
// starts it from that slip, projected onto its new tangent plane. A pair that
// slid, or that is not found, starts from zero, as every pair did before.
#include <cstdint>

#include "Solver/Core/collision_pair.h"
#include "tavra/compute.h"

namespace qlt::friction_anchor {

inline constexpr uint64_t empty_key = ~uint64_t(0);

// The pair's primitives, (vertex, face) or (edge, edge), with the type in the
// top bit. Vertex and edge indices stay below 2^31, so no key is empty_key.
inline uint64_t pair_key(const CollisionPair::CollisionPairTemplate& pair, tavra::uint2 primitives) {
    const uint64_t ee = pair.get_collision_type() == CollisionPair::EE ? 1u : 0u;
    return (ee << 63) | (uint64_t(primitives.x) << 32) | uint64_t(primitives.y);
}

// Home slot of a key in a table of `size` slots (a power of two).
inline uint32_t home_slot(uint64_t key, uint32_t size) {
    return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

// The slip stored for `key`, zero when the table does not hold it.
template <typename Keys, typename Slips>
inline tavra::float3 find_slip(const Keys& keys, const Slips& slips, uint64_t key) {
    const uint32_t size = uint32_t(keys.size());
    if (size == 0) return {};
    for (uint32_t s = home_slot(key, size), probes = 0; probes < size; s = (s + 1) & (size - 1), ++probes) {
        const uint64_t k = keys[s];
        if (k == key) return slips[s];
        if (k == empty_key) break;
    }
    return {};
}

// Stores `slip` for `key`; every key is stored once a frame, so an insert only
// claims the first empty slot of its probe run. The table holds at least
// twice as many slots as keys, so a slot is always found.
template <typename Keys, typename Slips>
inline void insert_slip(Keys& keys, Slips& slips, uint64_t key, const tavra::float3& slip) {
    const uint32_t size = uint32_t(keys.size());
    for (uint32_t s = home_slot(key, size);; s = (s + 1) & (size - 1)) {
        if (tavra::compute::atomic_load(keys[s]) != empty_key) continue;
        if (tavra::compute::atomic_compare_exchange(keys[s], empty_key, key) == empty_key) {
            slips[s] = slip;
            return;
        }
    }
}

// Table size for `pairs` keys: the smallest power of two of at least twice as many slots.
inline uint32_t table_size(uint32_t pairs) {
    uint32_t size = 256;
    while (size < 2 * uint64_t(pairs)) size *= 2;
    return size;
}

}  // namespace qlt::friction_anchor

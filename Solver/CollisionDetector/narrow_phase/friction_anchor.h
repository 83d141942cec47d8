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
// Each record writes under a new epoch, which empties the whole table at once.
#include <cstdint>

#include "Solver/Core/collision_pair.h"
#include "tavra/compute.h"

namespace qlt::friction_anchor {

using CollisionPair::FrictionAnchorSlot;

// The pair's primitives, (vertex, face) or (edge, edge), with the type in the
// top bit.
inline uint64_t pair_key(const CollisionPair::CollisionPairTemplate& pair, tavra::uint2 primitives) {
    const uint64_t ee = pair.get_collision_type() == CollisionPair::EE ? 1u : 0u;
    return (ee << 63) | (uint64_t(primitives.x) << 32) | uint64_t(primitives.y);
}

// One pair's carried slip, as a state file keeps it.
struct CarriedSlip {
    uint64_t key;
    tavra::float3 slip;
};

// Home slot of a key in a table of `size` slots (a power of two).
inline uint32_t home_slot(uint64_t key, uint32_t size) {
    return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

// The slip that the record of `epoch` stored for `key`, zero when it stored none.
template <typename Table>
inline tavra::float3 find_slip(const Table& table, uint32_t epoch, uint64_t key) {
    const uint32_t size = uint32_t(table.size());
    if (size == 0 || epoch == 0) return {};
    for (uint32_t s = home_slot(key, size), probes = 0; probes < size; s = (s + 1) & (size - 1), ++probes) {
        const FrictionAnchorSlot& slot = table[s];
        if (slot.epoch != epoch) break;
        if (slot.key == key) return slot.slip;
    }
    return {};
}

// Stores `slip` for `key` under `epoch`. A record stores every key once, so
// an insert only claims the first slot of its probe run that holds another
// epoch. The table holds at least twice as many slots as keys.
template <typename Table>
inline void insert_slip(Table& table, uint32_t epoch, uint64_t key, const tavra::float3& slip) {
    const uint32_t size = uint32_t(table.size());
    for (uint32_t s = home_slot(key, size);; s = (s + 1) & (size - 1)) {
        FrictionAnchorSlot& slot = table[s];
        const uint32_t seen = tavra::compute::atomic_load(slot.epoch);
        if (seen == epoch) continue;
        if (tavra::compute::atomic_compare_exchange(slot.epoch, seen, epoch) == seen) {
            slot.key = key;
            slot.slip = slip;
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

#pragma once
// Friction anchors: a contact carries its tangential slip into the next
// frame, so that its static friction is a spring about where the stick began,
// not about each frame's start, and a sliding contact starts the next frame
// sliding. Without it a sticking contact under a steady tangential load creeps
// by load / stiffness every frame, however small the load, and a sliding one
// starts every frame in the stiff spring about zero slip.
//
// The frame's end writes the slip of each friction pair, cut to the sliding
// threshold (slip_to_carry), into an open-addressing table keyed by its side A
// primitive and side B's object (pair_key); the next frame's first friction pass looks each new pair up and
// starts it from that slip, projected onto its new tangent plane. A pair that
// is not found is a contact the last frame did not have, whose regime nothing
// tells: it starts from zero slip, in the stick spring, whose Newton step is
// bounded by the spring; the stopping test releases it where it slides.
// Started sliding along its relative motion, its first step met the whole
// kinetic force mu lambda with no tangential stiffness: a pair of surfaces
// crossing each other, near the crossing and so at a tiny distance, was
// flung by 0.1 m against the untangling's motion, and the untangling of a
// dome through a square, done in 2 frames, took 11 to over 60.
// Each record writes under a new epoch, which empties the whole table at once.
#include <array>
#include <bit>
#include <cstdint>

#include "Solver/Core/collision_pair.h"
#include "tavra/compute.h"

namespace qlt::friction_anchor {

using CollisionPair::FrictionAnchorSlot;

// The key of a pair's carried slip: side A's primitive (its vertex, or its
// edge for an edge-edge pair) and side B's object, with the type in the top
// bit. A contact that moves across the other object's triangles or edges
// keeps its key, and so its slip: keyed by both primitives, it restarted from
// zero slip at each crossing, where its friction is a stiff spring, and a
// sliding cloth or box was held back at every edge it passed. Without
// vertex objects every vertex counts as one object's.
template <typename Objects>
inline uint64_t pair_key(const CollisionPair::CollisionPairTemplate& pair, tavra::uint2 primitives,
                         const Objects& vertex_objects) {
    const uint64_t ee = pair.get_collision_type() == CollisionPair::EE ? 1u : 0u;
    // Slot 2 lies on side B for every type.
    const uint32_t b = pair.indices[2] & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    const uint32_t object = vertex_objects.size() != 0 ? vertex_objects[b] : 0u;
    return (ee << 63) | (uint64_t(primitives.x) << 32) | uint64_t(object);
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

// Whether the record of `epoch` stored a slip for `key`, and that slip. A
// primitive in contact with two primitives of one object (a vertex over the
// diagonal of a box's face) stores two slips under its key, in whichever
// order the record's threads ran: the longest is taken, ties by its bits, so
// that the next frame does not depend on that order.
template <typename Table>
inline bool find_slip(const Table& table, uint32_t epoch, uint64_t key, tavra::float3& slip) {
    const uint32_t size = uint32_t(table.size());
    if (size == 0 || epoch == 0) return false;
    bool found = false;
    float best = 0.0f;
    for (uint32_t s = home_slot(key, size), probes = 0; probes < size; s = (s + 1) & (size - 1), ++probes) {
        const FrictionAnchorSlot& slot = table[s];
        if (slot.epoch != epoch) break;
        if (slot.key != key) continue;
        const float length = tavra::dot(slot.slip, slot.slip);
        const auto bits = [](const tavra::float3& v) {
            return std::array<uint32_t, 3>{std::bit_cast<uint32_t>(v.x), std::bit_cast<uint32_t>(v.y),
                                           std::bit_cast<uint32_t>(v.z)};
        };
        if (!found || length > best || (length == best && bits(slot.slip) < bits(slip))) {
            slip = slot.slip;
            best = length;
            found = true;
        }
    }
    return found;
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

#pragma once
// Small inline helpers shared by the device PRP kernels: decoding of packed
// hit identifiers, safe inverse reads, the per-task placement of the three hit
// types, the key hash of the keyed adjacency tables, and per-task bit tables.
// Straight-line code on 32-bit unsigned (wrap-around) or float values; no
// allocation, no loops, no host state.
//
// Hit identifier: bits 30-31 hold the hit type (0 VF: ray from a vertex
// against faces, 1 EE: from an edge against edges, 2 FV: from a face against
// vertices), bits 0-29 the primitive index. A hit pair is a uint2 whose x is
// the identifier of the source primitive and whose y holds the target
// primitive's index in bits 0-29 (readers mask it as well).
//
// Per-task bit table: outer key k owns the W words from k * W; bit b = i * n + j
// of its n-column bit matrix is bit b & 31 of word k * W + (b >> 5).
#include <cstdint>

#include "tavra/compute/atomic.h"
#include "tavra/compute/buffer.h"
#include "tavra/compute/device_assert.h"

namespace qlt {

inline constexpr uint32_t prp_hit_type_vf = 0;
inline constexpr uint32_t prp_hit_type_ee = 1;
inline constexpr uint32_t prp_hit_type_fv = 2;
inline constexpr uint32_t prp_hit_type_shift = 30;
// At most 2^30 primitives of one kind can be addressed.
inline constexpr uint32_t prp_hit_index_mask = 0x3FFFFFFFu;

inline uint32_t prp_primitive_index_of(uint32_t id) { return id & prp_hit_index_mask; }

// Device assertion that the identifier carries the expected type; type 3 fails
// every check.
inline void prp_primitive_type_of(uint32_t id, uint32_t expected) {
    const uint32_t t = id >> prp_hit_type_shift;
    tavra::compute::device_assert(t == expected, "Type assertion failed");
}

// 1 / max(values[i], 1e-8): a zero or negative entry gives 1e8.
inline float prp_read_inverse_clamped(tavra::compute::BufferView<const float> values, uint32_t i) {
    const float v = values[i];
    const float m = v > 1e-8f ? v : 1e-8f;
    return 1.0f / m;
}

// Start of a hit type's section when the three types lie in consecutive
// sections of sizes a and b (and the rest), VF, EE, FV when forward, else FV,
// EE, VF; types above 2 are placed like FV.
inline uint32_t prp_type_section_offset(uint32_t type, uint32_t base, uint32_t a, uint32_t b, bool forward) {
    const uint32_t s1 = forward ? a + b + base : base;
    const uint32_t s2 = type == prp_hit_type_ee ? a + base : s1;
    const uint32_t s3 = forward ? base : a + b + base;
    return type == prp_hit_type_vf ? s3 : s2;
}

// lowbias32, in place; spreads (task, primitive) keys over hash slots and
// keeps 0 at 0.
inline void prp_hash_uint(uint32_t& x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
}

// Word and mask of bit i * n + j in the block of outer key k.
struct BitsetSlot {
    uint32_t word;
    uint32_t mask;
};
inline BitsetSlot prp_bitset_slot(uint32_t k, uint32_t W, uint32_t n, uint32_t i, uint32_t j) {
    const uint32_t b = i * n + j;
    return {k * W + (b >> 5), 1u << (b & 31u)};
}

// Any number of threads may set bits of one word in the same dispatch.
inline void prp_bitset_atomic_set(tavra::compute::BufferView<uint32_t> bits, uint32_t k, uint32_t W, uint32_t n,
                                  uint32_t i, uint32_t j) {
    const BitsetSlot s = prp_bitset_slot(k, W, n, i, j);
    tavra::compute::atomic_fetch_or(bits[s.word], s.mask);
}

// A plain read: bits are tested in a later dispatch than the one setting them.
inline bool prp_bitset_test(tavra::compute::BufferView<const uint32_t> bits, uint32_t k, uint32_t W, uint32_t n,
                            uint32_t i, uint32_t j) {
    const BitsetSlot s = prp_bitset_slot(k, W, n, i, j);
    return (bits[s.word] & s.mask) != 0;
}

// Raises target[target_index] to entry j of row 2k + 1 of a two-row float
// table of the given stride (rows 2k and 2k + 1 belong to key k).
inline void prp_atomic_max_odd_row(tavra::compute::BufferView<float> target, uint32_t target_index,
                                   tavra::compute::BufferView<const float> source, uint32_t k, uint32_t stride,
                                   uint32_t j) {
    const uint32_t idx = (k * 2u + 1u) * stride + j;
    tavra::compute::atomic_fetch_max(target[target_index], source[idx]);
}

}  // namespace qlt

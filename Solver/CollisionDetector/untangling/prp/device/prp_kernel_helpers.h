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
//
// Helpers that read or write a table take any indexable container: the
// kernels pass device views, the host twins spans of host lists.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavra/compute/atomic.h"
#include "tavra/compute/buffer.h"
#include "tavra/compute/device_assert.h"
#include "tavra/core/vector.h"

namespace qlt {

// The two view families of the PRP kernels' argument records: a record over
// PrpDeviceView is what a kernel takes, the same record over PrpHostView what
// its host twin takes.
template <typename T>
using PrpDeviceView = tavra::compute::BufferView<T>;
template <typename T>
using PrpHostView = std::span<T>;

inline constexpr uint32_t prp_hit_type_vf = 0;
inline constexpr uint32_t prp_hit_type_ee = 1;
inline constexpr uint32_t prp_hit_type_fv = 2;
inline constexpr uint32_t prp_hit_type_shift = 30;
// At most 2^30 primitives of one kind can be addressed.
inline constexpr uint32_t prp_hit_index_mask = 0x3FFFFFFFu;

inline uint32_t prp_primitive_index_of(uint32_t id) { return id & prp_hit_index_mask; }

// A hit pair decoded: its type, source primitive and target primitive.
struct PrpHit {
    uint32_t type;
    uint32_t source;
    uint32_t target;
};
inline PrpHit prp_decode_hit(const tavra::uint2& pair) {
    return {pair.x >> prp_hit_type_shift, prp_primitive_index_of(pair.x), prp_primitive_index_of(pair.y)};
}

// Element i of a table whose index came from another table (a hit's
// primitive, a face's vertex, a task's row): an index outside the table is a
// broken invariant of the tables the kernel was handed, never a result.
template <typename Table>
inline auto& prp_at(const Table& table, size_t i) {
    tavra::compute::device_assert(i < table.size(), "PRP kernel index outside its table");
    return table[i];
}

// Device assertion that the identifier carries the expected type; type 3 fails
// every check.
inline void prp_primitive_type_of(uint32_t id, uint32_t expected) {
    const uint32_t t = id >> prp_hit_type_shift;
    tavra::compute::device_assert(t == expected, "Type assertion failed");
}

// 1 / max(values[i], 1e-8): a zero or negative entry gives 1e8.
template <typename Values>
inline float prp_read_inverse_clamped(const Values& values, uint32_t i) {
    const float v = prp_at(values, i);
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
template <typename Bits>
inline void prp_bitset_atomic_set(const Bits& bits, uint32_t k, uint32_t W, uint32_t n, uint32_t i, uint32_t j) {
    const BitsetSlot s = prp_bitset_slot(k, W, n, i, j);
    tavra::compute::atomic_fetch_or(bits[s.word], s.mask);
}

// Bits are tested in a later dispatch than the one setting them; the read is
// still a relaxed atomic load, so a test beside a set is never a data race.
template <typename Bits>
inline bool prp_bitset_test(const Bits& bits, uint32_t k, uint32_t W, uint32_t n, uint32_t i, uint32_t j) {
    const BitsetSlot s = prp_bitset_slot(k, W, n, i, j);
    return (tavra::compute::atomic_load(bits[s.word]) & s.mask) != 0;
}

// Entry j of row 2k + side of a two-row table of the given stride (rows 2k
// and 2k + 1 belong to key k), formed in 64 bits so that it never wraps.
inline size_t prp_boundary_dense_index(uint32_t k, uint32_t side, uint32_t stride, uint32_t j) {
    return (size_t(k) * 2u + side) * stride + j;
}
inline size_t prp_target_boundary_dense_index(uint32_t k, uint32_t stride, uint32_t j) {
    return prp_boundary_dense_index(k, 1u, stride, j);
}

// Raises target[target_index] to entry j of row 2k + 1 of a two-row float
// table of the given stride.
template <typename Target, typename Source>
inline void prp_atomic_max_odd_row(const Target& target, uint32_t target_index, const Source& source, uint32_t k,
                                   uint32_t stride, uint32_t j) {
    tavra::compute::atomic_fetch_max(prp_at(target, target_index),
                                     prp_at(source, prp_target_boundary_dense_index(k, stride, j)));
}

// The vertices of a hit's two primitives: source side (VF: the vertex a, EE:
// the ends of edge a, FV: the corners of face a) and target side (VF: the
// corners of face b, EE: the ends of edge b, FV: the vertex b), in that order.
// Types above 2 are read like FV.
struct PrpHitVertices {
    uint32_t source[3];
    uint32_t target[3];
    uint32_t source_count;
    uint32_t target_count;
};
template <typename Faces, typename Edges>
inline PrpHitVertices prp_hit_vertices(const PrpHit& hit, const Faces& faces, const Edges& edges) {
    const uint32_t type = hit.type, a = hit.source, b = hit.target;
    PrpHitVertices h{};
    if (type == prp_hit_type_vf) {
        const auto f = prp_at(faces, b);
        h.source[0] = a;
        h.target[0] = f.x, h.target[1] = f.y, h.target[2] = f.z;
        h.source_count = 1, h.target_count = 3;
    } else if (type == prp_hit_type_ee) {
        const auto e = prp_at(edges, a), g = prp_at(edges, b);
        h.source[0] = e.x, h.source[1] = e.y;
        h.target[0] = g.x, h.target[1] = g.y;
        h.source_count = 2, h.target_count = 2;
    } else {
        const auto f = prp_at(faces, a);
        h.source[0] = f.x, h.source[1] = f.y, h.source[2] = f.z;
        h.target[0] = b;
        h.source_count = 3, h.target_count = 1;
    }
    return h;
}

inline constexpr uint32_t prp_no_hop = 0xFFFFFFFFu;

// Smallest hop of the hit's target vertices in row 2t + 1 of the two-row hop
// table (prp_no_hop when none has one).
template <typename Hops>
inline uint32_t prp_target_min_hop(const PrpHitVertices& h, const Hops& hops, uint32_t t, uint32_t nv) {
    uint32_t best = prp_no_hop;
    for (uint32_t k = 0; k < h.target_count; ++k) {
        const uint32_t hop = prp_at(hops, prp_target_boundary_dense_index(t, nv, h.target[k]));
        best = hop < best ? hop : best;
    }
    return best;
}
// A hit lies inside its task's locality when the limit is off (prp_no_hop)
// or its smallest target hop is at most the limit.
inline bool prp_within_locality(uint32_t best_hop, uint32_t limit) {
    return limit == prp_no_hop || best_hop <= limit;
}

// Whether key occurs in row v of a packed list (n + 1 absolute offsets, then
// the rows). Every entry of the row is compared; the rows are short.
template <typename Packed>
inline bool prp_vertex_in_contour_side(const Packed& packed, uint32_t v, uint32_t key) {
    const uint32_t begin = prp_at(packed, v), end = prp_at(packed, size_t(v) + 1);
    bool found = false;
    for (uint32_t k = begin; k < end; ++k) found |= prp_at(packed, k) == key;
    return found;
}

}  // namespace qlt

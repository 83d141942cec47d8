#pragma once
// Canonical order of the edge-face (EF) pairs and its fingerprints. Detection
// appends pairs in whatever order its threads reach the counter; sorting them
// by content makes every later stage (adjacency, contours, responses)
// reproducible from run to run and across thread counts.
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "tavra/core/vector.h"

namespace qlt::ef_order {

// Key (edge, face) first, then the 48 record bytes as unsigned bytes: a total
// order on distinct records, blind to float values (0.0 and -0.0 differ, NaN
// has a place).
bool canonical_less(tavra::uint2 ka, const CollisionPair::EfPair& pa, tavra::uint2 kb,
                    const CollisionPair::EfPair& pb);

// Positions 0 .. n-1 sorted by the canonical order of (keys[i], pairs[i]).
std::vector<uint32_t> sort_ef_pair_indices(const std::vector<tavra::uint2>& keys,
                                           const std::vector<CollisionPair::EfPair>& pairs);

// Sorts both lists (of equal length) into canonical order in place; entry i of
// keys still belongs to entry i of pairs.
void canonical_order(std::vector<tavra::uint2>& keys, std::vector<CollisionPair::EfPair>& pairs);

// 56-byte record of the multiset fingerprint: key, then pair.
struct CanonicalEfRecord {
    tavra::uint2 key;
    CollisionPair::EfPair pair;
};
static_assert(sizeof(CanonicalEfRecord) == 56, "records are hashed as raw bytes");
void sort_canonical_ef_records(std::vector<CanonicalEfRecord>& records);

// FNV-1a over bytes, 64 bits, from the state every "[DET]" fingerprint of the
// system starts with.
inline constexpr uint64_t fnv_initial_state = 0x14650fb0739d0383ull;
inline constexpr uint64_t fnv_prime = 0x100000001b3ull;
inline uint64_t fnv1a(uint64_t h, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; i++) h = (h ^ p[i]) * fnv_prime;
    return h;
}

struct Fingerprints {
    uint64_t sorted_ef = 0;         // count, keys, pairs
    uint64_t sorted_indices = 0;    // count, keys, duplicate-key count (8 bytes)
    uint64_t canonical_multiset = 0;  // count, 56-byte records re-sorted
    uint64_t duplicate_keys = 0;    // positions whose key equals the previous one
};
// Every fingerprint hashes its count and the duplicate count the same way for
// every n, n = 0 included. The host is little-endian, as the byte layout
// assumes.
Fingerprints fingerprints(const std::vector<tavra::uint2>& keys, const std::vector<CollisionPair::EfPair>& pairs);
// Logs the three "[DET]" lines.
void log_fingerprints(const Fingerprints& f);

}  // namespace qlt::ef_order

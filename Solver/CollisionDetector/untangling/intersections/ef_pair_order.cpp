/*
 * Sorts edge-face pairs by content and hashes them so that runs can be compared. Both sorts rest
 * on canonical_less: canonical_order sorts positions and then gathers keys and pairs through them,
 * while fingerprints sorts its own joined copies and leaves its input alone. Keys and pairs are
 * parallel lists and must have equal length.
 */
#include "Solver/CollisionDetector/untangling/intersections/ef_pair_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/logging.h"

namespace qlt::ef_order {

// The hashes read integers as raw memory, so another byte order would give other values for the
// same pairs.
static_assert(std::endian::native == std::endian::little, "fingerprints hash little-endian bytes");

bool canonical_less(tavra::uint2 ka, const CollisionPair::EfPair& pa, tavra::uint2 kb,
                    const CollisionPair::EfPair& pb) {
    if (ka.x != kb.x) return ka.x < kb.x;
    if (ka.y != kb.y) return ka.y < kb.y;
    // memcmp compares as unsigned char.
    return std::memcmp(&pa, &pb, sizeof(CollisionPair::EfPair)) < 0;
}

std::vector<uint32_t> sort_ef_pair_indices(const std::vector<tavra::uint2>& keys,
                                           const std::vector<CollisionPair::EfPair>& pairs) {
    std::vector<uint32_t> index(keys.size());
    std::iota(index.begin(), index.end(), 0u);
    // std::sort may swap equal elements, but a tie means identical key and pair bytes, so the
    // gathered lists come out the same.
    std::sort(index.begin(), index.end(),
              [&](uint32_t a, uint32_t b) { return canonical_less(keys[a], pairs[a], keys[b], pairs[b]); });
    return index;
}

void canonical_order(std::vector<tavra::uint2>& keys, std::vector<CollisionPair::EfPair>& pairs) {
    const std::vector<uint32_t> index = sort_ef_pair_indices(keys, pairs);
    // The gather needs untouched copies: with index {2, 0, 1}, entry 1 reads old entry 0, which
    // another thread may already have overwritten.
    const std::vector<tavra::uint2> source_keys = keys;
    const std::vector<CollisionPair::EfPair> source_pairs = pairs;
    CpuParallel::parallel_for(0, uint32_t(index.size()), [&](uint32_t i) {
        keys[i] = source_keys[index[i]];
        pairs[i] = source_pairs[index[i]];
    });
}

void sort_canonical_ef_records(std::vector<CanonicalEfRecord>& records) {
    std::sort(records.begin(), records.end(), [](const CanonicalEfRecord& a, const CanonicalEfRecord& b) {
        return canonical_less(a.key, a.pair, b.key, b.pair);
    });
}

Fingerprints fingerprints(const std::vector<tavra::uint2>& keys, const std::vector<CollisionPair::EfPair>& pairs) {
    const uint32_t n = uint32_t(keys.size());
    Fingerprints f;
    // Only neighbours are compared, so the count is complete only for sorted keys; three equal
    // keys in a row add 2.
    for (uint32_t i = 1; i < n; i++)
        if (keys[i].x == keys[i - 1].x && keys[i].y == keys[i - 1].y) f.duplicate_keys++;
    uint64_t h_keys = fnv1a(fnv_initial_state, &n, 4);
    for (const tavra::uint2& k : keys) {
        const uint32_t xy[2] = {k.x, k.y};
        h_keys = fnv1a(h_keys, xy, 8);
    }
    // Both hashes continue from the state after count and keys: this one adds the pairs,
    // sorted_indices the duplicate count.
    f.sorted_ef = h_keys;
    for (const CollisionPair::EfPair& p : pairs) f.sorted_ef = fnv1a(f.sorted_ef, &p, sizeof(p));
    f.sorted_indices = fnv1a(h_keys, &f.duplicate_keys, 8);

    // Sorting again makes this hash independent of input order. If it agrees between two runs
    // while sorted_ef differs, the runs hold the same pairs in a different order.
    std::vector<CanonicalEfRecord> records(n);
    for (uint32_t i = 0; i < n; i++) records[i] = {keys[i], pairs[i]};
    sort_canonical_ef_records(records);
    f.canonical_multiset = fnv1a(fnv_initial_state, &n, 4);
    for (const CanonicalEfRecord& r : records) {
        const uint32_t xy[2] = {r.key.x, r.key.y};
        f.canonical_multiset = fnv1a(f.canonical_multiset, xy, 8);
        f.canonical_multiset = fnv1a(f.canonical_multiset, &r.pair, sizeof(r.pair));
    }
    return f;
}

void log_fingerprints(const Fingerprints& f) {
    tavra::log_info("[DET] P0_sorted_ef {:016x}", f.sorted_ef);
    tavra::log_info("[DET] P0a_sorted_indices {:016x} (duplicate_keys={})", f.sorted_indices, f.duplicate_keys);
    tavra::log_info("[DET] P0b_canonical_multiset {:016x}", f.canonical_multiset);
}

}  // namespace qlt::ef_order

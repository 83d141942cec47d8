// Canonical order of edge-face pairs: independent of the download order and
// of the task count, byte-exact on floats, and its fingerprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_order.h"
#include "tavra/fiber/parallel.h"

namespace qlt {
namespace {

using CollisionPair::EfPair;

// Checks that canonical_order brings keys and their records into one byte-exact order whatever the
// input order or task count, and that fingerprints hashes the result as specified. The first test
// sorts one reference copy, then shuffles the same input and compares bytes and hashes. The second
// rebuilds the hashed byte streams by hand and hashes them with its own FNV-1a. pair_of and
// make_input supply the records.
EfPair pair_of(uint32_t a, float t) {
    EfPair p;
    p.make_ef_pair({a, a + 1}, {a + 2, a + 3, a + 4}, {t, 1 - t}, {0.2f, 0.3f, 0.5f});
    return p;
}

// Keys with repeats, records that differ only in float bytes (0.0 / -0.0),
// and exact duplicates.
void make_input(std::vector<tavra::uint2>& keys, std::vector<EfPair>& pairs) {
    for (uint32_t i = 0; i < 700; i++) {
        // The key repeats every 37 * 11 = 407 steps, so the first 293 keys occur twice. Their
        // records differ, because 407 % 5 = 2 shifts the vertex ids.
        keys.push_back({i % 37, (i * 7) % 11});
        pairs.push_back(pair_of(i % 5, float(i % 3) * 0.25f));
    }
    // The loop also makes key {3, 3} once, at i = 299, with first vertex 4 and t = 0.5. That
    // record has to sort behind the three added here for the sign checks below to hold.
    keys.push_back({3, 3});
    pairs.push_back(pair_of(0, 0.0f));
    keys.push_back({3, 3});
    pairs.push_back(pair_of(0, -0.0f));
    keys.push_back({3, 3});
    pairs.push_back(pair_of(0, 0.0f));
}

TEST(EfPairOrder, ShuffledInputsAndTaskCountsGiveTheSameBytesAndFingerprints) {
    std::vector<tavra::uint2> keys;
    std::vector<EfPair> pairs;
    make_input(keys, pairs);
    std::vector<tavra::uint2> k0 = keys;
    std::vector<EfPair> p0 = pairs;
    ef_order::canonical_order(k0, p0);
    const ef_order::Fingerprints f0 = ef_order::fingerprints(k0, p0);

    for (size_t seed = 1; seed <= 3; seed++) {
        std::vector<uint32_t> perm(keys.size());
        for (uint32_t i = 0; i < perm.size(); i++) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), std::mt19937(uint32_t(seed)));
        std::vector<tavra::uint2> k;
        std::vector<EfPair> p;
        for (uint32_t i : perm) {
            k.push_back(keys[i]);
            p.push_back(pairs[i]);
        }
        // Stays in force to the end of this pass, so both the sort and the fingerprints run under
        // a limit of 1, 2 or 3 tasks.
        tavra::fiber::TaskLimit limit(seed);
        ef_order::canonical_order(k, p);
        ASSERT_EQ(std::memcmp(k.data(), k0.data(), k.size() * sizeof(k[0])), 0);
        // Compared as bytes because float equality would accept -0.0 in place of 0.0.
        ASSERT_EQ(std::memcmp(p.data(), p0.data(), p.size() * sizeof(p[0])), 0);
        const ef_order::Fingerprints f = ef_order::fingerprints(k, p);
        EXPECT_EQ(f.sorted_ef, f0.sorted_ef);
        EXPECT_EQ(f.sorted_indices, f0.sorted_indices);
        EXPECT_EQ(f.canonical_multiset, f0.canonical_multiset);
    }
    // Sorted by key, then by record bytes: +0.0 (all zero bytes) before -0.0.
    for (size_t i = 1; i < k0.size(); i++)
        ASSERT_FALSE(ef_order::canonical_less(k0[i], p0[i], k0[i - 1], p0[i - 1]));
    const auto first33 = std::find_if(k0.begin(), k0.end(), [](auto k) { return k.x == 3 && k.y == 3; });
    const size_t at = size_t(first33 - k0.begin());
    EXPECT_FALSE(std::signbit(p0[at].weights[0]));
    EXPECT_FALSE(std::signbit(p0[at + 1].weights[0]));
    EXPECT_TRUE(std::signbit(p0[at + 2].weights[0]));
}

TEST(EfPairOrder, FingerprintsHashCountKeysRecordsAndDuplicates) {
    // Reference FNV-1a from the shared initial state over the bytes hashed.
    auto fnv = [](std::vector<unsigned char> bytes) {
        uint64_t h = 0x14650fb0739d0383ull;
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
        return h;
    };
    const std::vector<tavra::uint2> keys{{1, 2}, {1, 2}};
    const std::vector<EfPair> pairs{pair_of(0, 0.25f), pair_of(0, 0.5f)};
    const ef_order::Fingerprints f = ef_order::fingerprints(keys, pairs);
    EXPECT_EQ(f.duplicate_keys, 1u);
    // Little-endian words: the pair count 2, then the key (1, 2) twice.
    std::vector<unsigned char> head{2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    std::vector<unsigned char> p0 = head;
    for (const EfPair& p : pairs) {
        const auto* b = reinterpret_cast<const unsigned char*>(&p);
        p0.insert(p0.end(), b, b + 48);
    }
    EXPECT_EQ(f.sorted_ef, fnv(p0));
    std::vector<unsigned char> p0a = head;
    // The key hash ends with the number of duplicates as eight bytes; the record hash above does
    // not include it.
    p0a.insert(p0a.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.sorted_indices, fnv(p0a));
    // Re-sorted by record bytes: 0.5 (00 00 00 3f) before 0.25 (00 00 80 3e).
    std::vector<unsigned char> p0b{2, 0, 0, 0};
    // Here each key is hashed next to its record. The keys are equal, so the record bytes alone
    // decide the order.
    for (const EfPair& p : {pairs[1], pairs[0]}) {
        p0b.insert(p0b.end(), {1, 0, 0, 0, 2, 0, 0, 0});
        const auto* b = reinterpret_cast<const unsigned char*>(&p);
        p0b.insert(p0b.end(), b, b + 48);
    }
    EXPECT_EQ(f.canonical_multiset, fnv(p0b));
    // No pairs: the count and the eight duplicate-count bytes, as for every n.
    const ef_order::Fingerprints empty = ef_order::fingerprints({}, {});
    EXPECT_EQ(empty.sorted_ef, fnv({0, 0, 0, 0}));
    // Four bytes for the count and eight for the duplicates.
    EXPECT_EQ(empty.sorted_indices, fnv({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qlt

/*
 * Pins the stage hashes that a PRP pass logs, so that a change in what is hashed, or in which
 * order, fails here. Empty stages are compared with fixed constants. The later tests feed a
 * PrpFingerprint by hand with the same lists and words as the stage should, then compare the two
 * values. They also change an input inside or outside the hashed range, or the order of the hits,
 * to see which values react.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_hits.h"

using qlt::RayCasting::HitInfo;

namespace {
constexpr auto hit = qlt::prp_test_hit;
}  // namespace

// The reference values of the stage rule (seed 0x14650fb0739d0383, FNV-1a).
TEST(PrpStageFingerprints, EmptyStagesGiveTheReferenceValues) {
    qlt::PrpFingerprint abc;
    abc.bytes(std::array<char, 3>{'a', 'b', 'c'});
    EXPECT_EQ(abc.value(), 0xe16801510db89efdull);
    qlt::UntanglingData<std::vector> u;
    EXPECT_EQ(qlt::prp_contours_fingerprint(u, 0), 0x47fe0d7eaf8e51e3ull);
    EXPECT_EQ(qlt::prp_response_pairs_fingerprint(u), 0xa31e272015f12c43ull);
    // With no records nothing enters the three hashes, so each remains at the seed.
    const qlt::PrpResultFingerprints none = qlt::prp_result_fingerprints({});
    EXPECT_EQ(none.scalars, 0x14650fb0739d0383ull);
    EXPECT_EQ(none.hit_lists, 0x14650fb0739d0383ull);
    EXPECT_EQ(none.canonical_hit_sets, 0x14650fb0739d0383ull);
    testing::internal::CaptureStderr();
    qlt::prp_log_stage_fingerprint("P5_response_pairs", 0xa31e272015f12c43ull);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[DET] P5_response_pairs a31e272015f12c43"),
              std::string::npos);
}

// P4b sees the stored order, P4c only the set; an empty list is u64(0) in both.
TEST(PrpStageFingerprints, CanonicalHitSetsIgnoreTheStoredOrder) {
    std::vector<qlt::PRPMinContourHitInfo> a(2), b(2);
    a[0].hits = {hit(1, 4, 2), hit(0, 9, 1), hit(0, 3, 7)};
    b[0].hits = {hit(0, 3, 7), hit(1, 4, 2), hit(0, 9, 1)};
    const qlt::PrpResultFingerprints fa = qlt::prp_result_fingerprints(a), fb = qlt::prp_result_fingerprints(b);
    EXPECT_NE(fa.hit_lists, fb.hit_lists);
    EXPECT_EQ(fa.canonical_hit_sets, fb.canonical_hit_sets);
    EXPECT_EQ(fa.scalars, fb.scalars);

    qlt::PrpFingerprint expected;
    std::vector<HitInfo> sorted = a[0].hits;
    qlt::sort_hits_canonical(sorted);
    expected.list(sorted);
    // The second record has no hits but still adds its zero length; leaving this word out would
    // give another value.
    expected.word(uint64_t(0));
    EXPECT_EQ(fa.canonical_hit_sets, expected.value());
    // memcmp order: the first differing byte decides (type 0 before type 1 on little-endian).
    EXPECT_EQ(sorted[2].type, 1);
    // The two type 0 hits tie on the type, so src_id decides: 3 comes before 9.
    EXPECT_EQ(sorted[0].src_id, 3u);
}

TEST(PrpStageFingerprints, ContoursCoverPairListsAndSideLabels) {
    qlt::UntanglingData<std::vector> u;
    u.intersection_contours = {{0, 1}, {2}};
    u.ef_pair_mesh_index = {0, 1, 1, 0};  // the fourth entry lies past the pass's pairs
    qlt::PrpFingerprint f;
    f.list(u.intersection_contours[0]);
    f.list(u.intersection_contours[1]);
    // Only the first three labels are hashed, as the pass is said to have 3 pairs.
    f.list(std::vector<uint32_t>{0, 1, 1});
    EXPECT_EQ(qlt::prp_contours_fingerprint(u, 3), f.value());
    u.ef_pair_mesh_index[3] = 1;
    EXPECT_EQ(qlt::prp_contours_fingerprint(u, 3), f.value());
    // Entry 2 lies inside the pass's 3 pairs, so flipping its side label has to change the value.
    u.ef_pair_mesh_index[2] = 0;
    EXPECT_NE(qlt::prp_contours_fingerprint(u, 3), f.value());
}

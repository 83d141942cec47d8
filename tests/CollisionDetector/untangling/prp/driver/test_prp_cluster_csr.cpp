/*
 * Pins two sizing functions, the keyed hash capacity and the union iteration count, at the inputs
 * where their results step.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_csr.h"

namespace qlt {
namespace {

// Twice the hits, at least 1024, in whole blocks of 256, up to 0xFFFFFF00.
TEST(PrpClusterCsr, HashCapacityAndIterationCounts) {
    // 513 hits double to 1026, which rounds up to five blocks, 1280.
    for (const auto [hits, slots] : {std::pair{0u, 1024u}, {1u, 1024u}, {511u, 1024u}, {512u, 1024u},
                                     {513u, 1280u}, {0x7FFFFF80u, 0xFFFFFF00u}})
        EXPECT_EQ(prp_keyed_hash_capacity(hits), slots) << hits;
    EXPECT_DEATH(prp_keyed_hash_capacity(0x7FFFFF81u), "GPU PRP keyed hash capacity exceeds uint range: raw_hits=2147483521");
    // Past the floor of 20, the expected rounds fit ceil(log2(most)) + 2: 2^20 gives 22 and one
    // more gives 23.
    for (const auto [most, rounds] : {std::pair{0u, 20u}, {1u, 20u}, {1u << 18, 20u}, {(1u << 18) + 1, 21u},
                                      {1u << 20, 22u}, {(1u << 20) + 1, 23u}})
        EXPECT_EQ(prp_union_iteration_count(most), rounds) << most;
}

}  // namespace
}  // namespace qlt

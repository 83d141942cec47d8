#include <gtest/gtest.h>

#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_selection.h"

namespace qlt {
namespace {

// One bit per (side, vertex); 64 dense numbers per task, at least 2048; a
// coverage chunk of as many dense numbers as 2^24 words hold, at least one,
// so its mask stays within the budget or one block whatever the mesh; a
// hinted chunk must stay within the device element limit.
TEST(PrpClusterSelection, MaskSizes) {
    struct Case {
        uint32_t tasks, verts, hint, mask_hint, words, roots, mask_roots;
    };
    for (const Case c : {Case{32, 10, 0, 0, 1, 2048, 16777216}, {32, 100000, 0, 0, 6250, 2048, 2684},
                         {40, 16, 0, 0, 1, 2560, 16777216}, {1, 33554416, 0, 0, (1u << 21) - 1, 2048, 8},
                         {1, 1000000, 0, 0, 62500, 2048, 268}, {1, 0xFFFFFFFFu, 0, 0, 1u << 28, 2048, 1},
                         {3, 5, 7, 2, 1, 7, 2}}) {
        const PrpClusterSelection s = prp_cluster_selection_sizes(c.tasks, c.verts, c.hint, c.mask_hint);
        EXPECT_EQ(s.words_per_root, c.words) << c.verts;
        EXPECT_EQ(s.dense_roots, c.roots) << c.tasks;
        EXPECT_EQ(s.mask_roots, c.mask_roots) << c.verts;
    }
    EXPECT_DEATH(prp_cluster_selection_sizes(32, 33554417, 0, 2048),
                 "GPU PRP coverage dense mask exceeds uint range: roots=2048, stride=2097152");
}

}  // namespace
}  // namespace qlt

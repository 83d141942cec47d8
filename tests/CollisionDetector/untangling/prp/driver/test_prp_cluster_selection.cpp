#include <gtest/gtest.h>

#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_selection.h"

namespace qlt {
namespace {

// One bit per (side, vertex); 64 dense numbers per task, at least 2048; the
// mask must stay within the device element limit.
TEST(PrpClusterSelection, MaskSizes) {
    struct Case {
        uint32_t tasks, verts, hint, words, roots;
    };
    for (const Case c : {Case{32, 10, 0, 1, 2048}, {32, 100000, 0, 6250, 2048}, {40, 16, 0, 1, 2560},
                         {1, 33554416, 0, (1u << 21) - 1, 2048}, {3, 5, 7, 1, 7}}) {
        const PrpClusterSelection s = prp_cluster_selection_sizes(c.tasks, c.verts, c.hint);
        EXPECT_EQ(s.words_per_root, c.words) << c.verts;
        EXPECT_EQ(s.dense_roots, c.roots) << c.tasks;
    }
    EXPECT_DEATH(prp_cluster_selection_sizes(32, 33554417, 0),
                 "GPU PRP coverage dense mask exceeds uint range: roots=2048, stride=2097152");
}

}  // namespace
}  // namespace qlt

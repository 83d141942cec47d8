/*
 * Checks the records kept per component root against a host oracle, and the small rules those
 * records rest on. The first test runs the whole culling sequence on a folded cloth and compares
 * root by root. The second calls the key, attachment and locality functions directly with
 * hand-made values. The third runs the dense numbering kernel alone with one valid root too many,
 * then sends a broken parent through the whole sequence. Kernel runs go through for_each_prp_path,
 * so the same expectations apply to each path it offers.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_roots.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cluster_culling_fixture.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;

// Task limits 1 and 8 are held to one oracle, computed once from the same batch, so a result that
// depended on how the work is split would differ from it in at least one of the two runs.
TEST(PrpComponentRoots, RecordsOfEveryComponentMatchTheRulesWhateverTheTaskCount) {
    PrpKernelDevice d;
    const PrpCullingBatch b = prp_culling_batch(untangling_scenes::cloth_folded_through_itself(4), 3, 150, 41);
    const PrpCullingOracle o = prp_culling_oracle(b);
    // Guards the test itself: with few or no components the loop below would mostly compare reset
    // values.
    ASSERT_GT(o.components.size(), 10u);
    for (size_t tasks : {size_t{1}, size_t{8}}) {
        tavra::fiber::TaskLimit limit(tasks);
        for_each_prp_path(d, [&](auto& bind) {
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            const PrpCullingLists l = prp_run_culling(d, bind, b, b.D);
            EXPECT_EQ(l.error[0], 0u) << path;
            std::set<uint32_t> dense;
            uint32_t valid = 0;
            for (uint32_t r = 0; r < b.H; ++r) {
                SCOPED_TRACE(testing::Message() << path << " root " << r);
                const auto it = o.components.find(r);
                if (it == o.components.end()) {
                    // Not the root of a flagged hit: reset values.
                    EXPECT_EQ(l.root_task[r], 0xFFFFFFFFu);
                    EXPECT_EQ(l.root_hits[r], 0u);
                    EXPECT_EQ(l.root_key[r], 0xFFFFFFFFu);
                    EXPECT_EQ(l.root_dense[r], 0xFFFFFFFFu);
                    EXPECT_EQ(l.root_geom[r], 0.0f);
                    continue;
                }
                const PrpCullingOracle::Component& k = it->second;
                EXPECT_EQ(l.root_task[r], k.task);
                EXPECT_EQ(l.root_hits[r], k.hits);
                EXPECT_EQ(l.root_kept[r], k.kept);
                EXPECT_EQ(l.root_attached[r], k.attached ? 1u : 0u);
                // The key is stored as two 32-bit words. They are joined here, high word first,
                // because the oracle holds it as one 64-bit number.
                EXPECT_EQ((uint64_t(l.root_key_high[r]) << 32) | l.root_key[r], k.key);
                EXPECT_EQ(l.root_geom[r], k.geom);
                if (k.attached) {
                    ++valid;
                    EXPECT_LT(l.root_dense[r], b.D);
                    // A set, so that a number given to two roots shows up as a size below valid.
                    dense.insert(l.root_dense[r]);
                    EXPECT_EQ(l.root_coverage[r], k.coverage);
                } else {
                    EXPECT_EQ(l.root_dense[r], 0xFFFFFFFFu);
                }
            }
            // Dense numbers are 0 .. valid - 1, in whatever order.
            EXPECT_EQ(l.valid_count[0], valid) << path;
            // Together with the next check this proves there are no gaps: valid distinct unsigned
            // numbers whose largest is valid - 1 can only be 0 .. valid - 1.
            EXPECT_EQ(dense.size(), valid) << path;
            if (!dense.empty()) EXPECT_EQ(*dense.rbegin(), valid - 1) << path;
        });
    }
}

TEST(PrpComponentRoots, KeyWordsAttachmentAndLocalityOfSingleHits) {
    // An FV hit with a = 7, b = 9 contributes (2 << 30) | 3 and 1 << 31 | 9.
    EXPECT_EQ(prp_canonical_key_high(2, 7), (2u << 30) | 3u);
    // 7 is 2 * 3 + 1: the high word has room for the 3 beside the type, and the bit it drops
    // becomes the top bit of the low word, above b = 9.
    EXPECT_EQ(prp_canonical_key_low(7, 9), (1u << 31) | 9u);
    // Attachment: the source on side 0's key, every target vertex on side 1's.
    const std::vector<std::vector<uint32_t>> keys{{6}, {7}, {7}, {6, 7}, {}};
    // For contour 3 the side keys are 2 * 3 = 6 and 2 * 3 + 1 = 7. Vertex 0 is on side 0, vertices
    // 1 and 2 on side 1, vertex 3 on both and vertex 4 on neither.
    std::vector<uint32_t> packed;
    build_csr_offsets(packed, keys);
    const std::span<const uint32_t> lists(packed);
    const auto vf = [](uint32_t a, std::array<uint32_t, 3> f) {
        PrpHitVertices h{};
        h.source[0] = a, h.source_count = 1;
        for (uint32_t k = 0; k < 3; ++k) h.target[k] = f[k];
        h.target_count = 3;
        return h;
    };
    // Vertex 3 carries 6 as well as 7. Being on both sides does not stop it from counting as a
    // target on side 1.
    EXPECT_TRUE(prp_hit_boundary_attached(vf(0, {1, 2, 3}), lists, 3));
    EXPECT_FALSE(prp_hit_boundary_attached(vf(0, {1, 2, 4}), lists, 3)) << "a face vertex without 2c + 1";
    EXPECT_FALSE(prp_hit_boundary_attached(vf(1, {1, 2, 3}), lists, 3)) << "the source without 2c";
    EXPECT_FALSE(prp_vertex_in_contour_side(lists, 4, 6)) << "an empty list";
    // Locality: off, at the limit, above it.
    EXPECT_TRUE(prp_within_locality(50, 0xFFFFFFFFu));
    EXPECT_TRUE(prp_within_locality(4, 4));
    EXPECT_FALSE(prp_within_locality(5, 4));
    EXPECT_FALSE(prp_within_locality(0xFFFFFFFFu, 4)) << "a target without hops";
}

TEST(PrpComponentRoots, MoreValidComponentsThanDenseNumbersOrABrokenParentSetTheErrorFlag) {
    PrpKernelDevice d;
    for_each_prp_path(d, [&](auto& bind) {
        using Binder = std::remove_reference_t<decltype(bind)>;
        const char* path = Binder::name;
        // H = 3000 roots of which 2049 are valid, D = 2048.
        const uint32_t H = 3000, D = 2048;
        // The dense numbers start at 5, so finding 0xFFFFFFFF in an invalid root later proves that
        // the kernel wrote it.
        std::vector<uint32_t> hits(H, 0u), attached(H, 0u), dense(H, 5u), counter{0}, error{0};
        // 1 + r % 4 runs through 1 .. 4 and is not zero, so the first 2049 roots have both hits
        // and attachment.
        for (uint32_t r = 0; r < 2049; ++r) hits[r] = 1 + r % 4, attached[r] = 1;
        hits[2500] = 3;    // hits without attachment: not valid
        attached[2600] = 1;  // attachment without hits: not valid
        const typename Binder::template record<PrpRootDenseIdArguments> a{
            bind(std::as_const(hits)), bind(std::as_const(attached)), bind(dense), bind(counter), bind(error), H, D};
        run_prp_kernel(
            d, bind, [](const auto& args) { host_root_dense_id(args); }, d.shaders.shader_root_dense_id, a, H);
        // The counter includes the root that found no number left: it ends at 2049 although D is
        // 2048.
        EXPECT_EQ(counter[0], 2049u) << path;
        EXPECT_EQ(error[0], 1u) << path;
        std::set<uint32_t> given;
        uint32_t unnumbered = 0;
        for (uint32_t r = 0; r < H; ++r) {
            if (hits[r] && attached[r]) {
                if (dense[r] == 0xFFFFFFFFu)
                    ++unnumbered;
                else
                    given.insert(dense[r]);
            } else {
                EXPECT_EQ(dense[r], 0xFFFFFFFFu) << path << " " << r;
            }
        }
        // Which root goes without a number depends on the order of execution, so only the count is
        // checked. The other 2048 must hold distinct numbers up to 2047.
        EXPECT_EQ(unnumbered, 1u) << path;
        EXPECT_EQ(given.size(), 2048u) << path;
        EXPECT_EQ(*given.rbegin(), 2047u) << path;
    });

    // A parent at or above H: the root statistics flag it and write nothing.
    PrpCullingBatch b = prp_culling_batch(untangling_scenes::crossing_squares(3), 1, 20, 3);
    // Flagging each hit makes sure that hit 5 takes part, whatever flags the random batch gave it.
    b.flags.assign(b.H, 1u);
    b.parent[5] = b.H + 3;
    for_each_prp_path(d, [&](auto& bind) {
        const PrpCullingLists l = prp_run_culling(d, bind, b, b.D);
        EXPECT_EQ(l.error[0], 1u) << std::remove_reference_t<decltype(bind)>::name;
        EXPECT_EQ(l.flags[5], 0u) << "a hit with an invalid root loses its flag";
    });
}

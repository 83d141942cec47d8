#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_keyed_csr.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;

namespace {


// Every key's row, as a set of hits, must be the std::map build's.
void expect_rows_of_map(const PrpKeyedCsrLists& l, const std::map<uint32_t, std::set<uint32_t>>& rows,
                        const char* path) {
    EXPECT_EQ(l.overflow(), 0u) << path;
    EXPECT_EQ(l.fill_failures(), 0u) << path;
    EXPECT_EQ(l.touched(), rows.size()) << path;
    size_t hits = 0;
    for (const auto& [key, members] : rows) {
        hits += members.size();
        uint32_t slot;
        ASSERT_TRUE(prp_keyed_csr_find(l.keys, key, l.C, slot)) << path << " key " << key;
        ASSERT_EQ(l.counts[slot], members.size()) << path << " key " << key;
        const std::set<uint32_t> got(l.data.begin() + l.prefix[slot], l.data.begin() + l.prefix[slot] + l.counts[slot]);
        EXPECT_EQ(got, members) << path << " key " << key;
    }
    EXPECT_EQ(l.entries(), hits) << path;
}

}  // namespace

TEST(PrpKeyedCsr, RowsHoldTheHitsOfEachTaskAndSourceElementAsAStdMapBuildWhateverTheTaskCount) {
    PrpKernelDevice d;
    for (const MeshData<std::vector>& mesh :
         {untangling_scenes::crossing_squares(4), untangling_scenes::box_through_cloth(3)}) {
        PrpHitLists hits = prp_random_hits(mesh, 3, 300, 17);
        // A VF hit from vertex 5 and an FV hit from face 5 of one task file
        // under different keys (vertex i and face i never share a key).
        hits.ids[0] = {0u << 30 | 5u, 1u};
        hits.ids[1] = {2u << 30 | 5u, 1u};
        const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces;
        std::map<uint32_t, std::set<uint32_t>> rows;
        for (uint32_t i = 0; i < hits.count(); ++i) rows[prp_oracle_key(mesh, hits.tasks[i], hits.ids[i])].insert(i);
        EXPECT_NE(prp_oracle_key(mesh, 0, hits.ids[0]), prp_oracle_key(mesh, 0, hits.ids[1]));
        for (size_t tasks : {size_t{1}, size_t{8}}) {
            tavra::fiber::TaskLimit limit(tasks);
            for_each_prp_path(d, [&](auto& bind) {
                const PrpKeyedCsrLists l =
                    prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(hits.count()));
                expect_rows_of_map(l, rows, std::remove_reference_t<decltype(bind)>::name);
            });
        }
    }
}

TEST(PrpKeyedCsr, AFullTableSetsBothFlagsWritesNothingOutsideAndALargerTableOnRetrySucceeds) {
    PrpKernelDevice d;
    const MeshData<std::vector> mesh = untangling_scenes::crossing_squares(4);
    const PrpHitLists hits = prp_random_hits(mesh, 2, 200, 5);
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces;
    std::map<uint32_t, std::set<uint32_t>> rows;
    for (uint32_t i = 0; i < hits.count(); ++i) rows[prp_oracle_key(mesh, hits.tasks[i], hits.ids[i])].insert(i);
    ASSERT_GT(rows.size(), 16u);
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        // 16 slots for more distinct keys: the table fills, the keys left
        // out raise both flags, and every row stays inside its lists.
        uint32_t C = 16;
        PrpKeyedCsrLists l = prp_build_keyed_csr(d, bind, hits, nv, ne, E, C);
        EXPECT_EQ(l.overflow(), 1u) << path;
        EXPECT_EQ(l.fill_failures(), 1u) << path;
        EXPECT_EQ(l.touched(), 16u) << path;
        EXPECT_LE(l.entries(), hits.count()) << path;
        // The retry the driver makes: double the table until both flags stay clear.
        while (l.overflow() || l.fill_failures()) l = prp_build_keyed_csr(d, bind, hits, nv, ne, E, C *= 2);
        EXPECT_GE(C, rows.size()) << path;
        expect_rows_of_map(l, rows, path);
    });
}

TEST(PrpKeyedCsr, ProbingStopsAfterSixtyFourSlotsAndWrapsAtTheEndOfTheTable) {
    PrpKernelDevice d;
    // Keys of one home slot near the end of a 1024-slot table: VF hits of
    // task 0 from vertices whose key hashes there (the element counts are
    // only key arithmetic here).
    const uint32_t C = 1024, home = 1000, nv = 1u << 22, ne = 0, E = nv;
    std::vector<uint32_t> sources;
    for (uint32_t v = 0; v < nv && sources.size() < 65; ++v)
        if (prp_keyed_csr_home_slot(v, C) == home) sources.push_back(v);
    ASSERT_EQ(sources.size(), 65u);
    for (uint32_t keys : {64u, 65u})
        for_each_prp_path(d, [&](auto& bind) {
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            PrpHitLists hits;
            for (uint32_t k = 0; k < keys; ++k) {
                hits.ids.push_back({sources[k], 0u});
                hits.attrs.push_back({});
                hits.tasks.push_back(0);
            }
            const PrpKeyedCsrLists l = prp_build_keyed_csr(d, bind, hits, nv, ne, E, C);
            // The run of slots 1000..1023, 0..39 (wrapping) is full.
            for (uint32_t k = 0; k < 64; ++k) EXPECT_NE(l.keys[(home + k) % C], prp_keyed_csr_empty) << path << k;
            EXPECT_EQ(l.keys[(home + 64) % C], prp_keyed_csr_empty) << path;
            EXPECT_EQ(l.touched(), 64u) << path;
            // 64 keys all find their slots, the one in the 64th probed slot
            // too; a 65th finds none within the limit.
            EXPECT_EQ(l.overflow(), keys == 65 ? 1u : 0u) << path << " " << keys << " keys";
            EXPECT_EQ(l.fill_failures(), keys == 65 ? 1u : 0u) << path << " " << keys << " keys";
            EXPECT_EQ(l.entries(), 64u) << path;
            uint32_t found = 0;
            for (uint32_t v : sources) {
                uint32_t slot;
                found += prp_keyed_csr_find(l.keys, v, C, slot);
            }
            EXPECT_EQ(found, 64u) << path;
        });
}

TEST(PrpKeyedCsrDeathTest, AKeyAtOrAboveTheEmptyMarkerIsABrokenInvariant) {
    // Task 2 of 2^31 elements per task: key 2^32 would wrap to task 0's first.
    EXPECT_DEATH(prp_keyed_csr_key(2, prp_hit_type_vf, 0, 1, 0, 0x80000000u),
                 "PRP keyed CSR key outside the 32-bit key space");
    // The empty marker itself is no key.
    EXPECT_DEATH(prp_keyed_csr_key(1, prp_hit_type_vf, 0, 0, 0, 0xFFFFFFFFu),
                 "PRP keyed CSR key outside the 32-bit key space");
    // Face 2 of task 1 with nv = 10, ne = 20: 1 * E + 10 + 20 + 2.
    EXPECT_EQ(prp_keyed_csr_key(1, prp_hit_type_fv, 2, 10, 20, 0xFFFFFF00u), 0xFFFFFF00u + 32u);
}

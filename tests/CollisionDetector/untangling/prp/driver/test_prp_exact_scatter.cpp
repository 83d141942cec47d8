/*
 * Casts rays with the batch rig, scatters the stored hits into compact per-task ranges, and reads
 * the device buffers back to compare them with brute-force casts. A scatter needs the counts of an
 * earlier cast on the same rig. It also uses per-task tables of EF pairs and boundary values, held
 * in a cache that depends on the task list, so the tests check both their contents and when they
 * are built again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_exact_scatter.h"
#include "tests/CollisionDetector/untangling/prp/driver/prp_batch_rig.h"

using namespace qlt::prp_driver_test;

namespace {

// Three EF pairs, ids flagged in bit 31; contour 0 holds pairs 2 and 0,
// contour 1 none. Dense tables: hop v + side, distance v / 2 + side.
struct ScatterRig : BatchRig {
    std::vector<qlt::CollisionPair::EfPair> ef_pairs{3};
    // The side of each EF pair, by pair id; it comes back as the third component of the edge
    // entries.
    std::vector<uint32_t> sides{1, 0, 1};
    qlt::PrpBoundaryTableCache cache;
    ScatterRig() {
        // Index k of pair e is 10e + k, with the flag on odd k. Pair 2 thus holds 20, 21, 22, 23
        // and 24, with 21 and 23 flagged, and a table that kept the flag would differ from the
        // expected values.
        for (uint32_t e = 0; e < 3; e++)
            for (uint32_t k = 0; k < 5; k++) ef_pairs[e].indices[k] = (10 * e + k) | (k % 2 ? 0x80000000u : 0u);
        runtimes[0].ef_pair_ids = {2, 0};
        const uint32_t V = b.mesh.num_verts;
        for (qlt::PrpStandardContourRuntime& r : runtimes)
            for (uint32_t s = 0; s < 2; s++) {
                for (uint32_t v = 0; v < V; v++) {
                    r.boundary_hops[s].push_back(v + s);
                    r.boundary_dists[s].push_back(0.5f * float(v) + float(s));
                }
            }
    }
    // The inputs point at the rig's own lists, so the rig must outlive them.
    qlt::PrpScatterInputs scatter_inputs() {
        return {b.mesh.num_verts, b.mesh.num_edges, b.mesh.num_faces, &ef_pairs, &sides};
    }
};

}  // namespace

// The compact hits of each task are its brute-force hits, at its valid offset;
// every one is flagged kept; the sizes for the keyed CSR follow.
TEST(PrpExactScatter, CompactHitsAreEachTasksValidHits) {
    ScatterRig rig;
    const qlt::PrpBatchRayCounts c = rig.cast(0);
    const qlt::PrpScatterResult r = qlt::prp_scatter_exact_hits(rig.inputs, c, rig.runtimes, rig.scatter_inputs(), rig.cache);
    EXPECT_EQ(r.overflow, 0u);
    const uint32_t H = c.prefix_total;
    EXPECT_EQ(r.element_count, rig.b.mesh.num_verts + rig.b.mesh.num_edges + rig.b.mesh.num_faces);
    // Rounds up to whole blocks of 256: 300 hits would give 512, while 256 stay 256.
    EXPECT_EQ(r.padded_hit_count, (H + 255) / 256 * 256);
    EXPECT_EQ(r.largest_task_hits, std::max(c.valid_counts[0], c.valid_counts[1]));
    PrpCastLists compact;
    compact.C = H;
    // The compact array is presented as one row of H slots, all filled, so that the reader for
    // cast lists can be reused. The real task of each hit comes from the downloaded task ids.
    compact.counts = {H};
    compact.ids.resize(H);
    compact.attrs.resize(H);
    compact.tasks.resize(H);
    std::vector<uint32_t> flags(H);
    rig.d.stream << rig.buffers.prp_runtime_uint2_indices.view(0, H).copy_to(compact.ids)
                 << rig.buffers.prp_runtime_hit_attrs.view(0, H).copy_to(compact.attrs)
                 << rig.buffers.prp_batch_compact_task_id.view(0, H).copy_to(compact.tasks)
                 << rig.buffers.prp_runtime_flags.view(0, H).copy_to(flags);
    EXPECT_EQ(prp_stored_hits(compact), prp_brute_force_hits(rig.b));
    // Each task's hits must fill one unbroken range that starts at its valid offset.
    for (uint32_t t = 0; t < 2; t++)
        for (uint32_t k = 0; k < c.valid_counts[t]; k++) EXPECT_EQ(compact.tasks[c.valid_offsets[t] + k], t);
    EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](uint32_t f) { return f == 1; }));
}

// The tables are built once per task list, in task order, ids unflagged.
TEST(PrpExactScatter, BoundaryTablesFollowTheTaskList) {
    ScatterRig rig;
    qlt::PrpBatchRayCounts c = rig.cast(0);
    qlt::prp_scatter_exact_hits(rig.inputs, c, rig.runtimes, rig.scatter_inputs(), rig.cache);
    // The same task list again must reuse the cached tables, so the build count stays at 1.
    qlt::prp_scatter_exact_hits(rig.inputs, c, rig.runtimes, rig.scatter_inputs(), rig.cache);
    EXPECT_EQ(rig.cache.build_count, 1u);
    std::vector<uint32_t> prefix(3), hop(2), locality(2);
    std::vector<tavra::uint3> edges(2), faces(2);
    const uint32_t V = rig.b.mesh.num_verts;
    rig.d.stream << rig.buffers.prp_batch_task_ef_prefix.view(0, 3).copy_to(prefix)
                 << rig.buffers.prp_batch_task_ef_edges.view(0, 2).copy_to(edges)
                 << rig.buffers.prp_batch_task_ef_faces.view(0, 2).copy_to(faces)
                 << rig.buffers.prp_batch_task_locality_max_hop.view(0, 2).copy_to(locality);
    EXPECT_EQ(prefix, (std::vector<uint32_t>{0, 2, 2}));  // contour 1 has no pairs
    // Entries follow the contour's own pair order, so pair 2 comes first: edge vertices 20 and 21
    // with side 1, then face vertices 22, 23 and 24.
    EXPECT_EQ(std::vector<uint32_t>({edges[0].x, edges[0].y, edges[0].z, faces[0].x, faces[0].y, faces[0].z}),
              (std::vector<uint32_t>{20, 21, 1, 22, 23, 24}));
    EXPECT_EQ(std::vector<uint32_t>({edges[1].x, edges[1].y, edges[1].z}), (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(locality, (std::vector<uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}));
    // Row (2t + s): task 1 side 1 starts at 3V; vertex 5's hop there is 6.
    rig.d.stream << rig.buffers.prp_batch_task_boundary_hop_dense.view(3 * V + 5, 1).copy_to(std::span(hop.data(), 1));
    EXPECT_EQ(hop[0], 6u);
    // The same contours in another order are a different task list. The tables are built again,
    // and the empty contour 1 now comes first, giving the prefix 0, 0, 2.
    c.task_contours = {1, 0};
    qlt::prp_scatter_exact_hits(rig.inputs, c, rig.runtimes, rig.scatter_inputs(), rig.cache);
    EXPECT_EQ(rig.cache.build_count, 2u);
    rig.d.stream << rig.buffers.prp_batch_task_ef_prefix.view(0, 3).copy_to(prefix);
    EXPECT_EQ(prefix, (std::vector<uint32_t>{0, 0, 2}));
}

TEST(PrpExactScatter, TablesThatCannotBeBuiltAreFatal) {
    ScatterRig rig;
    qlt::PrpBoundaryTables t;
    const uint32_t V = rig.b.mesh.num_verts;
    // One distance short of V is enough to be refused, even though the hop table is still
    // complete.
    rig.runtimes[1].boundary_dists[1].pop_back();
    EXPECT_DEATH(qlt::prp_build_boundary_tables(t, rig.runtimes, {0, 1}, rig.ef_pairs, rig.sides, V),
                 "GPU PRP requires dense boundary tables for contour 1 side 1\\.");
    // One task with two sides of 2^31 vertices needs 2^32 entries, one more than 32 bits can
    // count. The tables don't have that many vertices either, so the range check has to come
    // first.
    EXPECT_DEATH(qlt::prp_build_boundary_tables(t, rig.runtimes, {0}, rig.ef_pairs, rig.sides, 0x80000000u),
                 "GPU PRP boundary table exceeds uint range: tasks=1, verts=2147483648");
    // The ids run from 0 to 2, so 3 is the first one past the end. The task list {0} keeps contour
    // 1's shortened table out of this check.
    rig.runtimes[0].ef_pair_ids = {3};
    EXPECT_DEATH(qlt::prp_build_boundary_tables(t, rig.runtimes, {0}, rig.ef_pairs, rig.sides, V),
                 "GPU PRP contour 0 names EF pair 3 of 3\\.");
}

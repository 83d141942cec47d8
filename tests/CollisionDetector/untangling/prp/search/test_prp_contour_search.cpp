// The batched contour search with the sparse boundary tables of the host pass
// against the dense per-vertex tables the device pass packs: the same
// results, field for field and hit for hit, and the same debug statistics, on
// every shared scene and on a folded cloth with dimples, one batch or several.
#include <gtest/gtest.h>

#include <cstring>

#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

// Runs the whole batched search twice on equal scenes, once with dense and once with sparse
// boundary tables, and requires equal output. A FormCase names a scene builder, its size and the
// contour batch size. search turns it into a SearchRun holding the pass lists and their
// fingerprints, and expect_same_runs compares two of these, the fingerprints first and then single
// fields per contour, which show where a difference lies.
struct FormCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    uint32_t n;
    uint32_t batch;
};

struct SearchRun {
    PrpPassLists lists;
    PrpResultFingerprints fingerprints;
};

// The search on a fresh copy of the scene (whose rig holds the scene parameters).
SearchRun search(const FormCase& c, bool dense, bool debug) {
    // Each run builds its own scene, so nothing that one search changes in the rig can influence
    // the run it is compared with.
    prp_test::Scene s(c.build(c.n));
    EXPECT_GT(s.contour_count(), 0u);
    auto& rig = s.rig;
    // The parameters have to be set before the search is called. The debug flag is needed in two
    // places, here and in the constructor of the pass lists.
    rig.params->prp_debug = debug;
    rig.params->PRP_cpu_contour_batch_size = c.batch;
    const auto& m = rig.host_mesh;
    std::vector<tavra::float3> fn, en, vn;
    host_compute_prp_normals(m, rig.host_sim.sa_x, fn, en, vn);
    std::vector<std::vector<uint32_t>> keys;
    prp_build_vertex_boundary_flags(&rig.host_collision, &rig.host_untangling, &m, keys);
    // The inputs hold pointers to the local normals and keys, so these must be filled beforehand
    // and stay alive until the search has returned.
    PrpContourSearchInputs in{&rig.host_collision, &rig.host_untangling, &m, &rig.host_sim, &keys, &fn, &en, &vn};
    in.dense_boundary_tables = dense;
    SearchRun run{PrpPassLists(rig.host_untangling, debug), {}};
    PrpPassHierarchies hierarchies;
    find_contours_hits_batched(in, run.lists, hierarchies);
    // The fingerprints are taken from the finished results, so this has to follow the search.
    run.fingerprints = prp_result_fingerprints(run.lists.contour_results);
    return run;
}

void expect_same_runs(const SearchRun& a, const SearchRun& b) {
    EXPECT_EQ(a.fingerprints.scalars, b.fingerprints.scalars);
    EXPECT_EQ(a.fingerprints.fields, b.fingerprints.fields);
    EXPECT_EQ(a.fingerprints.hit_lists, b.fingerprints.hit_lists);
    EXPECT_EQ(a.fingerprints.canonical_hit_sets, b.fingerprints.canonical_hit_sets);
    EXPECT_EQ(a.lists.contour_pair_counts, b.lists.contour_pair_counts);
    EXPECT_EQ(a.lists.contour_object_ids, b.lists.contour_object_ids);
    // Both sizes are asserted, which leaves the function on a mismatch, because the loop below
    // indexes b with positions taken from a.
    ASSERT_EQ(a.lists.contour_results.size(), b.lists.contour_results.size());
    ASSERT_EQ(a.lists.contour_debug_infos.size(), b.lists.contour_debug_infos.size());
    for (size_t c = 0; c < a.lists.contour_results.size(); c++) {
        const auto &x = a.lists.contour_results[c], &y = b.lists.contour_results[c];
        EXPECT_EQ(x.covered_anchor_count, y.covered_anchor_count) << "contour " << c;
        EXPECT_EQ(x.max_frontier_hop_src, y.max_frontier_hop_src) << "contour " << c;
        EXPECT_EQ(x.max_frontier_hop_dst, y.max_frontier_hop_dst) << "contour " << c;
        EXPECT_EQ(x.full_mesh_evaluated, y.full_mesh_evaluated) << "contour " << c;
        EXPECT_EQ(x.expansion_level_count, y.expansion_level_count) << "contour " << c;
        // The debug list may be shorter than the result list, so the statistics are compared only
        // for contours that have an entry.
        if (c >= a.lists.contour_debug_infos.size()) continue;
        const auto &p = a.lists.contour_debug_infos[c], &q = b.lists.contour_debug_infos[c];
        EXPECT_EQ(p.uint_stats, q.uint_stats) << "contour " << c;
        EXPECT_EQ(p.bool_stats, q.bool_stats) << "contour " << c;
        ASSERT_EQ(p.float_stats.size(), q.float_stats.size()) << "contour " << c;
        // Keys ending in _ms are timings, which differ from run to run, so only their number is
        // checked through the map sizes. Any other key must exist in both maps, since at throws
        // when it is missing.
        for (const auto& [key, value] : p.float_stats)
            if (!key.ends_with("_ms")) EXPECT_EQ(value, q.float_stats.at(key)) << "contour " << c << " " << key;
    }
}

// Fixes the second argument at 2, because the table below stores plain function pointers that take
// a size only.
MeshData<std::vector> dimples(uint32_t n) { return untangling_scenes::cloth_folded_with_dimples(n, 2); }

// The last case has a batch size of 3 where the others use 32, so its contours are spread over
// several batches.
const FormCase form_cases[] = {
    {"vertical_through_horizontal", untangling_scenes::vertical_through_horizontal, 8, 32},
    {"crossing_squares", untangling_scenes::crossing_squares, 8, 32},
    {"box_through_cloth", untangling_scenes::box_through_cloth, 7, 32},
    {"box_through_cloth_fine", untangling_scenes::box_through_cloth, 15, 32},
    {"cloth_folded_through_itself", untangling_scenes::cloth_folded_through_itself, 7, 32},
    {"dimples_in_batches_of_three", dimples, 20, 3},
};

class PrpContourSearchForms : public testing::TestWithParam<FormCase> {};

TEST_P(PrpContourSearchForms, SparseTablesGiveTheDenseResults) {
    const untangling_test::ScratchWorkingDirectory folder;
    // The log level is global state, so the test lowers the output here and sets it back to info
    // at its end.
    tavra::log_level_warning();
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        const SearchRun dense = search(GetParam(), true, debug);
        const SearchRun sparse = search(GetParam(), false, debug);
        expect_same_runs(dense, sparse);
        // Two empty runs would also be equal, so at least one hit is required. Counting the sparse
        // run is enough, as it has just been compared with the dense one.
        size_t hits = 0;
        for (const auto& r : sparse.lists.contour_results) hits += r.hits.size();
        EXPECT_GT(hits, 0u) << "a scene with responses";
    }
    tavra::log_level_info();
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrpContourSearchForms, testing::ValuesIn(form_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qlt

// The device evaluation of one combo on the shared scenes: the host
// evaluator's results where the two follow the same cluster rules (no
// solid-interior links), records that do not depend on the task count or on
// the capacities the steps start from, and the whole-object mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "tests/CollisionDetector/untangling/prp/driver/prp_device_evaluation_rig.h"

namespace qlt {
namespace {

using prp_driver_test::axis_directions;
using prp_driver_test::DeviceEvaluationRig;
using RayCasting::HitInfo;

using prp_test::near;

// The hits by (type, source, target), with their vertices; weights and travel near.
void expect_same_hits(std::vector<HitInfo> a, std::vector<HitInfo> b) {
    const auto key = [](const HitInfo& h) { return std::make_tuple(h.type, h.src_id, h.dst_id); };
    const auto by_key = [&](const HitInfo& x, const HitInfo& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), by_key);
    std::sort(b.begin(), b.end(), by_key);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(key(a[i]), key(b[i])) << i;
        EXPECT_EQ(a[i].side, b[i].side);
        EXPECT_EQ(0, std::memcmp(a[i].src_verts, b[i].src_verts, sizeof(a[i].src_verts))) << i;
        EXPECT_EQ(0, std::memcmp(a[i].dst_verts, b[i].dst_verts, sizeof(a[i].dst_verts))) << i;
        EXPECT_EQ(0, std::memcmp(a[i].dir, b[i].dir, sizeof(a[i].dir))) << i;
        EXPECT_TRUE(near(a[i].dist, b[i].dist) && near(a[i].weights[0], b[i].weights[0]) &&
                    near(a[i].weights[1], b[i].weights[1]))
            << i;
    }
}

void expect_same_result(const PRPMinContourHitInfo& host, const PRPMinContourHitInfo& dev) {
    EXPECT_EQ(host.contour_idx, dev.contour_idx);
    EXPECT_EQ(host.combo_idx, dev.combo_idx);
    EXPECT_EQ(0, std::memcmp(&host.sep_dir, &dev.sep_dir, sizeof(host.sep_dir)));
    EXPECT_EQ(host.unculled, dev.unculled);
    EXPECT_EQ(host.hit_count, dev.hit_count);
    EXPECT_EQ(host.covered_anchor_count, dev.covered_anchor_count);
    EXPECT_EQ(host.boundary_anchor_count, dev.boundary_anchor_count);
    EXPECT_EQ(host.kring_src, dev.kring_src);
    EXPECT_EQ(host.kring_dst, dev.kring_dst);
    EXPECT_EQ(host.max_frontier_hop_src, dev.max_frontier_hop_src);
    EXPECT_EQ(host.max_frontier_hop_dst, dev.max_frontier_hop_dst);
    EXPECT_EQ(host.frontier_converged, dev.frontier_converged);
    EXPECT_EQ(host.full_mesh_evaluated, dev.full_mesh_evaluated);
    EXPECT_EQ(host.coverage, dev.coverage);
    for (const auto& [h, d] : {std::pair{host.depth, dev.depth}, {host.volume, dev.volume},
                               {host.objective, dev.objective}, {host.area, dev.area}, {host.cost, dev.cost}})
        EXPECT_TRUE(near(h, d)) << h << " vs " << d;
    expect_same_hits(host.hits, dev.hits);
}

class PrpBatchEvaluationScenes : public testing::TestWithParam<prp_test::SceneCase> {};

// Every combo at the runtimes' levels and, for the first, over the whole
// objects: the host's clusters, scores and hits.
TEST_P(PrpBatchEvaluationScenes, DeviceAgreesWithHost) {
    DeviceEvaluationRig rig(GetParam());
    rig.scene.rig.params->PRP_solid_interior_adjacency = false;
    ASSERT_GT(rig.scene.contour_count(), 0u);
    const std::vector<uint32_t> contours = rig.host.all_contours();
    uint32_t scored = 0;
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++)
        for (const bool kring : {true, false}) {
            if (!kring && combo > 0) continue;
            SCOPED_TRACE(testing::Message() << "combo " << combo << " kring " << kring);
            const auto host = rig.host.evaluate(contours, combo, kring);
            const auto dev = rig.evaluate(contours, combo, kring);
            ASSERT_EQ(dev.size(), host.size());
            for (const uint32_t c : contours) {
                SCOPED_TRACE(c);
                expect_same_result(host[c], dev[c]);
                scored += !dev[c].hits.empty();
            }
        }
    EXPECT_GT(scored, 0u);
}

// The adaptive k-ring expansion with either evaluator plugged in: the same
// levels, expansion states, per-combo results and best combo per contour.
TEST_P(PrpBatchEvaluationScenes, KringExpansionSelectsTheHostCombos) {
    DeviceEvaluationRig rig(GetParam());
    rig.scene.rig.params->PRP_solid_interior_adjacency = false;
    const std::vector<uint32_t> ids = rig.host.all_contours();
    std::vector<PrpStandardContourRuntime>& host = rig.host.runtimes;
    evaluate_current_runtime_directions_template(host, ids, false, prp_host_candidate_builder(rig.host.context, host),
                                                 prp_host_combo_evaluator(rig.host.context, host));
    evaluate_current_runtime_directions_template(rig.runtimes, ids, false,
                                                 prp_host_candidate_builder(rig.host.context, rig.runtimes),
                                                 prp_device_combo_evaluator(rig.context, rig.runtimes));
    for (const uint32_t c : ids) {
        SCOPED_TRACE(c);
        const PrpStandardContourRuntime &h = host[c], &d = rig.runtimes[c];
        EXPECT_EQ(h.kring, d.kring);
        EXPECT_EQ(h.expansion_finished, d.expansion_finished);
        EXPECT_EQ(h.expansion_exhausted, d.expansion_exhausted);
        EXPECT_EQ(h.combo_present, d.combo_present);
        EXPECT_EQ(h.combo_terminal, d.combo_terminal);
        for (uint32_t k = 0; k < h.combo_results.size(); k++)
            if (h.combo_present[k]) expect_same_result(h.combo_results[k], d.combo_results[k]);
        EXPECT_EQ(find_best_result_in_combo_results(h.combo_results) - h.combo_results.begin(),
                  find_best_result_in_combo_results(d.combo_results) - d.combo_results.begin());
    }
}

// With prp_debug the batch's device summary and the host-evaluation sums
// describe the hits the records hold.
TEST_P(PrpBatchEvaluationScenes, DebugStatisticsDescribeTheBatch) {
    DeviceEvaluationRig rig(GetParam());
    SceneParams& p = *rig.scene.rig.params;
    p.prp_debug = true;
    const auto results = rig.evaluate(rig.host.all_contours(), 0);
    uint32_t kept = 0, found = 0, by_type[3] = {0, 0, 0};
    float depth = 0.0f;
    for (const PRPMinContourHitInfo& r : results) {
        kept += uint32_t(r.hits.size());
        found += r.unculled;
        for (const HitInfo& h : r.hits) by_type[h.type]++;
        if (!r.hits.empty()) depth = std::max(depth, r.depth);
    }
    auto& u = p.prp_debug_info.uint_stats;
    EXPECT_EQ(u["prp.gpu.shadow_eval.valid_hit_count"], kept);
    EXPECT_EQ(u["prp.gpu.shadow_eval.vf_hit_count"], by_type[0]);
    EXPECT_EQ(u["prp.gpu.shadow_eval.ee_hit_count"], by_type[1]);
    EXPECT_EQ(u["prp.gpu.shadow_eval.fv_hit_count"], by_type[2]);
    EXPECT_EQ(u["prp.gpu.host_eval.valid_hit_count"], kept);
    EXPECT_EQ(u["prp.gpu.host_eval.raw_hit_count"], found);
    EXPECT_FLOAT_EQ(p.prp_debug_info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"], depth);
}

// A batch naming a contour twice or one past the runtimes never starts.
TEST(PrpBatchEvaluation, BatchesOfUnfitContoursAreFatal) {
    DeviceEvaluationRig rig(prp_test::scene_cases[1]);
    const uint32_t n = rig.scene.contour_count();
    EXPECT_DEATH(evaluate_batched_combos(rig.context, rig.runtimes, {0, 0}, 0, true),
                 "GPU PRP chunk holds contour 0 twice\\.");
    EXPECT_DEATH(evaluate_batched_combos(rig.context, rig.runtimes, {n}, 0, true),
                 "GPU PRP batch names contour " + std::to_string(n) + " of");
}

// With no vertex on any contour side no component is boundary-attached, so
// every hit is culled: each record carries its contour, combo, direction,
// levels and found hits, and nothing is scored.
TEST(PrpBatchEvaluation, EveryHitCulledLeavesUnscoredRecords) {
    DeviceEvaluationRig rig(prp_test::scene_cases[3]);
    rig.buffers.prp_vert_adj_contours_csr = rig.d.upload(std::vector<uint32_t>(rig.m().num_verts + 1, 0u));
    const std::vector<uint32_t> contours = rig.host.all_contours();
    const auto results = rig.evaluate(contours, 1);
    uint32_t found = 0;
    for (const uint32_t c : contours) {
        const PRPMinContourHitInfo& r = results[c];
        const PrpStandardContourRuntime& rt = rig.runtimes[c];
        EXPECT_EQ(r.contour_idx, c);
        EXPECT_EQ(r.combo_idx, 1u);
        EXPECT_EQ(0, std::memcmp(&r.sep_dir, &rt.combo_dirs[1], sizeof(r.sep_dir)));
        EXPECT_EQ(r.kring_src, rt.kring[0]);
        EXPECT_EQ(r.kring_dst, rt.kring[1]);
        EXPECT_TRUE(r.hits.empty());
        EXPECT_EQ(r.hit_count, 0u);
        EXPECT_EQ(r.boundary_anchor_count, 0u);  // never scored
        found += r.unculled;
    }
    EXPECT_GT(found, 0u);
}

// The records of a contour evaluated alone, with every other contour, or
// from capacities so small that every step grows (64 ray slots per task, the
// smallest keyed table, one dense number, one union iteration per round):
// the same bytes, solid-interior links included.
TEST_P(PrpBatchEvaluationScenes, ResultsDoNotDependOnTaskCountOrCapacities) {
    DeviceEvaluationRig rig(GetParam());
    const std::vector<uint32_t> contours = rig.host.all_contours();
    PrpBatchEvalCounters standard, tiny;
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++) {
        SCOPED_TRACE(combo);
        rig.context.device.first_capacity = 0;
        rig.context.hints = {};
        rig.context.counters = &standard;
        const auto together = rig.evaluate(contours, combo);
        std::vector<PRPMinContourHitInfo> alone(together.size());
        rig.context.counters = nullptr;
        for (const uint32_t c : contours) alone[c] = rig.evaluate({c}, combo)[c];
        rig.context.device.first_capacity = 64;
        rig.context.hints = {4, 1, 1};
        rig.context.counters = &tiny;
        auto small = rig.evaluate(contours, combo);
        const PrpResultFingerprints f = prp_result_fingerprints(together);
        for (const auto* other : {&alone, &small}) {
            const PrpResultFingerprints g = prp_result_fingerprints(*other);
            EXPECT_EQ(f.scalars, g.scalars);
            EXPECT_EQ(f.hit_lists, g.hit_lists);
            EXPECT_EQ(f.canonical_hit_sets, g.canonical_hit_sets);
        }
    }
    // From the standard sizes one attempt of each suffices; from the tiny ones
    // every step had to grow.
    EXPECT_EQ(standard.ray_attempts, standard.batches);
    EXPECT_EQ(standard.numberings, standard.table_builds);
    EXPECT_GT(tiny.ray_attempts, tiny.batches);
    EXPECT_GT(tiny.table_builds, standard.table_builds);
    if (rig.scene.contour_count() > 1) EXPECT_GT(tiny.numberings, standard.numberings);
    EXPECT_GT(tiny.union_iterations, 0u);
    EXPECT_LT(tiny.union_iterations, standard.union_iterations);
}

// The shared scenes and one with four contours.
const std::array<prp_test::SceneCase, 5> batch_scene_cases{
    prp_test::scene_cases[0], prp_test::scene_cases[1], prp_test::scene_cases[2], prp_test::scene_cases[3],
    {"four_dimples", [](uint32_t n) { return untangling_scenes::cloth_folded_with_dimples(n, 2); }, 12, true}};

// The coverage masks made in chunks of one or two dense numbers, fewer than
// the valid components of some batch (the scene of four contours; the others
// have one component per batch): the same coverage of each task's choice,
// and the same records, byte for byte, as from one chunk per batch.
TEST(PrpBatchEvaluation, CoverageChunksSmallerThanTheComponentCountChangeNothing) {
    DeviceEvaluationRig rig(batch_scene_cases[4]);
    const std::vector<uint32_t> contours = rig.host.all_contours();
    ASSERT_LE(contours.size(), prp_chunk_task_count);  // one batch per evaluation
    // Per task of the last batch: the coverage of the chosen component (its
    // root, a hit index, follows the order the hits were compacted in).
    const auto selection = [&] {
        std::vector<uint32_t> coverage(contours.size());
        rig.d.stream << rig.buffers.prp_batch_selected_boundary_counts.view(0, coverage.size()).copy_to(coverage);
        rig.d.stream.synchronize();
        return coverage;
    };
    PrpBatchEvalCounters whole, chunked;
    for (uint32_t combo = 0; combo < axis_directions.size(); combo++)
        for (const bool kring : {true, false}) {
            if (!kring && combo > 0) continue;
            SCOPED_TRACE(testing::Message() << "combo " << combo << " kring " << kring);
            rig.context.hints.mask_roots = 0;
            rig.context.counters = &whole;
            const PrpResultFingerprints f = prp_result_fingerprints(rig.evaluate(contours, combo, kring));
            const auto chosen = selection();
            for (const uint32_t chunk : {1u, 2u}) {
                SCOPED_TRACE(chunk);
                rig.context.hints.mask_roots = chunk;
                rig.context.counters = chunk == 1 ? &chunked : nullptr;
                const PrpResultFingerprints g = prp_result_fingerprints(rig.evaluate(contours, combo, kring));
                EXPECT_EQ(selection(), chosen);
                EXPECT_EQ(f.scalars, g.scalars);
                EXPECT_EQ(f.hit_lists, g.hit_lists);
                EXPECT_EQ(f.canonical_hit_sets, g.canonical_hit_sets);
            }
        }
    EXPECT_EQ(chunked.batches, whole.batches);
    EXPECT_GT(chunked.mask_chunks, whole.mask_chunks) << "no batch had more components than one chunk";
}

INSTANTIATE_TEST_SUITE_P(Scenes, PrpBatchEvaluationScenes, testing::ValuesIn(batch_scene_cases),
                         [](const auto& info) { return prp_test::scene_case_name(info.param); });

}  // namespace
}  // namespace qlt

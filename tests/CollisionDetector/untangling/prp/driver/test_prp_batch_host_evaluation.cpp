/*
 * Checks the host-side helpers that turn a device batch's output into hit records, statistics and
 * fatal errors. Inputs are filled in by hand, so no device or scene is needed. The statistics test
 * keeps one parameter object throughout and its sums build up from call to call, so the order of
 * its steps matters. The health test raises several faults together and clears them one by one,
 * which shows which check reports first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_host_evaluation.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {
namespace {

// Expected in the unused vertex slots: a vertex fills one of three and an edge two, so edge 1
// gives {4, 5, none}.
constexpr uint32_t none = 0xFFFFFFFFu;

// Ids with their type tag (a type of 3 is rebuilt as FV), parameters turned
// into the weights of the host records, the primitives' vertices from the
// mesh lists.
TEST(PrpBatchHostEvaluation, HitRecordsFromCompactedHits) {
    // The two faces share no vertex, nor do the two edges, so a wrong id shows up in the vertices.
    // Vertices 7 and 9 appear in neither list; their id is itself the expected vertex.
    MeshData<std::vector> mesh;
    mesh.sa_faces = {{0, 1, 2}, {3, 4, 5}};
    mesh.sa_edges = {{0, 1}, {4, 5}};
    const tavra::float3 dir{0.5f, -1.0f, 2.0f};
    // These fractions are exact in binary, so the weights can be compared without a tolerance. For
    // the edge pair 0.75 is 1 - 0.25; for a face 0.25 is 1 - 0.25 - 0.5.
    const tavra::float4 a{0.25f, 0.5f, 0.75f, 0.0f};
    struct Case {
        uint32_t x, y;
        int32_t type;
        uint32_t src, dst;
        std::array<uint32_t, 3> sv, dv;
        float w0, w1;
    };
    // The top two bits of an id are its tag and the low 30 the index. 0x40000001 is tag 1, index
    // 1, an edge pair; 0xC0000001 is tag 3, index 1, expected as type 2. The first case also tags
    // its target, and that tag must be stripped to leave 1.
    for (const Case c : {Case{7, 1 | 0x80000000u, 0, 7, 1, {7, none, none}, {3, 4, 5}, 0.25f, 0.25f},
                         {0x40000001u, 0, 1, 1, 0, {4, 5, none}, {0, 1, none}, 0.75f, 0.5f},
                         {0x80000000u, 9, 2, 0, 9, {0, 1, 2}, {9, none, none}, 0.25f, 0.25f},
                         {0xC0000001u, 2, 2, 1, 2, {3, 4, 5}, {2, none, none}, 0.25f, 0.25f}}) {
        const RayCasting::HitInfo h = prp_rebuild_hit_info({c.x, c.y}, a, dir, mesh);
        SCOPED_TRACE(c.x);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.group_idx, 0u);
        EXPECT_EQ(h.side, 0);
        EXPECT_EQ(h.src_id, c.src);
        EXPECT_EQ(h.dst_id, c.dst);
        EXPECT_EQ(std::vector<uint32_t>(h.src_verts, h.src_verts + 3), std::vector<uint32_t>(c.sv.begin(), c.sv.end()));
        EXPECT_EQ(std::vector<uint32_t>(h.dst_verts, h.dst_verts + 3), std::vector<uint32_t>(c.dv.begin(), c.dv.end()));
        EXPECT_EQ(h.weights[0], c.w0);
        EXPECT_EQ(h.weights[1], c.w1);
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ(std::vector<float>(h.dir, h.dir + 3), (std::vector<float>{0.5f, -1.0f, 2.0f}));
        EXPECT_EQ(h.dist, 0.75f);
    }
}

// Host-evaluation and shadow sums hold at 0xFFFFFFFF; set_scene_stat writes
// only with prp_debug.
TEST(PrpBatchHostEvaluation, StatisticsSaturateAndFollowTheDebugSwitch) {
    // prp_debug is left at its default here, and the check that "shadow" is absent relies on that
    // default being off. The saturating sums are expected to be written even so.
    auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    auto& stats = params->prp_debug_info.uint_stats;
    prp_add_saturating_stat("sum", 0xFFFFFFF0u);
    EXPECT_EQ(stats["sum"], 0xFFFFFFF0u);
    // A plain 32-bit sum would wrap to 0x10.
    prp_add_saturating_stat("sum", 0x20);
    EXPECT_EQ(stats["sum"], 0xFFFFFFFFu);
    prp_add_saturating_stat("sum", 1);
    EXPECT_EQ(stats["sum"], 0xFFFFFFFFu);
    set_scene_stat("shadow", 3);
    // Looked up with count because indexing would itself insert the key.
    EXPECT_EQ(stats.count("shadow"), 0u);
    params->prp_debug = true;
    set_scene_stat("shadow", 3);
    EXPECT_EQ(stats["shadow"], 3u);
    prp_record_summary_statistics({});
    EXPECT_EQ(stats["prp.gpu.shadow_eval.valid_hit_count"], 0u);
    EXPECT_EQ(params->prp_debug_info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"], 0.0f);
    // Two summaries whose kept hits pass 32 bits together; depths -1 and 2.5.
    std::vector<PRPDeviceComboSummary> s(2, prp_combo_summary_reset_value());
    // The fields are kept, VF, EE and FV hits. The EE counts add up to exactly 2^32, which would
    // wrap to 0, so they must saturate too, while VF gives 7 + 8 = 15 and FV 1 + 2 = 3.
    s[0].m0 = {0xFFFFFFF0u, 7, 0x80000000u, 1};
    s[1].m0 = {0x20, 8, 0x80000000u, 2};
    // Depths combine by maximum, giving 2.5, where a sum would give 1.5.
    s[0].m1.y = -1.0f;
    s[1].m1.y = 2.5f;
    prp_record_summary_statistics(s);
    EXPECT_EQ(stats["prp.gpu.shadow_eval.valid_hit_count"], 0xFFFFFFFFu);
    EXPECT_EQ(stats["prp.gpu.shadow_eval.vf_hit_count"], 15u);
    EXPECT_EQ(stats["prp.gpu.shadow_eval.ee_hit_count"], 0xFFFFFFFFu);
    EXPECT_EQ(stats["prp.gpu.shadow_eval.fv_hit_count"], 3u);
    EXPECT_EQ(params->prp_debug_info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"], 2.5f);
}

// The deferred device checks in their order: selection error, convergence,
// scatter overflow; then hash overflow, entries past the hits, fill failure.
TEST(PrpBatchHostEvaluation, HealthChecksInOrder) {
    PrpClusterCsr csr;
    csr.hits = 40;
    csr.hash_capacity = 1024;
    csr.iterations = 20;
    PrpClusterSelection sel;
    sel.dense_roots = 2048;
    PrpScatterResult scatter;
    PrpDeviceHealth ok;
    ok.converged = 1;
    // Equal to csr.hits, the largest count that passes; 41 is fatal further down.
    ok.csr_entries = 40;
    // Both checks must return for healthy values, since a failure here would end the test process.
    prp_check_selection_health(ok, csr, sel, scatter, 2);
    prp_check_keyed_csr_health(ok, csr);
    PrpDeviceHealth h = ok;
    // All three selection faults are now set, yet only the first in order may be reported. Each
    // death check runs in a child process, so h carries on unchanged to the next step.
    h.selection_error = 1, h.converged = 0, h.valid_roots = 5;
    scatter.overflow = 1;
    EXPECT_DEATH(prp_check_selection_health(h, csr, sel, scatter, 2),
                 "cluster selection failed: .*\\(hits=40, valid_roots=5, max_dense_roots=2048\\)");
    h.selection_error = 0;
    EXPECT_DEATH(prp_check_selection_health(h, csr, sel, scatter, 2),
                 "Cluster culling failed to converge after 20 iterations\\.");
    h.converged = 1;
    EXPECT_DEATH(prp_check_selection_health(h, csr, sel, scatter, 2),
                 "GPU indexed exact filter wrote past compact hit capacity 40 for 2 active contours\\.");
    // The same pattern for the keyed table: overflow hides the excess entry, which in turn hides
    // the fill failure.
    h.hash_overflow = 1, h.csr_entries = 41, h.fill_failures = 1;
    EXPECT_DEATH(prp_check_keyed_csr_health(h, csr), "CSR hash overflow: hits=40, hash_capacity=1024");
    h.hash_overflow = 0;
    EXPECT_DEATH(prp_check_keyed_csr_health(h, csr), "CSR count exceeded raw hit count: entries=41, raw_hits=40");
    h.csr_entries = 40;
    EXPECT_DEATH(prp_check_keyed_csr_health(h, csr), "CSR fill lookup failed: hits=40, hash_capacity=1024");
}

}  // namespace
}  // namespace qlt

// The device PRP pass against the host pass on the shared scenes (the same
// contours, classes, selected combos and response pairs, and "[DET]" lines
// that do not depend on the task count), its device uploads (EF pair lists,
// the packed contour-side keys), statistics and profile file; the pass
// without pairs and without active contours; the runtime set-up's
// intersection lists and its fatal checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_contour_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/driver/prp_device_pass_rig.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

using prp_driver_test::DevicePassRig;
using PassFolder = untangling_test::ScratchWorkingDirectory;

using prp_test::det_lines;

// One pass of the chosen pipeline, its log captured.
std::string run(DevicePassRig& r, bool device_pass, bool debug = true) {
    r.rig.params->prp_debug = debug;
    // The callers search the captured text for log lines, so info logging has to be on before the
    // pass starts.
    tavra::log_level_info();
    testing::internal::CaptureStderr();
    if (device_pass)
        r.rig.resolver.device_resolve_PRP(r.rig.device, r.rig.stream);
    else
        r.rig.resolver.host_resolve_PRP(r.rig.device, r.rig.stream);
    return testing::internal::GetCapturedStderr();
}

// The packed form of V lists is V + 1 offsets followed by the entries. Offsets are positions in
// the packed array itself, so the first one is V + 1 and not 0. In the last case V is 3: list 0
// lies at 4 to 6, list 1 is empty at 6 to 6, and list 2 lies at 6 to 7. No lists at all still
// leave one offset, 1.
TEST(PrpDevicePipeline, VertexListsPackBehindTheirOffsets) {
    struct Case {
        std::vector<std::vector<uint32_t>> lists;
        std::vector<uint32_t> packed;
    };
    const Case cases[] = {
        {{}, {1}},
        {{{}, {}}, {3, 3, 3}},
        {{{1, 2}, {}, {5}}, {4, 6, 6, 7, 1, 2, 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(prp_pack_vertex_lists(c.lists), c.packed);
}

// What one pass left behind, to compare the two pipelines.
struct PassOutcome {
    std::vector<std::string> det;
    // Runs parallel to indices: entry k of both describes the same response pair, and the
    // comparison below joins them by that position.
    std::vector<CollisionPair::CollisionPairTemplate> pairs;
    std::vector<tavra::uint4> indices;
    // One class per contour, in the order of contour_infos, so comparing two passes also compares
    // their contour order.
    std::vector<ContourType> types;
};

// Copies the lists out of the rig, because the next pass on the same rig clears and refills them.
PassOutcome outcome(const DevicePassRig& r, const std::string& log) {
    const auto& u = r.rig.host_untangling;
    PassOutcome o{det_lines(log), u.target_point_template_pairs, u.target_point_template_pairs_indices, {}};
    for (const ContourInfo& info : u.contour_infos) o.types.push_back(info.type);
    return o;
}

// The fingerprints both evaluators give bit for bit: the contours, their
// classes and, per contour, the selected combo, its direction, hit counts,
// levels and state. Scores and hits agree within rounding (the hit order and
// the float sums differ).
std::vector<std::string> exact_det_lines(const std::vector<std::string>& det) {
    std::vector<std::string> out;
    // The space after the stage name stops one name from matching a longer one that starts with
    // it. Kept lines stay in log order, so comparing two filtered lists checks the order of the
    // stages as well.
    for (const std::string& line : det)
        for (const char* stage :
             {"P2_contours", "P3_classify", "P4f_contour_idx", "P4f_combo_idx", "P4f_sep_dir", "P4f_hit_count",
              "P4f_unculled", "P4f_kring_src", "P4f_kring_dst", "P4f_eligible", "P4f_terminal"})
            if (line.starts_with(std::string("[DET] ") + stage + " ")) out.push_back(line);
    return out;
}

using prp_test::near;

// The same response pairs by their index records (hit primitives, contour,
// class and side), their targets and stiffness within rounding.
void expect_same_responses(const PassOutcome& host, const PassOutcome& device) {
    // The sizes must agree before anything else, since the loop below walks both sorted lists by
    // the host's length.
    ASSERT_EQ(device.indices.size(), host.indices.size());
    ASSERT_EQ(device.pairs.size(), host.pairs.size());
    // The two pipelines may emit their pairs in different orders, so each list is joined with its
    // index records and sorted by the four index words. Only those words take part in the sort;
    // the floats must stay out of it, as they may differ by rounding.
    const auto sorted = [](const PassOutcome& o) {
        std::vector<std::pair<std::array<uint32_t, 4>, CollisionPair::CollisionPairTemplate>> v;
        for (size_t k = 0; k < o.indices.size(); k++)
            v.push_back({{o.indices[k].x, o.indices[k].y, o.indices[k].z, o.indices[k].w}, o.pairs[k]});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return v;
    };
    const auto h = sorted(host), d = sorted(device);
    for (size_t k = 0; k < h.size(); k++) {
        // Once the keys differ at k, the two lists no longer line up and comparing their targets
        // would mean nothing, so the check stops there.
        ASSERT_EQ(h[k].first, d[k].first) << k;
        EXPECT_TRUE(all(h[k].second.indices == d[k].second.indices)) << k;
        for (int c = 0; c < 4; c++)
            EXPECT_TRUE(near(h[k].second.normal[c], d[k].second.normal[c]) &&
                        near(h[k].second.coeffs[c], d[k].second.coeffs[c]))
                << k << " lane " << c;
    }
}

// The host pass, then the device pass on one core and on all, one after the
// other on the same detected pairs (the second device pass finds its buffers
// grown by the first).
void expect_device_pass_agrees_with_the_host_pass(MeshData<std::vector> scene, size_t least_contours = 1) {
    // The profile read further down lies under this folder's path, so the folder is set up before
    // the first pass and lives until the last check.
    const PassFolder folder;
    DevicePassRig r(std::move(scene));
    auto& c = r.rig.host_collision;
    // Slot 1 counts the detected EF pairs that both pipelines work on. Slot 0 counts contact
    // pairs, and the pass adds its response pairs to it.
    const uint32_t n = c.narrow_phase_collision_count[1];
    const PassOutcome host = outcome(r, run(r, false));
    ASSERT_FALSE(host.indices.empty()) << "every scene gets a response";
    ASSERT_GE(host.types.size(), least_contours);
    ASSERT_EQ(host.det.size(), 20u) << "P2, P3, P4a, 14 P4f, P4b, P4c, P5";
    std::vector<std::vector<std::string>> device_det;
    // 1 limits the pass to a single task, while 0 leaves the optional empty and the pass
    // unlimited. The limit object lives until the end of its iteration, so it can't reach into the
    // next one.
    for (const size_t tasks : {size_t(1), size_t(0)}) {
        SCOPED_TRACE(tasks);
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        // The preceding pass left its results and its pair count behind. Without this reset, the
        // count check below would include the earlier response pairs.
        r.rig.resolver.host_clear();
        c.narrow_phase_collision_count[0] = 0;
        const std::string log = run(r, true);
        const PassOutcome device = outcome(r, log);
        device_det.push_back(device.det);
        EXPECT_EQ(exact_det_lines(device.det), exact_det_lines(host.det));
        EXPECT_EQ(device.types, host.types);
        expect_same_responses(host, device);

        // The device holds the pass's pair lists and contour-side keys.
        const auto& u = r.rig.host_untangling;
        // Only the first n entries are compared, because the host lists may be longer than the
        // number of detected pairs.
        EXPECT_EQ(r.rig.download(r.rig.untangling.ef_pair_contour_index, n),
                  std::vector<uint32_t>(u.ef_pair_contour_index.begin(), u.ef_pair_contour_index.begin() + n));
        EXPECT_EQ(r.rig.download(r.rig.untangling.ef_pair_mesh_index, n),
                  std::vector<uint32_t>(u.ef_pair_mesh_index.begin(), u.ef_pair_mesh_index.begin() + n));
        // The expected keys are built again on the host from the state the pass left, then packed
        // into the offset layout that the upload uses.
        std::vector<std::vector<uint32_t>> keys;
        prp_build_vertex_boundary_flags(&c, &u, &r.rig.host_mesh, keys);
        const std::vector<uint32_t> packed = prp_pack_vertex_lists(keys);
        EXPECT_EQ(r.rig.download(r.rig.resolver.device_prp_buffers.prp_vert_adj_contours_csr, packed.size()), packed);
        EXPECT_EQ(u.contour_count[0], u.intersection_contours.size());
        EXPECT_EQ(c.narrow_phase_collision_count[0], device.pairs.size()) << "behind no contact pair";

        const auto& stats = r.rig.params->prp_debug_info;
        // These keys are checked for presence only; the value of the capacity is looked at after
        // the log checks.
        for (const char* key : {"prp_ray_retry_count", "prp_ray_max_task_hits", "prp_ray_max_task_capacity"})
            EXPECT_EQ(stats.uint_stats.count(key), 1u) << key;
        EXPECT_EQ(stats.uint_stats.at("num_contours"), u.intersection_contours.size());
        EXPECT_GE(stats.uint_stats.at("prp.regress.pass_stage_count"), 4u);
        EXPECT_EQ(stats.uint_stats.count("prp.c0.eval.hit_count"), 1u);
        EXPECT_EQ(stats.float_stats.count("untangling_total_time"), 1u);
        std::ifstream profile(folder.path / "ResearchLog/Tmp/prp_profile_latest_gpu.json");
        // If the file can't be opened, the string comes out empty and every scope search below
        // fails, so no separate check for its existence is needed.
        const std::string json{std::istreambuf_iterator<char>(profile), std::istreambuf_iterator<char>()};
        for (const char* scope : {"build_vert_adj_boundaries", "find_contours_hits_batched", "evaluate_batched_combos",
                                  "suppress_adjacent_contours", "construct_constraints"})
            EXPECT_NE(json.find(scope), std::string::npos) << scope;
        EXPECT_NE(log.find("  GPU PRP contour evaluation: global batched source elements across contours."),
                  std::string::npos);
        EXPECT_NE(log.find("  GPU Total ray-casting time for all contours: "), std::string::npos);
        EXPECT_GT(r.rig.params->prp_debug_info.uint_stats.at("prp_ray_max_task_capacity"), 0u) << "rays were cast";
    }
    // Unlike the comparison with the host, this one takes all the lines, scores and hits included,
    // so a float sum that depended on how the work was split among tasks would show here.
    EXPECT_EQ(device_det[0], device_det[1]) << "the device pass's own bytes do not depend on the core count";
}

class PrpDevicePipelineScenes : public testing::TestWithParam<prp_test::SceneCase> {};

TEST_P(PrpDevicePipelineScenes, DevicePassAgreesWithTheHostPassOnEveryTaskCount) {
    expect_device_pass_agrees_with_the_host_pass(GetParam().build(GetParam().n));
}

// GoogleTest needs a unique name of letters, digits and underscores for each case, so a new scene
// must yield one from scene_case_name.
INSTANTIATE_TEST_SUITE_P(Scenes, PrpDevicePipelineScenes, testing::ValuesIn(prp_test::scene_cases),
                         [](const auto& info) { return prp_test::scene_case_name(info.param); });

// 36 contours: two runtime batches, and chunks of the optimiser and of the
// expansion that hold fewer contours than the batch.
TEST(PrpDevicePipeline, ManyContoursAgreeWithTheHostPass) {
    // 33 is a lower bound on the contours found, not their exact number; it keeps a changed scene
    // from quietly turning this into a test of few contours.
    expect_device_pass_agrees_with_the_host_pass(untangling_scenes::cloth_folded_with_dimples(24, 6), 33);
}

TEST(PrpDevicePipeline, PassWithoutPairsOrActiveContoursWritesEmptyLists) {
    const PassFolder folder;
    {
        DevicePassRig r(untangling_scenes::squares_apart());
        ASSERT_EQ(r.rig.ef_count(), 0u);
        // Five contact pairs are pretended to be there already, so the check below can tell a pass
        // that appends nothing from one that resets the count.
        r.rig.host_collision.narrow_phase_collision_count[0] = 5;
        const std::string log = run(r, true);
        const uint32_t V = r.rig.host_mesh.num_verts;
        // With no keys, all V + 1 offsets point just past the offsets themselves; two vertices
        // would give 3, 3, 3.
        EXPECT_EQ(r.rig.download(r.rig.resolver.device_prp_buffers.prp_vert_adj_contours_csr, V + 1),
                  std::vector<uint32_t>(V + 1, V + 1));
        // With neither contours nor response pairs to hash, these fingerprints are constants and
        // can be compared literally, without a host pass.
        EXPECT_NE(log.find("[DET] P2_contours 47fe0d7eaf8e51e3"), std::string::npos) << log;
        EXPECT_NE(log.find("[DET] P5_response_pairs a31e272015f12c43"), std::string::npos) << log;
        EXPECT_NE(log.find("  Active contours = []"), std::string::npos);
        EXPECT_EQ(r.rig.host_collision.narrow_phase_collision_count[0], 5u) << "no response pair";
        EXPECT_EQ(r.rig.params->prp_debug_info.uint_stats.at("prp.regress.pass_stage_count"), 4u);
        EXPECT_TRUE(std::filesystem::exists(folder.path / "ResearchLog/Tmp/prp_profile_latest_gpu.json"));
    }
    {
        DevicePassRig r(untangling_scenes::box_through_cloth(7));
        // A limit of zero leaves finding and classifying the contours untouched but makes none of
        // them active, so no response pair and no per-contour statistic may appear.
        r.rig.params->untangling_process_contours_count = 0;
        const std::string log = run(r, true);
        const auto& u = r.rig.host_untangling;
        EXPECT_GT(u.intersection_contours.size(), 0u);
        EXPECT_EQ(u.contour_infos.size(), u.intersection_contours.size()) << "every contour is classified";
        EXPECT_TRUE(u.target_point_template_pairs.empty());
        EXPECT_NE(log.find("  Active contours = []"), std::string::npos);
        EXPECT_EQ(r.rig.params->prp_debug_info.uint_stats.count("prp.c0.eval.hit_count"), 0u);
    }
}

// Builds the runtime of one contour and checks its two lists against the detected pairs. The face
// list keeps the contour's pair order and can be compared by position; the edge list is sorted, so
// each pair has to be searched for in it.
TEST(PrpDeviceContourEvaluation, RuntimeSetUpListsEachPairOnItsEdgeAndFace) {
    prp_test::Scene s(untangling_scenes::box_through_cloth(7));
    const auto& rig = s.rig;
    PrpDeviceContourEvaluationInputs in;
    in.mesh = &rig.host_mesh;
    in.sim = &rig.host_sim;
    in.collision = &rig.host_collision;
    in.untangling = &rig.host_untangling;
    // The callback ignores its arguments and returns one fixed direction, which is why exactly one
    // combo direction is expected below.
    const PrpRaycastingDirections dirs = [](const auto&, const auto&, const auto&) {
        return std::vector<tavra::float3>{{0, 1, 0}};
    };
    const uint32_t c = 0;
    const auto& pairs = s.contours()[c];
    PrpStandardContourRuntime rt;
    build_standard_runtime(rt, c, in, dirs, s.contour_count());
    EXPECT_EQ(rt.contour_idx, c);
    EXPECT_EQ(rt.combo_dirs.size(), 1u);
    ASSERT_EQ(rt.edge_pair_entries.size(), pairs.size());
    ASSERT_EQ(rt.face_pair_entries.size(), pairs.size());
    for (size_t k = 0; k < pairs.size(); k++) {
        const uint32_t p = pairs[k];
        const auto& ef = rig.host_collision.narrow_phase_list_ef[p];
        const auto& f = rt.face_pair_entries[k];
        // In the index record x is the edge and y the face; in the weights, element 0 is the
        // position on the edge and the face's weights start at element 1.
        EXPECT_EQ(f.face, rig.host_collision.narrow_phase_list_ef_indices[p].y);
        EXPECT_EQ(f.key, c);
        EXPECT_EQ(f.weights.x, ef.weights[1]);
        EXPECT_NEAR(f.weights.x + f.weights.y + f.weights.z, 1.0f, 1e-6f);
        const auto edge_entry = std::find_if(rt.edge_pair_entries.begin(), rt.edge_pair_entries.end(), [&](auto& e) {
            // Exact float equality is meant here: the entry has to carry the stored weight
            // unchanged, not a recomputed one.
            return e.edge == rig.host_collision.narrow_phase_list_ef_indices[p].x && e.t == ef.weights[0];
        });
        EXPECT_NE(edge_entry, rt.edge_pair_entries.end()) << "pair " << p;
    }
    for (size_t k = 1; k < rt.edge_pair_entries.size(); k++) {
        const auto& a = rt.edge_pair_entries[k - 1];
        const auto& b = rt.edge_pair_entries[k];
        // The order is by edge, then key, then t. Equal t on the same edge and key is allowed,
        // hence the <= in the last term.
        EXPECT_TRUE(a.edge < b.edge || (a.edge == b.edge && (a.key < b.key || (a.key == b.key && a.t <= b.t)))) << k;
    }
    // An empty contour keeps only its index.
    prp_test::Scene empty(untangling_scenes::box_through_cloth(7));
    empty.rig.host_untangling.intersection_contours[c].clear();
    in.untangling = &empty.rig.host_untangling;
    PrpStandardContourRuntime none;
    // A contour count of 0 is fatal for a contour that has pairs, as the death test below shows,
    // yet it passes here. So the return for an empty contour has to come before the identity
    // check.
    build_standard_runtime(none, c, in, dirs, 0);
    EXPECT_EQ(none.contour_idx, c);
    EXPECT_TRUE(none.combo_dirs.empty());
    EXPECT_TRUE(none.edge_pair_entries.empty());
}

TEST(PrpDeviceContourEvaluationDeathTest, BrokenSetUpIsFatal) {
    // The threadsafe style runs the test binary anew for the child process instead of only
    // forking, which matters once worker threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    prp_test::Scene s(untangling_scenes::box_through_cloth(7));
    PrpDeviceContourEvaluationInputs in;
    in.mesh = &s.rig.host_mesh;
    in.sim = &s.rig.host_sim;
    in.collision = &s.rig.host_collision;
    in.untangling = &s.rig.host_untangling;
    const PrpRaycastingDirections dirs = [](const auto&, const auto&, const auto&) {
        return std::vector<tavra::float3>{{0, 1, 0}};
    };
    PrpStandardContourRuntime rt;
    // With a contour count of 0, even index 0 is out of range. The death happens in a child
    // process, so rt and the scene stay usable for the next check.
    EXPECT_DEATH(build_standard_runtime(rt, 0, in, dirs, 0), "Contour 0 identity is missing from GPU PRP setup\\.");
    const uint32_t p = s.contours()[0][0];
    // Valid edge ids end at num_edges - 1, so this is the smallest id out of range.
    s.rig.host_collision.narrow_phase_list_ef_indices[p].x = s.rig.host_mesh.num_edges;
    EXPECT_DEATH(build_standard_runtime(rt, 0, in, dirs, s.contour_count()),
                 fmt::format("EF pair {} of contour 0 names edge {} ", p, s.rig.host_mesh.num_edges));
}

TEST(PrpDevicePipelineDeathTest, ATreeMissingIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const PassFolder folder;
    DevicePassRig r(untangling_scenes::crossing_squares(6));
    // The pointer is dropped only after the rig is complete, so the missing edge tree is the one
    // thing wrong with this pass.
    r.rig.resolver.lbvh_data_edge = nullptr;
    EXPECT_DEATH(r.rig.resolver.device_resolve_PRP(r.rig.device, r.rig.stream),
                 "Device PRP traversal requires LBVH data pointers\\.");
}

}  // namespace
}  // namespace qlt

// The host PRP pass on the shared scenes: response pairs behind the contact
// pairs on host and device, region lists, statistics, the profile file and
// "[DET]" fingerprints identical on every task count; the pass without pairs
// (reference fingerprints) and without active contours; the batched search's
// batches and identities.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt {
namespace {

// The passes run in a scratch working directory, so the profile file lands there.
using PassFolder = untangling_test::ScratchWorkingDirectory;

// A scene detected and preprocessed, ready for a pass.
struct PassScene {
    untangling_test::Rig rig;
    // The mesh is taken by value and moved into the rig, so the result of a scene builder can be
    // passed straight in. Detection and preprocessing run here, which means a test changes
    // parameters or counts after construction and before run().
    explicit PassScene(MeshData<std::vector> md) : rig(std::move(md)) {
        rig.detect_and_preprocess();
        rig.resolver.host_clear();
    }
    // Runs one pass and returns everything it wrote to stderr, where the tests look for
    // fingerprints and log lines. GoogleTest allows one stderr capture at a time, so this must not
    // be called while another capture is open.
    std::string run(bool debug = true) {
        rig.params->prp_debug = debug;
        tavra::log_level_info();
        testing::internal::CaptureStderr();
        host_resolve_intersections_PRP(rig.device, rig.stream, &rig.collision, &rig.host_collision,
                                       &rig.host_untangling, &rig.host_mesh, &rig.host_sim);
        return testing::internal::GetCapturedStderr();
    }
};

using prp_test::det_lines;

class PrpHostPipelineScenes : public testing::TestWithParam<prp_test::SceneCase> {};

// Builds the scene afresh for each task count, so no state passes from one run to the next, and
// keeps only the fingerprint lines of each log. Those lists are compared after the loop.
TEST_P(PrpHostPipelineScenes, PassAppendsResponsesAndIsDeterministic) {
    const PassFolder folder;
    std::vector<std::vector<std::string>> runs;
    // 1 and 2 set an explicit limit. 0 leaves the optional below empty, so that run uses whatever
    // task count applies by default.
    for (const size_t tasks : {size_t(1), size_t(2), size_t(0)}) {
        SCOPED_TRACE(tasks);
        // Declared before the scene, so the limit already holds during detection and is lifted
        // only after the scene is destroyed at the end of the iteration.
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        PassScene s(GetParam().build(GetParam().n));
        auto& c = s.rig.host_collision;
        // Responses go behind the pairs already counted. Starting from zero makes the final count
        // equal to the number of responses and puts response k at entry k of the device list,
        // which the checks below rely on.
        c.narrow_phase_collision_count[0] = 0;
        const std::string log = s.run();
        runs.push_back(det_lines(log));
        const auto& u = s.rig.host_untangling;
        const uint32_t n = uint32_t(u.target_point_template_pairs.size());
        EXPECT_GT(n, 0u) << "every scene gets a response";
        EXPECT_EQ(u.target_point_template_pairs_indices.size(), n);
        EXPECT_EQ(c.narrow_phase_collision_count[0], n);
        EXPECT_EQ(s.rig.download(s.rig.collision.narrow_phase_collision_count, 1)[0], n);
        const auto device_pairs = s.rig.download(s.rig.collision.narrow_phase_list, n);
        for (uint32_t k = 0; k < n; k++) {
            // Compares raw bytes and not float values, so even 0.0 against -0.0 would count as a
            // difference between host and device.
            EXPECT_EQ(std::memcmp(&device_pairs[k], &u.target_point_template_pairs[k], 64), 0) << k;
            // The bits of z from bit 9 upwards hold the contour index: a z of 1029 is 2 * 512 + 5
            // and belongs to contour 2. The index must name an existing contour.
            EXPECT_LT(u.target_point_template_pairs_indices[k].z >> 9, u.intersection_contours.size());
            const auto& p = u.target_point_template_pairs[k];
            EXPECT_TRUE(std::isfinite(p.coeffs.x) && std::isfinite(p.coeffs.y) && p.coeffs.y > 0.0f);
        }
        // The offsets of a CSR over the vertices alone take num_verts + 1 entries, so only a
        // longer array holds any codes.
        EXPECT_EQ(u.vert_region_indices_csr.size() > s.rig.host_mesh.num_verts + 1, true) << "codes were written";
        EXPECT_EQ(u.contour_infos.size(), u.intersection_contours.size());
        const auto& stats = s.rig.params->prp_debug_info;
        EXPECT_EQ(stats.uint_stats.at("num_contours"), u.intersection_contours.size());
        // Each contour is counted either as answered or as unanswered, so the two add up to the
        // total. A missing key makes at() throw, which fails the test too.
        EXPECT_EQ(stats.uint_stats.at("prp_response_contour_count") + stats.uint_stats.at("prp_no_response_contour_count"),
                  u.intersection_contours.size());
        // Checks only that a value was exported for contour 0, not what it is.
        EXPECT_EQ(stats.uint_stats.count("prp.c0.eval.hit_count"), 1u);
        EXPECT_TRUE(std::filesystem::exists(folder.path / "ResearchLog/Tmp/prp_profile_latest_cpu.json"));
        EXPECT_NE(log.find("CPU PRP batches complete: 1/1"), std::string::npos) << log;
    }
    // The count is 3 + 14 + 3 = 20. It is asserted first because three empty lists would also
    // compare equal below.
    ASSERT_EQ(runs[0].size(), 20u) << "P2, P3, P4a, 14 P4f, P4b, P4c, P5";
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}

// The name function gives each scene a readable test name. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, PrpHostPipelineScenes, testing::ValuesIn(prp_test::scene_cases),
                         [](const auto& info) { return prp_test::scene_case_name(info.param); });

TEST(PrpHostPipeline, PassWithoutPairsKeepsReferenceFingerprints) {
    const PassFolder folder;
    PassScene s(untangling_scenes::squares_apart());
    ASSERT_EQ(s.rig.ef_count(), 0u);
    // A count other than zero tells "left alone" apart from "reset to 0" in the check further
    // down.
    s.rig.host_collision.narrow_phase_collision_count[0] = 5;
    const std::string log = s.run();
    // With no contours the P2 and P3 lines share one word, the three P4 lines share another and P5
    // has its own. A change in how empty input is hashed shows up here.
    const std::string word0 = "47fe0d7eaf8e51e3", start = "14650fb0739d0383";
    for (const auto& [name, h] : {std::pair{"P2_contours", word0}, {"P3_classify", word0}, {"P4a_eval_scalars", start},
                                  {"P4b_eval_hitlists", start}, {"P4c_canonical_hitsets", start},
                                  {"P5_response_pairs", std::string("a31e272015f12c43")}})
        EXPECT_NE(log.find(fmt::format("[DET] {} {}", name, h)), std::string::npos) << name << "\n" << log;
    EXPECT_NE(log.find("CPU PRP contour evaluation: 0 contours, 0 batches"), std::string::npos);
    EXPECT_NE(log.find("CPU PRP batches complete: 0/0, 0 contours; [Adaptive Krings] max expansion src 0/dst 0, 0 "
                       "unfinished."),
              std::string::npos);
    EXPECT_NE(log.find("  Active contours = []"), std::string::npos);
    EXPECT_EQ(s.rig.host_collision.narrow_phase_collision_count[0], 5u) << "no response pair, no count change";
    EXPECT_TRUE(s.rig.params->prp_debug_info.bool_stats.at("all_contours_classifiable_into_7_types"));
    EXPECT_TRUE(std::filesystem::exists(folder.path / "ResearchLog/Tmp/prp_profile_latest_cpu.json"));
    // Without prp_debug: no fingerprint, and the file is still written.
    std::filesystem::remove_all(folder.path / "ResearchLog");
    // The folder was removed just before, so the file found next can only come from this second
    // pass on the same scene.
    EXPECT_TRUE(det_lines(s.run(false)).empty());
    EXPECT_TRUE(std::filesystem::exists(folder.path / "ResearchLog/Tmp/prp_profile_latest_cpu.json"));
}

TEST(PrpHostPipeline, NoActiveContoursAndSmallBatches) {
    const PassFolder folder;
    {
        PassScene s(untangling_scenes::box_through_cloth(7));
        // A limit of zero still lets contours be found but leaves none to evaluate.
        s.rig.params->untangling_process_contours_count = 0;
        const std::string log = s.run();
        EXPECT_TRUE(s.rig.host_untangling.target_point_template_pairs.empty());
        // Shows that the missing responses come from the limit and not from a scene without
        // intersections.
        EXPECT_GT(s.rig.host_untangling.intersection_contours.size(), 0u);
        EXPECT_NE(log.find("0 contours, 0 batches"), std::string::npos);
        EXPECT_EQ(s.rig.params->prp_debug_info.uint_stats.count("prp.c0.eval.hit_count"), 0u)
            << "inactive contours are not exported";
    }
    // Batches of one contour give the responses of one batch.
    std::vector<std::vector<tavra::uint4>> indices;
    // A batch size of 1 gives as many batches as contours, and 32 gives a single batch as long as
    // the scene has no more than 32 contours.
    for (const uint32_t batch : {1u, 32u}) {
        PassScene s(untangling_scenes::vertical_through_horizontal(8));
        s.rig.params->PRP_cpu_contour_batch_size = batch;
        const std::string log = s.run(false);
        const uint32_t n = uint32_t(s.rig.host_untangling.intersection_contours.size());
        EXPECT_NE(log.find(fmt::format("{} contours, {} batches", n, batch == 1 ? n : 1)), std::string::npos) << log;
        indices.push_back(s.rig.host_untangling.target_point_template_pairs_indices);
    }
    ASSERT_EQ(indices[0].size(), indices[1].size());
    // Compares entry by entry, so the batches must also be joined in the same order, not merely
    // hold the same set.
    for (size_t k = 0; k < indices[0].size(); k++) EXPECT_TRUE(all(indices[0][k] == indices[1][k])) << k;
}

TEST(PrpHostPipeline, EveryDimpleOfAFoldedClothIsAnsweredOnItsOwn) {
    const PassFolder folder;
    PassScene s(untangling_scenes::cloth_folded_with_dimples(20, 2));
    // Four contours in batches of three split into 3 + 1, so contour 3 is evaluated in the second
    // batch.
    s.rig.params->PRP_cpu_contour_batch_size = 3;  // two batches
    const std::string log = s.run();
    const auto& u = s.rig.host_untangling;
    ASSERT_EQ(u.intersection_contours.size(), 4u) << "one closed curve per dimple";
    EXPECT_NE(log.find("4 contours, 2 batches"), std::string::npos);
    EXPECT_NE(log.find("Suppressed contours: []"), std::string::npos) << "dimples far apart cover no neighbour";
    std::vector<uint32_t> pairs_of(4, 0);
    // Counts the responses of each contour, taking the contour index from the bits above the
    // lowest nine.
    for (const tavra::uint4& r : u.target_point_template_pairs_indices) pairs_of[r.z >> 9]++;
    for (uint32_t c = 0; c < 4; c++) {
        EXPECT_GT(pairs_of[c], 0u) << "contour " << c;
        EXPECT_EQ(u.contour_infos[c].type, ContourType::Closed);
        // The key uses the contour's index over the whole pass and not its place in a batch:
        // contour 3 is exported as c3 although it comes first in its batch.
        EXPECT_EQ(s.rig.params->prp_debug_info.uint_stats.at(fmt::format("prp.c{}.eval.covered_anchor_count", c)),
                  u.intersection_contours[c].size())
            << "a response that covers its whole contour";
    }
    EXPECT_EQ(s.rig.params->prp_debug_info.uint_stats.at("prp_response_contour_count"), 4u) << "added over the batches";
}

TEST(PrpHostPipelineDeathTest, BatchSizeZeroIsFatalInTheSearch) {
    // The scene is built outside the death statement, so a crash during setup cannot pass for the
    // expected one.
    PassScene s(untangling_scenes::crossing_squares(6));
    s.rig.params->PRP_cpu_contour_batch_size = 0;
    auto& r = s.rig;
    // Calls the pass directly and not through run(), whose own capture would take the message that
    // EXPECT_DEATH matches against the stderr of its child process.
    EXPECT_DEATH(host_resolve_intersections_PRP(r.device, r.stream, &r.collision, &r.host_collision, &r.host_untangling,
                                                &r.host_mesh, &r.host_sim),
                 "PRP_cpu_contour_batch_size must be positive\\.");
}

}  // namespace
}  // namespace qlt

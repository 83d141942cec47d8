// The untangling pass on small intersecting scenes: what it transfers, what
// it records, where the ICM terms land, and the settings it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using tavra::float3;
using tavra::float3x3;
using untangling_test::Rig;

constexpr const char* count_key = "intersection_resolver_input_ef_pair_count";

// A rig with zeroed system arrays on both sides, ICM selected.
struct PassRig : Rig {
    // The mesh is moved into the base, so the vertex count is read from host_mesh and not from md.
    explicit PassRig(MeshData<std::vector> md) : Rig(std::move(md)) {
        const uint32_t V = host_mesh.num_verts;
        // Starting from zero on both sides lets a test read a nonzero entry as a term the pass
        // added, and shows which side received it.
        host_sim.sa_cgB.assign(V, float3{});
        host_sim.sa_cgA_diag.assign(V, float3x3{});
        sim.sa_cgB = untangling_test::upload(device, stream, host_sim.sa_cgB);
        sim.sa_cgA_diag = untangling_test::upload(device, stream, host_sim.sa_cgA_diag);
        params->use_untangling = true;
        params->use_untangling_ICM = true;
    }
    // Entry 1 is the EF pair count as the device holds it; set against the host count, it shows
    // whether the pass uploaded.
    uint32_t device_ef_count() { return download(collision.narrow_phase_collision_count, 2)[1]; }
};

TEST(UntanglingPass, NoDetectedPairClearsTheHostListsAndTransfersNothing) {
    PassRig rig(untangling_scenes::crossing_squares(6));
    // Left from an earlier pass.
    auto& u = rig.host_untangling;
    // One stale contour and one stale region list: both must go even though the pass finds nothing
    // to resolve.
    u.intersection_contours = {{0, 1}};
    u.vert_region_indices_csr = {2, 2, 2};
    std::vector<uint32_t> counts(12, 0);
    // No detection has run on this rig, so the 99 exists only on the device and survives only if
    // the pass writes no count back.
    counts[1] = 99;
    rig.stream << rig.collision.narrow_phase_collision_count.copy_from(counts);
    // The stale 7 tells a pass that records zero from one that returns before it reaches the
    // statistic.
    rig.params->prp_debug_info.uint_stats[count_key] = 7;

    rig.resolver.host_resolve(rig.device, rig.stream);
    EXPECT_TRUE(u.intersection_contours.empty());
    EXPECT_TRUE(u.vert_region_indices_csr.empty());
    EXPECT_TRUE(rig.host_collision.narrow_phase_list_ef.empty()) << "nothing downloaded";
    EXPECT_EQ(rig.device_ef_count(), 99u) << "nothing uploaded";
    EXPECT_EQ(rig.params->prp_debug_info.uint_stats.at(count_key), 0u);
}

TEST(UntanglingPass, TheCountStatisticIsWrittenOnlyWhileDebugStatisticsAreOn) {
    struct Case {
        bool prp_debug, iteration_debug, written;
    };
    // Either switch alone is enough to have the count written. Each case gets a new rig, so a key
    // left by the case before cannot satisfy the check.
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(std::to_string(c.prp_debug) + std::to_string(c.iteration_debug));
        PassRig rig(untangling_scenes::crossing_squares(6));
        rig.params->prp_debug = c.prp_debug;
        rig.params->collect_iteration_debug = c.iteration_debug;
        rig.all_candidates();
        rig.detect();
        const uint32_t detected = rig.ef_count();
        ASSERT_GT(detected, 0u);
        rig.resolver.host_resolve(rig.device, rig.stream);
        const auto& stats = rig.params->prp_debug_info.uint_stats;
        // Fatal on purpose: at() below would throw if the key were missing.
        ASSERT_EQ(stats.count(count_key), c.written ? 1u : 0u);
        if (c.written) EXPECT_EQ(stats.at(count_key), detected) << "the detected count, before preprocessing";
    }
}

TEST(UntanglingPass, IcmUploadsThePreparedPairsWithTheirKeysAndAddsItsTermsToTheSystemOfTheStep) {
    // The same pass with the system on the host and on the device: the terms
    // land on one side only, and agree.
    std::vector<float3> rhs[2];
    // Indexed by on_device: slot 0 keeps the host run, slot 1 the device run.
    std::vector<float3x3> diag[2];
    for (bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "device system" : "host system");
        PassRig rig(untangling_scenes::crossing_squares(6));
        rig.all_candidates();
        rig.detect();
        // Has to be set before host_resolve, which goes by it when choosing the side that receives
        // the terms.
        rig.resolver.system_on_device = on_device;
        rig.resolver.host_resolve(rig.device, rig.stream);

        // Read after the pass, so n counts the prepared pairs, which may differ from the number
        // detected.
        const uint32_t n = rig.ef_count();
        ASSERT_GT(n, 0u);
        EXPECT_EQ(rig.device_ef_count(), n);
        const auto pairs = rig.download(rig.collision.narrow_phase_list_ef, n);
        const auto keys = rig.download(rig.collision.narrow_phase_list_ef_indices, n);
        // Compares whole records byte for byte, so the upload has to be an exact copy in the same
        // order, not merely equal within a tolerance.
        EXPECT_EQ(0, std::memcmp(pairs.data(), rig.host_collision.narrow_phase_list_ef.data(), n * sizeof(pairs[0])));
        EXPECT_EQ(0, std::memcmp(keys.data(), rig.host_collision.narrow_phase_list_ef_indices.data(),
                                 n * sizeof(keys[0])));
        // Equal bytes would also be found if every pair had zero stiffness, so at least one pair
        // has to carry a nonzero value.
        uint32_t active = 0;
        for (const auto& p : pairs) active += p.stiffness != 0.0f;
        EXPECT_GT(active, 0u);

        const uint32_t V = rig.host_mesh.num_verts;
        const auto device_rhs = rig.download(rig.sim.sa_cgB, V);
        const auto device_diag = rig.download(rig.sim.sa_cgA_diag, V);
        // The side that should have stayed zero: the host arrays when the system is on the device,
        // the device arrays otherwise.
        const auto& untouched_rhs = on_device ? rig.host_sim.sa_cgB : device_rhs;
        for (const float3& b : untouched_rhs) ASSERT_EQ(tavra::length(b), 0.0f) << "terms on both sides";
        rhs[on_device] = on_device ? device_rhs : rig.host_sim.sa_cgB;
        diag[on_device] = on_device ? device_diag : rig.host_sim.sa_cgA_diag;
    }
    // The longest right-hand-side vector of the host run sets the tolerance: a length of 200
    // allows a difference of 0.002 per component. It must be positive, or two runs that added
    // nothing would agree.
    float scale = 0.0f;
    for (const float3& b : rhs[0]) scale = std::max(scale, tavra::length(b));
    ASSERT_GT(scale, 0.0f);
    for (size_t v = 0; v < rhs[0].size(); ++v)
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(rhs[1][v][c], rhs[0][v][c], 1e-5f * scale) << "vertex " << v;
            // The diagonal blocks are held to a fixed tolerance, which does not grow with their
            // entries.
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(diag[1][v][c][r], diag[0][v][c][r], 1e-3f) << "vertex " << v;
        }
}

TEST(UntanglingPass, SettingsNoPassCanRunAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* label;
        bool icm, gia, prp, gpu;
        std::string message;
    };
    // The messages spell out the flags, so each row must match its own text. In the last row no
    // method is chosen and the device is requested: PRP is assumed before the device rule is
    // applied, so that rule passes and the batch size is what gets refused.
    const Case cases[] = {
        {"ICM and GIA", true, true, false, false,
         "Invalid untangling configuration: multiple methods enabled (PRP=false, ICM=true, GIA=true). Only one method "
         "may be enabled at a time."},
        {"ICM on the device", true, false, false, true,
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=true, GIA=false)."},
        {"GIA on the device", false, true, false, true,
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=false, GIA=true)."},
        {"PRP with no batch", false, false, true, false, "PRP_cpu_contour_batch_size must be positive."},
        {"PRP by default with no batch", false, false, false, true, "PRP_cpu_contour_batch_size must be positive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PassRig rig(untangling_scenes::crossing_squares(6));
        SceneParams& p = *rig.params;
        p.use_untangling_ICM = c.icm;
        p.use_untangling_GIA = c.gia;
        p.use_untangling_PRP = c.prp;
        p.use_gpu_untangling = c.gpu;
        // Only the rows that expect the batch message get a zero batch, so the other rows fail for
        // their method flags alone.
        if (c.message.starts_with("PRP_cpu")) p.PRP_cpu_contour_batch_size = 0;
        // A marker: a pass that got as far as clearing its host lists would remove this contour,
        // so its survival shows that the refusal came first.
        rig.host_untangling.intersection_contours = {{0}};
        try {
            // No detection has run here, so the settings must be checked even when there is no
            // pair to resolve.
            rig.resolver.host_resolve(rig.device, rig.stream);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
        // Reached after a missing error too, since ADD_FAILURE does not end the test.
        EXPECT_EQ(rig.host_untangling.intersection_contours.size(), 1u);
        EXPECT_EQ(p.use_untangling_PRP, c.prp) << "the default is never written";
    }
}

// PRP chosen or by default, for a step that builds its system on the host or
// on the device: the host pass runs and its responses go up.
TEST(UntanglingPass, PrpRunsInThePassOfEitherStepAndAppendsItsResponses) {
    for (const bool chosen : {true, false})
        for (const bool device_system : {false, true}) {
            SCOPED_TRACE(std::to_string(chosen) + std::to_string(device_system));
            // The pass writes its profile to a relative path, so the working directory is set
            // before the pass runs. Declared ahead of the rig, it is also destroyed after it.
            const untangling_test::ScratchWorkingDirectory folder;
            PassRig rig(untangling_scenes::crossing_squares(6));
            // PassRig selects ICM; left on beside PRP, it would be refused as two methods at once.
            rig.params->use_untangling_ICM = false;
            rig.params->use_untangling_PRP = chosen;
            rig.resolver.system_on_device = device_system;
            rig.all_candidates();
            rig.detect();
            ASSERT_GT(rig.ef_count(), 0u);
            rig.resolver.host_resolve(rig.device, rig.stream);
            const auto& u = rig.host_untangling;
            const uint32_t n = uint32_t(u.target_point_template_pairs.size());
            // With no responses, the count comparisons below could hold as zero against zero.
            ASSERT_GT(n, 0u);
            // Entry 0 counts contact pairs with the responses at their tail. There are no contact
            // pairs in this scene, so the total is n alone.
            EXPECT_EQ(rig.host_collision.narrow_phase_collision_count[0], n) << "behind no contact pair";
            EXPECT_EQ(rig.download(rig.collision.narrow_phase_collision_count, 1)[0], n);
            // Downloads just the length of the host list, as the device buffer may be longer than
            // the list it holds.
            const auto regions = rig.download(rig.untangling.vert_region_indices_csr, u.vert_region_indices_csr.size());
            EXPECT_EQ(regions, u.vert_region_indices_csr) << "the region lists went up";
            EXPECT_TRUE(std::filesystem::exists("ResearchLog/Tmp/prp_profile_latest_cpu.json"));
            EXPECT_EQ(rig.params->use_untangling_PRP, chosen) << "the default is never written";
        }
}

// The CCD stays on: the region and touching marks keep the elements that must
// pass each other out of it.
TEST(UntanglingPass, GiaKeepsTheCcdBound) {
    PassRig rig(untangling_scenes::crossing_squares(6));
    // GIA needs ICM off for the same reason: only one method may be enabled.
    rig.params->use_untangling_ICM = false;
    rig.params->use_untangling_GIA = true;
    rig.all_candidates();
    rig.detect();
    ASSERT_GT(rig.ef_count(), 0u);
    rig.resolver.host_resolve(rig.device, rig.stream);
    // The test never sets this flag itself, so what it checks is that a GIA pass leaves the CCD
    // line search on.
    EXPECT_TRUE(rig.params->use_ccd_linesearch);
}

}  // namespace
}  // namespace qlt

// Untangling in whole frames of both time steps: a dome rising through a flat
// square (one closed curve inside both surfaces) comes free with GIA and with
// ICM under the default contact barrier and CCD bound, in every one of a few
// runs, and stays free; the deterministic step gives the same bytes whatever
// the core count; a dome made from the flat square's own grid, whose
// crossings all run exactly through edges, comes free by every method.
// bench/untangling_step_bench runs the same scene many times.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "SimulationSolver/step_scenes.h"
#include "SimulationSolver/untangling_step_scenes.h"
#include "tavra/fiber/parallel.h"

namespace qlt {
namespace {

using step_scenes::check_frame;
using step_scenes::Path;
using step_scenes::QuietLog;
using step_scenes::step;
using untangling_step_scenes::DomeShape;
using untangling_step_scenes::Method;

struct StepCase {
    Path path;
    Method method;
    bool device_pass = false;  // PRP only
};
std::string case_name(const ::testing::TestParamInfo<StepCase>& info) {
    return std::string{step_scenes::path_name(info.param.path)} + "_" +
           (info.param.method == Method::GIA ? "gia" : info.param.method == Method::ICM ? "icm" : "prp") +
           (info.param.device_pass ? "_device_pass" : "");
}

class DomeUntangling : public ::testing::TestWithParam<StepCase> {};

// Steps a tangled scene until it has been free of intersections (the exact
// double-precision count) for `after` frames, or for `limit + after` frames
// at most; every frame is finite and, once free, stays free. first_free is
// the first free frame, -1 while it never came free.
void step_until_free(NewtonSolver& solver, Path path, uint32_t limit, uint32_t after, int& first_free,
                     bool check_first_ccd = false) {
    first_free = -1;
    for (uint32_t f = 0; f < limit + after && (first_free < 0 || f < uint32_t(first_free) + after); f++) {
        step(solver, path);
        if (check_first_ccd && f == 0)
            EXPECT_EQ(solver.scene_params->prp_debug_info.float_stats.count("ccd_toi"), 1u);
        const step_scenes::FrameCheck check = check_frame(solver);
        ASSERT_TRUE(check.finite) << "frame " << f;
        if (first_free >= 0) {
            ASSERT_EQ(check.intersections, 0u) << "crossing again in frame " << f;
        } else if (check.intersections == 0) {
            first_free = int(f);
        }
    }
}

// Runs of the dome scene at both sizes: each one free of intersections (the
// exact double-precision count) within 60 frames, then free for 5 more; the
// line search ran its CCD in the first frame.
TEST_P(DomeUntangling, EveryRunComesFreeWithinSixtyFramesAndStaysFree) {
    const StepCase& c = GetParam();
    QuietLog quiet;
    constexpr uint32_t runs = 3, limit = 60, after = 5;
    for (uint32_t n : {20u, 9u}) {
        uint32_t latest = 0;
        for (uint32_t run = 0; run < runs; run++) {
            SCOPED_TRACE(::testing::Message() << n << " x " << n << ", run " << run);
            NewtonSolver solver;
            untangling_step_scenes::init_untangling_solver(solver, DomeShape{n}, c.method);
            solver.scene_params->collect_iteration_debug = true;
            ASSERT_GT(check_frame(solver).intersections, 0u);
            int first_free = -1;
            ASSERT_NO_FATAL_FAILURE(step_until_free(solver, c.path, limit, after, first_free, true));
            ASSERT_GE(first_free, 0) << "still tangled after " << limit << " frames";
            ASSERT_LE(uint32_t(first_free), limit);
            latest = std::max(latest, uint32_t(first_free));
        }
        std::printf("[ untangle ] dome %u x %u, %s: %u runs free by frame %u at the latest\n", n, n,
                    case_name({c, 0}).c_str(), runs, latest);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DomeUntangling,
                         ::testing::Values(StepCase{Path::Device, Method::GIA}, StepCase{Path::Cpu, Method::GIA},
                                           StepCase{Path::Device, Method::ICM}, StepCase{Path::Cpu, Method::ICM}),
                         case_name);

class AlignedDomeUntangling : public ::testing::TestWithParam<StepCase> {};

// Two 15 x 15 squares of one grid, the lower one with a Gaussian dome through
// the flat one: every edge of the dome that crosses the flat square's plane
// meets an edge of the flat square exactly (same x and z), and nothing else
// crosses. The tie-break counts each such meeting as two crossings (the dome's
// edge through one flat face, the flat edge through one dome face), so the
// count at the start is twice the number of those dome edges; it comes free
// within 30 frames, as the same scene shifted off the grid does, and stays
// free.
TEST_P(AlignedDomeUntangling, CrossingsExactlyThroughEdgesAreFoundAndRemoved) {
    const StepCase& c = GetParam();
    const untangling_test::ScratchWorkingDirectory folder;
    QuietLog quiet;
    NewtonSolver solver;
    const DomeShape shape{.n = 15, .depth = 0.01f, .rise = 0.03f, .turn = 0.0f, .width = 0.01f};
    untangling_step_scenes::init_untangling_solver(solver, shape, c.method, c.device_pass);
    const auto& x = solver.solver_data.host_sim_data.sa_x_frame;
    uint32_t through_plane = 0;
    for (const tavra::uint2& e : solver.solver_data.host_mesh_data.sa_edges)
        through_plane += (x[e.x].y > 0.0f) != (x[e.y].y > 0.0f);
    ASSERT_GT(through_plane, 0u);
    ASSERT_EQ(check_frame(solver).intersections, 2 * through_plane);
    constexpr uint32_t limit = 30, after = 5;
    int first_free = -1;
    ASSERT_NO_FATAL_FAILURE(step_until_free(solver, c.path, limit, after, first_free));
    ASSERT_GE(first_free, 0) << "still tangled after " << limit << " frames";
    ASSERT_LT(uint32_t(first_free), limit);
    std::printf("[ untangle ] aligned dome, %s: %u crossings at the start, free from frame %d\n",
                case_name({c, 0}).c_str(), 2 * through_plane, first_free);
}

INSTANTIATE_TEST_SUITE_P(
    PathsAndMethods, AlignedDomeUntangling,
    ::testing::Values(StepCase{Path::Device, Method::PRP}, StepCase{Path::Cpu, Method::PRP},
                      StepCase{Path::Device, Method::PRP, true}, StepCase{Path::Cpu, Method::PRP, true},
                      StepCase{Path::Device, Method::GIA}, StepCase{Path::Cpu, Method::GIA},
                      StepCase{Path::Device, Method::ICM}, StepCase{Path::Cpu, Method::ICM}),
    case_name);

// The deterministic step with untangling at work: the same bytes after a
// frame at one, two and all cores, with enough pairs left at its end that the
// pass's loops span several blocks.
TEST(DomeUntanglingConsistent, FramesAreBitIdenticalWhateverTheCoreCount) {
    QuietLog quiet;
    for (Method method : {Method::GIA, Method::ICM}) {
        std::vector<std::vector<tavra::float3>> results;
        uint32_t pairs = 0;
        for (size_t tasks : {size_t(1), size_t(2), size_t(0)}) {
            std::optional<tavra::fiber::TaskLimit> limit;
            if (tasks) limit.emplace(tasks);
            NewtonSolver solver;
            untangling_step_scenes::init_untangling_solver(solver, DomeShape{64}, method);
            solver.scene_params->consistent_solve = true;
            solver.physics_step_CPU();
            pairs = solver.solver_data.host_collision_data.narrow_phase_collision_count[1];
            results.push_back(solver.solver_data.host_sim_data.sa_x_frame);
        }
        EXPECT_GT(pairs, 256u) << "the pairs fill more than one block";
        for (size_t r = 1; r < results.size(); ++r)
            EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), results[0].size() * sizeof(tavra::float3)))
                << (method == Method::GIA ? "GIA" : "ICM") << ", run " << r;
    }
}

}  // namespace
}  // namespace qlt

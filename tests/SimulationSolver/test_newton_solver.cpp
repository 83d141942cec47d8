// End-to-end frames of the Newton stepper on both paths, and the behaviour of
// the step's own pieces that a frame relies on.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "SimulationSolver/facade_scenes.h"
#include "SimulationSolver/step_scenes.h"
#include "SimulationSolver/untangling_step_scenes.h"
#include "CollisionDetector/untangling/untangling_rig.h"

using namespace qlt;
using namespace qlt::step_scenes;
using tavra::float3;
using tavra::float3x3;

namespace {

struct SceneCase {
    const char* name;
    std::function<std::vector<Initializer::WorldData>()> build;
    uint32_t frames;
};

// Frames of a scene on one path, each checked exactly; returns the last check.
void run_and_check(const SceneCase& scene, Path path) {
    SCOPED_TRACE(std::string{scene.name} + " on the " + path_name(path) + " path");
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, scene.build());
    ASSERT_EQ(check_frame(solver).intersections, 0u) << "the scene starts intersecting";
    float lowest_start = 1e30f;
    for (const float3& x : solver.solver_data.host_sim_data.sa_x_frame) lowest_start = std::min(lowest_start, x.y);
    uint32_t most_pairs = 0, pcg_iterations = 0;
    for (uint32_t f = 0; f < scene.frames; ++f) {
        step(solver, path);
        most_pairs = std::max(most_pairs, solver.solver_data.host_collision_data.narrow_phase_collision_count[0]);
        pcg_iterations += solver.scene_params->current_pcg_it;
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        ASSERT_LE(c.depth_below_floor, 0.0) << "frame " << f;
        ASSERT_EQ(c.intersections, 0u) << "frame " << f;
    }
    EXPECT_EQ(solver.scene_params->current_frame, scene.frames);
    // Something fell: the lowest vertex moved down.
    float lowest_end = 1e30f;
    for (const float3& x : solver.solver_data.host_sim_data.sa_x_frame) lowest_end = std::min(lowest_end, x.y);
    EXPECT_LT(lowest_end, lowest_start);
    // The CPU step leaves its inertial target on the host only.
    auto& host = solver.solver_data.host_sim_data;
    solver.stream() << solver.solver_data.sim_data.sa_q_tilde.copy_from(host.sa_q_tilde);
    std::map<std::string, double> energies;
    solver.device_compute_elastic_energy(solver.stream(), energies);
    double total = 0.0;
    for (const auto& [name, e] : energies) total += e;
    std::printf("[ scene    ] %s, %s path: %u frames, lowest y %.5f -> %.5f, at most %u contact pairs, %u PCG "
                "iterations, final elastic energy %.6e\n",
                scene.name, path_name(path), scene.frames, lowest_start, lowest_end, most_pairs, pcg_iterations, total);
}

class EndToEnd : public ::testing::TestWithParam<Path> {};

}  // namespace

TEST_P(EndToEnd, ScenesStayAboveGroundAndIntersectionFree) {
    const std::vector<SceneCase> scenes = {
        {"cloth falling on the ground", [] { return cloth_falling_on_ground(12); }, 100},
        {"cloth draped over an affine box", [] { return cloth_over_box(14); }, 100},
        {"two cloths landing on each other", [] { return cloth_stack(10); }, 60},
        {"cloth folded onto itself", [] { return cloth_folded_onto_itself(10); }, 60},
    };
    for (const SceneCase& scene : scenes) run_and_check(scene, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Paths, EndToEnd, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

namespace {

// One run of the cloth dropped onto the free box `out` metres out: per frame
// the largest move of a vertex [m], and the box's vertices at the end, moved
// back by `out`.
struct DropRun {
    std::vector<double> moves;
    std::vector<float3> box;
};

DropRun drop_onto_free_box(Path path, float out, uint32_t frames) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_onto_free_box(25, out));
    const auto& sim = solver.solver_data.host_sim_data;
    DropRun r;
    std::vector<float3> before;
    for (uint32_t f = 0; f < frames; ++f) {
        before = sim.sa_x_frame;
        step(solver, path);
        const FrameCheck c = check_frame(solver);
        EXPECT_TRUE(c.finite && c.intersections == 0u && c.depth_below_floor <= 0.0) << out << " m, frame " << f;
        double move = 0.0;
        for (size_t v = 0; v < before.size(); ++v)
            move = std::max(move, double(tavra::length(sim.sa_x_frame[v] - before[v])));
        r.moves.push_back(move);
    }
    for (uint32_t v = sim.num_verts_soft; v < sim.num_verts; ++v)
        r.box.push_back(sim.sa_x_frame[v] - float3{out, 0.0f, 0.0f});
    return r;
}

class FarFromTheOrigin : public ::testing::TestWithParam<Path> {};

}  // namespace

// A rigid body's vertices written far from its mesh origin: the drop ends as
// it does at the origin, the box within 0.1 mm, and no frame moves a vertex
// more than 5 % further than the origin run's largest move. At 1 km the box's
// vertices round to 6.1e-5 m, and the frame in which the cloth lands on it
// amplifies that with the order of the step's float sums (per-row locks and
// atomics, which a loaded machine reorders): its largest move spans
// 0.0251-0.0262 m against 0.0259 m at the origin. A body badly conditioned
// far out moved the cloth by centimetres more (6.8 against 2.6 cm).
TEST_P(FarFromTheOrigin, AClothDroppedOntoAFreeBoxWrittenFarOutEndsAsAtTheOrigin) {
    const uint32_t frames = 120;
    const DropRun origin = drop_onto_free_box(GetParam(), 0.0f, frames);
    const double largest = *std::max_element(origin.moves.begin(), origin.moves.end());
    for (const float out : {20.0f, 1000.0f}) {
        SCOPED_TRACE(testing::Message() << out << " m out");
        const DropRun far = drop_onto_free_box(GetParam(), out, frames);
        double box_difference = 0.0;
        for (size_t v = 0; v < far.box.size(); ++v)
            box_difference = std::max(box_difference, double(tavra::length(far.box[v] - origin.box[v])));
        EXPECT_LT(box_difference, 1e-4) << "[m]";
        for (uint32_t f = 0; f < frames; ++f) EXPECT_LE(far.moves[f], 1.05 * largest) << "frame " << f;
        std::printf("[ far      ] %s path, %.0f m out: box within %.2e m of the origin run's, largest move %.4f m "
                    "(%.4f m at the origin)\n",
                    path_name(GetParam()), out, box_difference, *std::max_element(far.moves.begin(), far.moves.end()),
                    largest);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FarFromTheOrigin, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

namespace {

// The product of the Newton system the last iteration of a step left behind
// with x, by the path's own product.
std::vector<float3> system_product(NewtonSolver& solver, Path path, const std::vector<float3>& x) {
    std::vector<float3> y(x.size());
    if (path == Path::Cpu) {
        solver.host_SpMV(solver.stream(), x, y);
        return y;
    }
    auto& s = solver.stream();
    auto xb = solver.device().create_buffer<float3>(x.size());
    auto yb = solver.device().create_buffer<float3>(x.size());
    s << xb.copy_from(x);
    solver.device_SpMV(s, xb, yb);
    s << yb.copy_to(y);
    s.synchronize();
    return y;
}

// That system as a dense double matrix, built column by column.
Eigen::MatrixXd dense_system(NewtonSolver& solver, Path path) {
    const uint32_t n = solver.solver_data.host_sim_data.num_dof;
    Eigen::MatrixXd A(3 * n, 3 * n);
    std::vector<float3> x(n);
    for (uint32_t c = 0; c < 3 * n; ++c) {
        std::fill(x.begin(), x.end(), float3{});
        x[c / 3][c % 3] = 1.0f;
        const std::vector<float3> y = system_product(solver, path, x);
        for (uint32_t r = 0; r < 3 * n; ++r) A(r, c) = y[r / 3][r % 3];
    }
    return A;
}

class SlopeContact : public ::testing::TestWithParam<Path> {};

}  // namespace

// The cloth lands on the slab in frame 0 and is pushed back out over the
// next frames, its pairs deep inside the barrier. Every other term is
// positive semi-definite, so the system's smallest eigenvalue is at least the
// smallest inertia M / h^2 (single-precision entries cost far less than half
// of it). Pairs weighted by the slab's large triangles had blocks of 1e9
// beside inertias of 1: the single-precision system was indefinite by an
// eigenvalue of -22 and the linear solve broke down.
TEST_P(SlopeContact, SystemOfTheFirstContactFramesIsPositiveDefinite) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_sliding_down_slope(8));
    solver.scene_params->damping_rate = 0.0f;
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    const float h = solver.scene_params->get_substep_dt();
    float lightest = 1e30f;
    for (uint32_t v = 0; v < sim.num_verts_soft; ++v) lightest = std::min(lightest, mesh.sa_vert_mass[v]);
    const double inertia = double(lightest) / (double(h) * h);
    uint32_t contact_frames = 0;
    for (uint32_t f = 0; f < 4; ++f) {
        step(solver, GetParam());
        const uint32_t pairs = solver.solver_data.host_collision_data.narrow_phase_collision_count[0];
        if (pairs == 0) continue;
        ++contact_frames;
        const Eigen::MatrixXd A = dense_system(solver, GetParam());
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (A + A.transpose()), Eigen::EigenvaluesOnly);
        EXPECT_GT(eig.eigenvalues()(0), 0.5 * inertia) << "frame " << f << ", " << pairs << " pairs";
        EXPECT_EQ(solver.data.pcg_solver->last_report.reason.find("non-positive"), std::string::npos)
            << "frame " << f << ": " << solver.data.pcg_solver->last_report.reason;
    }
    EXPECT_GE(contact_frames, 3u);
}

// Without friction or damping the cloth slides as a free particle: after one
// second its centre has covered 0.5 g sin(angle) t^2. Backward Euler covers
// n (n + 1) / 2 h^2 a in n steps, 1.7 % more at 60 steps, and the barrier
// lifts the cloth by under a millimetre; 5 % leaves room for those and
// nothing for a step cut short by the contact bound (a third of the slide
// was lost that way).
TEST_P(SlopeContact, FrictionlessClothSlidesTheAnalyticDistanceInOneSecond) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_sliding_down_slope(8));
    solver.scene_params->damping_rate = 0.0f;
    const float3 start = soft_centre(solver);
    const uint32_t frames = uint32_t(std::lround(1.0 / solver.scene_params->implicit_dt));
    for (uint32_t f = 0; f < frames; ++f) {
        step(solver, GetParam());
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        ASSERT_EQ(c.intersections, 0u) << "frame " << f;
    }
    const float3 moved = soft_centre(solver) - start;
    const double ratio = std::sqrt(double(tavra::dot(moved, moved))) /
                         analytic_slide(solver, double(frames) * solver.scene_params->implicit_dt);
    EXPECT_NEAR(ratio, 1.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Paths, SlopeContact, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

// A cloth resting on a driven rigid box sticks to it: static friction (0.5 g)
// far exceeds what 0.05 m/s or 60 degrees/s of drive asks in the first frame, so
// after two seconds the cloth has moved as the box did, at one Newton
// iteration a frame and at four.
enum class Drive { Slide, Turn };
class DrivenBox : public ::testing::TestWithParam<std::tuple<Path, uint32_t, Drive>> {};

TEST_P(DrivenBox, FrictionCarriesTheClothWithTheBox) {
    const auto [path, iterations, drive] = GetParam();
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_on_driven_box(21));
    SceneParams& p = *solver.scene_params;
    p.nonlinear_iter_count = iterations;
    p.damping_rate = 0.0f;
    const auto& sim = solver.solver_data.host_sim_data;
    const std::vector<float3> start = sim.sa_x_frame;
    const uint32_t frames = uint32_t(std::lround(2.0 / p.implicit_dt));
    const float speed = 0.05f, turn_rate = float(M_PI / 3.0);
    for (uint32_t f = 1; f <= frames; ++f) {
        const float t = float(f) * p.implicit_dt;
        const float3 at = driven_box_centre + float3{drive == Drive::Slide ? speed * t : 0.0f, 0.0f, 0.0f};
        solver.update_per_body_animation(1, {at.x, at.y, at.z}, {0.0f, drive == Drive::Turn ? turn_rate * t : 0.0f, 0.0f});
        step(solver, path);
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        ASSERT_EQ(c.intersections, 0u) << "frame " << f;
    }
    // Mean travel of the vertices [first, last): the x shift, or the turn about
    // y of the vertices away from the axis; the box's vertices are its drive.
    const auto travel = [&](uint32_t first, uint32_t last) {
        double sum = 0.0;
        uint32_t counted = 0;
        for (uint32_t v = first; v < last; ++v) {
            const float3 a = start[v], b = sim.sa_x_frame[v];
            if (drive == Drive::Slide) {
                sum += b.x - a.x;
            } else {
                if (std::hypot(a.x, a.z) < 0.05) continue;
                sum += std::remainder(std::atan2(b.z, b.x) - std::atan2(a.z, a.x), 2.0 * M_PI);
            }
            ++counted;
        }
        return sum / counted;
    };
    const double carried = travel(0, sim.num_verts_soft), driven = travel(sim.num_verts_soft, sim.num_verts);
    ASSERT_NEAR(std::abs(driven), drive == Drive::Slide ? speed * 2.0 : turn_rate * 2.0, 0.01);
    EXPECT_NEAR(carried / driven, 1.0, 0.1) << "carried " << carried << " of " << driven;
}

INSTANTIATE_TEST_SUITE_P(PathsIterationsDrives, DrivenBox,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu), ::testing::Values(1u, 4u),
                                            ::testing::Values(Drive::Slide, Drive::Turn)),
                         [](const auto& info) {
                             return std::string{path_name(std::get<0>(info.param))} + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_iterations_" +
                                    (std::get<2>(info.param) == Drive::Slide ? "slide" : "turn");
                         });

// A stiff cloth is nearly inextensible: every frame keeps its edges and pins,
// nothing rises above the pins, and after 2 s it hangs straight down, its
// centre a half side below them, in every run.
class StiffCloth : public ::testing::TestWithParam<Path> {};

TEST_P(StiffCloth, HangsFromItsPinsInEveryRun) {
    constexpr uint32_t n = 21;
    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        QuietLog quiet;
        NewtonSolver solver;
        init_quiet_newton_solver(solver, stiff_cloth_pinned_at_two_corners(n));
        solver.scene_params->damping_rate = 0.0f;
        const auto& sim = solver.solver_data.host_sim_data;
        const auto& mesh = solver.solver_data.host_mesh_data;
        const std::vector<float3> start = sim.sa_x_frame;
        double strain = 0.0, pin_offset = 0.0, highest = -1e30;
        for (uint32_t f = 0; f < 120; ++f) {
            step(solver, GetParam());
            ASSERT_TRUE(check_frame(solver).finite) << "frame " << f;
            for (const tavra::uint2 e : mesh.sa_edges) {
                const float3 a = sim.sa_x_frame[e.x] - sim.sa_x_frame[e.y], b = start[e.x] - start[e.y];
                strain =
                    std::max(strain, std::abs(std::sqrt(double(tavra::dot(a, a)) / double(tavra::dot(b, b))) - 1.0));
            }
            for (const uint32_t v : {0u, n - 1}) {
                const float3 d = sim.sa_x_frame[v] - start[v];
                pin_offset = std::max(pin_offset, std::sqrt(double(tavra::dot(d, d))));
            }
            for (uint32_t v = 0; v < sim.num_verts_soft; ++v) highest = std::max(highest, double(sim.sa_x_frame[v].y));
        }
        EXPECT_LT(strain, 0.05);
        EXPECT_LT(pin_offset, 0.01);
        EXPECT_LT(highest, start[0].y + 0.001);
        EXPECT_NEAR(soft_centre(solver).y, start[0].y - 0.25f, 0.005f);
        EXPECT_LT(solver.stage_times.newton_iterations, 2u * 120u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StiffCloth, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

TEST(NewtonSolverSettings, SettingsThatMakeNoSenseAreRefusedBeforeTheStep) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_falling_on_ground(3));
    const auto x_before = solver.solver_data.host_sim_data.sa_x_frame;
    struct Case {
        std::function<void(SceneParams&)> set;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](SceneParams& p) { p.implicit_dt = 0.0f; },
         "Invalid implicit_dt 0: the time step must be positive and finite."},
        {[](SceneParams& p) { p.implicit_dt = -0.01f; },
         "Invalid implicit_dt -0.01: the time step must be positive and finite."},
        {[](SceneParams& p) { p.nonlinear_iter_count = uint32_t(-3); },
         "Invalid nonlinear_iter_count -3: the iteration count must not be negative."},
        {[](SceneParams& p) { p.damping_rate = NAN; },
         "Invalid damping_rate nan: damping must be non-negative and finite."},
        {[](SceneParams& p) { p.pcg_lm_escalation_factor = -1.0f; },
         "Invalid pcg_lm_escalation_factor -1: the regularisation factor must be non-negative and finite."},
        {[](SceneParams& p) { p.gravity.y = NAN; }, "Invalid gravity (0, nan, 0): every component must be finite."},
        {[](SceneParams& p) { p.floor.y = INFINITY; }, "Invalid floor (0, inf, 0): every component must be finite."},
        {[](SceneParams& p) { p.stiffness_collision = NAN; },
         "Invalid stiffness_collision nan: the value must be positive and finite."},
        {[](SceneParams& p) { p.stiffness_collision = 0.0f; },
         "Invalid stiffness_collision 0: the value must be positive and finite."},
        {[](SceneParams& p) { p.pcg_iter_count = 0; },
         "Invalid pcg_iter_count 0: the linear solve needs at least one iteration."},
        {[](SceneParams& p) { p.stiffness_bending_ui = -1.0f; },
         "Invalid stiffness_bending_ui -1: the value must be non-negative and finite."},
        {[](SceneParams& p) { p.d_hat = INFINITY; }, "Invalid d_hat inf: the value must be non-negative and finite."},
    };
    for (const Case& c : cases)
        for (Path path : {Path::Device, Path::Cpu}) {
            const SceneParams saved = *solver.scene_params;
            c.set(*solver.scene_params);
            facade_test::expect_error([&] { step(solver, path); }, c.message);
            *solver.scene_params = saved;
        }
    EXPECT_EQ(solver.scene_params->current_frame, 0u);
    EXPECT_EQ(0, std::memcmp(x_before.data(), solver.solver_data.host_sim_data.sa_x_frame.data(),
                             x_before.size() * sizeof(float3)));
}

TEST(NewtonSolverSettings, IterationCountZeroRunsOneIteration) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, cloth_falling_on_ground(3));
    solver.scene_params->nonlinear_iter_count = 0;
    for (Path path : {Path::Device, Path::Cpu}) {
        step(solver, path);
        EXPECT_EQ(solver.scene_params->current_nonlinear_iter, 0u) << path_name(path);
    }
}

TEST(NewtonSolverSettings, ConsistentFramesAreBitIdenticalWhateverTheCoreCount) {
    QuietLog quiet;
    std::vector<std::vector<float3>> results;
    for (size_t tasks : {size_t(1), size_t(2), size_t(0)}) {
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        NewtonSolver solver;
        init_quiet_newton_solver(solver, cloth_over_box(8));
        solver.scene_params->consistent_solve = true;
        for (int f = 0; f < 5; ++f) solver.physics_step_GPU();
        EXPECT_FALSE(solver.scene_params->use_gpu);
        results.push_back(solver.solver_data.host_sim_data.sa_x_frame);
    }
    for (size_t r = 1; r < results.size(); ++r)
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), results[0].size() * sizeof(float3)))
            << "run " << r;
}

TEST(NewtonSolverLineSearch, StartInsideTheFloorBandIsPushedOutWithoutAbort) {
    // The cloth lies exactly on the floor: its ground barrier is +inf at the
    // start of every trial search until the vertices leave the band.
    for (Path path : {Path::Device, Path::Cpu}) {
        SCOPED_TRACE(path_name(path));
        QuietLog quiet;
        NewtonSolver solver;
        init_quiet_newton_solver(solver, {flat_cloth(6, 1.0f, 0.0f)});
        solver.scene_params->use_energy_linesearch = true;
        solver.scene_params->use_self_collision = false;
        for (int f = 0; f < 10; ++f) {
            step(solver, path);
            ASSERT_TRUE(check_frame(solver).finite) << "frame " << f;
        }
        EXPECT_LT(check_frame(solver).depth_below_floor, 0.0);
    }
}

TEST(NewtonSolverSettings, FixSceneKeepsVerticesAndDofsTogether) {
    for (Path path : {Path::Device, Path::Cpu}) {
        SCOPED_TRACE(path_name(path));
        QuietLog quiet;
        NewtonSolver solver;
        init_quiet_newton_solver(solver, cloth_over_box(5));
        const auto& sim = solver.solver_data.host_sim_data;
        const auto x0 = sim.sa_x_frame;
        const auto q0 = sim.sa_q_frame;
        solver.scene_params->fix_scene = true;
        step(solver, path);
        EXPECT_EQ(0, std::memcmp(q0.data(), sim.sa_q_frame.data(), q0.size() * sizeof(float3)));
        for (size_t v = 0; v < x0.size(); ++v)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(sim.sa_x_frame[v][k], x0[v][k], 1e-6f) << "vertex " << v;
    }
}

namespace {

// Sets both sides up for a line search from the frame's start along `dq`, the
// same for every DOF, toward an inertial target `target_shift` away.
void start_search_along(NewtonSolver& solver, float3 dq, float3 target_shift) {
    auto& h = solver.solver_data.host_sim_data;
    auto& d = solver.solver_data.sim_data;
    h.sa_q_iter_start = h.sa_q_frame;
    h.sa_dq.assign(h.num_dof, dq);
    h.sa_q_tilde = h.sa_q_frame;
    for (float3& q : h.sa_q_tilde) q = q + target_shift;
    solver.host_apply_q_to_x(h.sa_q_iter_start, h.sa_x_iter_start);
    solver.host_apply_q_to_x(h.sa_dq, h.sa_dx);
    solver.stream() << d.sa_q_iter_start.copy_from(h.sa_q_iter_start) << d.sa_q_tilde.copy_from(h.sa_q_tilde)
                    << d.sa_dq.copy_from(h.sa_dq) << d.sa_x_iter_start.copy_from(h.sa_x_iter_start)
                    << d.sa_x_step_start.copy_from(h.sa_x_iter_start) << d.sa_dx.copy_from(h.sa_dx);
}

}  // namespace

TEST(NewtonSolverLineSearch, NoDecreaseStaysAtTheIterationStartAndEndsTheLoop) {
    // An uphill direction: a uniform lift of a cloth whose inertial target is
    // where it stands. Every trial raises the inertia energy, so none is
    // accepted; the search must neither abort nor take any of them.
    NewtonSolver solver;
    init_quiet_newton_solver(solver, {flat_cloth(5, 1.0f, 0.5f)});
    SceneParams& p = *solver.scene_params;
    p.use_energy_linesearch = true;
    p.use_ccd_linesearch = false;
    p.use_self_collision = false;
    auto& h = solver.solver_data.host_sim_data;
    auto& d = solver.solver_data.sim_data;
    auto& s = solver.stream();
    start_search_along(solver, float3{0.0f, 0.5f, 0.0f}, float3{});

    bool converged = false, stop = true;
    ::testing::internal::CaptureStderr();
    solver.line_search(solver.device(), s, converged, stop);
    const std::string log = ::testing::internal::GetCapturedStderr();
    tavra::log_level_info();
    // The next iteration would find the same direction: the loop ends.
    EXPECT_FALSE(converged);
    EXPECT_TRUE(stop);
    const std::string warning =
        "Line search found no energy decrease in frame 0, newton iter 0: staying at the iteration's start";
    const size_t at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "one warning only";
    // Both sides are back at the iteration's start.
    std::vector<float3> q(h.num_dof);
    s << d.sa_q.copy_to(q);
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        EXPECT_TRUE(all(h.sa_q[i] == h.sa_q_iter_start[i])) << "DOF " << i;
        EXPECT_TRUE(all(q[i] == h.sa_q_iter_start[i])) << "DOF " << i;
    }
}

// A step the CCD bound cuts short is bent: a cloth far above the ground goes
// its whole way along a uniform fall, while one that meets the floor within
// the step stops short of it; the cut step would have stopped both there.
TEST(NewtonSolverLineSearch, ACutStepLetsDofsFarFromTheImpactGoTheirWholeWay) {
    NewtonSolver solver;
    WorldData high = flat_cloth(4, 0.5f, 0.5f, "high");
    high.translation.x += 1.0f;
    init_quiet_newton_solver(solver, {flat_cloth(4, 0.5f, 0.02f, "low"), high});
    SceneParams& p = *solver.scene_params;
    p.use_self_collision = false;
    auto& h = solver.solver_data.host_sim_data;
    auto& d = solver.solver_data.sim_data;
    auto& s = solver.stream();
    // The inertial target is the whole step, so that every DOF gains by going there.
    const float3 fall{0.0f, -0.1f, 0.0f};
    start_search_along(solver, fall, fall);

    bool converged = true, stop = true;
    solver.line_search(solver.device(), s, converged, stop);
    EXPECT_FALSE(converged) << "a bent step leaves motion for the next iteration";
    EXPECT_FALSE(stop);
    std::vector<float3> device_q(h.num_dof);
    s << d.sa_q.copy_to(device_q) << tavra::compute::synchronize();
    const uint32_t low_dofs = h.num_dof / 2;
    const float low_drop = h.sa_q_iter_start[0].y - h.sa_q[0].y;
    EXPECT_GT(low_drop, 0.01f);
    EXPECT_LT(low_drop, 0.02f);
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        EXPECT_TRUE(all(device_q[i] == h.sa_q[i])) << "DOF " << i << ": both sides move alike";
        if (i < low_dofs)
            EXPECT_EQ(h.sa_q_iter_start[i].y - h.sa_q[i].y, low_drop) << "DOF " << i;
        else
            EXPECT_TRUE(all(h.sa_q[i] == h.sa_q_iter_start[i] + fall)) << "DOF " << i << " of the high cloth";
    }
}

// Static mode predicts every frame from the initial state, so every frame
// minimises the same energy: a cloth pinned at two corners settles below its
// pins within about one frame's fall h^2 g (the cloth turns a little about
// its pins, so its far edge drops somewhat more), and comes to rest, with
// and without energy backtracking; with it, no frame ends above the energy of
// the start.
class StaticMode : public ::testing::TestWithParam<std::tuple<Path, bool>> {};

TEST_P(StaticMode, ClothPinnedAtTwoCornersSettlesBelowItsPins) {
    const auto [path, energy_search] = GetParam();
    QuietLog quiet;
    NewtonSolver solver;
    const uint32_t n = 8;
    const float y0 = 0.1f;
    WorldData cloth = flat_cloth(n, 0.5f, y0);
    cloth.set_pinned_verts_from_indices({0, n - 1}, 1.0f, {});
    init_quiet_newton_solver(solver, {cloth});
    SceneParams& p = *solver.scene_params;
    p.use_static_mode = true;
    p.use_energy_linesearch = energy_search;
    const float h = p.get_substep_dt();
    const float drop = h * h * std::fabs(p.gravity.y);
    auto& host = solver.solver_data.host_sim_data;
    auto& device = solver.solver_data.sim_data;
    // The energy every frame minimises, at the given DOF and vertex positions;
    // the device keeps the positions of the last step.
    const auto energy_at = [&](const std::vector<float3>& q, const std::vector<float3>& x) {
        solver.stream() << device.sa_q.copy_from(q) << device.sa_x.copy_from(x);
        std::map<std::string, double> energies;
        solver.device_compute_elastic_energy(solver.stream(), energies);
        solver.stream() << device.sa_q.copy_from(host.sa_q) << device.sa_x.copy_from(host.sa_x);
        double total = 0.0;
        for (const auto& [name, e] : energies) total += e;
        return total;
    };
    const std::vector<float3> q_start = host.sa_q_frame, x_start = host.sa_x_frame;
    std::vector<float3> last;
    double start_energy = 0.0;
    for (int f = 0; f < 6; ++f) {
        step(solver, path);
        ASSERT_TRUE(check_frame(solver).finite) << "frame " << f;
        const auto& x = host.sa_x_frame;
        for (size_t v = 0; v < x.size(); ++v) {
            ASSERT_LE(x[v].y, y0 + 1e-6f) << "frame " << f;
            ASSERT_GE(x[v].y, y0 - 2.0f * drop) << "frame " << f;
            // One Newton iteration a frame: the last frames barely move.
            if (f == 5) ASSERT_LE(tavra::length(x[v] - last[v]), 0.01f * drop) << "vertex " << v;
        }
        last = x;
        if (!energy_search) continue;
        // The search never accepts a rise; near rest the energy differences
        // sink below the float rounding of the terms, so each frame is held
        // to the start, whose energy lies three orders above the minimum.
        if (f == 0) start_energy = energy_at(q_start, x_start);
        const double e = energy_at(host.sa_q, host.sa_x);
        ASSERT_LT(e, 0.01 * start_energy) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(PathsAndSearches, StaticMode,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string{path_name(std::get<0>(info.param))} +
                                    (std::get<1>(info.param) ? "EnergySearch" : "");
                         });

namespace {

class Untangling : public ::testing::TestWithParam<Path> {};

enum class Method { ICM, GIA, PRP };
const char* method_name(Method m) { return m == Method::ICM ? "ICM" : m == Method::GIA ? "GIA" : "PRP"; }

// ICM (default accumulation), GIA or PRP; gravity and ground off, so only the
// untangling terms, the cloth forces and the contacts move anything. All run
// with the default contact barrier and CCD bound: the elements that must pass
// each other (GIA's regions, PRP's region lists, the vertices of ICM's
// intersecting pairs) leave the contacts and the CCD.
void init_untangling_scene(NewtonSolver& solver, std::vector<Initializer::WorldData> objects, Method method,
                           float response_depth = 0.003f, bool consistent = false, bool gpu_untangling = false) {
    SceneParams& p = *solver.scene_params;
    p.use_gpu_untangling = gpu_untangling;
    p.untangling_response_depth = response_depth;
    p.consistent_solve = consistent;
    p.use_untangling = true;
    p.use_untangling_ICM = method == Method::ICM;
    p.use_untangling_GIA = method == Method::GIA;
    p.use_untangling_PRP = method == Method::PRP;
    p.use_floor = false;
    p.gravity = float3{0.0f, 0.0f, 0.0f};
    init_quiet_newton_solver(solver, std::move(objects));
}

// Steps the scene until no edge crosses a face, then on: the first free frame
// is within `bound` and no crossing comes back.
void expect_untangled(Path path, Method method, std::vector<Initializer::WorldData> objects, uint32_t crossings,
                      uint32_t bound, float response_depth = 0.003f, bool consistent = false,
                      bool gpu_untangling = false) {
    QuietLog quiet;
    NewtonSolver solver;
    init_untangling_scene(solver, std::move(objects), method, response_depth, consistent, gpu_untangling);
    const uint32_t start = check_frame(solver).intersections;
    ASSERT_EQ(start, crossings);
    EXPECT_FALSE(solver.solver_data.untangling_data.contour_count.valid()) << "sized before any pass";
    constexpr uint32_t frames = 70;
    std::vector<uint32_t> per_frame;
    for (uint32_t f = 0; f < frames; ++f) {
        step(solver, path);
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        per_frame.push_back(c.intersections);
        // The first frame's pass found the crossings and sized the records.
        ASSERT_TRUE(solver.solver_data.untangling_data.contour_count.valid()) << "frame " << f;
    }
    const auto first_free = std::find(per_frame.begin(), per_frame.end(), 0u);
    ASSERT_NE(first_free, per_frame.end()) << "never untangled: " << testing::PrintToString(per_frame);
    const uint32_t f0 = uint32_t(first_free - per_frame.begin());
    EXPECT_LE(f0, bound);
    for (uint32_t f = f0; f < frames; ++f) EXPECT_EQ(per_frame[f], 0u) << "crossing again in frame " << f;
    std::printf("[ untangle ] %s%s %s path: %u crossings at the start, none from frame %u on\n", method_name(method),
                gpu_untangling ? " (device pass)" : "", path_name(path), start, f0);
}

}  // namespace

TEST_P(Untangling, IcmRemovesTheCrossingOfTwoSquaresWithinBoundedFrames) {
    expect_untangled(GetParam(), Method::ICM, crossing_squares(8, 0.004f), 2, 45);
}

TEST_P(Untangling, GiaRemovesTheCrossingOfTwoSquaresWithinBoundedFrames) {
    expect_untangled(GetParam(), Method::GIA, crossing_squares(8, 0.004f), 2, 45);
}

// PRP on both steps, by the host pass or with use_gpu_untangling by the
// device pass.
class UntanglingPrp : public ::testing::TestWithParam<std::tuple<Path, bool>> {};

TEST_P(UntanglingPrp, PrpRemovesTheCrossingOfTwoSquaresWithinBoundedFrames) {
    const untangling_test::ScratchWorkingDirectory folder;
    const auto [path, gpu] = GetParam();
    expect_untangled(path, Method::PRP, crossing_squares(8, 0.004f), 2, 45, 0.003f, false, gpu);
}

INSTANTIATE_TEST_SUITE_P(PathsAndPasses, UntanglingPrp,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string{path_name(std::get<0>(info.param))} +
                                    (std::get<1>(info.param) ? "_device_pass" : "_host_pass");
                         });

// The box reaches 0.39 m through the cloth: with the default target of 3 mm
// per Newton iteration that takes about 70 frames, with 1 cm about 40. On the
// deterministic step, so that every run takes the same frames: with the sums
// in thread order the outcome varies from run to run.
class UntanglingPrpDeterministic : public ::testing::TestWithParam<bool> {};

TEST_P(UntanglingPrpDeterministic, PrpFreesTheClothThroughTheBoxWithinBoundedFrames) {
    const untangling_test::ScratchWorkingDirectory folder;
    expect_untangled(Path::Cpu, Method::PRP, untangling_scenes::box_through_cloth_objects(9), 48, 45, 0.01f, true,
                     GetParam());
}

INSTANTIATE_TEST_SUITE_P(Passes, UntanglingPrpDeterministic, ::testing::Bool(),
                         [](const auto& info) { return std::string{info.param ? "device_pass" : "host_pass"}; });

// The default CPU step sums in thread order, so each run takes its own path:
// every run must come free within the bound and stay free.
TEST(UntanglingPrpDefaultStep, PrpFreesTheClothThroughTheBoxOnTheCpuStepInEveryRun) {
    const untangling_test::ScratchWorkingDirectory folder;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        expect_untangled(Path::Cpu, Method::PRP, untangling_scenes::box_through_cloth_objects(9), 48, 45, 0.01f);
    }
}

// A free rigid box cut by a cloth, and a strip through two of its sides, on
// the default CPU step (sums in thread order: every run takes its own path)
// with either pass. Every run comes free within 60 frames and stays free, no
// vertex jumps, and no linear solve meets non-positive curvature: the terms
// are positive semi-definite and the inertia definite, so a breakdown would
// be a fault of the system, and it froze the scene (a compressed box's exact
// orthogonality Hessian did that).
using untangling_step_scenes::BoxScene;
class PrpBoxScenes : public ::testing::TestWithParam<std::tuple<BoxScene, bool>> {};

TEST_P(PrpBoxScenes, EveryRunComesFreeWithinSixtyFramesWithoutJumpsOrBreakdowns) {
    const untangling_test::ScratchWorkingDirectory folder;
    const auto [scene, device_pass] = GetParam();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        QuietLog quiet;
        const untangling_step_scenes::BoxRun r =
            untangling_step_scenes::run_box_scene(scene, device_pass, Path::Cpu, 60);
        EXPECT_GT(r.start, 0u);
        EXPECT_GE(r.first_free, 0) << r.end << " crossings after 60 frames";
        EXPECT_LE(r.largest_move, 0.4) << "largest move of a vertex in one frame [m]";
        EXPECT_EQ(r.breakdowns, 0u);
        std::printf("[ box      ] %s, %s pass: %u crossings at the start, none from frame %d on, largest move %.3f m\n",
                    untangling_step_scenes::box_scene_name(scene), device_pass ? "device" : "host", r.start,
                    r.first_free, r.largest_move);
    }
}

INSTANTIATE_TEST_SUITE_P(ScenesAndPasses, PrpBoxScenes,
                         ::testing::Combine(::testing::Values(BoxScene::BoxCut, BoxScene::StripThrough),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string{untangling_step_scenes::box_scene_name(std::get<0>(info.param))} +
                                    (std::get<1>(info.param) ? "_device_pass" : "_host_pass");
                         });

// The same scenes 150 m out with the box's vertices written there, one run
// on each step and pass, past the frames where such runs used to cross again
// (54-80): they come free as at the origin and stay free, without jumps or
// breakdowns.
class PrpBoxScenesFarOut : public ::testing::TestWithParam<std::tuple<BoxScene, bool, Path>> {};

TEST_P(PrpBoxScenesFarOut, EveryRunComesFreeAndStaysFree) {
    const untangling_test::ScratchWorkingDirectory folder;
    const auto [scene, device_pass, path] = GetParam();
    QuietLog quiet;
    const untangling_step_scenes::BoxRun r =
        untangling_step_scenes::run_box_scene(scene, device_pass, path, 90, {150.0f, 0.0f, 0.0f});
    EXPECT_GT(r.start, 0u);
    EXPECT_GE(r.first_free, 0) << r.end << " crossings after 90 frames";
    EXPECT_LE(r.first_free, 59);
    EXPECT_LE(r.largest_move, 0.02) << "largest move of a vertex in one frame [m]";
    EXPECT_EQ(r.breakdowns, 0u);
}

INSTANTIATE_TEST_SUITE_P(ScenesPassesAndSteps, PrpBoxScenesFarOut,
                         ::testing::Combine(::testing::Values(BoxScene::BoxCut, BoxScene::StripThrough),
                                            ::testing::Bool(), ::testing::Values(Path::Device, Path::Cpu)),
                         [](const auto& info) {
                             return std::string{untangling_step_scenes::box_scene_name(std::get<0>(info.param))} +
                                    (std::get<1>(info.param) ? "_device_pass_" : "_host_pass_") +
                                    path_name(std::get<2>(info.param));
                         });

// The PRP response pairs couple a cloth vertex with the box's four DOFs:
// every path solves the same system, their off-diagonal blocks included. One
// Newton iteration from the same start gives the same pass on each path.
TEST(UntanglingPrpSystem, ResponsePairsEnterTheSameSystemOnEveryPath) {
    const untangling_test::ScratchWorkingDirectory folder;
    struct Run {
        const char* name;
        Path path;
        bool consistent;
    };
    const Run runs[] = {{"deterministic", Path::Cpu, true}, {"device step", Path::Device, false},
                        {"CPU step", Path::Cpu, false}};
    // A fixed vector of components in [-1, 1).
    const auto noise = [](uint32_t i, uint32_t k) {
        const uint32_t h = (3 * i + k) * 0x9E3779B1u;
        return float((h ^ (h >> 15)) & 0xFFFFu) / 32768.0f - 1.0f;
    };
    std::vector<float3> reference, x;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        QuietLog quiet;
        NewtonSolver solver;
        init_untangling_scene(solver, untangling_step_scenes::box_scene(untangling_step_scenes::BoxScene::BoxCut),
                              Method::PRP, 0.003f, run.consistent);
        solver.scene_params->nonlinear_iter_count = 1;
        step(solver, run.path);
        ASSERT_EQ(solver.stage_times.newton_iterations, 1u);
        ASSERT_GT(solver.solver_data.host_untangling_data.target_point_template_pairs.size(), 0u);
        const uint32_t n = solver.solver_data.host_sim_data.num_dof;
        if (x.empty())
            for (uint32_t i = 0; i < n; ++i)
                x.push_back(float3{noise(i, 0), noise(i, 1), noise(i, 2)});
        const std::vector<float3> y = system_product(solver, run.path, x);
        if (reference.empty()) {
            reference = y;
            continue;
        }
        double largest = 0.0, difference = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            largest = std::max(largest, double(tavra::length(reference[i])));
            difference = std::max(difference, double(tavra::length(y[i] - reference[i])));
        }
        // Float sums in another order: a few ulps of the largest entry.
        EXPECT_LE(difference, 1e-5 * largest) << "largest |Ax| " << largest;
    }
}

TEST_P(Untangling, AnIntersectionFreeSceneStepsAsWithUntanglingOff) {
    QuietLog quiet;
    std::vector<std::vector<float3>> results;
    for (bool untangling : {false, true}) {
        NewtonSolver solver;
        solver.scene_params->use_untangling = untangling;
        solver.scene_params->use_untangling_ICM = untangling;
        solver.scene_params->consistent_solve = true;
        init_quiet_newton_solver(solver, cloth_stack(8));
        auto& stats = solver.scene_params->prp_debug_info.uint_stats;
        for (uint32_t f = 0; f < 30; ++f) {
            stats["intersection_resolver_input_ef_pair_count"] = 7;
            step(solver, GetParam());
            ASSERT_EQ(check_frame(solver).intersections, 0u) << "frame " << f;
            // The pass ran and found nothing to do.
            if (untangling) ASSERT_EQ(stats.at("intersection_resolver_input_ef_pair_count"), 0u) << "frame " << f;
        }
        // With nothing to resolve, the untangling records hold no memory.
        EXPECT_FALSE(solver.solver_data.untangling_data.vert_normals.valid());
        EXPECT_TRUE(solver.solver_data.host_untangling_data.ef_pair_pos_3d.empty());
        results.push_back(solver.solver_data.host_sim_data.sa_x_frame);
    }
    double largest = 0.0;
    for (size_t v = 0; v < results[0].size(); ++v)
        largest = std::max(largest, double(tavra::length(results[0][v] - results[1][v])));
    // The solve sums in a fixed order: two runs with untangling off are the
    // same run. Without it the atomic float sums differ by about 1e-7 m a
    // frame, and where a frame's stopping test is near its bound one run
    // takes a Newton iteration more than the other: the stacked cloths then
    // end up to 1e-4 m apart, which would measure that, not the pass.
    EXPECT_EQ(largest, 0.0) << "largest vertex difference after 30 frames [m]";
}

INSTANTIATE_TEST_SUITE_P(Paths, Untangling, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

TEST(NewtonSolverSettings, UntanglingSettingsNoPassCanRunAreRefusedAtInitAndAtStepEntry) {
    QuietLog quiet;
    NewtonSolver solver;
    solver.scene_params->use_untangling = true;
    solver.scene_params->use_untangling_ICM = true;
    init_quiet_newton_solver(solver, cloth_falling_on_ground(3));
    const auto prp = [](SceneParams& p) { p.use_untangling_ICM = false, p.use_untangling_PRP = true; };
    const std::vector<std::pair<std::function<void(SceneParams&)>, std::string>> cases = {
        {[](SceneParams& p) { p.use_untangling_GIA = true; },
         "Invalid untangling configuration: multiple methods enabled (PRP=false, ICM=true, GIA=true). Only one method "
         "may be enabled at a time."},
        {[](SceneParams& p) { p.use_gpu_untangling = true; },
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=true, GIA=false)."},
        {[&](SceneParams& p) { prp(p), p.PRP_cpu_contour_batch_size = 0; }, "PRP_cpu_contour_batch_size must be positive."},
        {[&](SceneParams& p) { prp(p), p.untangling_process_contours_count = (1u << 23) + 1; },
         "untangling_process_contours_count must not exceed 8388608 (23-bit contour indices), got 8388609."},
        {[&](SceneParams& p) { prp(p), p.untangling_response_depth = -1.0f; },
         "Invalid untangling_response_depth -1: the value must be non-negative and finite."},
        // The default method takes PRP's checks too.
        {[](SceneParams& p) { p.use_untangling_ICM = false, p.untangling_response_depth = -1.0f; },
         "Invalid untangling_response_depth -1: the value must be non-negative and finite."},
    };
    for (const auto& [set, message] : cases)
        for (Path path : {Path::Device, Path::Cpu}) {
            const SceneParams saved = *solver.scene_params;
            set(*solver.scene_params);
            facade_test::expect_error([&] { step(solver, path); }, message);
            *solver.scene_params = saved;
        }
    EXPECT_EQ(solver.scene_params->current_frame, 0u);
}

// Which method runs, and on which pipeline: PRP chosen or by default, on
// either step with or without use_gpu_untangling (the host or the device PRP
// pass, told apart by its profile file); the default is never written.
TEST(NewtonSolverSettings, UntanglingMethodSelection) {
    struct Case {
        const char* label;
        bool prp, gpu;
    };
    const Case cases[] = {{"PRP by default", false, false},
                          {"PRP chosen", true, false},
                          {"PRP by default on the device pipeline", false, true},
                          {"PRP chosen on the device pipeline", true, true}};
    QuietLog quiet;
    for (const Case& c : cases)
        for (Path path : {Path::Device, Path::Cpu}) {
            SCOPED_TRACE(std::string{c.label} + " " + path_name(path));
            const untangling_test::ScratchWorkingDirectory folder;
            NewtonSolver solver;
            SceneParams& p = *solver.scene_params;
            p.use_untangling = true;
            p.use_untangling_PRP = c.prp;
            p.use_gpu_untangling = c.gpu;
            p.use_floor = false;
            p.gravity = float3{0.0f, 0.0f, 0.0f};
            init_quiet_newton_solver(solver, crossing_squares(6, 0.004f));
            step(solver, path);
            EXPECT_EQ(p.current_frame, 1u);
            EXPECT_EQ(p.use_untangling_PRP, c.prp) << "the default is never written";
            const bool device_file = std::filesystem::exists("ResearchLog/Tmp/prp_profile_latest_gpu.json");
            const bool host_file = std::filesystem::exists("ResearchLog/Tmp/prp_profile_latest_cpu.json");
            EXPECT_EQ(device_file, c.gpu);
            EXPECT_EQ(host_file, !c.gpu);
        }
}


// Frames of the Newton step against the analytic motion of a rigid box and a
// cloth with friction on the ground and of a free spinning box, on both paths, at the
// default settings (one Newton iteration), backward Euler without damping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "SimulationSolver/facade_scenes.h"
#include "SimulationSolver/step_scenes.h"
#include "Solver/SimulationSolver/newton_arithmetic.h"

using namespace qlt;
using namespace qlt::step_scenes;
using tavra::float3;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr float box_side = 0.1f;

// A solid box of sides `size` and 1000 kg/m^3 (a 0.1 m cube weighs 1 kg),
// its centre at `centre`, friction mu against the ground.
Initializer::WorldData box(const float3& size, const float3& centre, float mu) {
    Initializer::WorldData w = test_scenes::rigid_cube(false, "box");
    w.set_scale(size);
    w.translation = centre;
    std::get<Initializer::RigidMaterial>(w.physics_material).friction_mu = mu;
    return w;
}

// The cube resting on the ground: its bottom 0.97 mm up, about where the
// barrier (d_hat 1 mm) carries its weight.
Initializer::WorldData box_on_ground(float mu) {
    return box(float3{box_side, box_side, box_side}, float3{0.0f, 0.5f * box_side + 0.00097f, 0.0f}, mu);
}

// Gravity of the solver's magnitude tilted by `angle` about z: the ground
// becomes a slope falling towards +x.
void tilt_gravity(NewtonSolver& solver, double angle) {
    float3& g = solver.scene_params->gravity;
    const double n = std::sqrt(double(tavra::dot(g, g)));
    g = float3{float(n * std::sin(angle)), float(-n * std::cos(angle)), 0.0f};
}

double gravity_norm(const NewtonSolver& solver) {
    const float3& g = solver.scene_params->gravity;
    return std::sqrt(double(tavra::dot(g, g)));
}

void backward_euler_without_damping(NewtonSolver& solver) { solver.scene_params->damping_rate = 0.0f; }

// Steps `frames` frames, each checked exactly.
void run(NewtonSolver& solver, Path path, uint32_t frames) {
    for (uint32_t f = 0; f < frames; ++f) {
        step(solver, path);
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        ASSERT_LE(c.depth_below_floor, 0.0) << "frame " << f;
        ASSERT_EQ(c.intersections, 0u) << "frame " << f;
    }
}

// Mean vertex velocity and position at the frame state.
float3 mean_velocity(const NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    float3 v{};
    for (const float3& x : sim.sa_v_frame) v = v + x;
    return v / float(sim.sa_v_frame.size());
}
float3 mean_position(const NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    float3 c{};
    for (const float3& x : sim.sa_x_frame) c = c + x;
    return c / float(sim.sa_x_frame.size());
}

struct Slope {
    double degrees;
    float mu;
};

enum class Body { Box, Cloth };

const char* body_name(Body b) { return b == Body::Box ? "box" : "cloth"; }

// The box resting on the ground, or a 10 x 10 cloth of 0.4 m settled flat on
// it by a quarter second under upright gravity: both with friction mu.
void init_on_ground(NewtonSolver& solver, Path path, Body body, float mu) {
    if (body == Body::Box) {
        init_quiet_newton_solver(solver, {box_on_ground(mu)});
        backward_euler_without_damping(solver);
        return;
    }
    Initializer::WorldData w = flat_cloth(10, 0.4f, 0.0015f);
    std::get<Initializer::ClothMaterial>(w.physics_material).friction_mu = mu;
    init_quiet_newton_solver(solver, {w});
    backward_euler_without_damping(solver);
    run(solver, path, 15);
    for (float3& v : solver.solver_data.host_sim_data.sa_q_v_frame) v = float3{};
}

class OnSlope : public ::testing::TestWithParam<std::tuple<Path, Body, Slope>> {};

}  // namespace

// Beyond its friction angle a body slides at g (sin a - mu cos a): backward
// Euler reaches v = n h a after n frames of sliding.
TEST_P(OnSlope, SlidesAtTheKineticFrictionAcceleration) {
    const auto [path, body, slope] = GetParam();
    QuietLog quiet;
    NewtonSolver solver;
    init_on_ground(solver, path, body, slope.mu);
    const double angle = slope.degrees * pi / 180.0;
    tilt_gravity(solver, angle);
    const double g = gravity_norm(solver);
    const double expected = g * (std::sin(angle) - slope.mu * std::cos(angle));
    const uint32_t frames = 60;
    run(solver, path, frames);
    const double t = frames * double(solver.scene_params->implicit_dt);
    const double a = double(mean_velocity(solver).x) / t;
    std::printf("[ slope    ] %s, %s, %.0f deg, mu %.2f: %.4f m/s^2 against %.4f\n", path_name(path), body_name(body),
                slope.degrees, double(slope.mu), a, expected);
    EXPECT_NEAR(a, expected, 0.1 * expected);
}

INSTANTIATE_TEST_SUITE_P(PathsBodiesAndSlopes, OnSlope,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu),
                                            ::testing::Values(Body::Box, Body::Cloth),
                                            ::testing::Values(Slope{30.0, 0.2f}, Slope{20.0, 0.2f},
                                                              Slope{30.0, 0.5f})),
                         [](const auto& info) {
                             const Slope s = std::get<2>(info.param);
                             return std::string{path_name(std::get<0>(info.param))} + "_" +
                                    body_name(std::get<1>(info.param)) + "_" + std::to_string(int(s.degrees)) +
                                    "deg_mu" + std::to_string(int(std::lround(s.mu * 10.0f)));
                         });

namespace {
class FrictionPaths : public ::testing::TestWithParam<Path> {};
class BodyPaths : public ::testing::TestWithParam<std::tuple<Path, Body>> {};
}  // namespace

// Static friction holds: friction that restarted from zero slip every frame
// let the body creep by 2.3 mm (10 degrees) and 5.7 mm (20 degrees) in 2 s.
TEST_P(BodyPaths, WithinItsFrictionAngleHolds) {
    const auto [path, body] = GetParam();
    for (const double degrees : {10.0, 20.0}) {
        SCOPED_TRACE(std::to_string(degrees) + " degrees");
        QuietLog quiet;
        NewtonSolver solver;
        init_on_ground(solver, path, body, 0.5f);
        tilt_gravity(solver, degrees * pi / 180.0);
        const float3 start = mean_position(solver);
        run(solver, path, 120);
        const double moved = double(mean_position(solver).x - start.x);
        std::printf("[ hold     ] %s, %s, %.0f deg: %.6f m in 2 s\n", path_name(path), body_name(body), degrees, moved);
        EXPECT_LE(std::fabs(moved), 5e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(PathsAndBodies, BodyPaths,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu),
                                            ::testing::Values(Body::Box, Body::Cloth)),
                         [](const auto& info) {
                             return std::string{path_name(std::get<0>(info.param))} + "_" +
                                    body_name(std::get<1>(info.param));
                         });

// Dropped half a millimetre onto the ground, the box rebounds to where the
// barrier carries its weight and stays there, where a converged run (ten
// Newton iterations a frame) puts it.
TEST_P(FrictionPaths, BoxDroppedOntoTheGroundComesToRest) {
    const auto settle = [&](uint32_t iterations, double& largest_late_move) {
        QuietLog quiet;
        NewtonSolver solver;
        init_quiet_newton_solver(
            solver, {box(float3{box_side, box_side, box_side}, float3{0.0f, 0.5f * box_side + 0.0005f, 0.0f}, 0.5f)});
        backward_euler_without_damping(solver);
        solver.scene_params->nonlinear_iter_count = iterations;
        run(solver, GetParam(), 30);
        largest_late_move = 0.0;
        for (uint32_t f = 0; f < 30; ++f) {
            const float3 before = mean_position(solver);
            run(solver, GetParam(), 1);
            largest_late_move = std::max(largest_late_move, double(tavra::length(mean_position(solver) - before)));
        }
        return mean_position(solver);
    };
    double late_default = 0.0, late_converged = 0.0;
    const float3 at_default = settle(1, late_default), converged = settle(10, late_converged);
    std::printf("[ rest     ] %s: %.7f m, converged %.7f m, late moves %.1e, %.1e m\n", path_name(GetParam()),
                at_default.y, converged.y, late_default, late_converged);
    EXPECT_LT(late_default, 1e-6);
    EXPECT_LT(late_converged, 1e-6);
    EXPECT_NEAR(at_default.y, converged.y, 1e-6);
}

TEST_P(FrictionPaths, KickedBoxDeceleratesAtMuG) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, {box_on_ground(0.5f)});
    backward_euler_without_damping(solver);
    run(solver, GetParam(), 30);
    auto& sim = solver.solver_data.host_sim_data;
    sim.sa_q_v_frame[0] = float3{1.0f, 0.0f, 0.0f};
    for (uint32_t k = 1; k < 4; ++k) sim.sa_q_v_frame[k] = float3{};
    run(solver, GetParam(), 6);
    const double v = mean_velocity(solver).x;
    std::printf("[ kick     ] %s: %.4f m/s after 0.1 s\n", path_name(GetParam()), v);
    EXPECT_NEAR(v, 1.0 - 0.5 * gravity_norm(solver) * 0.1, 0.1);
}

// A box resting on another, edge over edge or offset, stays put for 10 s:
// started along its rebound, it rocked and drifted by millimetres. Edge over
// edge, the corner contacts push it off its place; friction that restarted
// from zero slip every frame let it creep off by 0.44 mm.
TEST_P(FrictionPaths, BoxRestingOnABoxStaysPut) {
    for (const float offset : {0.0f, 0.02f}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        QuietLog quiet;
        NewtonSolver solver;
        Initializer::WorldData top = box(float3{box_side, box_side, box_side},
                                         float3{offset, 1.5f * box_side + 2.0f * 0.00097f, 0.0f}, 0.5f);
        top.model_name = "top";
        init_quiet_newton_solver(solver, {box_on_ground(0.5f), top});
        backward_euler_without_damping(solver);
        const auto& sim = solver.solver_data.host_sim_data;
        const std::vector<float3> start = sim.sa_x_frame;
        double tilt = 0.0;
        for (uint32_t f = 0; f < 600; ++f) {
            run(solver, GetParam(), 1);
            float lowest = 1e30f, highest = -1e30f;
            for (uint32_t v = 8; v < 16; ++v) {
                const float dy = sim.sa_x_frame[v].y - start[v].y;
                lowest = std::min(lowest, dy);
                highest = std::max(highest, dy);
            }
            tilt = std::max(tilt, double(highest - lowest));
        }
        float3 drift{};
        for (uint32_t v = 8; v < 16; ++v) drift = drift + (sim.sa_x_frame[v] - start[v]) / 8.0f;
        std::printf("[ stack    ] %s, offset %.2f: drift (%.2e, %.2e) m, tilt %.2e m\n", path_name(GetParam()), offset,
                    drift.x, drift.z, tilt);
        EXPECT_LT(std::hypot(double(drift.x), double(drift.z)), 5e-5);
        EXPECT_LT(tilt, 1e-4);
    }
}

// A heavy box resting on a light one: each frame converges within the Newton
// loop's limit, and once the boxes have settled into their barriers (and the
// lower one has given under the load) the stack stays put. Short steps taken
// whole went round a cycle on the barrier between the boxes and ran every
// frame to the limit.
TEST_P(FrictionPaths, HeavyBoxOnALightOneConverges) {
    const std::pair<float, float> masses[] = {{0.1f, 10.0f}, {1.0f, 100.0f}};
    for (const auto& [lower_kg, upper_kg] : masses) {
        SCOPED_TRACE("lower " + std::to_string(lower_kg) + " kg, upper " + std::to_string(upper_kg) + " kg");
        QuietLog quiet;
        NewtonSolver solver;
        Initializer::WorldData lower = box_on_ground(0.5f);
        Initializer::WorldData upper =
            box(float3{box_side, box_side, box_side}, float3{0.0f, 1.5f * box_side + 2.0f * 0.00097f, 0.0f}, 0.5f);
        upper.model_name = "upper";
        const float volume = box_side * box_side * box_side;
        std::get<Initializer::RigidMaterial>(lower.physics_material).density = lower_kg / volume;
        std::get<Initializer::RigidMaterial>(upper.physics_material).density = upper_kg / volume;
        init_quiet_newton_solver(solver, {lower, upper});
        backward_euler_without_damping(solver);
        const auto& sim = solver.solver_data.host_sim_data;
        uint32_t most = 0;
        std::vector<float3> settled;
        for (uint32_t f = 0; f < 40; ++f) {
            if (f == 10) settled = sim.sa_x_frame;
            const uint32_t before = solver.stage_times.newton_iterations;
            run(solver, GetParam(), 1);
            most = std::max(most, solver.stage_times.newton_iterations - before);
        }
        double moved = 0.0;
        for (uint32_t v = 0; v < sim.num_verts; ++v)
            moved = std::max(moved, double(tavra::length(sim.sa_x_frame[v] - settled[v])));
        std::printf("[ heavy    ] %s: at most %u Newton iterations a frame, %.2e m moved in the last 30 frames\n",
                    path_name(GetParam()), most, moved);
        EXPECT_LT(most, newton_iteration_limit);
        EXPECT_LT(moved, 5e-5);
    }
}

// Restarted, a stack holding on a slope takes the same path as the first time:
// the slips its contacts carried belong to the state before the restart.
TEST(CarriedSlips, ARestartStartsEveryContactAfresh) {
    QuietLog quiet;
    NewtonSolver solver;
    Initializer::WorldData top =
        box(float3{box_side, box_side, box_side}, float3{0.0f, 1.5f * box_side + 2.0f * 0.00097f, 0.0f}, 0.5f);
    top.model_name = "top";
    init_quiet_newton_solver(solver, {box_on_ground(0.5f), top});
    backward_euler_without_damping(solver);
    // The deterministic solve, so that the two runs can be compared bit for bit.
    solver.scene_params->consistent_solve = true;
    tilt_gravity(solver, 10.0 * pi / 180.0);
    const auto& sim = solver.solver_data.host_sim_data;
    run(solver, Path::Cpu, 40);
    const std::vector<float3> first = sim.sa_x_frame;
    solver.restart_system();
    run(solver, Path::Cpu, 40);
    for (size_t v = 0; v < first.size(); ++v) EXPECT_TRUE(tavra::all(sim.sa_x_frame[v] == first[v])) << "vertex " << v;
}

// A cloth held by friction at 25 degrees (mu 0.5: its stick springs are
// stretched by about 70 % of the sliding threshold), on the ground or on a
// pinned slab without a floor. Both lie near y = 0, where the state file's six
// digits keep a vertex's height to 1e-7 m.
struct HeldCloth {
    std::vector<Initializer::WorldData> objects;
    bool floor;
};
HeldCloth held_cloth(bool on_slab) {
    Initializer::WorldData cloth = flat_cloth(10, 0.4f, on_slab ? 0.0415f : 0.0015f);
    Initializer::ClothMaterial material;
    material.friction_mu = 0.5f;
    cloth.physics_material = material;
    if (!on_slab) return {{cloth}, true};
    Initializer::WorldData slab = box(float3{1.0f, 0.04f, 1.0f}, float3{0.0f, 0.02f, 0.0f}, 0.5f);
    slab.model_name = "slab";
    slab.set_pinned_verts_from_indices({0, 1, 2, 3, 4, 5, 6, 7}, 1e6f, {});
    return {{slab, cloth}, false};
}

void init_held_cloth(NewtonSolver& solver, bool on_slab) {
    HeldCloth scene = held_cloth(on_slab);
    init_quiet_newton_solver(solver, std::move(scene.objects));
    backward_euler_without_damping(solver);
    solver.scene_params->use_floor = scene.floor;
    solver.scene_params->consistent_solve = true;
}

double largest_difference(const std::vector<float3>& a, const std::vector<float3>& b) {
    double d = 0.0;
    for (size_t v = 0; v < a.size(); ++v) d = std::max(d, double(tavra::length(a[v] - b[v])));
    return d;
}

// A state saved mid-run and loaded into a second solver built the same way
// resumes the run it was saved from, as far as the file's six digits allow:
// the slips the contacts carry into the next frame travel in the file. A file
// without them (as written before they were saved) still loads, and starts
// every contact afresh: the held cloth then creeps by its springs' stretch.
TEST_P(FrictionPaths, ASavedStateResumesTheRun) {
    const facade_test::TemporaryFolder folder{"resume"};
    for (const bool on_slab : {false, true}) {
        SCOPED_TRACE(on_slab ? "on a slab" : "on the ground");
        QuietLog quiet;
        const std::string path = folder.file(on_slab ? "slab.txt" : "ground.txt");
        std::vector<float3> resumed_from_file;
        {
            NewtonSolver solver;
            init_held_cloth(solver, on_slab);
            run(solver, GetParam(), 10);
            for (float3& v : solver.solver_data.host_sim_data.sa_q_v_frame) v = float3{};
            tilt_gravity(solver, 25.0 * pi / 180.0);
            run(solver, GetParam(), 10);
            solver.save_current_frame_state_file(path);
            run(solver, GetParam(), 10);
            resumed_from_file = solver.solver_data.host_sim_data.sa_x_frame;
        }
        const auto resume = [&](const std::string& file) {
            NewtonSolver solver;
            init_held_cloth(solver, on_slab);
            tilt_gravity(solver, 25.0 * pi / 180.0);
            solver.load_state_from_state_file(file);
            // Saved again before a step, the state writes the file it was read from.
            solver.save_current_frame_state_file(file + ".again");
            EXPECT_EQ(facade_test::read_text(file + ".again"), facade_test::read_text(file)) << file;
            run(solver, GetParam(), 10);
            return largest_difference(solver.solver_data.host_sim_data.sa_x_frame, resumed_from_file);
        };
        const double with_slips = resume(path);
        // The same file without its slip sections.
        std::ifstream in{path};
        std::string text, line;
        bool slips = false, saved = false;
        while (std::getline(in, line)) {
            if (line.starts_with("o ")) slips = line == "o GroundSlip" || line == "o PairSlip";
            saved = saved || line == (on_slab ? "o PairSlip" : "o GroundSlip");
            if (!slips) text += line + "\n";
        }
        EXPECT_TRUE(saved) << "the file holds the slips";
        const std::string old_path = path + ".old";
        std::ofstream{old_path} << text;
        const double afresh = resume(old_path);
        std::printf("[ resume   ] %s, %s: %.2e m from the run, %.2e m without the slips\n", path_name(GetParam()),
                    on_slab ? "slab" : "ground", with_slips, afresh);
        EXPECT_LT(with_slips, 3e-5);
        EXPECT_GT(afresh, with_slips);
    }
}

// A 15 x 15 cloth of 0.5 m dropped from 0.35 m onto a free box of 0.2 m on
// the ground, with self-contact: saved after 20 frames and loaded into a
// second solver built the same way, it goes on as the run it was saved from,
// to the bit with the solve's fixed sums. What a frame hands the next (the
// contacts' slips) travels in the file, and every number in digits that read
// back to itself; the preconditioner's aggregates are built again each frame.
// With six digits the resumed run was 9e-5 m off within ten frames, and with
// the aggregates of the frame that first built them 1.2e-4 m.
TEST_P(FrictionPaths, ASavedStateResumesAClothDroppedOntoAFreeBox) {
    const facade_test::TemporaryFolder folder{"resume_drop"};
    const std::string path = folder.file("drop.txt");
    QuietLog quiet;
    const auto init = [](NewtonSolver& solver) {
        solver.scene_params->use_self_collision = true;
        solver.scene_params->consistent_solve = true;
        const float mu = Initializer::RigidMaterial{}.friction_mu;
        init_quiet_newton_solver(solver, {flat_cloth(15, 0.5f, 0.35f), box(float3{0.2f, 0.2f, 0.2f}, float3{0.0f, 0.101f, 0.0f}, mu)});
    };
    std::vector<float3> run_on;
    {
        NewtonSolver solver;
        init(solver);
        run(solver, GetParam(), 20);
        solver.save_current_frame_state_file(path);
        run(solver, GetParam(), 10);
        run_on = solver.solver_data.host_sim_data.sa_x_frame;
    }
    const std::string text = facade_test::read_text(path);
    EXPECT_NE(text.find("\no GroundSlip\n"), std::string::npos);
    EXPECT_NE(text.find("\no PairSlip\n"), std::string::npos);
    // Loaded and saved again before a step, the state writes the same file,
    // and the run resumed from either is the run it was saved from.
    const std::string again = folder.file("again.txt");
    for (const std::string& file : {path, again}) {
        SCOPED_TRACE(file);
        NewtonSolver solver;
        init(solver);
        solver.load_state_from_state_file(file);
        if (file == path) {
            solver.save_current_frame_state_file(again);
            EXPECT_EQ(facade_test::read_text(again), text);
        }
        run(solver, GetParam(), 10);
        const double difference = largest_difference(solver.solver_data.host_sim_data.sa_x_frame, run_on);
        EXPECT_EQ(difference, 0.0) << "[m]";
    }
}

// The tests above resume runs of the deterministic solve, which the device
// step hands to the CPU step. Written by either step itself, a state file
// loaded into a new solver and saved again before a step is the same file:
// its ground slips (a cloth held on a slope) and pair slips (on a slab) too.
TEST_P(FrictionPaths, AStateLoadedAndSavedAgainIsTheFileLoaded) {
    const facade_test::TemporaryFolder folder{"save_again"};
    for (const bool on_slab : {false, true}) {
        SCOPED_TRACE(on_slab ? "on a slab" : "on the ground");
        QuietLog quiet;
        const std::string path = folder.file("first.txt"), again = folder.file("again.txt");
        {
            NewtonSolver solver;
            init_held_cloth(solver, on_slab);
            solver.scene_params->consistent_solve = false;
            tilt_gravity(solver, 25.0 * pi / 180.0);
            run(solver, GetParam(), 10);
            solver.save_current_frame_state_file(path);
        }
        const std::string text = facade_test::read_text(path);
        EXPECT_NE(text.find(on_slab ? "\no PairSlip\n" : "\no GroundSlip\n"), std::string::npos);
        NewtonSolver solver;
        init_held_cloth(solver, on_slab);
        solver.load_state_from_state_file(path);
        solver.save_current_frame_state_file(again);
        EXPECT_EQ(facade_test::read_text(again), text);
    }
}

// Kicked along the ground or along a free 1 m slab, the box slides at mu g
// and comes to rest: the frame in which it stops must not overshoot the rest
// (a box on a slab was sent back and forth, then flung at 1.7 m/s).
TEST_P(FrictionPaths, KickedBoxSlidesToRestAtMuG) {
    for (const bool on_slab : {false, true})
        for (const float kick : {0.45f, 1.0f}) {
            SCOPED_TRACE(std::string(on_slab ? "slab" : "ground") + ", " + std::to_string(kick) + " m/s");
            QuietLog quiet;
            NewtonSolver solver;
            const float3 lifted{0.0f, 0.5f * box_side + 0.00097f, 0.0f};
            if (on_slab) {
                Initializer::WorldData top = box(float3{box_side, box_side, box_side},
                                                 lifted + float3{0.0f, box_side + 0.00097f, 0.0f}, 0.5f);
                top.model_name = "top";
                init_quiet_newton_solver(solver, {box(float3{1.0f, box_side, 1.0f}, lifted, 0.5f), top});
            } else {
                init_quiet_newton_solver(solver, {box_on_ground(0.5f)});
            }
            backward_euler_without_damping(solver);
            run(solver, GetParam(), 30);
            auto& sim = solver.solver_data.host_sim_data;
            const uint32_t t = sim.num_verts_soft + (on_slab ? 4u : 0u);  // the kicked box's translation
            sim.sa_q_v_frame[t] = float3{kick, 0.0f, 0.0f};
            for (uint32_t k = 1; k < 4; ++k) sim.sa_q_v_frame[t + k] = float3{};
            run(solver, GetParam(), 6);
            EXPECT_NEAR(sim.sa_q_v_frame[t].x, std::max(0.0, kick - 0.5 * gravity_norm(solver) * 0.1), 0.1);
            run(solver, GetParam(), 14);
            double fastest = 0.0;
            for (uint32_t f = 0; f < 20; ++f) {
                run(solver, GetParam(), 1);
                fastest = std::max(fastest, double(tavra::length(sim.sa_q_v_frame[t])));
            }
            EXPECT_LT(fastest, 1e-3) << "the box's speed in the second after it stopped [m/s]";
        }
}

TEST_P(FrictionPaths, SpinningBoxKeepsItsAngularMomentum) {
    QuietLog quiet;
    NewtonSolver solver;
    const float3 size{0.2f, 0.1f, 0.06f};
    init_quiet_newton_solver(solver, {box(size, float3{0.0f, 1.0f, 0.0f}, 0.5f)});
    backward_euler_without_damping(solver);
    solver.scene_params->gravity = float3{};
    solver.scene_params->use_floor = false;
    auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    const float3 omega{0.0f, 3.0f, 0.0f};
    for (uint32_t k = 1; k < 4; ++k) sim.sa_q_v_frame[k] = tavra::cross(omega, sim.sa_q_frame[k]);
    std::vector<double> rest;
    for (const tavra::uint2& e : mesh.sa_edges) rest.push_back(tavra::length(sim.sa_x_frame[e.x] - sim.sa_x_frame[e.y]));
    // L_y of a box about its centre: sum over the columns a_k of the second
    // moment of side k times (a_k x da_k/dt).y.
    const auto angular_momentum = [&] {
        double L = 0.0;
        for (uint32_t k = 0; k < 3; ++k)
            L += double(size[k]) * size[k] * tavra::cross(sim.sa_q_frame[k + 1], sim.sa_q_v_frame[k + 1]).y;
        return L;
    };
    const double L0 = angular_momentum();
    double strain = 0.0;
    for (uint32_t f = 0; f < 120; ++f) {
        run(solver, GetParam(), 1);
        for (size_t e = 0; e < rest.size(); ++e) {
            const auto& ed = mesh.sa_edges[e];
            strain = std::max(strain, std::fabs(tavra::length(sim.sa_x_frame[ed.x] - sim.sa_x_frame[ed.y]) / rest[e] - 1.0));
        }
    }
    const double kept = angular_momentum() / L0;
    std::printf("[ spin     ] %s: keeps %.4f of L, strain %.3e\n", path_name(GetParam()), kept, strain);
    EXPECT_GT(kept, 0.75);
    EXPECT_LT(kept, 0.83);
    EXPECT_LT(strain, 1e-3);
}

// Cloth and boxes lying on a pinned slab (no floor), on another cloth or under
// a box, on a slope of 30 degrees with mu 0.2 on every object, after a quarter
// second at rest under upright gravity: backward Euler moves each a h^2 N (N +
// 1) / 2 in N frames, a = g (sin 30 - 0.2 cos 30). Started each frame from zero
// slip, a contact with anything but the ground was a stiff spring and the
// cloth crept by millimetres; a contact that moved onto the next triangle of
// the surface lost the slip it carried. Within the friction angle (mu 0.5 at
// 20 degrees) the same scenes hold.
struct SlidingScene {
    const char* name;
    std::vector<Initializer::WorldData> objects;
    bool floor;
    double tolerance;  // of the slide, as a fraction; layers may slip a little on one another
};

std::vector<SlidingScene> sliding_scenes(float mu) {
    const auto cloth = [&](const char* name, uint32_t n, float y) {
        Initializer::WorldData w = flat_cloth(n, 0.4f, y, name);
        Initializer::ClothMaterial material;
        material.friction_mu = mu;
        w.physics_material = material;
        return w;
    };
    const auto slab = [&] {
        Initializer::WorldData w = box(float3{3.0f, 0.1f, 1.0f}, float3{0.0f, 0.95f, 0.0f}, mu);
        w.model_name = "slab";
        w.set_pinned_verts_from_indices({0, 1, 2, 3, 4, 5, 6, 7}, 1e6f, {});
        return w;
    };
    const auto cube = [&](float bottom) { return box(float3{box_side}, float3{0.0f, bottom + 0.5f * box_side, 0.0f}, mu); };
    std::vector<SlidingScene> scenes;
    // The slab's top face at y = 1.
    scenes.push_back({"cloth on a slab", {slab(), cloth("cloth", 10, 1.0012f)}, false, 0.1});
    scenes.push_back({"box on a slab", {slab(), cube(1.00097f)}, false, 0.1});
    scenes.push_back({"cloth on cloth", {cloth("lower", 10, 0.0012f), cloth("upper", 10, 0.0037f)}, true, 0.15});
    scenes.push_back({"box on cloth", {cloth("cloth", 12, 0.0012f), cube(0.00317f)}, true, 0.15});
    return scenes;
}

// Per object in the solver's order: its mean position in the ground plane.
std::vector<tavra::float2> object_positions(const NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    std::vector<tavra::float2> sum(mesh.num_meshes);
    std::vector<uint32_t> count(mesh.num_meshes, 0u);
    for (uint32_t v = 0; v < sim.num_verts; ++v) {
        const uint32_t m = mesh.sa_vert_mesh_id[v];
        sum[m] = sum[m] + tavra::float2{sim.sa_x_frame[v].x, sim.sa_x_frame[v].z};
        ++count[m];
    }
    for (uint32_t m = 0; m < mesh.num_meshes; ++m) sum[m] = sum[m] / float(count[m]);
    return sum;
}

TEST_P(FrictionPaths, ClothAndBoxesSlideOnBodiesAndOnCloth) {
    for (const auto& [mu, degrees, frames] : {std::tuple{0.2f, 30.0, 30u}, std::tuple{0.5f, 20.0, 120u}}) {
        for (SlidingScene& scene : sliding_scenes(mu)) {
            SCOPED_TRACE(std::string{scene.name} + ", mu " + std::to_string(mu));
            QuietLog quiet;
            NewtonSolver solver;
            init_quiet_newton_solver(solver, std::move(scene.objects));
            backward_euler_without_damping(solver);
            solver.scene_params->use_floor = scene.floor;
            run(solver, GetParam(), 15);
            for (float3& v : solver.solver_data.host_sim_data.sa_q_v_frame) v = float3{};
            const double angle = degrees * pi / 180.0;
            tilt_gravity(solver, angle);
            const std::vector<tavra::float2> start = object_positions(solver);
            run(solver, GetParam(), frames);
            const std::vector<tavra::float2> end = object_positions(solver);
            const double h = solver.scene_params->implicit_dt;
            const double a = gravity_norm(solver) * (std::sin(angle) - mu * std::cos(angle));
            const double due = a > 0.0 ? a * h * h * frames * (frames + 1) / 2.0 : 0.0;
            // Objects pinned in place (the slab) are left out.
            const auto& mesh = solver.solver_data.host_mesh_data;
            std::vector<bool> pinned(end.size(), false);
            for (uint32_t v = 0; v < mesh.num_verts; ++v)
                if (mesh.sa_is_fixed[v] != 0u) pinned[mesh.sa_vert_mesh_id[v]] = true;
            for (size_t m = 0; m < end.size(); ++m) {
                if (pinned[m]) continue;
                const double moved = tavra::length(end[m] - start[m]);
                std::printf("[ slide    ] %s, %s, object %zu, mu %.1f: %.4f m in %u frames against %.4f\n",
                            path_name(GetParam()), scene.name, m, double(mu), moved, frames, due);
                if (due > 0.0)
                    EXPECT_NEAR(moved, due, scene.tolerance * due) << "object " << m;
                else
                    EXPECT_LT(moved, 2e-3) << "object " << m;
            }
        }
    }
}

// A cloth dropped onto the top face of a pinned box turned by 30 degrees
// (mu 0.2) slides off it within two seconds: its contacts with the face carry
// their slip from one frame into the next, where before each frame started at
// zero slip and the cloth moved 14 mm along the face in those two seconds.
TEST_P(FrictionPaths, ClothDroppedOntoATiltedBoxSlidesOffItsFace) {
    QuietLog quiet;
    const float mu = 0.2f, angle = float(30.0 * pi / 180.0);
    Initializer::WorldData pinned = box(float3{0.5f, 0.5f, 0.5f}, float3{0.0f, 0.5f, 0.0f}, mu);
    pinned.rotation = float3{0.0f, 0.0f, angle};
    pinned.set_pinned_verts_from_indices({0, 1, 2, 3, 4, 5, 6, 7}, 1e6f, {});
    // Above the middle of the top face, whose downhill side is -x.
    Initializer::WorldData cloth = flat_cloth(10, 0.4f, 0.9f);
    cloth.translation.x -= 0.25f * std::sin(angle);
    Initializer::ClothMaterial material;
    material.friction_mu = mu;
    cloth.physics_material = material;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, {pinned, cloth});
    const auto on_face = [&] {
        // The face spans 0.25 m either side of its middle along its slope.
        const auto& sim = solver.solver_data.host_sim_data;
        const auto& mesh = solver.solver_data.host_mesh_data;
        const float3 middle{-0.25f * std::sin(angle), 0.5f + 0.25f * std::cos(angle), 0.0f};
        const float3 along{std::cos(angle), std::sin(angle), 0.0f}, normal{-std::sin(angle), std::cos(angle), 0.0f};
        uint32_t count = 0;
        for (uint32_t v = 0; v < sim.num_verts; ++v) {
            const float3 d = sim.sa_x_frame[v] - middle;
            if (mesh.sa_is_fixed[v] == 0u && std::fabs(tavra::dot(d, along)) < 0.25f &&
                std::fabs(tavra::dot(d, normal)) < 0.05f)
                ++count;
        }
        return count;
    };
    run(solver, GetParam(), 15);
    EXPECT_GT(on_face(), 50u) << "the cloth lands on the face";
    run(solver, GetParam(), 105);
    EXPECT_EQ(on_face(), 0u) << "vertices still over the face after 2 s";
}

// A free box of 0.1 m placed with its bottom face on the ground is lifted to
// the barrier's rest in its first frame, and a 10 x 10 cloth dropped from
// 0.3 m lands on its top and drapes over it, every frame apart, on both steps.
// Started inside the ground, the box was frozen there and its energy stayed
// infinite, so each frame moved only by its first Newton step, unchecked, and
// cut the cloth's gap to the box frame after frame to zero distance.
TEST_P(FrictionPaths, ClothLandsOnABoxPlacedOnTheGround) {
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, {flat_cloth(10, 0.4f, 0.3f),
                                      box(float3{box_side, box_side, box_side}, float3{0.0f, 0.5f * box_side, 0.0f},
                                          Initializer::RigidMaterial{}.friction_mu)});
    run(solver, GetParam(), 60);
    const auto& sim = solver.solver_data.host_sim_data;
    float over_top = 1e30f;
    for (uint32_t v = 0; v < sim.num_verts_soft; ++v) {
        const float3 x = sim.sa_x_frame[v];
        if (std::fabs(x.x) < 0.5f * box_side && std::fabs(x.z) < 0.5f * box_side) over_top = std::min(over_top, x.y);
    }
    // The four vertices over the top ride 8 mm above it: the faces between
    // them and the next ring, outside the box, pivot over its edges.
    EXPECT_GT(over_top, box_side) << "the cloth over the box's top face";
    EXPECT_LT(over_top, box_side + 0.01f) << "the cloth rests on the box";
}

INSTANTIATE_TEST_SUITE_P(Paths, FrictionPaths, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{path_name(info.param)}; });

// A pile of boxes comes to rest: every frame free of intersections and above
// the ground, no box faster than a drop from its height lands (about 3 m/s),
// and after four seconds none moving faster than 2 cm/s. Bodies started
// along their velocity pressed contacts to zero distance and ended the run.
class BoxPile : public ::testing::TestWithParam<std::tuple<Path, uint32_t>> {};

TEST_P(BoxPile, ComesToRest) {
    const auto [path, seed] = GetParam();
    QuietLog quiet;
    NewtonSolver solver;
    init_quiet_newton_solver(solver, box_pile(seed));
    const auto& sim = solver.solver_data.host_sim_data;
    const auto centres = [&] {
        std::vector<float3> c(sim.num_affine_bodies);
        for (uint32_t b = 0; b < sim.num_affine_bodies; ++b) c[b] = sim.sa_q_frame[sim.num_verts_soft + 4 * b];
        return c;
    };
    std::vector<float3> before = centres();
    double fastest = 0.0, last = 0.0;
    const double h = solver.scene_params->implicit_dt;
    for (uint32_t f = 0; f < 240; ++f) {
        ASSERT_NO_THROW(step(solver, path)) << "frame " << f;
        const FrameCheck c = check_frame(solver);
        ASSERT_TRUE(c.finite) << "frame " << f;
        ASSERT_LE(c.depth_below_floor, 0.0) << "frame " << f;
        ASSERT_EQ(c.intersections, 0u) << "frame " << f;
        const std::vector<float3> now = centres();
        last = 0.0;
        for (size_t b = 0; b < now.size(); ++b) last = std::max(last, double(tavra::length(now[b] - before[b])) / h);
        fastest = std::max(fastest, last);
        before = now;
    }
    std::printf("[ pile     ] %s, seed %u: fastest %.3f m/s, %.5f m/s after 4 s\n", path_name(path), seed, fastest,
                last);
    EXPECT_LT(fastest, 6.0);
    EXPECT_LT(last, 0.02);
}

INSTANTIATE_TEST_SUITE_P(PathsAndSeeds, BoxPile,
                         ::testing::Combine(::testing::Values(Path::Device, Path::Cpu), ::testing::Values(1u, 2u, 3u, 4u)),
                         [](const auto& info) {
                             return std::string{path_name(std::get<0>(info.param))} + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

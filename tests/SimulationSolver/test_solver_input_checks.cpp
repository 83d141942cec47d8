#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "SimulationSolver/facade_scenes.h"
#include "SimulationSolver/step_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;
using Position = SolverInterface::Position;

namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Everything a refused call could have written: the frame state and the targets.
struct Snapshot {
    std::vector<float3> x, q, v, q_v;
    std::vector<Animation::PerVertexAnimation> vertex_targets;
    std::vector<Animation::PerBodyAnimation> body_targets;

    explicit Snapshot(const SolverInterface& s)
        : x(s.solver_data.host_sim_data.sa_x_frame),
          q(s.solver_data.host_sim_data.sa_q_frame),
          v(s.solver_data.host_sim_data.sa_v_frame),
          q_v(s.solver_data.host_sim_data.sa_q_v_frame),
          vertex_targets(s.per_vertex_animations),
          body_targets(s.per_body_animations) {}

    void expect_equal(const Snapshot& o, const std::string& label) const {
        EXPECT_TRUE(same_bytes(x, o.x)) << label;
        EXPECT_TRUE(same_bytes(q, o.q)) << label;
        EXPECT_TRUE(same_bytes(v, o.v)) << label;
        EXPECT_TRUE(same_bytes(q_v, o.q_v)) << label;
        EXPECT_TRUE(same_bytes(vertex_targets, o.vertex_targets)) << label;
        EXPECT_TRUE(same_bytes(body_targets, o.body_targets)) << label;
    }
};

}  // namespace

// Every entry that writes positions or targets, with a NaN and with an inf:
// refused with a message naming the object and the vertex or body, nothing
// written.
TEST_F(FacadeFixture, NonFiniteInputIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::function<void(float)> call;
        std::string message;  // {} is the bad component
    };
    const std::vector<Position> lower(4, {0.25f, 2.5f, 0.75f});
    const Case cases[] = {
        {"positions",
         [&](float bad) {
             std::vector<Position> rows = lower;
             rows[2][1] = bad;
             rows[3][0] = bad;  // the first bad vertex is named
             solver.set_object_sim_result_by_registration_id(2, rows);
         },
         "Object 'lower' (registration id 2): vertex 2 has the non-finite position (0.25, {}, 0.75); nothing was "
         "written."},
        {"positions of a body's vertices",
         [&](float bad) {
             std::vector<Position> rows(8, {0.5f, 3.0f, 0.5f});
             rows[7][2] = bad;
             solver.set_object_sim_result_by_registration_id(1, rows);
         },
         "Object 'box' (registration id 1): vertex 7 has the non-finite position (0.5, 3, {}); nothing was written."},
        {"vertex target", [&](float bad) { solver.update_per_vertex_animation(0, 0, {bad, 1.0f, 0.0f}); },
         "Object 'upper' (registration id 0): vertex 0 has the non-finite target ({}, 1, 0); nothing was written."},
        {"body translation",
         [&](float bad) { solver.update_per_body_animation(1, {0.5f, bad, 0.5f}, {0.0f, 0.0f, 0.0f}); },
         "Object 'box' (registration id 1): the body has the non-finite target translation (0.5, {}, 0.5); nothing "
         "was written."},
        {"body rotation",
         [&](float bad) { solver.update_per_body_animation(1, {0.5f, 3.0f, 0.5f}, {0.0f, 0.0f, bad}); },
         "Object 'box' (registration id 1): the body has the non-finite target rotation (0, 0, {}); nothing was "
         "written."},
    };
    const Snapshot before{solver};
    for (const Case& c : cases)
        for (const float bad : {nan_value, inf_value, -inf_value}) {
            expect_error([&] { c.call(bad); }, fmt::format(fmt::runtime(c.message), bad));
            Snapshot{solver}.expect_equal(before, c.name + " " + fmt::format("{}", bad));
        }
    // Finite values still go through.
    solver.update_per_body_animation(1, {0.5f, 3.5f, 0.5f}, {0.0f, 0.0f, 0.25f});
    EXPECT_EQ(solver.per_body_animations[0].target_translation.y, 3.5f);
}

// Id, pin and count errors keep their own texts and come before the values.
TEST_F(FacadeFixture, LookupErrorsComeBeforeTheValueCheck) {
    const Position bad{nan_value, 0.0f, 0.0f};
    expect_error([&] { solver.update_per_vertex_animation(5, 0, bad); }, "Invalid registration_id 5. Out of range.");
    expect_error([&] { solver.update_per_vertex_animation(0, 1, bad); },
                 "Vertex 1 in mesh 0 (Sorted = 0) is not a pinned vertex. Cannot update position.");
    expect_error([&] { solver.update_per_body_animation(2, bad, bad); },
                 "Mesh 2 (SortedIdx = 1) is not a pinned rigid body. Cannot update state.");
    expect_error([&] { solver.set_object_sim_result_by_registration_id(2, std::vector<Position>(3, bad)); },
                 "Input vertex count 3 does not match the number of vertices 4 for the mesh with registration id 2.");
}

TEST_F(FacadeFixture, VerticesAndDofsAreDescribedByObject) {
    // Sorted: upper (vertices 0-8), lower (9-12), box (13-20, DOFs 13-16).
    EXPECT_EQ(solver.describe_global_vertex(10), "vertex 1 of object 'lower' (registration id 2)");
    EXPECT_EQ(solver.describe_global_vertex(20), "vertex 7 of object 'box' (registration id 1)");
    EXPECT_EQ(solver.describe_dof(8), "vertex 8 of object 'upper' (registration id 0)");
    EXPECT_EQ(solver.describe_dof(13), "DOF 0 of body 'box' (registration id 1)");
    EXPECT_EQ(solver.describe_dof(16), "DOF 3 of body 'box' (registration id 1)");
}

// Large arrays are checked on all cores; the first bad vertex is still the one
// named, whichever block finds a bad value first.
TEST(SolverInputChecks, LargeArraysNameTheFirstNonFiniteVertex) {
    SolverInterface solver;
    solver.create_device("", "cpu");
    register_objects(solver, {test_scenes::cloth_grid(140, 1.0f, "sheet")});
    init_solver(solver);
    const uint32_t n = 140 * 140;
    std::vector<Position> rows(n, {0.0f, 1.0f, 0.0f});
    for (const uint32_t v : {n - 1, 17000u, 300u}) {
        rows[v][0] = nan_value;
        const std::vector<float3> before = solver.solver_data.host_sim_data.sa_x_frame;
        expect_error([&] { solver.set_object_sim_result_by_registration_id(0, rows); },
                     fmt::format("Object 'sheet' (registration id 0): vertex {} has the non-finite position (nan, 1, "
                                 "0); nothing was written.",
                                 v));
        EXPECT_TRUE(same_bytes(before, solver.solver_data.host_sim_data.sa_x_frame));
    }
    for (Position& r : rows) r[0] = 0.5f;
    solver.set_object_sim_result_by_registration_id(0, rows);
    EXPECT_EQ(solver.solver_data.host_sim_data.sa_x_frame[n - 1].x, 0.5f);
}

namespace {

using step_scenes::Path;

// A free rigid box of 0.1 m whose bottom face lies `depth` below the ground
// (a power of two, so that its vertices' heights are exact).
Initializer::WorldData box_into_ground(float depth) {
    Initializer::WorldData w = test_scenes::rigid_cube(false, "box");
    w.set_scale(float3{0.1f, 0.1f, 0.1f});
    w.translation = float3{0.0f, 0.05f - depth, 0.0f};
    return w;
}

Initializer::WorldData pinned(Initializer::WorldData w) {
    std::vector<uint32_t> all(w.mesh.vertices.size());
    for (uint32_t v = 0; v < all.size(); ++v) all[v] = v;
    w.set_pinned_verts_from_indices(all, 1e6f, {});
    return w;
}

class BelowTheGround : public ::testing::TestWithParam<Path> {};

}  // namespace

// A free vertex that starts below the ground is out of the barrier's reach:
// the step would keep it there frame after frame (and a cloth landing on such
// a box was pressed onto it at zero distance). Both steps refuse it before
// anything moves, naming the deepest vertex, however the state was set.
TEST_P(BelowTheGround, AFreeVertexIsRefusedBeforeAnythingMoves) {
    const Path path = GetParam();
    struct Case {
        const char* name;
        std::vector<Initializer::WorldData> objects;
        std::function<void(NewtonSolver&)> set_state;  // after init, before the refused step
        std::string message;
    };
    const std::string why =
        " The ground's barrier keeps a free vertex above the ground but cannot lift one out of it, so the step would "
        "leave them there; move them above the ground, or pin them, before stepping. Nothing was moved.";
    const std::vector<Case> cases = {
        {"box 0.5 mm in", {box_into_ground(0x1p-11f)}, {},
         "The step was refused: vertex 0 of object 'box' (registration id 0) lies 0.00048828125 m below the ground "
         "(the floor at y = 0 plus its contact offset of 0 m), 4 free vertices in all." + why},
        {"box 2 mm in beside a cloth", {step_scenes::flat_cloth(10, 0.4f, 0.3f), box_into_ground(0x1p-9f)}, {},
         "The step was refused: vertex 0 of object 'box' (registration id 1) lies 0.001953125 m below the ground (the "
         "floor at y = 0 plus its contact offset of 0 m), 4 free vertices in all." + why},
        {"cloth 1 mm in", {step_scenes::flat_cloth(10, 0.4f, -0.001f)}, {},
         "The step was refused: vertex 0 of object 'cloth' (registration id 0) lies 0.001 m below the ground (the "
         "floor at y = 0 plus its contact offset of 0 m), 100 free vertices in all." + why},
        {"cloth moved in after a frame", {step_scenes::flat_cloth(10, 0.4f, 0.01f)},
         [&](NewtonSolver& solver) {
             step_scenes::step(solver, path);
             std::vector<Position> rows(100, {0.0f, -0x1p-11f, 0.0f});
             rows[57][1] = -0x1p-10f;
             solver.set_object_sim_result_by_registration_id(0, rows);
         },
         "The step was refused: vertex 57 of object 'cloth' (registration id 0) lies 0.0009765625 m below the ground "
         "(the floor at y = 0 plus its contact offset of 0 m), 100 free vertices in all." + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step_scenes::QuietLog quiet;
        NewtonSolver solver;
        step_scenes::init_quiet_newton_solver(solver, c.objects);
        if (c.set_state) c.set_state(solver);
        const Snapshot before{solver};
        const uint32_t frame = solver.scene_params->current_frame;
        expect_error([&] { step_scenes::step(solver, path); }, c.message);
        before.expect_equal(Snapshot{solver}, c.name);
        EXPECT_EQ(solver.scene_params->current_frame, frame);
    }
}

// What the ground lifts stays as it was: a vertex at the ground, or below it
// by less than the barrier's smallest gap (rounding), is lifted within the
// first frame; a pinned vertex below it is left out of the ground terms, and
// the quadratic penalty is finite below the ground and lifts what lies there.
TEST_P(BelowTheGround, WhatTheGroundLiftsOrLeavesOutSteps) {
    struct Case {
        const char* name;
        Initializer::WorldData object;
        uint32_t contact_energy_type;
        bool lifted;  // else it stays where it is
    };
    const Case cases[] = {
        {"box on the ground", box_into_ground(0.0f), 1u, true},
        {"cloth on the ground", step_scenes::flat_cloth(10, 0.4f, 0.0f), 1u, true},
        {"box within the smallest gap", box_into_ground(0x1p-25f), 1u, true},
        {"pinned box 2 mm in", pinned(box_into_ground(0x1p-9f)), 1u, false},
        {"box 2 mm in under the quadratic penalty", box_into_ground(0x1p-9f), 0u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step_scenes::QuietLog quiet;
        NewtonSolver solver;
        solver.scene_params->contact_energy_type = c.contact_energy_type;
        step_scenes::init_quiet_newton_solver(solver, {c.object});
        const std::vector<float3> start = solver.solver_data.host_sim_data.sa_x_frame;
        step_scenes::step(solver, GetParam());
        const step_scenes::FrameCheck check = step_scenes::check_frame(solver);
        EXPECT_TRUE(check.finite);
        if (c.lifted)
            EXPECT_LT(check.depth_below_floor, 0.0);
        else
            EXPECT_TRUE(same_bytes(start, solver.solver_data.host_sim_data.sa_x_frame));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BelowTheGround, ::testing::Values(Path::Device, Path::Cpu),
                         [](const auto& info) { return std::string{step_scenes::path_name(info.param)}; });

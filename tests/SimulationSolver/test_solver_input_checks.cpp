#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;
using Position = SolverInterface::Position;

namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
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

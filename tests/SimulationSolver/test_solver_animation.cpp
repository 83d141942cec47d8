/*
 * Exercises the life cycle of animation targets for pinned vertices and rigid bodies, on the host
 * data of a shared scene. Target updates write into the solver's animation arrays, the pre-step
 * hook turns those targets into step velocities, and the post-step hook copies the step results
 * into the frame arrays that the next step starts from. Objects have two numberings, the
 * registration id that callers pass and a sorted index used internally, and the tests check that
 * they are not mixed up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;

namespace {

// A tolerance of zero demands equal components, which suits values that are copied rather than
// computed.
void expect_near(const float3& a, const float3& b, float tolerance) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
}

}  // namespace

TEST_F(FacadeFixture, TargetsStartAtTheRestPoseOfEachPinnedVertexAndBody) {
    // Cloth "upper" (sorted 0) pins its vertex 0; the box (sorted 2) pins
    // vertices 6 and 2, of which only the first names the body.
    ASSERT_EQ(solver.per_vertex_animations.size(), 1u);
    const Animation::PerVertexAnimation& v = solver.per_vertex_animations[0];
    EXPECT_EQ(v.vid, 0u);
    expect_near(v.target_pos, float3{0.0f, 1.0f, 0.0f}, 0.0f);
    EXPECT_EQ(solver.vertex_animation_index.at(0), 0u);

    ASSERT_EQ(solver.per_body_animations.size(), 1u);
    const Animation::PerBodyAnimation& b = solver.per_body_animations[0];
    // Each soft vertex takes one DOF, so the first body starts right after them, at index
    // num_verts_soft.
    EXPECT_EQ(b.body_id, sim().num_verts_soft);  // the body's first DOF
    expect_near(b.target_translation, float3{0.5f, 3.0f, 0.5f}, 0.0f);
    expect_near(b.target_scale, float3{1.0f, 1.0f, 1.0f}, 0.0f);
    // The key is the sorted index 2, not the registration id 1 under which callers address the
    // same box.
    EXPECT_EQ(solver.body_animation_index.at(2), 0u);
}

TEST_F(FacadeFixture, TargetUpdatesRefuseWhatIsNotAPinnedVertexOrBody) {
    solver.update_per_vertex_animation(0, 0, {0.1f, 1.2f, 0.3f});
    expect_near(solver.per_vertex_animations[0].target_pos, float3{0.1f, 1.2f, 0.3f}, 0.0f);
    // No scale is passed here, and the check below expects it to stay at one.
    solver.update_per_body_animation(1, {1.0f, 4.0f, 1.0f}, {0.0f, 0.0f, 0.5f});
    expect_near(solver.per_body_animations[0].target_translation, float3{1.0f, 4.0f, 1.0f}, 0.0f);
    expect_near(solver.per_body_animations[0].target_rotation, float3{0.0f, 0.0f, 0.5f}, 0.0f);
    expect_near(solver.per_body_animations[0].target_scale, float3{1.0f, 1.0f, 1.0f}, 0.0f);

    // Ids 0 to 2 are registered, so 3 is the first one past the end.
    expect_error([&] { solver.update_per_vertex_animation(3, 0, {}); }, "Invalid registration_id 3. Out of range.");
    expect_error([&] { solver.update_per_vertex_animation(0, 1, {}); },
                 "Vertex 1 in mesh 0 (Sorted = 0) is not a pinned vertex. Cannot update position.");
    // Local ids past the mesh never reach a pin of the next object.
    expect_error([&] { solver.update_per_vertex_animation(0, 9, {}); },
                 "Vertex 9 in mesh 0 (Sorted = 0) is not a pinned vertex. Cannot update position.");
    // Pins of a rigid body are animated through the body.
    expect_error([&] { solver.update_per_vertex_animation(1, 6, {}); },
                 "Vertex 6 in mesh 1 (Sorted = 2) is not a pinned vertex. Cannot update position.");
    // Registration id 2 maps to sorted index 1, the reverse of the box, so a lookup that skipped
    // the mapping would hit the body and raise no error.
    expect_error([&] { solver.update_per_body_animation(2, {}, {}); },
                 "Mesh 2 (SortedIdx = 1) is not a pinned rigid body. Cannot update state.");
    expect_error([&] { solver.update_per_body_animation(7, {}, {}); }, "Invalid registration_id 7. Out of range.");
    // The refused calls must leave the target set earlier untouched.
    expect_near(solver.per_vertex_animations[0].target_pos, float3{0.1f, 1.2f, 0.3f}, 0.0f);

    SolverInterface empty;
    expect_error([&] { empty.update_per_vertex_animation(0, 0, {}); }, "Invalid registration_id 0. Out of range.");
}

TEST_F(FacadeFixture, ThePreStepHookTurnsTargetsIntoVelocitiesReachedInOneStep) {
    const float h = solver.scene_params->get_substep_dt();
    const float theta = 0.5f;
    solver.update_per_vertex_animation(0, 0, {0.0f, 1.5f, 0.0f});
    solver.update_per_body_animation(1, {0.5f, 3.0f, 0.5f}, {0.0f, 0.0f, theta});
    // Copied before the hook runs, so that the loop at the end can detect a write to the frame
    // velocities.
    const std::vector<float3> frame_velocities = sim().sa_q_v_frame;
    solver.physics_step_prev_operation();
    const auto& s = sim();
    // The pin moves from y = 1.0 to 1.5, so covering the distance in one step takes 0.5 / h.
    // Dividing by a small h magnifies rounding, hence the looser tolerance.
    expect_near(s.sa_q_v[0], float3{0.0f, 0.5f / h, 0.0f}, 1e-3f);
    expect_near(s.sa_q_v[1], float3{}, 0.0f);  // an unpinned DOF keeps its velocity
    // A body occupies four consecutive DOFs: its translation at d, then the three columns of its
    // matrix at d + 1 to d + 3.
    const uint32_t d = solver.per_body_animations[0].body_id;
    expect_near(s.sa_q_v[d], float3{}, 0.0f);  // already at the target translation
    // Rotation about z: columns (cos, sin, 0), (-sin, cos, 0), (0, 0, 1) from the identity.
    const float c = std::cos(theta), sn = std::sin(theta);
    // Each column moves in a straight line to its rotated value, so frame value plus velocity
    // times h must land on it. For theta = 0.5 the first column goes from (1, 0, 0) to about
    // (0.878, 0.479, 0).
    expect_near(s.sa_q_frame[d + 1] + s.sa_q_v[d + 1] * h, float3{c, sn, 0.0f}, 1e-5f);
    expect_near(s.sa_q_frame[d + 2] + s.sa_q_v[d + 2] * h, float3{-sn, c, 0.0f}, 1e-5f);
    expect_near(s.sa_q_frame[d + 3] + s.sa_q_v[d + 3] * h, float3{0.0f, 0.0f, 1.0f}, 1e-5f);
    // Only the step's copies change: a step that fails leaves the frame state.
    for (uint32_t i = 0; i < s.num_dof; ++i) {
        expect_near(s.sa_q_step_start[i], s.sa_q_frame[i], 0.0f);
        expect_near(s.sa_q_v_frame[i], frame_velocities[i], 0.0f);
    }
}

TEST_F(FacadeFixture, PostStepStoresTheStepAndRestartReturnsToTheInitialState) {
    auto& s = sim();
    const uint32_t frame = solver.scene_params->current_frame;
    for (uint32_t i = 0; i < s.num_dof; ++i) {
        // Values depend on the index, so a copy from the wrong slot or the wrong array shows up in
        // the spot checks below.
        s.sa_q[i] = float3{float(i), 1.0f, 2.0f};
        s.sa_q_v[i] = float3{0.0f, -float(i), 0.0f};
    }
    for (uint32_t g = 0; g < s.num_verts; ++g) {
        s.sa_x[g] = float3{1.0f, float(g), 0.0f};
        s.sa_v[g] = float3{0.0f, 0.0f, float(g)};
    }
    solver.physics_step_post_operation();
    EXPECT_EQ(solver.scene_params->current_frame, frame + 1);
    expect_near(s.sa_q_frame[5], float3{5.0f, 1.0f, 2.0f}, 0.0f);
    expect_near(s.sa_q_v_frame[5], float3{0.0f, -5.0f, 0.0f}, 0.0f);
    expect_near(s.sa_x_frame[20], float3{1.0f, 20.0f, 0.0f}, 0.0f);
    expect_near(s.sa_v_frame[20], float3{0.0f, 0.0f, 20.0f}, 0.0f);

    solver.restart_system();
    // Restart resets the state but does not rewind the frame counter.
    EXPECT_EQ(solver.scene_params->current_frame, frame + 1);
    for (uint32_t g = 0; g < s.num_verts; ++g) expect_near(s.sa_x_frame[g], mesh().sa_rest_x[g], 0.0f);
    for (uint32_t i = 0; i < s.num_dof; ++i) {
        expect_near(s.sa_q_frame[i], s.sa_q_initial[i], 0.0f);
        expect_near(s.sa_q_v_frame[i], float3{}, 0.0f);
    }
}

TEST_F(FacadeFixture, DefaultAnimationsMoveTheTargetsWithTheSimulatedTime) {
    Initializer::FixedPointDefaultAnimation slide;
    slide.use_translate = true;
    slide.translate = float3{1.0f, 0.0f, 0.0f};  // [m/s]
    solver.world_data[0].fixed_point_animations[0] = slide;
    // Assigning slide replaced the whole entry, so the vertex id is set afterwards.
    solver.world_data[0].fixed_point_animations[0].vid = 0;
    solver.scene_params->current_frame = 30;
    solver.update_default_animations();
    // Taken at the end of the step that frame 30 starts.
    const float t = 31.0f * solver.scene_params->implicit_dt;
    // The pin rests at x = 0 and moves at 1 m/s, so its x equals the elapsed time; y keeps its
    // rest value of 1.
    EXPECT_NEAR(solver.per_vertex_animations[0].target_pos.x, t, 1e-5f);
    EXPECT_NEAR(solver.per_vertex_animations[0].target_pos.y, 1.0f, 1e-6f);
}

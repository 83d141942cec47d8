/*
 * Exercises the solver's lookups and its reading and writing of positions on a scene of three
 * objects whose registration order differs from their sorted order. Conversions between
 * registration ids, sorted indices and local or global vertex indices come first, with their
 * out-of-range replies. Results are then read back per registration id, in bulk and for one
 * object, and compared. Last, positions are written through the solver and its frame arrays are
 * read directly to see which of them changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;

namespace {

// Non-fatal, so all three components are reported. A tolerance of 0 demands equal values.
void expect_near(const float3& a, const float3& b, float tolerance) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
}

}  // namespace

TEST_F(FacadeFixture, IndexQueriesTranslateBetweenNumberings) {
    // Sorted: upper (id 0, vertices 0-8), lower (id 2, 9-12), box (id 1, 13-20).
    EXPECT_EQ(solver.query_sorted_index_from_registration_id(2), 1u);
    EXPECT_EQ(solver.query_registration_id_from_sorted_index(2), 1u);
    EXPECT_EQ(solver.query_local_vid_from_global_vid(9), 0u);
    EXPECT_EQ(solver.query_local_vid_from_global_vid(12), 3u);
    EXPECT_EQ(solver.query_registration_id_from_global_vid(13), 1u);
    // The box starts at global vertex 13, so its local vertex 7 is 13 + 7 = 20, the last of the
    // scene's 21.
    EXPECT_EQ(solver.query_global_vid_from_registration_id_and_local_vid(1, 7), 20u);
    EXPECT_EQ(solver.query_vert_adj_edges(0), mesh().vert_adj_edges[0]);

    ::testing::internal::CaptureStderr();
    // This one query misses silently: 21 is one past the last vertex, and nothing may reach
    // stderr. The misses below return the same value but must log a warning.
    EXPECT_EQ(solver.query_local_vid_from_global_vid(21), invalid_query_index);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    struct Miss {
        std::function<uint32_t()> query;
        std::string warning;
    };
    // The adjacency query returns a list, so its entry maps an empty one to invalid_query_index to
    // fit the shared check.
    const Miss misses[] = {
        {[&] { return solver.query_sorted_index_from_registration_id(3); }, "Invalid registration_id 3. Out of range."},
        {[&] { return solver.query_registration_id_from_sorted_index(3); }, "Invalid sorted index 3. Out of range."},
        {[&] { return solver.query_registration_id_from_global_vid(21); }, "Invalid global_vid 21. Out of range."},
        {[&] { return solver.query_global_vid_from_registration_id_and_local_vid(1, 8); },
         "Invalid local_vid 8 for registration_id 1. Out of range."},
        {[&] { return solver.query_global_vid_from_registration_id_and_local_vid(5, 0); },
         "Invalid registration_id 5. Out of range."},
        {[&] { return solver.query_vert_adj_edges(21).empty() ? invalid_query_index : 0u; },
         "Invalid global_vid 21. Out of range."},
    };
    for (const Miss& miss : misses) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(miss.query(), invalid_query_index);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(miss.warning), std::string::npos) << log;
    }
}

TEST_F(FacadeFixture, ResultsAreListedByRegistrationIdWithLocalIndices) {
    std::vector<std::vector<SolverInterface::Position>> vertices;
    std::vector<std::vector<SolverInterface::Triangle>> triangles;
    std::vector<std::vector<SolverInterface::Edge>> edges;
    solver.get_curr_vertices_to_host(vertices);
    solver.get_triangles_to_host(triangles);
    solver.get_edges_to_host(edges);
    ASSERT_EQ(vertices.size(), 3u);
    EXPECT_EQ(vertices[0].size(), 9u);
    EXPECT_EQ(vertices[1].size(), 8u);  // the box, registered second
    EXPECT_EQ(vertices[2].size(), 4u);
    EXPECT_EQ(vertices[2][3], (SolverInterface::Position{1.0f, 2.0f, 1.0f}));
    EXPECT_EQ(triangles[1].size(), 12u);
    // Indices must be local to their object. A global index of the box, 13 or more, would fail
    // against its 8 vertices.
    for (uint32_t r = 0; r < 3; ++r) {
        for (const auto& t : triangles[r])
            for (uint32_t id : t) EXPECT_LT(id, vertices[r].size());
        for (const auto& e : edges[r])
            for (uint32_t id : e) EXPECT_LT(id, vertices[r].size());
    }

    std::vector<SolverInterface::Position> box;
    std::vector<SolverInterface::Triangle> box_faces;
    solver.get_object_sim_result_by_registration_id(1, box, box_faces);
    EXPECT_EQ(box, vertices[1]);
    EXPECT_EQ(box_faces, triangles[1]);
    expect_error([&] { solver.get_object_sim_result_by_registration_id(3, box, box_faces); },
                 "Invalid registration_id 3. Out of range.");
    // The rejected call must leave the output at the size the earlier successful one gave it.
    EXPECT_EQ(box.size(), 8u);
}

TEST_F(FacadeFixture, SettingPositionsMovesSoftDofsButNeverBodyDofs) {
    std::vector<SolverInterface::Position> lower(4, {0.25f, 2.5f, 0.75f});
    solver.set_object_sim_result_by_registration_id(2, lower);
    // Registration id 2 owns global vertices 9 to 12; for a soft object both the positions and the
    // DOFs take the new value.
    for (uint32_t g = 9; g < 13; ++g) {
        expect_near(sim().sa_x_frame[g], float3{0.25f, 2.5f, 0.75f}, 0.0f);
        expect_near(sim().sa_q_frame[g], float3{0.25f, 2.5f, 0.75f}, 0.0f);
    }
    // Copied before the write, since the entries from 13 on belong to the body and must compare
    // equal afterwards, although its vertex positions do change.
    const std::vector<float3> body_dofs(sim().sa_q_frame.begin() + 13, sim().sa_q_frame.end());
    solver.set_object_sim_result_by_registration_id(1, std::vector<SolverInterface::Position>(8, {9.0f, 9.0f, 9.0f}));
    expect_near(sim().sa_x_frame[13], float3{9.0f, 9.0f, 9.0f}, 0.0f);
    for (size_t i = 0; i < body_dofs.size(); ++i) expect_near(sim().sa_q_frame[13 + i], body_dofs[i], 0.0f);

    expect_error([&] { solver.set_object_sim_result_by_registration_id(2, {}); },
                 "Input vertex count 0 does not match the number of vertices 4 for the mesh with registration id 2.");
    expect_error([&] { solver.set_object_sim_result_by_registration_id(4, lower); },
                 "Invalid registration_id 4. Out of range.");
}

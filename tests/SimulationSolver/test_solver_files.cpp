/*
 * Checks that positions and state survive the trip to OBJ and state files, and that bad files are
 * refused without a trace. Tests write known values into the solver's host arrays, save, edit or
 * reload the text, and compare the arrays again. The refusal tests compare them byte by byte with
 * an earlier copy, so a load that stopped halfway would show. SoftFixture has one DOF per vertex;
 * FacadeFixture adds a box with 8 vertices but 4 DOFs, which OBJ positions cannot describe.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;

namespace {

// The temporary stream closes the file at the end of the statement, so a load on the next line
// sees the whole text.
void write_text(const std::string& path, const std::string& text) { std::ofstream{path} << text; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Two cloths of 2 x 2 and 3 x 3 vertices: a scene whose DOFs are its
// vertices, so OBJ positions can be loaded.
struct SoftFixture : ::testing::Test {
    SolverInterface solver;
    TemporaryFolder folder{"files"};

    // The device comes before init_solver, which builds on it. 'a' gets id 0 and global vertices
    // 0-3, 'b' id 1 and vertices 4-12.
    void SetUp() override {
        solver.create_device("", "cpu");
        register_objects(solver, {test_scenes::cloth_grid(2, 1.0f, "a"), test_scenes::cloth_grid(3, 1.0f, "b")});
        init_solver(solver);
    }
    SimulationData<std::vector>& sim() { return solver.solver_data.host_sim_data; }
};

}  // namespace

// The 26 lines are: 0 a comment, 1 a header, 2-5 vertices, 6-7 faces, 8 the second header, 9-17
// vertices, 18-25 faces. OBJ counts vertices from 1 through the whole file, so the second cloth's
// local triangle (0, 3, 1) is written as 5 8 6.
TEST_F(SoftFixture, ObjResultFileNumbersVerticesAcrossObjects) {
    // These values show the number format: six significant digits, so a saved OBJ file can lose
    // the last bits of a float.
    sim().sa_x_frame[0] = float3{0.5f, -1.0f, 1e-7f};
    sim().sa_x_frame[1] = float3{1.0f / 3.0f, 0.0f, 2.0f};
    const std::string path = folder.file("result.obj");
    solver.save_mesh_to_obj(path);
    const std::vector<std::string> lines = lines_of(read_text(path));
    ASSERT_EQ(lines.size(), 1u + (1 + 4 + 2) + (1 + 9 + 8));
    EXPECT_EQ(lines[0], "# Simulated Reulst");
    EXPECT_EQ(lines[1], "o mesh_0");
    EXPECT_EQ(lines[2], "v 0.5 -1 1e-07");
    EXPECT_EQ(lines[3], "v 0.333333 0 2");
    EXPECT_EQ(lines[6], "f 1 3 2");
    EXPECT_EQ(lines[8], "o mesh_1");
    EXPECT_EQ(lines[18], "f 5 8 6");  // the second object's first face, ids after the first's four vertices
}

TEST_F(SoftFixture, ObjPositionsRoundTripAndOnlyVertexRecordsCount) {
    for (uint32_t g = 0; g < 13; ++g) sim().sa_x_frame[g] = float3{0.1f * float(g), 1.0f, -0.25f};
    const std::string path = folder.file("state.obj");
    solver.save_mesh_to_obj(path);
    solver.restart_system();

    // Normals and texture coordinates do not count as vertices.
    std::string text = read_text(path);
    // Both extra records begin with 'v', so a reader that looked at the first letter alone would
    // count 15 vertices instead of 13 and refuse the file.
    text.insert(text.find("o mesh_1"), "vn 0 1 0\nvt 0.5 0.5\n");
    write_text(path, text);
    solver.load_state_from_obj_file(path);
    for (uint32_t g = 0; g < 13; ++g) {
        EXPECT_NEAR(sim().sa_x_frame[g].x, 0.1f * float(g), 1e-6f);
        EXPECT_EQ(sim().sa_q_frame[g].y, 1.0f);
        EXPECT_EQ(sim().sa_q_frame[g].z, -0.25f);
    }
}

TEST_F(SoftFixture, BadObjPositionFilesChangeNothing) {
    const std::string good = folder.file("good.obj");
    solver.save_mesh_to_obj(good);
    const std::string text = read_text(good);
    const std::vector<float3> before = sim().sa_x_frame;

    struct Case {
        std::string name, content, message;
    };
    // Cuts at the first 'v' after the second header, leaving the first object whole and the second
    // without vertices: 4 of 13.
    const std::string truncated = text.substr(0, text.find("v", text.find("o mesh_1")));
    std::string other_scene = "o mesh_0\nv 0 0 0\nv 1 0 0\nv 0 0 1\n";
    std::string malformed = text;
    malformed.replace(malformed.find("v "), 2, "v nope ");
    // The second object's third vertex: global vertex 6.
    std::string not_finite = text;
    size_t at = not_finite.find("o mesh_1");
    // Each pass stops on the 'v' after the newline it found, so the next search cannot match the
    // same record again. Three passes reach local vertex 2 of 'b', global 4 + 2 = 6.
    for (int k = 0; k < 3; ++k) at = not_finite.find("\nv ", at) + 1;
    not_finite.replace(at, not_finite.find('\n', at) - at, "v 0 -inf 1");
    // The surplus case puts a bad 14th vertex after the last face: its own line error is expected,
    // not the count mismatch, and there is no object to name.
    const Case cases[] = {
        {"truncated", truncated, "Loaded vertex count 4 does not match the number of vertices 13 in the sim data."},
        {"other", other_scene, "Loaded vertex count 3 does not match the number of vertices 13 in the sim data."},
        {"malformed", malformed, "is not a vertex of three finite numbers: v nope "},
        {"not finite", not_finite,
         "is not a vertex of three finite numbers: v 0 -inf 1. It holds the position of vertex 2 of object 'b' "
         "(registration id 1); nothing was loaded."},
        {"surplus", text + "v 0 nan 0\n",
         "is not a vertex of three finite numbers: v 0 nan 0. It is past the 13 vertices of the scene; nothing was "
         "loaded."},
    };
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name + ".obj");
        write_text(path, c.content);
        if (c.message.starts_with("Loaded")) {
            expect_error([&] { solver.load_state_from_obj_file(path); }, c.message);
        } else {
            try {
                solver.load_state_from_obj_file(path);
                ADD_FAILURE() << c.name << " loaded";
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                EXPECT_TRUE(what.starts_with("Line ")) << what;
                EXPECT_NE(what.find(path), std::string::npos) << what;
                EXPECT_NE(what.find(c.message), std::string::npos) << what;
            }
        }
        // Comparing bytes avoids float equality, under which a NaN differs from itself and a
        // changed sign of zero goes unnoticed.
        EXPECT_EQ(0, std::memcmp(before.data(), sim().sa_x_frame.data(), before.size() * sizeof(float3))) << c.name;
    }
    const std::string missing = folder.file("missing/none.obj");
    expect_error([&] { solver.load_state_from_obj_file(missing); }, "Unable to open OBJ file: " + missing);
}

// The file comes from this very scene, so its 21 vertices are the right number. What stops the
// load is the array sizes: the scene has 9 + 4 + 4 = 17 DOFs, so positions cannot be copied into
// them one for one.
TEST_F(FacadeFixture, ObjPositionsNeverBecomeAffineBodyDofs) {
    TemporaryFolder folder{"obj_rigid"};
    const std::string path = folder.file("scene.obj");
    solver.save_mesh_to_obj(path);
    const std::vector<float3> q = sim().sa_q_frame, x = sim().sa_x_frame;
    expect_error([&] { solver.load_state_from_obj_file(path); },
                 "Size of position buffer and q buffer do not match in sim data. Cannot load OBJ file.");
    EXPECT_EQ(0, std::memcmp(q.data(), sim().sa_q_frame.data(), q.size() * sizeof(float3)));
    EXPECT_EQ(0, std::memcmp(x.data(), sim().sa_x_frame.data(), x.size() * sizeof(float3)));
}

// The test fills the DOF arrays and leaves sa_x_frame alone, so the vertex positions checked at
// the end must have been rebuilt by the load. Two headers and 2 x 17 rows make 36 lines, with the
// velocity header at index 18.
TEST_F(FacadeFixture, StateFileRoundTripRebuildsVertexPositionsOfBodies) {
    TemporaryFolder folder{"state"};
    auto& s = sim();
    const uint32_t d = s.num_verts_soft;
    for (uint32_t i = 0; i < s.num_dof; ++i) {
        s.sa_q_frame[i] = float3{0.5f * float(i), 1.0f / 3.0f, -2.0f};
        s.sa_q_v_frame[i] = float3{0.0f, -float(i), 1e-7f};
    }
    // Body DOFs (t, e_x, e_y, e_z): its vertices sit at t + template.
    s.sa_q_frame[d] = float3{1.0f, 2.0f, 3.0f};
    // Unit axes replace the rows left by the loop, which share y and z and would make a singular
    // map.
    s.sa_q_frame[d + 1] = float3{1.0f, 0.0f, 0.0f};
    s.sa_q_frame[d + 2] = float3{0.0f, 1.0f, 0.0f};
    s.sa_q_frame[d + 3] = float3{0.0f, 0.0f, 1.0f};
    const std::vector<float3> q = s.sa_q_frame, q_v = s.sa_q_v_frame;
    const std::string path = folder.file("nested/folder/frame.state");
    solver.save_current_frame_state_file(path);
    const std::vector<std::string> lines = lines_of(read_text(path));
    ASSERT_EQ(lines.size(), 2 + 2 * size_t(s.num_dof));
    EXPECT_EQ(lines[0], "o State");
    EXPECT_EQ(lines[1], "v 0 0.33333334 -2");  // the shortest digits that read back to the float
    EXPECT_EQ(lines[1 + s.num_dof], "o Velocity");
    EXPECT_EQ(lines[3 + s.num_dof], "v 0 -1 1e-07");

    solver.restart_system();
    solver.load_state_from_state_file(path);
    for (uint32_t i = 0; i < s.num_dof; ++i)
        for (int k = 0; k < 3; ++k) {
            // The tolerance grows with values above 1: a velocity of 16 is allowed 1.6e-4, small
            // entries 1e-5.
            EXPECT_NEAR(s.sa_q_frame[i][k], q[i][k], 1e-5f * std::max(1.0f, std::abs(q[i][k])));
            EXPECT_NEAR(s.sa_q_v_frame[i][k], q_v[i][k], 1e-5f * std::max(1.0f, std::abs(q_v[i][k])));
        }
    for (uint32_t g = 0; g < s.num_verts_soft; ++g) EXPECT_EQ(s.sa_x_frame[g].x, s.sa_q_frame[g].x);
    for (uint32_t g = s.num_verts_soft; g < s.num_verts; ++g)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(s.sa_x_frame[g][k], q[d][k] + s.sa_vert_template[g][k], 1e-6f);
}

TEST_F(FacadeFixture, StateFilesOfAnotherSceneOrTruncatedAreRefusedWhole) {
    TemporaryFolder folder{"state_bad"};
    const std::string good = folder.file("good.state");
    solver.save_current_frame_state_file(good);
    const std::vector<std::string> lines = lines_of(read_text(good));
    const uint32_t D = sim().num_dof;
    auto join = [](const std::vector<std::string>& l, size_t first, size_t last) {
        std::string text;
        for (size_t i = first; i < last; ++i) text += l[i] + "\n";
        return text;
    };
    const std::vector<float3> before = sim().sa_q_frame;
    struct Case {
        std::string name, content, message;
    };
    // Placed before the velocity header, the extra row is an 18th position; at the end it would be
    // a velocity.
    const std::string surplus = join(lines, 0, 1 + D) + "v 1 2 3\n" + join(lines, 1 + D, lines.size());
    const std::string good_text = join(lines, 0, lines.size());
    const auto repeat = [](const std::string& line, uint32_t n) {
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += line;
        return text;
    };
    // Dropping 3 of 36 lines leaves 17 - 3 = 14 velocities. After 15 good positions the next row
    // is DOF 15, which is the box's 15 - 13 = 2. The slip sections follow a complete good text, so
    // they alone can cause the refusal; ground slips are counted by vertex (21), not by DOF (17).
    const Case cases[] = {
        {"truncated", join(lines, 0, lines.size() - 3),
         "holds 14 DOF velocities, but the scene has 17; nothing was loaded."},
        {"short", join(lines, 0, 5), "holds 4 DOF positions, but the scene has 17; nothing was loaded."},
        {"surplus", surplus, "holds more DOF positions than the 17 of the scene; nothing was loaded."},
        {"malformed", "o State\nv 1 2\n",
         "is not a vertex of three finite numbers: v 1 2. It holds the position of vertex 0 of object 'upper' "
         "(registration id 0); nothing was loaded."},
        {"not finite", join(lines, 0, 1 + D) + "o Velocity\nv 0 0 0\nv 0 inf 0\n",
         "is not a vertex of three finite numbers: v 0 inf 0. It holds the velocity of vertex 1 of object 'upper' "
         "(registration id 0); nothing was loaded."},
        {"not finite body DOF", join(lines, 0, 1 + 15) + "v 1 nan 0\n",
         "is not a vertex of three finite numbers: v 1 nan 0. It holds the position of DOF 2 of body 'box' "
         "(registration id 1); nothing was loaded."},
        {"short ground slips", good_text + "o GroundSlip\nv 0 0 0\n",
         "holds 1 ground slips, but the scene has 21 vertices; nothing was loaded."},
        {"surplus ground slips", good_text + "o GroundSlip\n" + repeat("v 0 0 0\n", 22),
         "is not the ground slip of one of the scene's 21 vertices: v 0 0 0; nothing was loaded."},
        {"malformed pair slip", good_text + "o PairSlip\np 12 0 x 0\n",
         "is not a pair slip (key and three finite numbers): p 12 0 x 0; nothing was loaded."},
    };
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name + ".state");
        write_text(path, c.content);
        try {
            solver.load_state_from_state_file(path);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
        EXPECT_EQ(0, std::memcmp(before.data(), sim().sa_q_frame.data(), before.size() * sizeof(float3))) << c.name;
    }
    const std::string missing = folder.file("none.state");
    expect_error([&] { solver.load_state_from_state_file(missing); }, "Unable to open state file: " + missing);
}

// Rows before the first header are ignored, and a repeated header discards the section's earlier
// rows: had the three rows of 5 been kept, there would be 20 positions for 17 DOFs. Comments,
// blank lines and '\r\n' endings must not matter.
TEST_F(FacadeFixture, StateFileSectionsTolerateCommentsRestartsAndMissingVelocities) {
    TemporaryFolder folder{"state_sections"};
    const uint32_t D = sim().num_dof;
    std::string text = "v 9 9 9\n\no State # positions\n";
    for (uint32_t i = 0; i < 3; ++i) text += "v 5 5 5\n";
    text += "# header again: positions start over\no State\n";
    for (uint32_t i = 0; i < D; ++i) text += fmt::format("v {} 0 0\r\n", i);
    const std::string path = folder.file("positions_only.state");
    write_text(path, text);
    // Nonzero velocities beforehand show that a file without a velocity section sets them to zero
    // instead of keeping the old ones.
    sim().sa_q_v_frame.assign(D, float3{1.0f, 1.0f, 1.0f});
    solver.load_state_from_state_file(path);
    for (uint32_t i = 0; i < D; ++i) {
        EXPECT_EQ(sim().sa_q_frame[i].x, float(i));
        EXPECT_EQ(sim().sa_q_v_frame[i].x, 0.0f);
    }
    for (uint32_t g = 0; g < sim().num_verts; ++g) EXPECT_EQ(sim().sa_v_frame[g].y, 0.0f);
}

// The failed folder creation is only logged, and the exception comes from the open that follows,
// so both are checked.
TEST_F(FacadeFixture, SavesThatCannotWriteRaise) {
    TemporaryFolder folder{"save_fail"};
    // A regular file where the folder should be: the folder cannot be made and
    // the open fails.
    write_text(folder.file("blocker"), "x");
    const std::string path = folder.file("blocker/sub/out.obj");
    ::testing::internal::CaptureStderr();
    expect_error([&] { solver.save_mesh_to_obj(path); }, "Unable to open file: " + path);
    expect_error([&] { solver.save_current_frame_state_file(path); }, "Unable to open file: " + path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error creating directory: "), std::string::npos);
    // /dev/full can be opened but fails writes for lack of space, which reaches the separate error
    // for an unfinished write. Systems without it skip this part.
    if (std::filesystem::exists("/dev/full")) {
        expect_error([&] { solver.save_current_frame_state_file("/dev/full"); }, "Unable to write file: /dev/full");
    }
}

// A bare name has an empty parent path, so there is no folder to create and no error about one may
// be logged.
TEST_F(FacadeFixture, ABareFileNameSavesIntoTheWorkingFolder) {
    TemporaryFolder folder{"bare"};
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    ::testing::internal::CaptureStderr();
    solver.save_mesh_to_obj("bare.obj");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before the temporary folder goes.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "bare.obj"));
    EXPECT_EQ(log.find("Error creating directory"), std::string::npos);
}

// A NUL in a path would stop the file name there: two saves to "one\0A" and
// "one\0B" would both write "one", the second over the first.
TEST_F(FacadeFixture, PathsHoldingANulCharacterAreRefused) {
    TemporaryFolder folder{"nul"};
    const std::string good = folder.file("one");
    solver.save_current_frame_state_file(good);
    const std::string saved = read_text(good);
    // The NUL is appended as a one-character string, because the literal "\0B" would be read as an
    // empty C string and add nothing.
    const std::string path = good + std::string{'\0'} + "B";
    const std::string message = "Path '" + good + "\\0B' holds a NUL character; nothing was read or written.";
    const std::function<void()> calls[] = {
        [&] { solver.save_mesh_to_obj(path); },
        [&] { solver.save_current_frame_state_file(path); },
        [&] { solver.load_state_from_state_file(path); },
        [&] { solver.load_state_from_obj_file(path); },
    };
    for (const auto& call : calls) expect_error(call, message);
    // An OBJ save cut off at the NUL would have replaced the state text here.
    EXPECT_EQ(read_text(good), saved);
}

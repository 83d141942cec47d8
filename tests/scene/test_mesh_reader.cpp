/*
 * Feeds OBJ files to read_mesh_file and compares the resulting arrays, or the full error text,
 * with expected values. The ObjReader tests use fixtures from QLT_TEST_DATA_DIR, while the
 * CombinedObj tests write their own files in a temporary folder that is removed before and after
 * each test. Failures go through read_error, which turns the exception into a string and also
 * checks that the mesh stayed empty. The writer saveToOBJ_combined is checked against literal file
 * text and then by reading its output back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "scene/mesh_reader.h"
#include "scene/mesh_writer.h"

using namespace qlt::SimMesh;

namespace {

std::string data_path(const std::string& name) { return std::string(QLT_TEST_DATA_DIR) + "/" + name; }

// The mesh lives outside the try block so that it can still be inspected after the throw. If
// nothing is thrown, "no error" comes back and the caller's comparison fails with a readable
// difference. Exceptions other than std::runtime_error pass through and fail the test.
std::string read_error(const std::string& path) {
    TriangleMeshData mesh;
    try {
        read_mesh_file(path, mesh);
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty()) << "a failed read must leave the mesh untouched";
        return e.what();
    }
    return "no error";
}

TEST(ObjReader, QuadIsTriangulatedWithUvsNormalsAndMaterials) {
    TriangleMeshData mesh;
    ASSERT_TRUE(read_mesh_file(data_path("quad_uv.obj"), mesh));
    ASSERT_EQ(mesh.vertices.size(), 4u);
    EXPECT_EQ(mesh.vertices[2], (std::array<float, 3>{1, 0, 1}));
    // This must be an ASSERT, because the loop below indexes both faces.
    ASSERT_EQ(mesh.faces.size(), 2u);
    // The two triangles cover the quad: together they use every vertex and
    // share exactly one diagonal.
    EXPECT_EQ(mesh.edges.size(), 5u);
    // Of the five edges only the diagonal has a triangle on both sides; the four sides of the quad
    // are borders and form no dihedral pair.
    EXPECT_EQ(mesh.dihedral_edges.size(), 1u);
    EXPECT_TRUE(mesh.invalid_faces.empty());
    EXPECT_TRUE(mesh.has_uv);
    EXPECT_EQ(mesh.uvs, (std::vector<std::array<float, 2>>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    // Each vt is used by the vertex of the same number in this file.
    EXPECT_EQ(mesh.uv_to_vertex, (std::vector<uint32_t>{0, 1, 2, 3}));
    for (size_t f = 0; f < 2; ++f) {
        // Because texture coordinate i belongs to vertex i, this holds whichever diagonal the quad
        // was split along.
        EXPECT_EQ(mesh.face_uv_indices[f], mesh.faces[f]);
        EXPECT_EQ(mesh.face_normal_indices[f], (std::array<uint32_t, 3>{0, 0, 0}));
    }
    EXPECT_EQ(mesh.material_names, (std::vector<std::string>{"blue", "red"}));
    // The ids index material_names, so 1 means "red". Both triangles inherit the material of the
    // quad they came from.
    EXPECT_EQ(mesh.face_material_ids, (std::vector<uint32_t>{1, 1}));
}

TEST(ObjReader, DegenerateTriangleIsReportedAndSetAside) {
    TriangleMeshData mesh;
    // Capturing has to start before the read, since the report is printed while the file is being
    // loaded.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(read_mesh_file(data_path("degenerate.obj"), mesh));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Illigal Face Input 0 : 0/0/1");
    EXPECT_EQ(mesh.invalid_faces, (std::vector<std::array<uint32_t, 3>>{{0, 0, 1}}));
    // ~0u stands for "no index": the corners name no normal or texture coordinate, and the face
    // has no material. The invalid_* arrays run parallel to invalid_faces, one entry per set-aside
    // triangle.
    EXPECT_EQ(mesh.invalid_face_normal_indices, (std::vector<std::array<uint32_t, 3>>{{~0u, ~0u, ~0u}}));
    EXPECT_EQ(mesh.invalid_face_uv_indices, (std::vector<std::array<uint32_t, 3>>{{~0u, ~0u, ~0u}}));
    EXPECT_EQ(mesh.invalid_face_material_ids, (std::vector<uint32_t>{~0u}));
    EXPECT_EQ(mesh.faces, (std::vector<std::array<uint32_t, 3>>{{1, 3, 2}}));
    // One entry, not two: the per-face arrays leave out the set-aside triangle as well, so they
    // stay parallel to faces.
    EXPECT_EQ(mesh.face_material_ids, (std::vector<uint32_t>{~0u}));
    // The set-aside triangle takes part in no edge.
    EXPECT_EQ(mesh.edges, (std::vector<std::array<uint32_t, 2>>{{1, 2}, {1, 3}, {2, 3}}));
    EXPECT_FALSE(mesh.has_uv);
    EXPECT_TRUE(mesh.uvs.empty() && mesh.uv_to_vertex.empty());
}

TEST(ObjReader, CornersWithoutTextureIndexClaimNoUv) {
    TriangleMeshData mesh;
    ASSERT_TRUE(read_mesh_file(data_path("partial_vt.obj"), mesh));
    EXPECT_TRUE(mesh.has_uv);
    // First face: vt 2 -> vertex 0, then vt 1 -> vertex 1 and vertex 2 (last wins).
    EXPECT_EQ(mesh.uv_to_vertex, (std::vector<uint32_t>{2, 0}));
    // has_uv describes the mesh as a whole, so a single face may still lack texture indices; its
    // three corners then hold ~0u.
    EXPECT_EQ(mesh.face_uv_indices[1], (std::array<uint32_t, 3>{~0u, ~0u, ~0u}));
}

TEST(ObjReader, UnreadableFilesAreRuntimeErrors) {
    const std::string missing = data_path("no_such_mesh.obj");
    EXPECT_EQ(read_error(missing), "Cannot read OBJ file '" + missing + "': Cannot open file [" + missing + "]");
    const std::string bad = data_path("bad_index.obj");
    EXPECT_EQ(read_error(bad), "OBJ file '" + bad + "': face 0 of shape '' uses vertex 8 but the file has 3 vertices.");
}

class CombinedObj : public testing::Test {
protected:
    void SetUp() override {
        // CTest runs tests as parallel processes: the folder is per process.
        dir = std::filesystem::temp_directory_path() / ("qlt_combined_obj_" + std::to_string(::getpid()));
        // Clears leftovers of an earlier process that had the same id. The folder is not created
        // here, because the writer test needs it to be missing.
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(CombinedObj, FoldersAndBadFacesOrPositionsAreRuntimeErrors) {
    // The folder must exist for the next check to meet a folder instead of a missing path, and
    // std::ofstream below does not create folders itself.
    std::filesystem::create_directories(dir);
    EXPECT_EQ(read_error(dir.string()), "Cannot read OBJ file '" + dir.string() + "': it is not a regular file");

    const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "OBJ file '<path>': "
    };
    const Case cases[] = {
        // The library drops such quads; larger polygons it splits.
        {"quad", square + "f 1 2 3\nf 1 2 3 9\n", "face 1 of shape '' uses vertex 8 but the file has 4 vertices."},
        {"relative quad", square + "o cloth\nf 1 2 3 -9\n",
         "face 0 of shape 'cloth' uses vertex -5 but the file has 4 vertices."},
        {"pentagon", square + "v 0.5 1.5 0\nf 1 2 3 5 7\n",
         "face 0 of shape '' uses vertex 6 but the file has 5 vertices."},
        {"quad normal", square + "vn 0 0 1\nf 1//1 2//1 3//1 4//2\n",
         "face 0 of shape '' uses normal 1 but the file has 1 normals."},
        {"triangle uv", square + "vt 0 0\nf 1/1 2/1 3/3\n",
         "face 0 of shape '' uses texture coordinate 2 but the file has 1."},
        // The library would read these as 0.
        {"nan", square + "v 0 nan 0\nf 1 2 3\n", "vertex 4 has a non-finite position."},
        {"infinity", "v 0 0 0\r\n  v\t1 0 -Infinity\r\nv 1 1 0\r\nf 1 2 3\r\n", "vertex 1 has a non-finite position."},
        {"overflow", square + "v 0 0 1e39\nf 1 2 3\n", "vertex 4 has a non-finite position."},
        // The library would read these as 0 or cut them short.
        {"letters", "# a cloth\r\n" + square + "v 0 abc 0\nf 1 2 3\n",
         "line 6 is not a vertex of three numbers: v 0 abc 0"},
        {"two numbers", square + "\tv 1 2\nf 1 2 3\n", "line 5 is not a vertex of three numbers: \tv 1 2"},
        {"bare", "v 0 0 0\rv \rv 0 1 0\nf 1 2 3\n", "line 2 is not a vertex of three numbers: v "},
        {"trailing letters", square + "v 0 1.5m 0\nf 1 2 3\n", "line 5 is not a vertex of three numbers: v 0 1.5m 0"},
        {"two corners", square + "f 1 2 3\nf 1 2\n", "line 6 is not a face of three or more corners: f 1 2"},
        {"corner letters", square + "f 1 2 3x\n", "line 5 is not a face of three or more corners: f 1 2 3x"},
        {"zero corner", square + "f 1 2 0\n", "line 5 is not a face of three or more corners: f 1 2 0"},
        {"empty slot", square + "f 1/ 2/1 3/1\n", "line 5 is not a face of three or more corners: f 1/ 2/1 3/1"},
        {"four slots", square + "f 1/1/1/1 2 3\n", "line 5 is not a face of three or more corners: f 1/1/1/1 2 3"},
    };
    const std::string path = (dir / "bad.obj").string();
    for (const Case& c : cases) {
        // Binary mode keeps the carriage returns as written on every platform. The temporary
        // stream is destroyed at the end of the statement, so the file is flushed and closed
        // before it is read, and each case truncates the one before.
        std::ofstream(path, std::ios::binary) << c.text;
        EXPECT_EQ(read_error(path), "OBJ file '" + path + "': " + c.error) << c.name;
    }
    // Colours or a w after the position and "vn"/"vt" lines are not positions.
    std::ofstream(path) << "vn nan 0 1\nv 0 0 0 0.5 inf 1\nv +1 0 0 1\nv\t0 .5e1 -0.\t\nf 1 2 3\n";
    TriangleMeshData mesh;
    ASSERT_TRUE(read_mesh_file(path, mesh));
    // The forms +1, .5e1 (which is 5) and -0. are all accepted, and -0 compares equal to 0. The
    // inf among the trailing values of the first vertex is no error because it is not part of the
    // position.
    EXPECT_EQ(mesh.vertices, (std::vector<std::array<float, 3>>{{0, 0, 0}, {1, 0, 0}, {0, 5, 0}}));
    EXPECT_EQ(mesh.faces.size(), 1u);
}

TEST_F(CombinedObj, WritesGlobalIdsAndReadsBack) {
    // The last vertex is there to exercise number formatting: an exact fraction, a tiny value and
    // one with more than six digits.
    const std::vector<std::vector<std::array<float, 3>>> vertices{
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0.125f, 1e-7f, 123456.7f}}};
    const std::vector<std::vector<std::array<uint32_t, 3>>> faces{{{0, 1, 2}}, {{0, 1, 2}, {1, 3, 2}}};
    const std::string path = (dir / "nested" / "out.obj").string();
    ASSERT_TRUE(saveToOBJ_combined(vertices, faces, path));  // creates the missing folders

    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Face ids in the file are global and start at 1. mesh_1 follows three vertices, so its local
    // face (1, 3, 2) becomes 1+3+1, 3+3+1, 2+3+1 = 5 7 6. Numbers carry six significant digits,
    // which is why 123456.7 is written as 123457.
    EXPECT_EQ(text,
              "# Simulated by Quiltor\n"
              "o mesh_0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
              "o mesh_1\nv 0 0 1\nv 1 0 1\nv 0 1 1\nv 0.125 1e-07 123457\nf 4 5 6\nf 5 7 6\n");

    TriangleMeshData mesh;
    ASSERT_TRUE(read_mesh_file(path, mesh));
    ASSERT_EQ(mesh.vertices.size(), 7u);
    // Reading merges both objects into one mesh with ids from 0, so 5 7 6 comes back as (4, 6, 5).
    // Positions are not compared here, as the six-digit text does not preserve every float.
    EXPECT_EQ(mesh.faces, (std::vector<std::array<uint32_t, 3>>{{0, 1, 2}, {3, 4, 5}, {4, 6, 5}}));
}

TEST_F(CombinedObj, RejectsInconsistentInputAndUnwritablePaths) {
    auto error_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string path = (dir / "out.obj").string();
    EXPECT_EQ(error_of([&] { saveToOBJ_combined({{{0, 0, 0}}}, {}, path); }),
              "Cannot write OBJ file '" + path + "': 1 vertex lists but 0 face lists.");
    EXPECT_EQ(error_of([&] { saveToOBJ_combined({{{0, 0, 0}}}, {{{0, 0, 1}}}, path); }),
              "Cannot write OBJ file '" + path + "': face 0 of mesh 0 uses vertex 1 but the mesh has 1 vertices.");
    // Neither rejected call may leave a file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A folder standing at the target path cannot be opened for writing, whatever the user's
    // permissions. The empty lists passed below agree with each other, so the failure comes from
    // opening the file.
    std::filesystem::create_directories(dir / "taken");
    EXPECT_EQ(error_of([&] { saveToOBJ_combined({}, {}, (dir / "taken").string()); }),
              "Unable to open file: " + (dir / "taken").string());
}

}  // namespace

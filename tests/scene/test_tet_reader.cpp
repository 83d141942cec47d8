/*
 * Reads tetrahedral meshes in the VTK and .t formats and checks the vertices, the tetrahedra and
 * the exact text printed to stderr. Unlike the OBJ reader, these functions report failure by
 * returning false after printing a message, so the tests capture stderr around each such call.
 * Both readers fill vectors owned by the caller.
 */
#include <gtest/gtest.h>

#include "scene/tet_reader.h"

using namespace qlt::SimMesh;

namespace {

std::string data_path(const std::string& name) { return std::string(QLT_TEST_DATA_DIR) + "/" + name; }

using Verts = std::vector<std::array<float, 3>>;
using Tets = std::vector<std::array<uint32_t, 4>>;

const Verts unit_tet{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

TEST(TetReader, VtkPointsMayWrapAcrossLinesAndOutputsAreAppended) {
    // Both vectors start with one entry that must survive, which shows that the reader appends
    // instead of replacing.
    Verts vertices{{9, 9, 9}};
    Tets tets{{7, 7, 7, 7}};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(read_tet_file_vtk(data_path("single_tet.vtk"), vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Verts expected{{9, 9, 9}};
    expected.insert(expected.end(), unit_tet.begin(), unit_tet.end());
    EXPECT_EQ(vertices, expected);
    // The ids are stored as the file numbers them, from 0; they are not shifted by the vertex that
    // was already in the list.
    EXPECT_EQ(tets, (Tets{{7, 7, 7, 7}, {0, 1, 2, 3}}));
}

// One broken file with the output expected for it; VtkFailures runs once per entry.
struct BadFile {
    const char* file;
    const char* message;  // after the data folder path where the message names the file
    // When true, the path and a line end are added to message. When false, message is the complete
    // output, including its own line end if it has one.
    bool names_path;
};

class VtkFailures : public testing::TestWithParam<BadFile> {};

TEST_P(VtkFailures, ReportOnStderrAndReturnFalse) {
    const BadFile& c = GetParam();
    const std::string path = data_path(c.file);
    Verts vertices;
    Tets tets;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_tet_file_vtk(path, vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.message) + (c.names_path ? path + "\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(TetReader, VtkFailures,
                         testing::Values(BadFile{"no_such.vtk", "Error opening file: ", true},
                                         BadFile{"triangle_cell.vtk", "Invalid number of points in cell 1\n", false},
                                         BadFile{"short_points.vtk", "Error reading vertex coordinates from file ", true},
                                         BadFile{"no_cells.vtk", "Input Tetrahedral Mesh is Empty!!!", false}),
                         [](const testing::TestParamInfo<BadFile>& info) {
                             // GoogleTest does not accept a dot in a parameter name, so the
                             // extension is cut off: "no_such.vtk" becomes "no_such".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(TetReader, DotTFileInAnyLineOrderWithWindowsLineEnds) {
    Verts vertices;
    Tets tets;
    ASSERT_TRUE(read_tet_file_t(data_path("two_tets_crlf.t"), vertices, tets));
    Verts expected = unit_tet;
    expected.push_back({1, 1, 1});
    // The file lists its lines in mixed order, yet the vertices must come out in the order of
    // their ids.
    EXPECT_EQ(vertices, expected);
    EXPECT_EQ(tets, (Tets{{0, 1, 2, 3}, {1, 2, 3, 4}}));
}

TEST(TetReader, DotTFailures) {
    Verts vertices;
    Tets tets;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_tet_file_t(data_path("no_such.t"), vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file " + data_path("no_such.t") + "\n");
    // A negative id is not silently wrapped to a huge one; what came before stays.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_tet_file_t(data_path("negative_id.t"), vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error reading tetrahedron data from file " + data_path("negative_id.t") + "\n");
    // The missing file above added nothing, so this one vertex was read from negative_id.t before
    // the bad line stopped the reader.
    EXPECT_EQ(vertices.size(), 1u);
    EXPECT_TRUE(tets.empty());
}

TEST(TetReader, FoldersFailLikeMissingFiles) {
    // On Linux a file stream can open a folder and then fails at the first read. Both readers must
    // still report this as a failure to open, with the same text as for a missing file.
    const std::string folder = QLT_TEST_DATA_DIR;
    Verts vertices;
    Tets tets;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_tet_file_t(folder, vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file " + folder + "\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_tet_file_vtk(folder, vertices, tets));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file: " + folder + "\n");
}

}  // namespace

/*
 * Checks the export of one intersection contour as two submeshes, one per side, in an OBJ file.
 * The fixture writes a contour and its edge-face pairs straight into the solver's host arrays,
 * without a collision pass. Each test then calls export_contour_submeshes and judges the returned
 * path, the lines of the file or the error text. The tests work on the fixture's solver state and
 * temporary folder, so a test that damages the contour has to set it up again before the next
 * export.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;

namespace {

// The edge's two vertices come first, then the face's three. An index may carry the top bit: the
// fixture sets it on 1 and 12, and the expected file still holds those vertices, so the exporter
// has to mask it off.
CollisionPair::EfPair ef_pair(uint32_t e0, uint32_t e1, uint32_t f0, uint32_t f1, uint32_t f2) {
    CollisionPair::EfPair p;
    p.indices = {e0, e1, f0, f1, f2};
    return p;
}

// Edges of cloth "upper" (vertices 0-8) cross faces of cloth "lower"
// (vertices 9-12, faces (9, 11, 10) and (10, 11, 12)); the edges lie on side 0.
struct ContourFixture : FacadeFixture {
    TemporaryFolder folder{"contour"};

    void SetUp() override {
        FacadeFixture::SetUp();
        set_contour();
    }
    // Replaces whole lists instead of editing them, so a second call also undoes a resized side
    // list, an extra contour or a changed pair count.
    void set_contour() {
        auto& collision = solver.solver_data.host_collision_data;
        auto& u = solver.solver_data.host_untangling_data;
        u.intersection_contours = {{0, 1}};
        // One entry per counted pair: 0 puts the pair's edge on side 0 and its face on side 1.
        u.ef_pair_mesh_index.assign(2, 0u);
        // As after a pass: two pairs counted in a list that keeps its capacity.
        collision.narrow_phase_list_ef = {ef_pair(0, 1 | 0x80000000u, 9, 11, 10), ef_pair(1, 4, 10, 11, 12 | 0x80000000u)};
        // Slots 2 to 15 lie past the count, which makes an index such as 7 readable in the list
        // and still invalid.
        collision.narrow_phase_list_ef.resize(16);
        collision.narrow_phase_collision_count[1] = 2;
    }
    std::vector<std::string> export_lines(uint32_t rings) {
        const auto paths = solver.export_contour_submeshes(folder.path.string(), 0, rings);
        EXPECT_EQ(paths, (std::vector<std::string>{fmt::format("{}/export_contour_0_ring_{}.obj",
                                                               folder.path.string(), rings)}));
        // EXPECT_EQ goes on after a mismatch, so at(0) turns an empty result into an exception
        // instead of an undefined read.
        std::ifstream in{paths.at(0)};
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

}  // namespace

// Vertices 0, 1 and 4 take the file's numbers 1 to 3, so 9 to 12 become 4 to 7: face (9, 11, 10)
// is written as 4 6 5 and (10, 11, 12) as 5 6 7.
TEST_F(ContourFixture, BothSidesAreWrittenWithFileWideVertexNumbers) {
    const std::vector<std::string> lines = export_lines(0);
    const std::vector<std::string> expected{
        "# contour submesh export", "o contour_0_ring_0", "# side 0, mesh 0",
        "v 0 1 0",  "v 0.5 1 0", "v 0.5 1 0.5",  // seeds 0, 1, 4 and no face among them alone
        "# side 1, mesh 2",
        "v 0 2 0", "v 1 2 0", "v 0 2 1", "v 1 2 1",
        "f 4 6 5", "f 5 6 7"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(export_lines(0), expected);  // the same file again
}

TEST_F(ContourFixture, RingsGrowWithinTheSidesMesh) {
    const std::vector<std::string> lines = export_lines(1);
    size_t side0_vertices = 0, side0_faces = 0;
    // Starts behind the three heading lines and stops at the heading of side 1, so only side 0 is
    // counted.
    for (size_t i = 3; i < lines.size() && lines[i] != "# side 1, mesh 2"; ++i) {
        side0_vertices += lines[i].starts_with("v ");
        side0_faces += lines[i].starts_with("f ");
    }
    // One ring around {0, 1, 4} reaches every vertex of the 3 x 3 grid but
    // the far corner 8, and every face that avoids it.
    EXPECT_EQ(side0_vertices, 8u);
    // The grid's 4 cells give 8 triangles, and corner 8 belongs to just one of them.
    EXPECT_EQ(side0_faces, 7u);
    // Growth never leaves the mesh: the lower cloth is already whole.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("v "); }),
              8 + 4);
}

TEST_F(ContourFixture, RequestsThatNameNoValidContourRaiseBeforeWriting) {
    auto& u = solver.solver_data.host_untangling_data;
    auto& pairs = solver.solver_data.host_collision_data.narrow_phase_list_ef;
    struct Case {
        std::function<void()> prepare;
        uint32_t contour;
        std::string message;
    };
    // Each entry breaks one property of the valid contour. With a count of 3, for example, the two
    // side entries no longer cover the counted pairs.
    const Case cases[] = {
        {[&] { u.intersection_contours.clear(); }, 0,
         "No intersection contours available. Run collision detection or a simulation step first."},
        {[&] { u.intersection_contours.push_back({}); }, 5, "Contour index 5 is out of range [0, 2)."},
        {[&] { u.intersection_contours.push_back({}); }, 1, "Contour 1 is empty."},
        {[&] { solver.solver_data.host_collision_data.narrow_phase_collision_count[1] = 3; }, 0,
         "Contour export requires ef_pair_mesh_index to be populated on host."},
        {[&] { u.ef_pair_mesh_index.resize(8); u.intersection_contours[0].push_back(7); }, 0,
         "Contour 0 references invalid pair index 7."},  // past the count, inside the capacity
        {[&] { u.ef_pair_mesh_index[1] = 2; }, 0, "Contour 0 pair 1 has invalid side index 2."},
        {[&] { pairs[1] = ef_pair(9, 10, 0, 1, 3); }, 0, "Contour 0 mixes multiple edge objects on side 0: 0 vs 1."},
        {[&] { pairs[1] = ef_pair(2, 5, 0, 1, 3); }, 0, "Contour 0 mixes multiple face objects on side 1: 1 vs 0."},
        {[&] { pairs[1] = ef_pair(2, 5, 10, 11, 40); }, 0,
         "Contour 0 references vertex 40 beyond the 21 vertices of the scene."},
    };
    for (const Case& c : cases) {
        set_contour();
        c.prepare();
        try {
            solver.export_contour_submeshes(folder.path.string(), c.contour, 1);
            ADD_FAILURE() << "exported: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
        // An empty folder shows that the request was refused before a file was created.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path)) << c.message;
    }
    set_contour();
    // A regular file stands where the folder should be, so nothing can be created below it. This
    // has to follow the loop, which expects an empty folder.
    std::ofstream{folder.file("blocker")} << "x";
    const std::string blocked = folder.file("blocker");
    EXPECT_THROW(solver.export_contour_submeshes(blocked, 0, 0), std::runtime_error);
}

TEST_F(ContourFixture, AnEmptyFolderMeansTheWorkingFolder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    // Four contours make index 3 valid, and its number differs from the ring count 2, so swapped
    // numbers in the file name would show.
    solver.solver_data.host_untangling_data.intersection_contours = {{0}, {0}, {0}, {0, 1}};
    const auto paths = solver.export_contour_submeshes("", 3, 2);
    // The working folder belongs to the whole process, so it is put back before the checks.
    std::filesystem::current_path(previous);
    EXPECT_EQ(paths, (std::vector<std::string>{"./export_contour_3_ring_2.obj"}));
    EXPECT_TRUE(std::filesystem::exists(folder.path / "export_contour_3_ring_2.obj"));
}

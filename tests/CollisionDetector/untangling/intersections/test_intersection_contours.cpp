// Contours and their classes on small hand-built intersections, and the
// component search's order and side labels.
#include <gtest/gtest.h>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using untangling_test::Rig;

// Checks how edge-face pairs are grouped into contours, labelled by side and classified. The
// parameterised test takes three scenes through detection, contour construction and
// classification, and expects one contour of a given class from each. The other two tests bypass
// the scenes: one feeds a small graph to the flood fill, the other feeds boundary flags and labels
// to the classifier. Side labels are relative to a contour's first pair, so 0 and 1 are not mesh
// ids.
struct ContourCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    ContourType type;
};

class ContourScenes : public ::testing::TestWithParam<ContourCase> {};

TEST_P(ContourScenes, OneContourOfTheExpectedClassWithConsistentSideLabels) {
    Rig rig(GetParam().build(6));
    rig.detect_and_preprocess();
    // Needs the adjacency from the preprocessing, and the classification after it needs the
    // contours built here.
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    rig.resolver.host_identify_contour_type(rig.device, rig.stream);
    const auto& u = rig.host_untangling;
    const uint32_t n = rig.ef_count();
    // Fatal, because the checks below index contour 0.
    ASSERT_EQ(u.intersection_contours.size(), 1u);
    EXPECT_EQ(u.contour_count[0], 1u);
    EXPECT_EQ(u.intersection_contours[0].size(), n);
    EXPECT_EQ(u.intersection_contours[0][0], 0u);
    const ContourInfo& info = u.contour_infos[0];
    EXPECT_EQ(info.pair_count, n);
    EXPECT_EQ(info.type, GetParam().type);
    // Without loop vertices, label 0 marks the pairs whose edge lies on the
    // first pair's mesh.
    const auto& mesh_of_edge = rig.host_mesh.sa_edge_mesh_id;
    const auto& keys = rig.host_collision.narrow_phase_list_ef_indices;
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(u.ef_pair_contour_index[i], 0u);
        EXPECT_EQ(u.ef_pair_mesh_index[i], mesh_of_edge[keys[i].x] == mesh_of_edge[keys[0].x] ? 0u : 1u);
    }
    switch (info.type) {
        case ContourType::Closed:
            EXPECT_TRUE(info.boundary_pairs.empty());
            EXPECT_EQ(info.mesh_closed, (std::array<bool, 2>{true, true}));
            break;
        case ContourType::BBII: {
            ASSERT_EQ(info.boundary_pairs.size(), 2u);
            const uint32_t side = u.ef_pair_mesh_index[info.boundary_pairs[0]];
            EXPECT_EQ(u.ef_pair_mesh_index[info.boundary_pairs[1]], side);
            // The curve runs from border to border of the mesh whose edges end it, so only that
            // side is closed. With side = 1 this gives {false, true}.
            EXPECT_EQ(info.mesh_closed, (std::array<bool, 2>{side == 0, side == 1}));
            break;
        }
        case ContourType::BIBI:
            ASSERT_EQ(info.boundary_pairs.size(), 2u);
            EXPECT_NE(u.ef_pair_mesh_index[info.boundary_pairs[0]], u.ef_pair_mesh_index[info.boundary_pairs[1]]);
            // One end lies on the border of each mesh, so the curve closes off neither.
            EXPECT_EQ(info.mesh_closed, (std::array<bool, 2>{false, false}));
            break;
        default: FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ContourScenes,
    ::testing::Values(ContourCase{"box_through_cloth", untangling_scenes::box_through_cloth, ContourType::Closed},
                      ContourCase{"vertical_through_horizontal", untangling_scenes::vertical_through_horizontal,
                                  ContourType::BBII},
                      ContourCase{"crossing_squares", untangling_scenes::crossing_squares, ContourType::BIBI}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntersectionContours, ComponentsStartAtTheirLowestPairAndFlipLabelsAcrossFaces) {
    // 0 - 3 - 1 (flip on 3-1), 2 alone, 4 - 5 (flip).
    const std::vector<std::vector<uint32_t>> adj{{3}, {3}, {}, {1, 0}, {5}, {4}};
    // Runs parallel to adj: flips[i][k] tells whether the label changes on the step from i to
    // adj[i][k].
    const std::vector<std::vector<uint32_t>> flips{{0}, {1}, {}, {1, 0}, {1}, {1}};
    std::vector<uint32_t> labels;
    const auto contours = contour_flood_filling_template(adj, flips, labels);
    EXPECT_EQ(contours, (std::vector<std::vector<uint32_t>>{{0, 3, 1}, {2}, {4, 5}}));
    // Pair 3 is reached from 0 without a flip and keeps 0; pair 1 is reached from 3 with a flip
    // and gets 1. Each new component starts again at 0.
    EXPECT_EQ(labels, (std::vector<uint32_t>{0, 1, 0, 0, 0, 1}));
    EXPECT_TRUE(contour_flood_filling_template({}, {}, labels).empty());
    // The six labels of the previous call must be cleared, not kept.
    EXPECT_TRUE(labels.empty());
}

TEST(IntersectionContours, ClassTableOverBoundaryAndLoopCounts) {
    // Pairs 0-3 ordinary, 4-5 loop-vertex pairs; labels per pair.
    const std::vector<uint32_t> labels{0, 1, 0, 1, 1, 0};
    struct Row {
        std::vector<uint32_t> pairs;
        std::vector<uint8_t> boundary;
        ContourType type;
        std::array<bool, 2> closed;
    };
    // The class follows from the number of boundary and loop-vertex pairs: 0 and 0 is Closed, 0
    // and 1 Eight, 0 and 2 LL, 1 and 1 BLI, 2 and 1 Cross. Two boundary pairs without a loop
    // vertex are told apart by their labels: different gives BIBI, equal gives BBII. One or three
    // boundary pairs without a loop vertex fit no class.
    const std::vector<Row> rows{
        {{0, 1}, {0, 0, 0, 0, 0, 0}, ContourType::Closed, {true, true}},
        {{0, 4}, {0, 0, 0, 0, 0, 0}, ContourType::Eight, {true, true}},
        {{0, 4, 5}, {0, 0, 0, 0, 0, 0}, ContourType::LL, {true, true}},
        {{0, 4}, {1, 0, 0, 0, 0, 0}, ContourType::BLI, {false, false}},
        {{0, 1, 4}, {1, 1, 0, 0, 0, 0}, ContourType::Cross, {true, false}},
        {{0, 1}, {1, 1, 0, 0, 0, 0}, ContourType::BIBI, {false, false}},
        {{1, 3}, {0, 1, 0, 1, 0, 0}, ContourType::BBII, {false, true}},
        {{0}, {1, 0, 0, 0, 0, 0}, ContourType::Undefined, {false, false}},
        {{0, 1, 2}, {1, 1, 1, 0, 0, 0}, ContourType::Undefined, {false, false}},
    };
    for (const Row& row : rows) {
        // The 4 is the index of the first loop-vertex pair, and the 0 selects the only contour in
        // the list.
        const ContourInfo info = identify_contour_type(row.boundary, labels, {row.pairs}, 4, 0);
        EXPECT_EQ(info.type, row.type) << contour_type_name(row.type);
        EXPECT_EQ(info.mesh_closed, row.closed) << contour_type_name(row.type);
        EXPECT_EQ(info.pair_count, row.pairs.size());
    }
    EXPECT_STREQ(contour_type_name(ContourType::Undefined), "Undifined");
}

}  // namespace
}  // namespace qlt

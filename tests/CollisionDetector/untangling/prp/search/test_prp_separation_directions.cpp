// Candidate separation directions on symmetric cases: boundary clouds with
// known principal axes, the empty and one-sided contours, the global
// direction, the weighted mean and least-spread direction, the eigen
// fallbacks and the fatal inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"

namespace qlt {
namespace {

using tavra::float3;

// A mesh record with the given vertex positions (current = rest) and areas.
struct DirectionWorld {
    MeshData<std::vector> mesh;
    SimulationData<std::vector> sim;
    explicit DirectionWorld(std::vector<float3> x, float area = 1.0f) {
        mesh.num_verts = uint32_t(x.size());
        mesh.sa_vert_area.assign(x.size(), area);
        sim.sa_x = std::move(x);
    }
};

bool same_direction(const float3& a, const float3& b) { return tavra::length(a - b) < 1e-5f; }
bool same_axis(const float3& a, const float3& b) { return same_direction(a, b) || same_direction(a, -b); }

TEST(PrpSeparationDirections, PrincipalAxesOfASymmetricCloudSmallestFirst) {
    // Spread 3 along x, 2 along z, 1 along y around the origin; the heavy
    // vertex 0 pulls side 0's centroid and the mesh's towards +x.
    DirectionWorld w({float3{3, 0, 0}, float3{-3, 0, 0}, float3{0, 0, 2}, float3{0, 0, -2}, float3{0, 1, 0},
                      float3{0, -1, 0}, float3{4, 0, 0}});
    w.mesh.sa_vert_area[6] = 1e-8f;
    w.mesh.sa_vert_area[0] = 1.0f + 0.5f * 7;  // pulls the centroid to +x
    const std::array<std::vector<uint32_t>, 2> boundary{{{0, 1, 2, 3}, {4, 5}}};
    const std::vector<float3> points{float3{0, 0, 0}};
    const std::vector<float3> dirs = get_raycasting_direction(points, {}, boundary, &w.sim, &w.mesh);
    ASSERT_EQ(dirs.size(), 10u);
    for (const float3& d : dirs) EXPECT_NEAR(tavra::length(d), 1.0f, 1e-6f);
    EXPECT_TRUE(same_axis(dirs[0], float3{0, 1, 0}));
    EXPECT_TRUE(same_axis(dirs[2], float3{0, 0, 1}));
    EXPECT_TRUE(same_axis(dirs[4], float3{1, 0, 0}));
    for (int k = 0; k < 6; k += 2) EXPECT_TRUE(same_direction(dirs[k + 1], -dirs[k])) << k;
    // Side centroids: side 0 leans to +x (the heavier vertex 0), side 1 sits
    // on the centre, so it falls back to the largest axis.
    EXPECT_TRUE(same_direction(dirs[6], float3{-1, 0, 0}));
    EXPECT_TRUE(same_axis(dirs[7], float3{1, 0, 0}));
    EXPECT_TRUE(same_direction(dirs[8], float3{-1, 0, 0}));
    EXPECT_TRUE(same_direction(dirs[9], float3{1, 0, 0}));
}

TEST(PrpSeparationDirections, EmptySidesUseTheFallbackBasis) {
    DirectionWorld w({float3{1, 2, 3}});
    const std::array<std::vector<uint32_t>, 2> none{};
    // The contour centre on the mesh centroid: no global direction either.
    const std::vector<float3> dirs = get_raycasting_direction({float3{1, 2, 3}}, {}, none, &w.sim, &w.mesh);
    const std::vector<float3> expected{float3{0, 1, 0}, float3{0, -1, 0}, float3{1, 0, 0}, float3{-1, 0, 0},
                                       float3{0, 0, 1}, float3{0, 0, -1}, float3{1, 0, 0}, float3{0, 0, 1}};
    ASSERT_EQ(dirs.size(), expected.size());
    for (size_t k = 0; k < dirs.size(); k++) EXPECT_TRUE(all(dirs[k] == expected[k])) << k;
    // A mesh without vertices gives no global direction.
    DirectionWorld empty({});
    EXPECT_EQ(get_raycasting_direction({float3{5, 0, 0}}, {}, none, &empty.sim, &empty.mesh).size(), 8u);
    EXPECT_FALSE(prp_mesh_weighted_centroid(&empty.sim, &empty.mesh).usable);
    EXPECT_EQ(get_raycasting_direction({float3{5, 0, 0}}, {}, none, &w.sim, &w.mesh).size(), 10u);
}

TEST(PrpSeparationDirections, OneVertexOfZeroAreaCentresTheSideOnTheContour) {
    // One side with a single zero-area vertex: weight 1e-8, not above the
    // threshold, so that side's centroid is the centre and it takes its axis.
    DirectionWorld w({float3{0, 0, 0}, float3{2, 0, 0}, float3{0, 1, 0}}, 0.0f);
    const std::array<std::vector<uint32_t>, 2> boundary{{{1}, {0, 2}}};
    const std::vector<float3> dirs = get_raycasting_direction({float3{0, 0, 0}}, {}, boundary, &w.sim, &w.mesh);
    const Eigen::Matrix3f axes = compute_all_eigenvectors([&] {
        Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
        m(0, 0) = 4e-8f, m(1, 1) = 1e-8f;
        return m;
    }());
    ASSERT_GE(dirs.size(), 8u);
    EXPECT_TRUE(same_direction(dirs[6], float3{axes(0, 1), axes(1, 1), axes(2, 1)})) << "side 0 takes the middle axis";
    EXPECT_TRUE(same_direction(dirs[7], float3{0, -1, 0})) << "side 1: (0, 0, 0) minus its centroid (0, 0.5, 0)";
}

TEST(PrpSeparationDirections, WeightedMeanAndLeastSpread) {
    const std::vector<float3> v{float3{0, 0, 0}, float3{4, 0, 0}};
    EXPECT_TRUE(all(get_weighted_mean(v, {}) == float3{2, 0, 0}));
    EXPECT_TRUE(all(get_weighted_mean(v, {3, 1}) == float3{1, 0, 0}));
    EXPECT_TRUE(all(get_weighted_mean(v, {0, 0}) == float3{2, 0, 0})) << "weights summing to 0: the plain mean";
    // Points in the plane z = 1: least spread along z.
    const std::vector<float3> plane{float3{0, 0, 1}, float3{1, 0, 1}, float3{0, 2, 1}, float3{3, 3, 1}};
    EXPECT_TRUE(same_axis(compute_inner_lda_direction(plane, {}), float3{0, 0, 1}));
    EXPECT_TRUE(same_axis(compute_inner_lda_direction(plane, {1, 2, 3, 4}), float3{0, 0, 1}));
    EXPECT_TRUE(all(compute_inner_lda_direction({float3{1, 1, 1}, float3{1, 1, 1}}, {}) == float3{0, 1, 0}));
    EXPECT_TRUE(all(compute_inner_lda_direction({float3{1, 1, 1}}, {2}) == float3{0, 1, 0}));
}

TEST(PrpSeparationDirections, EigenFallbacksAndUsableDirections) {
    Eigen::Matrix3f m = Eigen::Matrix3f::Identity();
    m(1, 2) = m(2, 1) = std::numeric_limits<float>::infinity();
    Eigen::Matrix3f vectors;
    Eigen::Vector3f values;
    EXPECT_FALSE(eigen_decomposition_symmetric(m, vectors, values));
    EXPECT_TRUE(vectors.isIdentity());
    EXPECT_TRUE(values.isZero());
    Eigen::Matrix3f basis;
    basis << 0, 1, 0, 1, 0, 0, 0, 0, 1;
    EXPECT_EQ(compute_all_eigenvectors(m), basis);
    EXPECT_EQ(compute_all_eigenvectors(Eigen::Matrix3f::Zero()), basis);
    Eigen::Matrix3f diag = Eigen::Vector3f(3, 1, 2).asDiagonal();
    ASSERT_TRUE(eigen_decomposition_symmetric(diag, vectors, values));
    EXPECT_EQ(values, Eigen::Vector3f(1, 2, 3));

    EXPECT_TRUE(is_usable_direction(float3{0, 0, 1e-5f}));
    EXPECT_FALSE(is_usable_direction(float3{0, 0, 1e-6f}));
    EXPECT_FALSE(is_usable_direction(float3{std::numeric_limits<float>::quiet_NaN(), 1, 0}));
    std::vector<float3> list;
    append_normalized_direction(list, float3{0, 0, 1e-7f});
    EXPECT_TRUE(list.empty());
    append_normalized_direction(list, float3{0, 3, 4});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(same_direction(list[0], float3{0, 0.6f, 0.8f}));
    EXPECT_TRUE(all(list[1] == -list[0]));
}

TEST(PrpSeparationDirectionsDeathTest, MissingPointsAreFatal) {
    EXPECT_DEATH(get_weighted_mean({}, {}), "get_weighted_mean requires at least one value\\.");
    EXPECT_DEATH(get_weighted_mean({float3{1, 0, 0}}, {1, 2}), "get_weighted_mean value count 1 != weight count 2\\.");
    EXPECT_DEATH(compute_inner_lda_direction({}, {}), "Cannot compute LDA direction with zero points\\.");
}

}  // namespace
}  // namespace qlt

/*
 * Checks the closest-point weights and squared distances of point-edge, point-triangle and
 * edge-edge pairs, which exist once on float3 and once on Eigen vectors. The typed tests reach
 * both versions through two structs of static functions with the same signatures, and compare them
 * with a double-precision oracle or with distances worked out by hand. The plain tests pin what an
 * oracle cannot: exact weights, degenerate inputs, thresholds and which of several equally near
 * candidates wins. Each test builds its own inputs, and the random ones use fixed seeds, so the
 * tests may run in any order.
 */
#include "Solver/CollisionDetector/distance.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CollisionDetector/geometry_oracles.h"

namespace qlt {
namespace {

using tavra::float2;
using tavra::float3;
using tavra::float4;
using test::to_d;

Eigen::Vector3f to_e(const float3& v) { return {v.x, v.y, v.z}; }

// The two twins behind one interface, so every oracle test runs on both.
struct KernelForm {
    static float pt_d2(const float3& p, const float3& a, const float3& b, const float3& c) {
        return distance::point_triangle_distance_squared_unclassified(p, a, b, c);
    }
    static float4 ee_coeff(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
        return distance::edge_edge_distance_coeff_unclassified(p0, p1, q0, q1);
    }
    static float ee_d2(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
        return distance::edge_edge_distance_squared_unclassified(p0, p1, q0, q1);
    }
};
struct HostForm {
    static float pt_d2(const float3& p, const float3& a, const float3& b, const float3& c) {
        return host_distance::point_triangle_distance_squared_unclassified(to_e(p), to_e(a), to_e(b), to_e(c));
    }
    static float4 ee_coeff(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
        // The weights come back in the argument order p0, p1, q0, q1, and are copied to float4 so
        // that the typed tests can index both forms alike.
        const Eigen::Vector4f c =
            host_distance::edge_edge_distance_coeff_unclassified(to_e(p0), to_e(p1), to_e(q0), to_e(q1));
        return {c[0], c[1], c[2], c[3]};
    }
    static float ee_d2(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
        return host_distance::edge_edge_distance_squared_unclassified(to_e(p0), to_e(p1), to_e(q0), to_e(q1));
    }
};

// An empty fixture: it only carries the type parameter. Each TYPED_TEST below runs once per entry
// of Forms, with the struct available as TypeParam.
template <typename Form>
class DistanceTwins : public ::testing::Test {};
using Forms = ::testing::Types<KernelForm, HostForm>;
TYPED_TEST_SUITE(DistanceTwins, Forms);

float3 random_point(std::mt19937& rng, float scale = 1.0f) {
    std::uniform_real_distribution<float> u(-scale, scale);
    return {u(rng), u(rng), u(rng)};
}

// Squared distances agree with the double reference to a float rounding budget
// relative to the size of the configuration.
void expect_close_d2(float got, double want, double scale2, const char* what, int i) {
    // The bound is absolute, not relative to `want`, since touching pairs have a distance near 0.
    // With the scale2 of 16 used below it is about 3.2e-5.
    EXPECT_NEAR(got, want, 2e-6 * scale2 + 1e-12) << what << " case " << i;
}

TEST(PointEdgeCoeff, FootUnclampedAndDegenerateThresholds) {
    // Beyond e1: s = 2, returned unclamped by both twins.
    const float3 e0{0, 0, 0}, e1{1, 0, 0}, p{2, 1, 0};
    // The weights are (1 - s, s): -1 * e0 + 2 * e1 = (2, 0, 0), the foot of p on the infinite
    // line. A caller that needs the closest point of the segment must clamp them itself.
    const float2 k = distance::point_edge_distance_coeff(p, e0, e1);
    EXPECT_EQ(k.x, -1.0f);
    EXPECT_EQ(k.y, 2.0f);
    const Eigen::Vector2f h = host_distance::point_edge_distance_coeff(to_e(p), to_e(e0), to_e(e1));
    EXPECT_EQ(h[0], -1.0f);
    EXPECT_EQ(h[1], 2.0f);

    // Squared length 5e-8 lies between the host threshold (1e-8) and the kernel's (2^-23).
    const float len = std::sqrt(5e-8f);
    const float3 f1{len, 0, 0}, q{0.25f * len, 1, 0};
    // q projects to a quarter of the edge. The kernel form treats the edge as degenerate and
    // answers with its midpoint, while the host form still solves for s = 0.25.
    const float2 kk = distance::point_edge_distance_coeff(q, e0, f1);
    EXPECT_EQ(kk.x, 0.5f);
    EXPECT_EQ(kk.y, 0.5f);
    const Eigen::Vector2f hh = host_distance::point_edge_distance_coeff(to_e(q), to_e(e0), to_e(f1));
    EXPECT_NEAR(hh[1], 0.25f, 1e-5f);

    // The tests are strict: a squared length equal to the threshold is degenerate.
    const float3 g1{0x1p-12f, 0x1p-12f, 0};
    // Each component squares to 2^-24, so the sum is exactly 2^-23. This is an ASSERT because the
    // next check says nothing about the boundary unless the squared length sits right on it.
    ASSERT_EQ(tavra::dot(g1, g1), 1.1920929e-7f);
    EXPECT_EQ(distance::point_edge_distance_coeff(q, e0, g1).x, 0.5f);
}

TEST(PointTriangleCoeff, DegenerateTriangleKeepsPlaneWeights) {
    // Collinear vertices on the x axis: det is exactly 0.
    const float3 t0{0, 0, 0}, t1{1, 0, 0}, t2{2, 0, 0}, p{0.5f, 1, 0};
    const float3 w = distance::point_triangle_distance_coeff(p, t0, t1, t2);
    // All three are a third; 0.33333328 is what float arithmetic gives for 1 - y - z. No weight is
    // negative, so the unclassified form below returns the same bits.
    EXPECT_EQ(w.x, 0.33333328f);
    EXPECT_EQ(w.y, 0.33333334f);
    EXPECT_EQ(w.z, 0.33333334f);
    const float3 wu = distance::point_triangle_distance_coeff_unclassified(p, t0, t1, t2);
    EXPECT_EQ(wu.x, w.x);
    EXPECT_EQ(wu.y, w.y);
    EXPECT_EQ(wu.z, w.z);
    // Both twins measure to that point.
    const float3 foot = w.x * t0 + w.y * t1 + w.z * t2;
    // The foot is the centroid, about (1, 0, 0), which gives 0.25 + 1 = 1.25. This is the pinned
    // result for a triangle without area, not the minimum over it, which is 1 at (0.5, 0, 0).
    const float want = tavra::dot(foot - p, foot - p);
    EXPECT_FLOAT_EQ(KernelForm::pt_d2(p, t0, t1, t2), want);
    EXPECT_FLOAT_EQ(HostForm::pt_d2(p, t0, t1, t2), want);
}

struct PointTriangleCase {
    const char* name;
    float3 p, t0, t1, t2;
    float3 weights;  // of the closest point on the closed triangle
    float d2;
};

TEST(PointTriangleCoeff, RegionsByHand) {
    const PointTriangleCase cases[] = {
        {"interior", {0.25f, 0.25f, 2}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.25f, 0.25f}, 4.0f},
        {"on edge t0-t1 counts as inside", {0.5f, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}, 0.0f},
        {"beyond edge t0-t1", {0.5f, -1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}, 1.0f},
        {"vertex region of t2", {-1, 3, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5.0f},
        {"vertex region of t0", {-1, -1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, 3.0f},
        // Obtuse corner at t2: the projection's weights (-4.5, -5, 10.5) name edge
        // t1-t2 first, whose closest point t2 is at d^2 = 1.25; edge t0-t2 is nearer.
        {"obtuse corner", {0.5f, -1, 0}, {1, 0, 0}, {-1, 0.2f, 0}, {0, 0, 0}, {0.5f, 0, 0.5f}, 1.0f},
    };
    for (const auto& c : cases) {
        // Weights are compared for the kernel form only; the host form is held to the same cases
        // through its distance.
        const float3 w = distance::point_triangle_distance_coeff_unclassified(c.p, c.t0, c.t1, c.t2);
        EXPECT_NEAR(w.x, c.weights.x, 1e-6f) << c.name;
        EXPECT_NEAR(w.y, c.weights.y, 1e-6f) << c.name;
        EXPECT_NEAR(w.z, c.weights.z, 1e-6f) << c.name;
        EXPECT_NEAR(KernelForm::pt_d2(c.p, c.t0, c.t1, c.t2), c.d2, 1e-6f) << c.name;
        EXPECT_NEAR(HostForm::pt_d2(c.p, c.t0, c.t1, c.t2), c.d2, 1e-6f) << c.name;
    }
}

TYPED_TEST(DistanceTwins, PointTriangleMatchesClosedTriangleMinimum) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 4000; i++) {
        float3 t0 = random_point(rng), t1 = random_point(rng), t2 = random_point(rng);
        // Puts t2 close to the segment t0-t1, giving a sliver in which a negative weight need not
        // name the nearest edge.
        if (i % 4 == 1) t2 = t0 + (t1 - t0) * u(rng) + random_point(rng, 0.05f);  // obtuse at t2
        if (i % 4 == 2) t2 = t0 + (t1 - t0) * (1.0f + u(rng)) + random_point(rng, 0.05f);  // obtuse at t1
        float3 p = random_point(rng, 2.0f);
        // Here i % 4 is 3, so the triangle is a plain random one; the on-edge case below has i % 4
        // equal to 1 and so lands on a sliver. Each occurs 250 times.
        if (i % 16 == 3) p = t1;                      // coincident with a vertex
        if (i % 16 == 5) p = t0 + 0.5f * (t2 - t0);  // on an edge
        const double want = test::point_triangle_dist2(to_d(p), to_d(t0), to_d(t1), to_d(t2));
        expect_close_d2(TypeParam::pt_d2(p, t0, t1, t2), want, 16.0, "point-triangle", i);
    }
}

TYPED_TEST(DistanceTwins, SegmentSegmentMatchesClosedSegmentMinimum) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 4000; i++) {
        float3 p0 = random_point(rng), p1 = random_point(rng), q0 = random_point(rng), q1 = random_point(rng);
        // Five of the eight residues build a special configuration, 500 cases each; 0, 6 and 7
        // keep the random segments.
        switch (i % 8) {
            case 1:  // exactly parallel, offset sideways and along
                q0 = p0 + float3{0.3f, -0.2f, 0.1f};
                q1 = p1 + float3{0.3f, -0.2f, 0.1f};
                break;
            case 2:  // collinear
                // Both parameters lie in [-0.5, 1.5), so the segments may overlap, contain one
                // another or lie apart on the line.
                q0 = p0 + (p1 - p0) * (2.0f * u(rng) - 0.5f);
                q1 = p0 + (p1 - p0) * (2.0f * u(rng) - 0.5f);
                break;
            case 3:  // a shared end point
                q0 = p1;
                break;
            case 4:  // a zero-length segment
                q1 = q0;
                break;
            case 5:  // antiparallel
                q0 = p1 + float3{0, 0, 0.5f};
                q1 = p0 + float3{0, 0, 0.5f};
                break;
            default:
                break;
        }
        const double want = test::segment_segment_dist2(to_d(p0), to_d(p1), to_d(q0), to_d(q1));
        expect_close_d2(TypeParam::ee_d2(p0, p1, q0, q1), want, 16.0, "segment-segment", i);
        const float4 c = TypeParam::ee_coeff(p0, p1, q0, q1);
        for (int k = 0; k < 4; k++) {
            // Unlike the point-edge weights, these must stay in [0, 1] with no tolerance, even for
            // parallel and zero-length input.
            EXPECT_GE(c[k], 0.0f) << i;
            EXPECT_LE(c[k], 1.0f) << i;
        }
    }
}

struct SegmentCase {
    const char* name;
    float3 p0, p1, q0, q1;
    float d2;
};

TYPED_TEST(DistanceTwins, SegmentSegmentByHand) {
    const SegmentCase cases[] = {
        {"crossing X", {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, 0.0f},
        {"skew above", {-1, 0, 0}, {1, 0, 0}, {0, -1, 2}, {0, 1, 2}, 4.0f},
        {"parallel side by side", {0, 0, 0}, {2, 0, 0}, {0.5f, 1, 0}, {1.5f, 1, 0}, 1.0f},
        {"parallel, disjoint along", {0, 0, 0}, {1, 0, 0}, {3, 1, 0}, {4, 1, 0}, 5.0f},
        {"end points meet beyond the lines' solution", {0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 5, 0}, 2.0f},
        // Squared distances above 1e8: the nearest candidate must still win.
        {"distant pair", {0, 0, 0}, {1e5f, 0, 0}, {3e5f, 2e4f, 0}, {3e5f, 9e4f, 0}, 4.04e10f},
    };
    // In the "end points meet" case the lines cross at (2, 0, 0), outside both segments, so the
    // answer comes from p1 and q0: 1 + 1 = 2.
    for (const auto& c : cases) {
        // Absolute near zero and relative for large values: the distant pair gets about 40400,
        // some ten float steps at 4.04e10.
        EXPECT_NEAR(TypeParam::ee_d2(c.p0, c.p1, c.q0, c.q1), c.d2, 1e-6f * (1.0f + c.d2)) << c.name;
        // Swapping the segments gives the same distance.
        EXPECT_NEAR(TypeParam::ee_d2(c.q0, c.q1, c.p0, c.p1), c.d2, 1e-6f * (1.0f + c.d2)) << c.name;
    }
}

TEST(EdgeEdgeCoeff, CrossingAndCandidateOrder) {
    const float4 x = distance::edge_edge_distance_coeff_unclassified({-1, 0, 0}, {3, 0, 0}, {0, -1, 0}, {0, 3, 0});
    // The segments cross at the origin, a quarter of the way along each, so the start points weigh
    // 0.75 and the end points 0.25.
    EXPECT_FLOAT_EQ(x.x, 0.75f);
    EXPECT_FLOAT_EQ(x.y, 0.25f);
    EXPECT_FLOAT_EQ(x.z, 0.75f);
    EXPECT_FLOAT_EQ(x.w, 0.25f);

    // Parallel side by side: candidates p0 and q0 are both at distance 1; p0 comes first.
    const float4 k = distance::edge_edge_distance_coeff_unclassified({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0});
    // p1 facing q1 is just as near, with weights (0, 1, 0, 1). A different tie-break would change
    // these values but leave the distance at 1.
    EXPECT_EQ(k.x, 1.0f);
    EXPECT_EQ(k.y, 0.0f);
    EXPECT_EQ(k.z, 1.0f);
    EXPECT_EQ(k.w, 0.0f);

    // The lines' coefficients alone stay at (0.5, ...) when they are parallel.
    const float4 l = distance::edge_edge_distance_coeff({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0});
    EXPECT_EQ(l.x, 0.5f);
    EXPECT_EQ(l.w, 0.5f);
}

TEST(Solve2x2, SingularLeavesOutputAndNaNCountsAsSolvable) {
    // 7 and 8 are markers that show whether a failed solve wrote to x. The first matrix has
    // determinant 1 * 4 - 2 * 2 = 0.
    tavra::float2 x{7, 8};
    EXPECT_FALSE(distance::solve(tavra::make_float2x2(1, 2, 2, 4), {1, 1}, x));
    EXPECT_EQ(x.x, 7.0f);
    EXPECT_EQ(x.y, 8.0f);
    EXPECT_TRUE(distance::solve(tavra::make_float2x2(2, 1, 1, 2), {3, 3}, x));
    EXPECT_FLOAT_EQ(x.x, 1.0f);
    EXPECT_FLOAT_EQ(x.y, 1.0f);
    // Comparisons with NaN are false, so a NaN determinant does not count as singular. A true
    // result therefore does not promise a finite x.
    EXPECT_TRUE(distance::solve(tavra::make_float2x2(NAN, 0, 0, 1), {1, 1}, x));
}

}  // namespace
}  // namespace qlt

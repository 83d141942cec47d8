#include "Solver/CollisionDetector/geometry/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "CollisionDetector/geometry/geometry_oracles.h"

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
        const Eigen::Vector4f c =
            host_distance::edge_edge_distance_coeff_unclassified(to_e(p0), to_e(p1), to_e(q0), to_e(q1));
        return {c[0], c[1], c[2], c[3]};
    }
    static float ee_d2(const float3& p0, const float3& p1, const float3& q0, const float3& q1) {
        return host_distance::edge_edge_distance_squared_unclassified(to_e(p0), to_e(p1), to_e(q0), to_e(q1));
    }
};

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
    EXPECT_NEAR(got, want, 2e-6 * scale2 + 1e-12) << what << " case " << i;
}

TEST(PointEdgeCoeff, FootUnclampedAtEveryLength) {
    // Beyond e1: s = 2, returned unclamped by both twins.
    const float3 e0{0, 0, 0}, e1{1, 0, 0}, p{2, 1, 0};
    const float2 k = distance::point_edge_distance_coeff(p, e0, e1);
    EXPECT_EQ(k.x, -1.0f);
    EXPECT_EQ(k.y, 2.0f);
    const Eigen::Vector2f h = host_distance::point_edge_distance_coeff(to_e(p), to_e(e0), to_e(e1));
    EXPECT_EQ(h[0], -1.0f);
    EXPECT_EQ(h[1], 2.0f);

    // Short segments keep their foot in both twins, down to lengths far below any
    // scene's: a quarter of the way along, at lengths 1e-4 to 1e-15.
    for (const float len : {1e-4f, std::sqrt(5e-8f), 1e-7f, 1e-15f}) {
        const float3 f1{len, 0, 0}, q{0.25f * len, 1, 0};
        EXPECT_NEAR(distance::point_edge_distance_coeff(q, e0, f1).y, 0.25f, 1e-6f) << len;
        EXPECT_NEAR(host_distance::point_edge_distance_coeff(to_e(q), to_e(e0), to_e(f1))[1], 0.25f, 1e-6f) << len;
    }
    // Only a segment of zero length has no foot.
    const float2 z = distance::point_edge_distance_coeff(p, e1, e1);
    EXPECT_EQ(z.x, 0.5f);
    EXPECT_EQ(z.y, 0.5f);
}

TEST(PointTriangleCoeff, DegenerateTriangleIsMeasuredAsItsEdges) {
    // Collinear vertices on the x axis: no plane, so the plane weights are the centroid.
    const float3 t0{0, 0, 0}, t1{1, 0, 0}, t2{2, 0, 0};
    const float3 w = distance::point_triangle_distance_coeff({0.5f, 1, 0}, t0, t1, t2);
    EXPECT_EQ(w.x, 0.33333328f);
    EXPECT_EQ(w.y, 0.33333334f);
    EXPECT_EQ(w.z, 0.33333334f);
    // On the closed triangle a point is measured to the nearest edge, never the centroid.
    const float3 wu = distance::point_triangle_distance_coeff_unclassified({0, 0.1f, 0}, t0, t1, t2);
    EXPECT_EQ(wu.x, 1.0f);
    EXPECT_EQ(wu.y, 0.0f);
    EXPECT_EQ(wu.z, 0.0f);
    EXPECT_FLOAT_EQ(KernelForm::pt_d2({0, 0.1f, 0}, t0, t1, t2), 0.01f);
    EXPECT_FLOAT_EQ(HostForm::pt_d2({0, 0.1f, 0}, t0, t1, t2), 0.01f);
    EXPECT_FLOAT_EQ(KernelForm::pt_d2({1.5f, 1, 0}, t0, t1, t2), 1.0f);
    EXPECT_FLOAT_EQ(HostForm::pt_d2({3, 0, 1}, t0, t1, t2), 2.0f);
    // Two coincident vertices, and all three.
    EXPECT_FLOAT_EQ(KernelForm::pt_d2({-1, 1, 0}, t0, t0, t2), 2.0f);
    EXPECT_FLOAT_EQ(HostForm::pt_d2({1, 1, 1}, t1, t1, t1), 2.0f);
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
        if (i % 4 == 1) t2 = t0 + (t1 - t0) * u(rng) + random_point(rng, 0.05f);  // obtuse at t2
        if (i % 4 == 2) t2 = t0 + (t1 - t0) * (1.0f + u(rng)) + random_point(rng, 0.05f);  // obtuse at t1
        float3 p = random_point(rng, 2.0f);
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
        switch (i % 8) {
            case 1:  // exactly parallel, offset sideways and along
                q0 = p0 + float3{0.3f, -0.2f, 0.1f};
                q1 = p1 + float3{0.3f, -0.2f, 0.1f};
                break;
            case 2:  // collinear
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
            EXPECT_GE(c[k], 0.0f) << i;
            EXPECT_LE(c[k], 1.0f) << i;
        }
    }
}

// Configurations where a float formulation can lose the closest point: slivers,
// collapsed triangles and nearly parallel crossing segments, each also scaled by
// 1e-3 and 1e3. Sizes are about 1 before scaling.
struct HardCase {
    float3 x[4];
    bool triangle;  // point-triangle (x0; x1, x2, x3), else segments (x0, x1; x2, x3)
};

float3 unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> n;
    const float3 v{n(rng), n(rng), n(rng)};
    return v / tavra::length(v);
}

std::vector<HardCase> hard_cases() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::vector<HardCase> cases;
    // Slivers of height/base 1e-3 down to 1e-7 and collapsed triangles, with the
    // apex over the base or beyond its ends (obtuse); points within 0.05 of them.
    const float heights[] = {1e-3f, 1e-4f, 1e-5f, 1e-7f, 0.0f};
    for (int i = 0; i < 6000; i++) {
        const float3 c = random_point(rng), dir = unit_vector(rng);
        float3 side = tavra::cross(dir, unit_vector(rng));
        side = side / tavra::length(side);
        const float h = heights[i % 5];
        const float3 t0 = c - 0.5f * dir, t1 = c + 0.5f * dir;
        const float3 t2 = c + (1.4f * u01(rng) - 0.7f) * dir + h * side;
        const float a = u01(rng), b = u01(rng) * (1.0f - a);
        const float3 on = a * t0 + b * t1 + (1.0f - a - b) * t2;
        const float3 p = on + 0.05f * u01(rng) * (i % 3 == 0 ? side : unit_vector(rng));
        cases.push_back({{p, t0, t1, t2}, true});
    }
    // Segments crossing at angles from 1e-2 rad to exactly parallel, with gaps from
    // 0 to 1e-2 between them, crossing inside both or beyond an end.
    const float angles[] = {1e-2f, 9e-3f, 1e-3f, 1e-4f, 1e-6f, 0.0f};
    const float gaps[] = {0.0f, 1e-6f, 1e-4f, 1e-2f};
    for (int i = 0; i < 6000; i++) {
        const float3 c = random_point(rng), dir = unit_vector(rng);
        float3 side = tavra::cross(dir, unit_vector(rng));
        side = side / tavra::length(side);
        const float3 normal = tavra::cross(dir, side);
        const float th = angles[i % 6], gap = gaps[(i / 6) % 4];
        const float3 dir_b = std::cos(th) * dir + std::sin(th) * side;
        const float sa = 1.2f * u01(rng) - 0.1f, sb = 1.2f * u01(rng) - 0.1f;  // crossing parameters
        const float la = 0.5f + u01(rng), lb = 0.5f + u01(rng);
        const float3 p0 = c - sa * la * dir, p1 = p0 + la * dir;
        const float3 q0 = c + gap * normal - sb * lb * dir_b, q1 = q0 + lb * dir_b;
        cases.push_back({{p0, p1, q0, q1}, false});
    }
    return cases;
}

// Distances agree with the double reference within 2e-6 of the configuration's
// size at every scale: about 32 roundings, where the reference's own float input
// already differs from the configuration described by one rounding.
TYPED_TEST(DistanceTwins, HardCasesMatchReferenceAtEveryScale) {
    const std::vector<HardCase> cases = hard_cases();
    for (const float scale : {1.0f, 1e-3f, 1e3f}) {
        for (size_t i = 0; i < cases.size(); i++) {
            float3 x[4];
            for (int k = 0; k < 4; k++) x[k] = cases[i].x[k] * scale;
            const bool tri = cases[i].triangle;
            const double want = tri ? test::point_triangle_dist2(to_d(x[0]), to_d(x[1]), to_d(x[2]), to_d(x[3]))
                                    : test::segment_segment_dist2(to_d(x[0]), to_d(x[1]), to_d(x[2]), to_d(x[3]));
            const float got = tri ? TypeParam::pt_d2(x[0], x[1], x[2], x[3]) : TypeParam::ee_d2(x[0], x[1], x[2], x[3]);
            const double err = std::abs(std::sqrt(double(got)) - std::sqrt(want)) / scale;
            ASSERT_LE(err, 2e-6) << (tri ? "point-triangle" : "segment-segment") << " case " << i << " scale "
                                 << scale << ": " << std::sqrt(double(got)) << " vs " << std::sqrt(want);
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
        // 0.009 rad apart, crossing 1e-4 above each other at their midpoints.
        {"nearly parallel crossing", {-1, 0, 0}, {1, 0, 0}, {-0.99995950f, -0.0089998785f, 1e-4f},
         {0.99995950f, 0.0089998785f, 1e-4f}, 1e-8f},
        // Squared distances above 1e8: the nearest candidate must still win.
        {"distant pair", {0, 0, 0}, {1e5f, 0, 0}, {3e5f, 2e4f, 0}, {3e5f, 9e4f, 0}, 4.04e10f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(TypeParam::ee_d2(c.p0, c.p1, c.q0, c.q1), c.d2, 1e-6f * (1.0f + c.d2)) << c.name;
        // Swapping the segments gives the same distance.
        EXPECT_NEAR(TypeParam::ee_d2(c.q0, c.q1, c.p0, c.p1), c.d2, 1e-6f * (1.0f + c.d2)) << c.name;
    }
}

TEST(EdgeEdgeCoeff, CrossingAndCandidateOrder) {
    const float4 x = distance::edge_edge_distance_coeff_unclassified({-1, 0, 0}, {3, 0, 0}, {0, -1, 0}, {0, 3, 0});
    EXPECT_FLOAT_EQ(x.x, 0.75f);
    EXPECT_FLOAT_EQ(x.y, 0.25f);
    EXPECT_FLOAT_EQ(x.z, 0.75f);
    EXPECT_FLOAT_EQ(x.w, 0.25f);

    // Parallel side by side: candidates p0 and q0 are both at distance 1; p0 comes first.
    const float4 k = distance::edge_edge_distance_coeff_unclassified({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0});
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
    tavra::float2 x{7, 8};
    EXPECT_FALSE(distance::solve(tavra::make_float2x2(1, 2, 2, 4), {1, 1}, x));
    EXPECT_EQ(x.x, 7.0f);
    EXPECT_EQ(x.y, 8.0f);
    EXPECT_TRUE(distance::solve(tavra::make_float2x2(2, 1, 1, 2), {3, 3}, x));
    EXPECT_FLOAT_EQ(x.x, 1.0f);
    EXPECT_FLOAT_EQ(x.y, 1.0f);
    EXPECT_TRUE(distance::solve(tavra::make_float2x2(NAN, 0, 0, 1), {1, 1}, x));
}

}  // namespace
}  // namespace qlt

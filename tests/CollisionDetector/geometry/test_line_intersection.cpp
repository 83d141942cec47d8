/*
 * Tests segment against triangle and ray against triangle intersection, first on cases with known
 * answers and then on random input. The hand cases run at three scales and also check that a miss
 * leaves the outputs alone. The random test has no reference solution: it rebuilds the hit point
 * from both the segment and the triangle, then reverses the segment and expects the same point.
 * The ray test covers the direction of the returned normal and the far limit.
 */
#include "Solver/CollisionDetector/geometry/line_intersection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qlt {
namespace {

using tavra::float3;

// The triangle lies in the plane z = 0, where a point (x, y) has weights (1 - x - y, x, y) for A,
// B and C. At (0.2, 0.3) that is (0.5, 0.2, 0.3).
const float3 A{0, 0, 0}, B{1, 0, 0}, C{0, 1, 0};
// Values no hit can produce, since t and the weights of a hit lie between 0 and 1; any write on a
// miss therefore shows.
const float3 untouched{-7, -7, -7};
constexpr float untouched_t = -3.0f;

struct SegmentCase {
    const char* name;
    float3 p, q, a, b, c;
    bool hit;
    // Fraction of the way from p to q. Going from z = -1 to z = 3, the plane z = 0 is reached at t
    // = 1/4.
    float t;       // when hit
    // Weights in the order the vertices are passed, so swapping b and c swaps the last two.
    float3 bary;   // when hit
};

TEST(LineIntersection, CasesByHand) {
    const float tiny = 1e-7f;
    // End points on the plane count as hits, but the triangle's border does not: edges, vertices
    // and a weight of 5e-7 are all misses. Degenerate shapes and NaN must give a miss as well.
    const SegmentCase cases[] = {
        {"through the interior", {0.25f, 0.25f, 1}, {0.25f, 0.25f, -1}, A, B, C, true, 0.5f, {0.5f, 0.25f, 0.25f}},
        {"from below, other face", {0.2f, 0.3f, -1}, {0.2f, 0.3f, 3}, A, B, C, true, 0.25f, {0.5f, 0.2f, 0.3f}},
        {"ends on the plane", {0.25f, 0.25f, 1}, {0.25f, 0.25f, 0}, A, B, C, true, 1.0f, {0.5f, 0.25f, 0.25f}},
        {"starts on the plane", {0.25f, 0.25f, 0}, {0.25f, 0.25f, 2}, A, B, C, true, 0.0f, {0.5f, 0.25f, 0.25f}},
        {"b and c swapped", {0.2f, 0.3f, 1}, {0.2f, 0.3f, -1}, A, C, B, true, 0.5f, {0.5f, 0.3f, 0.2f}},
        {"stops short", {0.25f, 0.25f, 2}, {0.25f, 0.25f, 1}, A, B, C, false, 0, {}},
        {"misses beside", {1, 1, 1}, {1, 1, -1}, A, B, C, false, 0, {}},
        {"through an edge", {0.5f, 0, 1}, {0.5f, 0, -1}, A, B, C, false, 0, {}},
        {"through a vertex", {0, 0, 1}, {0, 0, -1}, A, B, C, false, 0, {}},
        {"within the margin of an edge", {0.5f, 5e-7f, 1}, {0.5f, 5e-7f, -1}, A, B, C, false, 0, {}},
        {"in the plane", {-1, 0.25f, 0}, {2, 0.25f, 0}, A, B, C, false, 0, {}},
        {"parallel within tolerance", {-1, 0.25f, 1e-7f}, {2, 0.25f, -1e-7f}, A, B, C, false, 0, {}},
        {"degenerate segment", {0.25f, 0.25f, tiny}, {0.25f, 0.25f, -tiny}, A, B, C, false, 0, {}},
        {"zero-area triangle", {0.5f, 0.5f, 1}, {0.5f, 0.5f, -1}, A, B, {2, 0, 0}, false, 0, {}},
        {"collapsed triangle", {0, 0, 1}, {0, 0, -1}, A, A, A, false, 0, {}},
        {"NaN end point", {0.25f, 0.25f, 1}, {NAN, 0.25f, -1}, A, B, C, false, 0, {}},
    };
    // Every tolerance is relative: the same answers for the cases scaled by 1e-3 and 1e3.
    for (const float scale : {1.0f, 1e-3f, 1e3f})
        for (const auto& c : cases) {
            // Reset for each case, so that a value left by an earlier hit cannot be mistaken for a
            // write on a miss.
            float3 bary = untouched;
            float t = untouched_t;
            // All five points are scaled together, which changes neither t nor the weights, so one
            // table of expected values serves every scale.
            const bool hit = distance::LineIntersection(c.p * scale, c.q * scale, c.a * scale, c.b * scale,
                                                        c.c * scale, bary, t);
            ASSERT_EQ(hit, c.hit) << c.name << " scale " << scale;
            if (!hit) {
                // A miss writes nothing.
                EXPECT_EQ(t, untouched_t) << c.name;
                EXPECT_EQ(bary.x, untouched.x) << c.name;
                continue;
            }
            EXPECT_NEAR(t, c.t, 1e-6f) << c.name << " scale " << scale;
            EXPECT_NEAR(bary.x, c.bary.x, 1e-6f) << c.name << " scale " << scale;
            EXPECT_NEAR(bary.y, c.bary.y, 1e-6f) << c.name << " scale " << scale;
            EXPECT_NEAR(bary.z, c.bary.z, 1e-6f) << c.name << " scale " << scale;
        }
}

float3 random_point(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    return {u(rng), u(rng), u(rng)};
}

TEST(LineIntersection, HitsAreConsistentAndReversible) {
    std::mt19937 rng(5);
    int hits = 0;
    for (int i = 0; i < 5000; i++) {
        const float3 p = random_point(rng), q = random_point(rng), a = random_point(rng), b = random_point(rng),
                     c = random_point(rng);
        float3 w;
        float t;
        if (!distance::LineIntersection(p, q, a, b, c, w, t)) continue;
        hits++;
        ASSERT_TRUE(t >= 0.0f && t <= 1.0f) << i;
        // A hit is strictly inside, so even the smallest weight keeps a distance from zero; the
        // bound sits above the 5e-7 rejected in the hand cases.
        EXPECT_GE(std::min({w.x, w.y, w.z}), 0.9e-6f) << i;
        EXPECT_NEAR(w.x + w.y + w.z, 1.0f, 1e-6f) << i;
        // The same point computed two ways, from t along the segment and from the weights on the
        // triangle; they agree only if both outputs are right.
        const float3 on_segment = p + t * (q - p), on_triangle = w.x * a + w.y * b + w.z * c;
        EXPECT_LT(tavra::length(on_segment - on_triangle), 1e-4f) << i;
        // The reversed segment finds the same point at 1 - t; it may miss only where
        // the crossing sits on the rounding edge of the interior margin.
        float3 w2;
        float t2;
        if (distance::LineIntersection(q, p, a, b, c, w2, t2)) {
            EXPECT_NEAR(t2, 1.0f - t, 1e-4f) << i;
            // Reversal changes t but not the weights, because the triangle's vertices are passed
            // in the same order.
            EXPECT_NEAR(w2.y, w.y, 1e-4f) << i;
        }
    }
    // Misses skip every check in the loop, so without this count a function that never reports a
    // hit would pass.
    EXPECT_GT(hits, 100);
}

TEST(RayTriangleIntersection, NormalFacesTheIncomingRay) {
    using Tol = distance::detail::TRayTriangleIntersectionDefaultToleranceProvider;
    // The ray starts 2 units from the plane on either side: dz = -1 starts at z = 2 and expects
    // n.z = 1, dz = 1 starts at z = -2 and expects n.z = -1. The winding stays the same, so the
    // normal's sign must come from the ray.
    for (const float dz : {-1.0f, 1.0f}) {
        float t = 0;
        float3 bary, n;
        ASSERT_TRUE((distance::detail::RayTriangleIntersectionAndBary<float, Tol>(
            {0.25f, 0.25f, -2 * dz}, {0, 0, dz}, 5.0f, A, B, C, t, bary, n)));
        EXPECT_FLOAT_EQ(t, 2.0f);
        EXPECT_FLOAT_EQ(n.z, -dz);
        EXPECT_EQ(n.x, 0.0f);
    }
    // tmax bounds the ray inclusively.
    float t = 0;
    float3 bary, n;
    // The plane is exactly 2 units away along a unit direction, so a limit of 2 still hits and
    // 1.99 falls short.
    EXPECT_TRUE((distance::detail::RayTriangleIntersectionAndBary<float, Tol>({0.25f, 0.25f, 2}, {0, 0, -1}, 2.0f, A,
                                                                              B, C, t, bary, n)));
    EXPECT_FALSE((distance::detail::RayTriangleIntersectionAndBary<float, Tol>({0.25f, 0.25f, 2}, {0, 0, -1}, 1.99f,
                                                                               A, B, C, t, bary, n)));
}

}  // namespace
}  // namespace qlt

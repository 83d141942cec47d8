/*
 * Checks the pure geometry helpers behind the ray walks on small inputs whose answers can be
 * worked out by hand: slab tests, ray spans, box widening and clipping, range and row lookups, and
 * the triangle and edge sweep solvers. Most tests run a table of named cases that sit exactly on a
 * bound and just past it, because the bounds are closed and a hit on the bound must not be lost.
 * The edge sweep is also checked on random edges by rebuilding the hit point from the returned
 * parameters in double. No device is needed; the helpers are called directly on the host.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"

using namespace qlt;
using tavra::float3;
using tavra::float4;

namespace {

// Packs two corners into the node layout: element 0 is the lower corner and element 1 the upper
// one, with w set to 0.
PrpNodeBox prp_box(float3 lo, float3 hi) { return {float4{lo.x, lo.y, lo.z, 0}, float4{hi.x, hi.y, hi.z, 0}}; }
// The slab test takes the reciprocal direction, while the span function below takes the direction
// itself. A zero component becomes an infinity here under IEEE division.
float3 prp_inverse(float3 d) { return {1.0f / d.x, 1.0f / d.y, 1.0f / d.z}; }

}  // namespace

TEST(PrpRayTests, SlabTestEntryAtTheLimitBehindTheOriginAndInsideTheBox) {
    const float3 o{0, 0, 0}, d{1, 0, 0};
    struct Case {
        const char* name;
        PrpNodeBox box;
        float t_min, t_max;
        bool hit;
    };
    // The box with x in [2, 3] is crossed for t in [2, 3], and a hit means that this interval and
    // [t_min, t_max] share at least one point. So t_max = 2 and t_min = 3 still hit, while 1.999
    // and 3.001 miss.
    const Case cases[] = {
        {"entered exactly at t_max", prp_box({2, -1, -1}, {3, 1, 1}), 0.0f, 2.0f, true},
        {"entered after t_max", prp_box({2, -1, -1}, {3, 1, 1}), 0.0f, 1.999f, false},
        {"entirely behind the origin", prp_box({-3, -1, -1}, {-2, 1, 1}), 0.0f, 10.0f, false},
        {"containing the origin", prp_box({-1, -1, -1}, {1, 1, 1}), 0.0f, 0.0f, true},
        {"beside the ray", prp_box({1, 2, -1}, {2, 3, 1}), 0.0f, 10.0f, false},
        {"left exactly at t_min", prp_box({2, -1, -1}, {3, 1, 1}), 3.0f, 10.0f, true},
        {"left before t_min", prp_box({2, -1, -1}, {3, 1, 1}), 3.001f, 10.0f, false},
        {"inside [t_min, t_max]", prp_box({2, -1, -1}, {3, 1, 1}), 2.2f, 2.8f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prp_ray_box_hit(o, prp_inverse(d), c.box, c.t_min, c.t_max), c.hit) << c.name;
    // Zero direction components give infinite slabs: the box beside the ray
    // on a zero axis is culled, one around it is not.
    const float3 diagonal{1, 1, 0};
    // On z the two slab products are (0 - 0.5) * inf = -inf and (1 - 0.5) * inf = +inf, which
    // leave t unrestricted, so x and y decide with [1, 2]. With the origin at z = 1.5, as in the
    // next check, both are -inf and the interval ends before t_min.
    EXPECT_TRUE(prp_ray_box_hit({0, 0, 0.5f}, prp_inverse(diagonal), prp_box({1, 1, 0}, {2, 2, 1}), 0.0f, 5.0f));
    EXPECT_FALSE(prp_ray_box_hit({0, 0, 1.5f}, prp_inverse(diagonal), prp_box({1, 1, 0}, {2, 2, 1}), 0.0f, 5.0f));
}

// The part of a ray inside a task's target box: the span it is cut to.
TEST(PrpRayTests, RaySpanInsideABoxIncludingZeroDirectionAxesAndTheEmptyBox) {
    struct Case {
        const char* name;
        float3 origin, dir;
        PrpNodeBox box;
        float t_max;
        bool hit;
        // The expected span is compared only when hit is true; the zeros in the miss rows are
        // placeholders.
        float lo, hi;
    };
    const PrpNodeBox unit = prp_box({1, -1, -1}, {2, 1, 1});
    // Spans are measured in multiples of dir: a direction of length 4 reaches x = 1 at t = 0.25
    // and x = 2 at t = 0.5. The diagonal ray has t in [1, 3] from x and [0.5, 1.5] from y, which
    // leaves [1, 1.5].
    const Case cases[] = {
        {"through the box", {0, 0, 0}, {1, 0, 0}, unit, 10.0f, true, 1.0f, 2.0f},
        {"ending inside it", {0, 0, 0}, {1, 0, 0}, unit, 1.5f, true, 1.0f, 1.5f},
        {"ending at its face", {0, 0, 0}, {1, 0, 0}, unit, 1.0f, true, 1.0f, 1.0f},
        {"ending before it", {0, 0, 0}, {1, 0, 0}, unit, 0.999f, false, 0, 0},
        {"starting inside it", {1.5f, 0, 0}, {1, 0, 0}, unit, 10.0f, true, 0.0f, 0.5f},
        {"pointing away", {0, 0, 0}, {-1, 0, 0}, unit, 10.0f, false, 0, 0},
        {"a long direction (t in direction lengths)", {0, 0, 0}, {4, 0, 0}, unit, 1.0f, true, 0.25f, 0.5f},
        {"on the box's plane of a zero axis", {0, 1, 0}, {1, 0, 0}, unit, 10.0f, true, 1.0f, 2.0f},
        {"just beside that plane", {0, 1.0001f, 0}, {1, 0, 0}, unit, 10.0f, false, 0, 0},
        {"diagonal, clipped by two slabs", {0, 0, 0}, {1, 1, 0}, prp_box({1, 0.5f, -1}, {3, 1.5f, 1}), 10.0f, true,
         1.0f, 1.5f},
        {"the empty box", {0, 0, 0}, {1, 0, 0}, prp_empty_box(), 10.0f, false, 0, 0},
        {"the empty box, widened", {0, 0, 0}, {1, 1, 1}, prp_widened_box(prp_empty_box()), 10.0f, false, 0, 0},
    };
    for (const Case& c : cases) {
        // There is no t_min argument, since the span begins at the origin: a ray starting at x =
        // 1.5 inside the box gets lo = 0 and hi = 2 - 1.5 = 0.5.
        const PrpRaySpan s = prp_ray_box_span(c.origin, c.dir, c.box, c.t_max);
        // A miss is encoded as lo > hi. A span of a single point, such as lo = hi = 1 for a ray
        // ending at the face, therefore counts as a hit.
        EXPECT_EQ(s.lo <= s.hi, c.hit) << c.name;
        if (c.hit) {
            EXPECT_FLOAT_EQ(s.lo, c.lo) << c.name;
            EXPECT_FLOAT_EQ(s.hi, c.hi) << c.name;
        }
    }
}

// The widening keeps every point of the box inside and grows with the
// coordinates' magnitude; clipping an empty overlap leaves an empty box.
TEST(PrpRayTests, WidenedBoxesAndClippedBoxes) {
    // The largest coordinate magnitude, 1001, sets one margin for all axes: 1001 * 1e-5 = 0.01001.
    // That is why z = 5 is widened by the same amount as x = 1000.
    const PrpNodeBox far = prp_widened_box(prp_box({1000, 2, 3}, {1001, 4, 5}));
    // Floats near 1000 are about 6e-5 apart, so this tolerance is looser than the one for z, where
    // they are about 5e-7 apart.
    EXPECT_NEAR(far[0].x, 1000.0f - 1.001e-2f, 1e-4f);  // 1e-5 of the largest coordinate
    EXPECT_NEAR(far[1].z, 5.0f + 1.001e-2f, 1e-6f);
    // At the origin a purely relative margin would be zero, so these strict comparisons require a
    // part of the margin that does not depend on the coordinates.
    const PrpNodeBox point = prp_widened_box(prp_box({0, 0, 0}, {0, 0, 0}));
    EXPECT_LT(point[0].x, 0.0f);
    EXPECT_GT(point[1].x, 0.0f);
    // The corners are clipped in place. [0, 2] on each axis meets [1, 3], [-1, 1] and [1, 3],
    // giving [1, 2], [0, 1] and [1, 2].
    float3 lo{0, 0, 0}, hi{2, 2, 2};
    prp_clip_to_box(lo, hi, prp_box({1, -1, 1}, {3, 1, 3}));
    EXPECT_TRUE(tavra::all(lo == float3{1, 0, 1}));
    EXPECT_TRUE(tavra::all(hi == float3{2, 1, 2}));
    EXPECT_FALSE(prp_box_is_empty(lo, hi));
    // This clip starts from the result of the first one. It raises lo to 5 while hi stays at 2, 1
    // and 2, and such inverted corners are what counts as empty.
    prp_clip_to_box(lo, hi, prp_box({5, 5, 5}, {6, 6, 6}));
    EXPECT_TRUE(prp_box_is_empty(lo, hi));
}

// The arguments of the range test are index, first and count, covering the half-open range [first,
// first + count). A count of 0 therefore holds nothing, not even its own first index. Row lookups
// use the same half-open rule through the prefix array.
TEST(PrpRayTests, RangeRowAndSegmentTriangleTests) {
    EXPECT_TRUE(prp_index_in_range(5, 5, 1));
    EXPECT_FALSE(prp_index_in_range(6, 5, 1));
    EXPECT_FALSE(prp_index_in_range(4, 5, 1));
    EXPECT_FALSE(prp_index_in_range(5, 5, 0));
    // Rows {2, 5, 9} and {} and {7}.
    const std::vector<uint32_t> prefix{0, 3, 3, 4}, ids{2, 5, 9, 7};
    const std::span<const uint32_t> p(prefix), r(ids);
    for (uint32_t key : {2u, 5u, 9u}) EXPECT_TRUE(prp_sorted_row_contains(p, r, 0, key)) << key;
    // The key 7 is present in ids, but in row 2. A search of row 0 must stop at prefix[1] = 3 and
    // not run on into the following rows.
    for (uint32_t key : {0u, 3u, 7u, 10u}) EXPECT_FALSE(prp_sorted_row_contains(p, r, 0, key)) << key;
    // Row 1 starts and ends at 3, so the search has to cope with an empty row between two filled
    // ones.
    EXPECT_FALSE(prp_sorted_row_contains(p, r, 1, 2));
    EXPECT_TRUE(prp_sorted_row_contains(p, r, 2, 7));

    const float3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    // The segment crosses the plane z = 0 at (0.25, 0.25), so a keeps the remaining weight 1 -
    // 0.25 - 0.25 = 0.5, which is not returned. The w component is the hit flag.
    const float4 hit = prp_segment_triangle_hit({0.25f, 0.25f, 1}, {0.25f, 0.25f, -1}, a, b, c);
    EXPECT_EQ(hit.w, 1.0f);
    EXPECT_NEAR(hit.x, 0.25f, 1e-6f);  // weight of b
    EXPECT_NEAR(hit.y, 0.25f, 1e-6f);  // weight of c
    EXPECT_NEAR(hit.z, 0.5f, 1e-6f);   // half way along the segment
    // The crossing point (2, 2) would need weights of b and c that sum to 4, outside the triangle.
    // A miss clears the parameters as well as the flag.
    const float4 miss = prp_segment_triangle_hit({2, 2, 1}, {2, 2, -1}, a, b, c);
    EXPECT_EQ(miss.x, 0.0f);
    EXPECT_EQ(miss.y, 0.0f);
    EXPECT_EQ(miss.z, 0.0f);
    EXPECT_EQ(miss.w, 0.0f);
}

// The result packs t along the sweep direction in x, s along the source edge in y, u along the
// target edge in z and the hit flag in w. The first cases have exact answers, and the random
// sweeps then check that the two edge points named by t, s and u coincide.
TEST(PrpRayTests, EdgeEdgeSweepMeetsOnItsBoundsAndItsHitPointLiesOnBothEdges) {
    // The edge p0-p1 along x swept along z onto q0-q1 along y at z = 1.
    const float3 p0{0, 0, 0}, p1{2, 0, 0}, dir{0, 0, 1}, big_min{-10, -10, -10}, big_max{10, 10, 10};
    struct Case {
        const char* name;
        float3 q0, q1;
        float d;
        bool hit;
        float t, s, u;
    };
    // In the interior case the swept edge reaches z = 1 at t = 1 and meets the target at x = 1, y
    // = 0, so s = 1 / 2 and u = (0 + 1) / 2. In the last case the target lies in the swept plane y
    // = 0, so the system has no unique solution and the answer is a miss.
    const Case cases[] = {
        {"interior", {1, -1, 1}, {1, 1, 1}, 2.0f, true, 1.0f, 0.5f, 0.5f},
        {"at the sweep's far end", {1, -1, 1}, {1, 1, 1}, 1.0f, true, 1.0f, 0.5f, 0.5f},
        {"short of the target", {1, -1, 1}, {1, 1, 1}, 0.999f, false, 0, 0, 0},
        {"at the source edge's end", {2, -1, 1}, {2, 1, 1}, 2.0f, true, 1.0f, 1.0f, 0.5f},
        {"at the target edge's end", {1, 0, 1}, {1, 2, 1}, 2.0f, true, 1.0f, 0.5f, 0.0f},
        {"at the start, max distance 0", {1, -1, 0}, {1, 1, 0}, 0.0f, true, 0.0f, 0.5f, 0.5f},
        {"parallel to the swept plane", {0, 0, 1}, {2, 0, 1}, 2.0f, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const float4 r = prp_edge_edge_sweep_hit(p0, p1, c.q0, c.q1, big_min, big_max, dir, c.d);
        EXPECT_EQ(r.w, c.hit ? 1.0f : 0.0f) << c.name;
        if (!c.hit) continue;
        EXPECT_NEAR(r.x, c.t, 1e-6f) << c.name;
        EXPECT_NEAR(r.y, c.s, 1e-6f) << c.name;
        EXPECT_NEAR(r.z, c.u, 1e-6f) << c.name;
    }
    // A target whose box misses the given box is rejected before any product.
    EXPECT_EQ(prp_edge_edge_sweep_hit(p0, p1, {1, -1, 1}, {1, 1, 1}, big_min, {10, 10, 0.5f}, dir, 2.0f).w, 0.0f);
    // A zero direction never hits.
    EXPECT_EQ(prp_edge_edge_sweep_hit(p0, p1, {1, -1, 0}, {1, 1, 0}, big_min, big_max, {0, 0, 0}, 1.0f).w, 0.0f);

    // Random sweeps: every reported hit point lies on both edges, in double.
    std::mt19937 rng(9);
    // Coordinates stay within [-1, 1], well inside the box from -10 to 10, so the box rejection
    // does not take part in the random sweeps.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int hits = 0;
    for (int k = 0; k < 20000; ++k) {
        // Braced initialisers are evaluated left to right, so the draws reach the coordinates in a
        // fixed order and a failing k can be reproduced.
        const float3 a0{u(rng), u(rng), u(rng)}, a1{u(rng), u(rng), u(rng)}, b0{u(rng), u(rng), u(rng)},
            b1{u(rng), u(rng), u(rng)}, w{u(rng), u(rng), u(rng)};
        // The direction w is not normalised, so the limit 2 bounds the multiple t of w and not a
        // length.
        const float4 r = prp_edge_edge_sweep_hit(a0, a1, b0, b1, big_min, big_max, w, 2.0f);
        if (r.w != 1.0f) continue;
        ++hits;
        for (int axis = 0; axis < 3; ++axis) {
            // Every float operand is widened before the arithmetic, so the difference measured
            // below comes from the returned parameters and not from this reconstruction.
            const double on_sweep =
                double(a0[axis]) + double(r.y) * (double(a1[axis]) - a0[axis]) + double(r.x) * w[axis];
            const double on_target = double(b0[axis]) + double(r.z) * (double(b1[axis]) - b0[axis]);
            ASSERT_NEAR(on_sweep, on_target, 1e-3) << k << " axis " << axis;  // float solve of a 3x3 system
        }
        ASSERT_TRUE(r.x >= 0 && r.x <= 2 && r.y >= 0 && r.y <= 1 && r.z >= 0 && r.z <= 1) << k;
    }
    // The checks above are skipped for misses, so a function that reported no hits would pass
    // without this count.
    EXPECT_GT(hits, 100);
}

TEST(PrpRayTests, SweptEdgeCullKeepsNodesAroundTheSweepAndSkipsThoseOffItsPlaneOrProjection) {
    // The edge (0,0,0)-(2,0,0) swept along (0, 1, 1): the plane z = y, the
    // swept box [0, 2] x [0, 1] x [0, 1], projections on dir in [0, 2].
    const float3 p0{0, 0, 0}, p1{2, 0, 0}, dir{0, 1, 1};
    // The last two arguments are the sweep length, in multiples of dir, and the lowest projection
    // of the targets. A floor of -100 lies far below the sweep and culls nothing here.
    const PrpEdgeSweep w = prp_edge_sweep(p0, p1, dir, 1.0f, -100.0f);
    EXPECT_TRUE(w.has_plane);
    // The plane normal is perpendicular to (1, 0, 0) and (0, 1, 1), so it is (0, -1, 1) / sqrt(2)
    // up to sign. Only the magnitude is checked because the sign depends on the order of the cross
    // product.
    EXPECT_NEAR(std::abs(w.plane_normal.y), std::sqrt(0.5f), 1e-6f);
    // Despite its name the result is true when the node is kept, so EXPECT_FALSE below means the
    // node is skipped.
    const auto cull = [&](const PrpEdgeSweep& s, float3 lo, float3 hi) {
        return prp_swept_edge_box_cull(s.swept_min, s.swept_max, s.plane_normal, s.plane_offset, s.has_plane,
                                       s.proj_lower, s.proj_upper, s.proj_margin, s.plane_margin, dir,
                                       prp_box(lo, hi));
    };
    EXPECT_TRUE(cull(w, {0.5f, 0.4f, 0.4f}, {1, 0.6f, 0.6f})) << "straddles the plane inside the sweep";
    // In this box z - y runs from -1 to -0.6 and does not reach 0, so it lies wholly on one side
    // of the plane although it is within the swept box.
    EXPECT_FALSE(cull(w, {0.5f, 0.8f, 0.0f}, {1, 1.0f, 0.2f})) << "inside the swept box, off the plane";
    EXPECT_FALSE(cull(w, {0.5f, 1.5f, 1.5f}, {1, 1.7f, 1.7f})) << "beyond the swept box";
    // The projection floor culls what lies below every target edge.
    const PrpEdgeSweep floored = prp_edge_sweep(p0, p1, dir, 1.0f, 1.5f);
    // Projections on dir are y + z: this box spans [0.4, 0.8], below the floor of 1.5, while the
    // next one spans [1.4, 1.6] and reaches it.
    EXPECT_FALSE(cull(floored, {0.5f, 0.2f, 0.2f}, {1, 0.4f, 0.4f}));
    EXPECT_TRUE(cull(floored, {0.5f, 0.7f, 0.7f}, {1, 0.8f, 0.8f}));
    // An edge along the direction spans no plane: only the box and the
    // projection cull.
    const PrpEdgeSweep along = prp_edge_sweep({0, 0, 0}, {0, 1, 1}, dir, 1.0f, -100.0f);
    EXPECT_FALSE(along.has_plane);
    EXPECT_TRUE(cull(along, {-0.1f, 0.2f, 0.2f}, {0.1f, 0.3f, 0.3f}));
    EXPECT_TRUE(cull(along, {-0.1f, 0.2f, 0.6f}, {0.1f, 0.3f, 0.7f})) << "off z = y, kept without a plane";
}

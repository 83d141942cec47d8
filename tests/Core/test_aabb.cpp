/*
 * Checks the two host forms of a bounding box, AABB and the 2x3 matrix Box, and the packed form
 * with a scalar beside each corner. Results are compared exactly, because a union only selects
 * coordinates that are already there and the thickness values are exact in binary. The random
 * tests build their expected box serially, with fixed seeds. The last test runs the atomic union
 * in a kernel and compares it with the same serial fold.
 */
#include "Solver/Core/aabb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using qlt::AABB;
using qlt::XMatrix;
using tavra::float3;
using tavra::float4;
using Box = XMatrix<2, 3>;

// No tolerance: a single differing bit in a nonzero coordinate fails the test.
bool same(const float3& a, const float3& b) { return tavra::all(a == b); }
bool same(const Box& a, const Box& b) { return same(a.vec[0], b.vec[0]) && same(a.vec[1], b.vec[1]); }

// Braced initialisers are evaluated left to right, so x, y and z take their draws in a fixed
// order.
float3 random_point(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-50.f, 50.f);
    return {u(rng), u(rng), u(rng)};
}

TEST(Aabb, HostBoxLayoutAndUnion) {
    AABB layout;
    layout.max.x = 9.f;  // max follows min in the next 16-byte slot
    float at16;
    // A byte copy reads the float at offset 16 without breaking the aliasing rules.
    std::memcpy(&at16, reinterpret_cast<const unsigned char*>(&layout) + 16, sizeof at16);
    EXPECT_EQ(at16, 9.f);

    // The corners are mixed on purpose: min.x comes from b (-2) but min.y from a (-1), while min.z
    // is a tie at 2. Taking one box's corner whole would fail.
    const AABB a{{0.f, -1.f, 2.f}, {1.f, 3.f, 4.f}};
    const AABB b{{-2.f, 0.f, 2.f}, {0.5f, 5.f, 3.f}};
    const AABB u = a + b;
    EXPECT_TRUE(same(u.min, float3{-2.f, -1.f, 2.f}));
    EXPECT_TRUE(same(u.max, float3{1.f, 5.f, 4.f}));
    const AABB v = b + a;
    EXPECT_TRUE(same(u.min, v.min) && same(u.max, v.max));
    const AABB self = a + a;
    EXPECT_TRUE(same(self.min, a.min) && same(self.max, a.max));

    // The mesh set-up starts its per-object bounds from an inverted box at the float limits.
    const float big = std::numeric_limits<float>::max();
    // With min at +big and max at -big, the first finite box wins in each coordinate, so no "is
    // empty" flag is needed.
    const AABB empty{float3{big}, float3{-big}};
    const AABB from_empty = empty + a;
    EXPECT_TRUE(same(from_empty.min, a.min) && same(from_empty.max, a.max));
}

TEST(Aabb, PointBoxesMatchBruteForceMinAndMax) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 100; ++trial) {
        const float3 p[4] = {random_point(rng), random_point(rng), random_point(rng), random_point(rng)};
        // boxes[i] covers the first i + 2 points, which is why the loop below looks up boxes[count
        // - 2].
        const Box boxes[3] = {AABB::make_aabb(p[0], p[1]), AABB::make_aabb(p[0], p[1], p[2]),
                              AABB::make_aabb(p[0], p[1], p[2], p[3])};
        for (size_t count = 2; count <= 4; ++count) {
            float3 lo = p[0], hi = p[0];
            for (size_t i = 1; i < count; ++i)
                for (size_t k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], p[i][k]);
                    hi[k] = std::max(hi[k], p[i][k]);
                }
            EXPECT_TRUE(same(boxes[count - 2], qlt::makeFloat2x3(lo, hi))) << count << " points, trial " << trial;
        }
    }
    // Coinciding points must give a box of zero extent, not an inverted one.
    const float3 p{1.f, 2.f, 3.f};
    EXPECT_TRUE(same(AABB::make_aabb(p, p), qlt::makeFloat2x3(p, p)));
}

TEST(Aabb, UnionAndThickness) {
    const Box a = qlt::makeFloat2x3({0.f, 0.f, 0.f}, {1.f, 2.f, 3.f});
    const Box b = qlt::makeFloat2x3({-1.f, 1.f, 0.5f}, {0.5f, 4.f, 3.f});
    EXPECT_TRUE(same(AABB::add_aabb(a, b), qlt::makeFloat2x3({-1.f, 0.f, 0.f}, {1.f, 4.f, 3.f})));
    EXPECT_TRUE(same(AABB::add_thickness(a, 0.f), a));
    // Thickness moves both corners outwards: 0 - 0.5 = -0.5 and 1 + 0.5 = 1.5. The negative value
    // below shrinks the box instead, to 0.25 and 0.75 in x.
    EXPECT_TRUE(same(AABB::add_thickness(a, 0.5f), qlt::makeFloat2x3(float3{-0.5f}, {1.5f, 2.5f, 3.5f})));
    EXPECT_TRUE(same(AABB::add_thickness(a, -0.25f), qlt::makeFloat2x3(float3{0.25f}, {0.75f, 1.75f, 2.75f})));
}

TEST(Aabb, PackedBoxKeepsScalarsAndEmptyBoxIsTheUnionIdentity) {
    static_assert(sizeof(std::array<float4, 2>) == 32);
    const Box b = qlt::makeFloat2x3({-3.f, 0.f, 1.f}, {2.f, 5.f, 1.f});
    // The first scalar travels in w of the min corner and the second in w of the max corner;
    // extracting the box must drop both.
    const auto packed = qlt::make_compressed_aabb(b, 7.f, -2.f);
    EXPECT_EQ(packed[0].w, 7.f);
    EXPECT_EQ(packed[1].w, -2.f);
    EXPECT_TRUE(same(qlt::extract_aabb(packed), b));

    const auto empty = qlt::make_default_compressed_aabb();
    EXPECT_TRUE(tavra::all(empty[0] == float4{1e8f, 1e8f, 1e8f, 0.f}));
    EXPECT_TRUE(tavra::all(empty[1] == float4{-1e8f, -1e8f, -1e8f, 0.f}));
    const Box identity = qlt::extract_aabb(empty);
    // The empty box ends at 1e8, not at the float limit, so it is neutral only up to there: a box
    // with its min at 2e8 would come back with 1e8.
    const Box edge = qlt::makeFloat2x3(float3{-1e8f}, float3{1e8f});  // coordinates at the supported limit
    for (const Box& box : {b, edge}) {
        EXPECT_TRUE(same(AABB::add_aabb(identity, box), box));
        EXPECT_TRUE(same(AABB::add_aabb(box, identity), box));
    }
}

// Every thread merges its own box into element 0 of a box buffer that starts
// empty; min and max are exact, so the result equals the serial union.
TEST(Aabb, AtomicMergeIntoABoxBufferUnderContention) {
    tavra::compute::Context context;
    auto device = context.create_device("cpu");
    auto stream = device.create_stream();
    constexpr uint32_t n = 256 * 40;
    std::mt19937 rng(9);
    std::vector<Box> inputs(n);
    // The serial fold starts from the same empty box as element 0 of the buffer, so both sides
    // merge exactly the same set.
    Box expected = qlt::extract_aabb(qlt::make_default_compressed_aabb());
    for (Box& box : inputs) {
        box = AABB::make_aabb(random_point(rng), random_point(rng));
        expected = AABB::add_aabb(expected, box);
    }
    auto input = device.create_buffer<Box>(n);
    auto result = device.create_buffer<Box>(2);
    // Element 1 starts as Box{} and serves as a guard against writes past the target.
    const Box start[2] = {qlt::extract_aabb(qlt::make_default_compressed_aabb()), Box{}};
    stream << input.copy_from(inputs) << result.copy_from(start);
    auto merge = device.compile(tavra::compute::Kernel1D{
        [](uint32_t tid, tavra::compute::BufferView<Box> boxes, tavra::compute::BufferView<Box> target) {
            // All 10240 threads update element 0; a plain read, merge and write could lose the box
            // of a thread that got in between.
            qlt::atomic_add_aabb(target, 0, boxes[tid]);
        }});
    stream << merge(input.view(), result.view()).dispatch(n);
    Box out[2];
    stream << result.copy_to(out) << tavra::compute::synchronize();
    EXPECT_TRUE(same(out[0], expected));
    EXPECT_TRUE(same(out[1], Box{}));  // the neighbouring element is untouched
}

}  // namespace

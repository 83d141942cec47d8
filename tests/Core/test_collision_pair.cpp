/*
 * Pins down the memory layout and bit packing of the collision pair records, along with the
 * weights and index lists read from them. The collision type shares the four index words with the
 * vertex indices, one type bit at the top of each word, so the tests build records through
 * make_pair and check that neither part disturbs the other. Weights and active indices are then
 * compared with values worked out independently from slot positions and body numbers. EfPair, the
 * unaligned record, is checked for its layout and for what building it resets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Solver/Core/collision_pair.h"

using namespace tavra;
using qlt::CollisionPair::CollisionPairTemplate;
using qlt::CollisionPair::EfPair;
namespace cp = qlt::CollisionPair;

namespace {
// The indices go in before the type: the type lives in their top bits, so assigning indices
// afterwards would erase it. The parameters a and b land in coeffs.z and coeffs.w, where
// get_weight looks for them.
CollisionPairTemplate make_pair(uint4 indices, uint type, float a = 0.0f, float b = 0.0f) {
    CollisionPairTemplate p;
    p.indices = indices;
    p.set_collision_type(type);
    p.coeffs = {0.0f, 0.0f, a, b};
    return p;
}
}  // namespace

TEST(CollisionPairLayout, RecordsHaveTheDeviceLayout) {
    // Buffers are uploaded and hashed byte for byte: check where each member's bytes land.
    CollisionPairTemplate p;
    p.indices = {1, 2, 3, 4};
    p.normal = {5, 6, 7, 8};
    p.coeffs = {9, 10, 11, 12};
    p.friction = {13, 14, 15, 16};
    unsigned char bytes[64];
    static_assert(sizeof(bytes) == sizeof(p));
    std::memcpy(bytes, &p, 64);
    // Lane k of member m sits at byte 16 * m + 4 * k and holds 4 * m + k + 1. For coeffs.y, m = 2
    // and k = 1 give byte 36 and value 10. The indices are integers, so they are read apart from
    // the three float members.
    for (uint k = 0; k < 4; k++) {
        uint u;
        std::memcpy(&u, bytes + 4 * k, 4);
        EXPECT_EQ(u, k + 1);
        for (uint m = 1; m < 4; m++) {
            float f;
            std::memcpy(&f, bytes + 16 * m + 4 * k, 4);
            EXPECT_EQ(f, float(4 * m + k + 1));
        }
    }
    EfPair e;
    // Must run before set_gradient and the stiffness assignment, because make_ef_pair zeroes both.
    e.make_ef_pair({1, 2}, {3, 4, 5}, {0.25f, 0.75f}, {0.5f, 0.125f, 0.375f});
    e.set_gradient({7, 8, 9});
    e.stiffness = 10;
    const float expect_floats[] = {0.25f, 0.5f, 0.125f, 7, 8, 9, 10};
    unsigned char eb[48];
    static_assert(sizeof(eb) == sizeof(e));
    std::memcpy(eb, &e, 48);
    for (uint k = 0; k < 5; k++) {
        uint u;
        std::memcpy(&u, eb + 4 * k, 4);
        EXPECT_EQ(u, k + 1);
    }
    // The floats follow the five indices with no gap, from byte 20: three weights, three gradient
    // components and the stiffness, ending at 20 + 7 * 4 = 48.
    for (uint k = 0; k < 7; k++) {
        float f;
        std::memcpy(&f, eb + 20 + 4 * k, 4);
        EXPECT_EQ(f, expect_floats[k]);
    }
    EXPECT_EQ(alignof(CollisionPairTemplate), 16u);
    EXPECT_EQ(alignof(EfPair), 4u);
}

TEST(CollisionPairType, EveryTypeRoundTripsWithoutTouchingIndices) {
    // The largest 31-bit indices: a packing that spills into bit 30 shows here.
    const uint4 indices{0x7fffffffu, 0x40000000u, 0x12345678u, 0};
    // Four type bits give 16 values, so the loop covers every combination, including those that
    // name no pair kind. The zero index in the last slot would expose a type bit leaking below bit
    // 31.
    for (uint t = 0; t < 16; t++) {
        const CollisionPairTemplate p = make_pair(indices, t);
        EXPECT_EQ(p.get_collision_type(), t);
        EXPECT_TRUE(all((p.indices & CollisionPairTemplate::mask_vertex_index) == indices)) << t;
    }
    // One-hot types set exactly one top bit: PP in slot 0, PE in 1, PT in 2, EE in 3.
    const uint one_hot[] = {cp::PP, cp::PE, cp::PT, cp::EE};
    for (uint slot = 0; slot < 4; slot++) {
        const CollisionPairTemplate p = make_pair({}, one_hot[slot]);
        for (uint k = 0; k < 4; k++) EXPECT_EQ(p.indices[k] >> 31, k == slot ? 1u : 0u) << slot;
    }
}

TEST(CollisionPairWeights, WeightedSlotsGiveTheDistanceVector) {
    // Oracle: side A's point minus side B's point, built from the slot positions.
    const float3 x[4] = {{0.5f, 1.0f, -2.0f}, {3.0f, -1.0f, 0.25f}, {-1.5f, 2.0f, 1.0f}, {2.0f, 0.5f, 4.0f}};
    const float a = 0.3f, b = 0.45f;
    struct Case {
        uint type;
        float3 expect;
    };
    // With a = 0.3 and b = 0.45 the EE weights are 0.3, 0.7, -0.45, -0.55, and PT gives its last
    // vertex -(1 - 0.75) = -0.25. PE uses both coefficients as stored, so they need not sum to 1.
    const Case cases[] = {
        {cp::PP, x[0] - x[2]},
        {cp::PE, x[0] - (a * x[2] + b * x[3])},
        {cp::PT, x[0] - (a * x[1] + b * x[2] + (1 - a - b) * x[3])},
        {cp::EE, (a * x[0] + (1 - a) * x[1]) - (b * x[2] + (1 - b) * x[3])},
    };
    for (const Case& c : cases) {
        const float4 w = make_pair({}, c.type, a, b).get_weight();
        const float3 d = w.x * x[0] + w.y * x[1] + w.z * x[2] + w.w * x[3];
        for (int i = 0; i < 3; i++) EXPECT_NEAR(d[i], c.expect[i], 1e-6f) << "type " << c.type;  // float rounding
    }
    const float4 pp = make_pair({}, cp::PP, 7.0f, -3.0f).get_weight();
    EXPECT_TRUE(all(pp == float4{1, 0, -1, 0}));  // coefficients play no part
    // None of these values has exactly one bit set, so get_weight matches no kind and returns zero
    // weights.
    for (uint t : {0u, 3u, 5u, 12u, 15u})
        EXPECT_TRUE(all(make_pair({}, t, a, b).get_weight() == float4{})) << "type " << t;
}

TEST(CollisionPairActiveIndices, EveryTypeWithSoftAndAffineSides) {
    const uint4 m{11, 12, 13, 14};
    const uint first_body_dof = 100, body_a = 2, body_b = 5;
    const uint soft = CollisionPairTemplate::invalid_body;
    // An affine side expands to four consecutive dofs of its body, with j tagged in bits 28 and
    // 29. Body 5 yields 120 to 123, since 100 + 4 * 5 = 120.
    auto body_entries = [&](uint body) {
        std::vector<uint> e;
        for (uint j = 0; j < 4; j++) e.push_back((first_body_dof + 4 * body + j) | (j << 28));
        return e;
    };
    struct Case {
        uint type;
        std::vector<uint> soft_a, soft_b;
    };
    // A soft entry carries its slot number in the top two bits, so slot 2 adds 0x80000000. The
    // type bit stored in the input word must be stripped first: PP marks slot 0, yet 11 is
    // expected bare.
    const Case cases[] = {
        {cp::PP, {11}, {13 | 0x80000000u}},
        {cp::PE, {11}, {13 | 0x80000000u, 14 | 0xC0000000u}},
        {cp::PT, {11}, {12 | 0x40000000u, 13 | 0x80000000u, 14 | 0xC0000000u}},
        {cp::EE, {11, 12 | 0x40000000u}, {13 | 0x80000000u, 14 | 0xC0000000u}},
    };
    for (const Case& c : cases) {
        for (bool affine_a : {false, true}) {
            for (bool affine_b : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "type " << c.type << " affine A " << affine_a << " affine B " << affine_b);
                // Side B's entries start right after side A's, wherever those end: PP with only A
                // affine fills 4 + 1 entries, and two affine sides fill all 8.
                std::vector<uint> expect = affine_a ? body_entries(body_a) : c.soft_a;
                const uint expect_a = uint(expect.size());
                for (uint e : affine_b ? body_entries(body_b) : c.soft_b) expect.push_back(e);
                std::array<uint, 8> out{};
                uint count_a = 99, count_b = 99;
                make_pair(m, c.type).get_active_indices(out, count_a, count_b,
                                                        {affine_a ? body_a : soft, affine_b ? body_b : soft},
                                                        first_body_dof);
                EXPECT_EQ(count_a, expect_a);
                ASSERT_EQ(count_a + count_b, expect.size());
                for (uint i = 0; i < expect.size(); i++) EXPECT_EQ(out[i], expect[i]) << i;
            }
        }
    }
}

TEST(EfPairRecord, MadePairKeepsTheIndependentWeights) {
    EfPair e;
    // Nonzero values beforehand prove that make_ef_pair clears the gradient and stiffness instead
    // of leaving old ones.
    e.gradient = {1, 1, 1};
    e.stiffness = 5;
    e.make_ef_pair({7, 8}, {1, 2, 3}, {0.25f, 0.75f}, {0.125f, 0.5f, 0.375f});
    EXPECT_EQ(e.indices, (std::array<uint, 5>{7, 8, 1, 2, 3}));
    // One edge weight and two face weights are kept; the others follow as 1 - 0.25 = 0.75 and 1 -
    // 0.125 - 0.5 = 0.375.
    EXPECT_EQ(e.weights, (std::array<float, 3>{0.25f, 0.125f, 0.5f}));
    EXPECT_EQ(e.gradient, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(e.stiffness, 0.0f);
    e.set_gradient({-1, 2, -3});
    EXPECT_EQ(e.gradient, (std::array<float, 3>{-1, 2, -3}));
}

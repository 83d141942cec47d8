/*
 * Checks the vector and matrix types on the host: their memory layout, componentwise operators,
 * math functions, matrix products and inverses, and text formatting. The layout tests copy objects
 * out with memcpy to see the padding lane that component access hides. Values are mostly small and
 * exactly representable, so many results can be compared with ==.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "tavra/compute.h"

using namespace tavra;

TEST(Vector, LayoutAndZeroPadding) {
    float3 v{1, 2, 3};
    uint32_t lanes[4];
    std::memcpy(lanes, &v, sizeof v);
    EXPECT_EQ(lanes[2], std::bit_cast<uint32_t>(3.0f));
    EXPECT_EQ(lanes[3], 0u);  // hashed byte for byte
    // Arithmetic must leave the padding at zero too; adding 1.0f to all four lanes would store 1
    // there and change the bytes.
    float3 w = v * 2.0f + 1.0f;
    std::memcpy(lanes, &w, sizeof w);
    EXPECT_EQ(lanes[3], 0u);
    EXPECT_TRUE(all(float3{} == 0.0f));
}

// Standard layout lets bindings view an array of float3 (or float3x3) in place
// as rows of four 32-bit lanes, without a copy.
TEST(Vector, ArraysAreViewableAsLanes) {
    static_assert(std::is_standard_layout_v<float3> && std::is_standard_layout_v<uint3> &&
                  std::is_standard_layout_v<float3x3>);
    static_assert(offsetof(float3, x) == 0 && offsetof(float3, z) == 8 && offsetof(float3, padding) == 12);
    static_assert(offsetof(float3x3, cols) == 0 && sizeof(float3x3) == 3 * sizeof(float3));
    static_assert(alignof(uint3) == 16 && sizeof(uint3) == 16);
    const float3 rows[2] = {{1, 2, 3}, {4, 5, 6}};
    float lanes[8];
    std::memcpy(lanes, rows, sizeof rows);
    // Component c of row r sits at lane 4 * r + c, so 4 + 1 is the y of the second row; lanes 3
    // and 7 are the padding.
    EXPECT_EQ(lanes[4 + 1], 5.0f);
    EXPECT_EQ(lanes[3], 0.0f);
    EXPECT_EQ(lanes[7], 0.0f);
    const float3x3 m = make_float3x3(1.0f) * 2.0f;
    float cells[12];
    std::memcpy(cells, &m, sizeof m);
    EXPECT_EQ(cells[4 * 1 + 1], 2.0f);
    // Index 11 is the padding lane of the last column, which scaling the matrix must also keep at
    // zero.
    EXPECT_EQ(cells[4 * 2 + 3], 0.0f);
}

TEST(Vector, ComponentwiseOpsAndMath) {
    const float3 a{1, -2, 3}, b{4, 5, -6};
    EXPECT_TRUE(all(a + b == float3{5, 3, -3}));
    EXPECT_TRUE(all(2.0f * a == float3{2, -4, 6}));
    EXPECT_FLOAT_EQ(dot(a, b), 4 - 10 - 18);
    EXPECT_TRUE(all(cross(float3{1, 0, 0}, float3{0, 1, 0}) == float3{0, 0, 1}));
    EXPECT_TRUE(all(min(a, b) == float3{1, -2, -6}));
    EXPECT_TRUE(all(abs(a) == float3{1, 2, 3}));
    EXPECT_FLOAT_EQ(length(float3{3, 4, 0}), 5.0f);
    // select takes the second argument where the mask is true: a < b is (true, true, false),
    // giving 4 and 5 from b and 3 from a.
    EXPECT_TRUE(all(select(a, b, a < b) == float3{4, 5, 3}));
    EXPECT_TRUE(all((uint3{1, 2, 3} << 1u) == uint3{2, 4, 6}));
    EXPECT_TRUE(any(isnan(float3{0, std::numeric_limits<float>::quiet_NaN(), 0})));
    EXPECT_TRUE(all(make_float3(make_float4(1, 2, 3, 4)) == float3{1, 2, 3}));
    // Conversion to unsigned truncates, so 1.5 becomes 1.
    EXPECT_TRUE(all(make_uint3(float3{1.5f, 2, 3}) == uint3{1, 2, 3}));
}

TEST(Matrix, ColumnMajorProductsAndInverse) {
    // Columns (1,0,0), (0,2,0), (1,0,3): m[2][0] is row 0 of column 2.
    const float3x3 m = make_float3x3(float3{1, 0, 0}, float3{0, 2, 0}, float3{1, 0, 3});
    EXPECT_EQ(m[2][0], 1.0f);
    // Multiplying by (1, 1, 1) adds up the columns: (1 + 0 + 1, 0 + 2 + 0, 0 + 0 + 3) = (2, 2, 3).
    EXPECT_TRUE(all(m * float3{1, 1, 1} == float3{2, 2, 3}));
    EXPECT_FLOAT_EQ(determinant(m), 6.0f);
    // The inverse contains thirds, which floats cannot hold exactly, so the product is compared
    // with the identity within a tolerance.
    const float3x3 p = m * inverse(m);
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) EXPECT_NEAR(p[c][r], c == r ? 1.0f : 0.0f, 1e-6f);
    EXPECT_EQ(transpose(m)[0][2], 1.0f);
    EXPECT_TRUE(all(float3x3{}[1] == 0.0f));  // host default is zero
    // The last column holds the offsets 1, 2, 3. The matrix is triangular, so its determinant is
    // the diagonal product 2 * 1 * 4 * 1 = 8.
    const float4x4 t = make_float4x4(float4{2, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 4, 0}, float4{1, 2, 3, 1});
    const float4x4 q = t * inverse(t);
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) EXPECT_NEAR(q[c][r], c == r ? 1.0f : 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(determinant(t), 8.0f);
}

TEST(Vector, TextForm) {
    EXPECT_EQ(fmt::format("{}", float3{1, 2.5f, -3}), "float3(1, 2.5, -3)");
    EXPECT_EQ(fmt::format("{}", uint2{7, 8}), "uint2(7, 8)");
    // The format spec is applied to each component, not to the text as a whole.
    EXPECT_EQ(fmt::format("{:.2f}", float4{1, 2, 3, 4}), "float4(1.00, 2.00, 3.00, 4.00)");
}

/*
 * Checks the rest-state quantities of cloth, bending, tetrahedron and spring elements against
 * values worked out by hand or recomputed in double precision. Each test passes a few points
 * straight to the free functions, so no scene or device is needed. Simple shapes pin down exact
 * results, and skewed ones catch errors that symmetric shapes would hide.
 */
#include "Solver/SimulationCore/constitution_rest_data.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qlt::Constitutions {
namespace {

using tavra::float3;

TEST(RestData, RightTriangleHasIdentityRestShape) {
    // Unit legs along x and y make the rest edge matrix the identity, so its inverse is the
    // identity too.
    const StretchFaceRest r = stretch_face_rest({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_FLOAT_EQ(r.rest_area, 0.5f);
    EXPECT_NEAR(r.inv_rest_shape[0][0], 1.0f, 1e-6f);
    EXPECT_NEAR(r.inv_rest_shape[1][1], 1.0f, 1e-6f);
    EXPECT_NEAR(r.inv_rest_shape[0][1], 0.0f, 1e-6f);
    EXPECT_NEAR(r.inv_rest_shape[1][0], 0.0f, 1e-6f);
    // Dm^-1 maps the rest edges, expressed in the triangle frame, to the unit axes.
    const StretchFaceRest s = stretch_face_rest({1, 2, 3}, {3, 2.5f, 3}, {1.5f, 2, 4});
    // The first edge of this triangle is (2, 0.5, 0), about 2.06 long, and the inverse must scale
    // it back to 1.
    const double e1 = std::hypot(2.0, 0.5);
    EXPECT_NEAR(s.inv_rest_shape[0][0] * e1, 1.0, 1e-5);  // (Dm^-1 Dm)(0,0) with Dm col 0 = (|e1|, 0)
    // Collinear points and a repeated point both span zero area, so their edge matrix has no
    // inverse.
    EXPECT_FALSE(stretch_face_has_valid_geometry({0, 0, 0}, {1, 0, 0}, {2, 0, 0}));
    EXPECT_FALSE(stretch_face_has_valid_geometry({0, 0, 0}, {0, 0, 0}, {0, 1, 0}));
}

TEST(RestData, LameParametersInDouble) {
    // The first value is E / (2 (1 + nu)) and the second E nu / ((1 - 2 nu)(1 + nu)), both times
    // the thickness: about 370.37 and 864.2.
    const tavra::float2 l = lame_parameters(1e6, 0.35, 0.001);
    EXPECT_FLOAT_EQ(l.x, float(1e6 / 2.7 * 0.001));
    EXPECT_FLOAT_EQ(l.y, float(1e6 * 0.35 / (0.3 * 1.35) * 0.001));
}

TEST(RestData, DihedralAngleFlatAndFoldedBothWays) {
    // The shared edge lies along x, with x2 on the +z side and flat opposite it on the -z side, so
    // the two triangles are coplanar.
    const float3 x0{0, 0, 0}, x1{1, 0, 0}, x2{0.5f, 0, 1}, flat{0.5f, 0, -1};
    EXPECT_FLOAT_EQ(bending_rest_angle(x0, x1, x2, flat), 0.0f);
    const float up = bending_rest_angle(x0, x1, x2, {0.5f, 1, 0});
    const float down = bending_rest_angle(x0, x1, x2, {0.5f, -1, 0});
    // Only the size of the fold and the opposite signs are fixed here, not which direction counts
    // as positive.
    EXPECT_NEAR(std::abs(up), M_PI / 2, 1e-5);
    EXPECT_NEAR(down, -up, 1e-6);
    // Area weight (A1 + A2) / (3 |e|) = (0.5 + 0.5) / 3.
    EXPECT_FLOAT_EQ(bending_area_weight(x0, x1, x2, flat), 1.0f / 3.0f);
}

TEST(RestData, QuadraticFormMatchesCotangentStencilInDouble) {
    const float3 x[4] = {{0, 0, 0}, {1, 0, 0}, {0.3f, 0, 0.8f}, {0.6f, 0.1f, -0.7f}};
    // Cotangent of the angle between a and b, as their dot product over the length of their cross
    // product.
    auto cot = [](const float3& a, const float3& b) {
        const double d = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
        const float3 c = tavra::cross(a, b);
        return d / std::sqrt(double(c.x) * c.x + double(c.y) * c.y + double(c.z) * c.z);
    };
    const double c01 = cot(x[0] - x[1], x[2] - x[1]), c02 = cot(x[0] - x[1], x[3] - x[1]);
    const double c03 = cot(x[1] - x[0], x[2] - x[0]), c04 = cot(x[1] - x[0], x[3] - x[0]);
    // The first two weights gather the cotangents at the opposite end of the shared edge; the last
    // two belong to the wing vertices.
    const double k[4] = {c01 + c02, c03 + c04, -(c01 + c03), -(c02 + c04)};
    const double areas = triangle_area(x[0], x[1], x[2]) + triangle_area(x[0], x[1], x[3]);
    const tavra::float4x4 q = bending_quadratic_form(x[0], x[1], x[2], x[3]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(q[j][i], 3.0 / areas * k[i] * k[j], 1e-4) << i << j;
    // The stencil annihilates rigid translations.
    EXPECT_NEAR(k[0] + k[1] + k[2] + k[3], 0.0, 1e-9);
}

TEST(RestData, UnitTetHasIdentityRestShape) {
    const StressTetRest r = stress_tet_rest({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    EXPECT_FLOAT_EQ(r.rest_volume, 1.0f / 6.0f);
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) EXPECT_FLOAT_EQ(r.inv_rest_shape[c][row], c == row ? 1.0f : 0.0f);
    // Coincident ends get a floor of 1e-6 instead of a zero rest length.
    EXPECT_FLOAT_EQ(spring_rest_length({0, 0, 0}, {0, 0, 0}), 1e-6f);
}

}  // namespace
}  // namespace qlt::Constitutions

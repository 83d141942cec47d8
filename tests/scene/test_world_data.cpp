/*
 * Checks how a world object builds its model matrix, loads meshes and shrinks oversized ones.
 * Matrices are compared with a separate double-precision calculation, and the auto-scaling tests
 * rely on stored positions being center + factor * (loaded - center), which lets the loaded
 * positions be recovered. Loading a mesh, changing the scale and switching auto scaling all redo
 * that scaling, so the order of calls matters in several tests. Failed loads are compared with a
 * copy made beforehand to show that nothing changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene/world_data.h"
#include "tests/scene/scene_test_support.h"

using qlt::make_model_matrix;
using qlt::Initializer::WorldData;
using tavra::float3;
using Verts = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<uint32_t, 3>>;

namespace {

using qlt::scene_test::error_of;

// Oracle in double: T * Rx(-x) * Ry(-y) * Rz(z) * S built from the textbook
// rotations, applied to a point.
std::array<double, 3> transform_by_hand(const float3& t, const float3& r, const float3& s, const std::array<float, 3>& p) {
    using M = std::array<std::array<double, 3>, 3>;  // [row][col]
    auto mul = [](const M& a, const M& b) {
        // The braces zero the matrix, which the summing loop depends on.
        M c{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
        return c;
    };
    // The x and y angles are negated but z is not, matching the convention stated above.
    const double ax = -double(r.x), ay = -double(r.y), az = double(r.z);
    const M rx{{{1, 0, 0}, {0, std::cos(ax), -std::sin(ax)}, {0, std::sin(ax), std::cos(ax)}}};
    const M ry{{{std::cos(ay), 0, std::sin(ay)}, {0, 1, 0}, {-std::sin(ay), 0, std::cos(ay)}}};
    const M rz{{{std::cos(az), -std::sin(az), 0}, {std::sin(az), std::cos(az), 0}, {0, 0, 1}}};
    const M rot = mul(mul(rx, ry), rz);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        out[i] = t[i];
        // The point is scaled per axis first, then rotated, and the translation set on the line
        // above is not affected by either.
        for (int k = 0; k < 3; ++k) out[i] += rot[i][k] * s[k] * p[k];
    }
    return out;
}

struct TransformCase {
    float3 t, r, s;
    std::array<float, 3> p;
};

TEST(ModelMatrix, MatchesHandBuiltTransform) {
    const float a = 0.7f;
    const TransformCase cases[] = {
        {{}, {}, {1, 1, 1}, {0.3f, -2, 5}},
        {{}, {a, 0, 0}, {1, 1, 1}, {0, 1, 0}},  // -> (0, cos a, -sin a)
        {{}, {0, 0, a}, {1, 1, 1}, {1, 0, 0}},  // -> (cos a, sin a, 0)
        {{}, {0, a, 0}, {1, 1, 1}, {1, 0, 0}},
        {{1, -2, 3}, {0.3f, -1.1f, 2.5f}, {2, 0.5f, -1}, {0.25f, 0.5f, -0.75f}},
        {{0, 0, 0}, {3.0f, 3.0f, -3.0f}, {1, 1, 1}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        const tavra::float4x4 m = make_model_matrix(c.t, c.r, c.s);
        // The fourth component 1 lets the translation take part.
        const tavra::float4 x = m * tavra::float4{c.p[0], c.p[1], c.p[2], 1.0f};
        const auto expected = transform_by_hand(c.t, c.r, c.s, c.p);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(x[k], expected[k], 1e-5) << "component " << k;  // float rounding
        EXPECT_EQ(x.w, 1.0f);
        // The first three w components are the bottom row under the rotation and scale columns.
        // They must be exactly zero even with a translation, so that the matrix stays affine and w
        // stays 1.
        EXPECT_EQ(m[0].w, 0.0f);
        EXPECT_EQ(m[1].w, 0.0f);
        EXPECT_EQ(m[2].w, 0.0f);
    }
    // Pins the sign of the x rotation with literal formulas, independently of transform_by_hand: a
    // positive angle turns +y towards -z.
    const tavra::float4 q = make_model_matrix({}, {a, 0, 0}, {1, 1, 1}) * tavra::float4{0, 1, 0, 1};
    EXPECT_NEAR(q.y, std::cos(a), 1e-6);
    EXPECT_NEAR(q.z, -std::sin(a), 1e-6);
}

TEST(WorldData, DefaultsAndRestPositions) {
    WorldData w;
    EXPECT_EQ(w.model_name, "unnamed");
    // Both ids start at the largest 32-bit value, so a fresh object is distinguishable from one
    // with id 0.
    EXPECT_EQ(w.registration_id, 0xFFFFFFFFu);
    EXPECT_EQ(w.sorted_index, 0xFFFFFFFFu);
    EXPECT_EQ(w.physics_material.index(), 0u);
    EXPECT_TRUE(std::get<0>(w.physics_material).is_shell);
    EXPECT_EQ(w.material_type, qlt::Material::MaterialType::Cloth);
    EXPECT_TRUE(w.get_rest_positions().empty());

    const Verts v{{0, 0, 0}, {1, 2, 3}};
    w.load_mesh_from_array(v, {});
    EXPECT_EQ(w.get_rest_positions(), v);  // identity transform
    w.translation = {1, 0, 0};
    w.rotation = {0, 0, float(M_PI / 2)};
    w.set_scale({2, 2, 2});
    const auto rest = w.get_rest_positions();
    // Vertex (1, 2, 3) is scaled to (2, 4, 6), turned a quarter about z to (-4, 2, 6) and moved by
    // 1 along x, giving (-3, 2, 6).
    EXPECT_NEAR(rest[1][0], 1 - 4, 1e-5);
    EXPECT_NEAR(rest[1][1], 2, 1e-5);
    EXPECT_NEAR(rest[1][2], 6, 1e-5);
}

// Five points are enough to span the box: the near corner, one along each axis and the far corner.
// x0 shifts it along x, so that the box centre differs from the origin.
Verts box_of(float wx, float wy, float wz, float x0 = 0) {
    return {{x0, 0, 0}, {x0 + wx, 0, 0}, {x0, wy, 0}, {x0, 0, wz}, {x0 + wx, wy, wz}};
}

// Starts from the first vertex, so the list must not be empty.
float span_x(const Verts& v) {
    float lo = v[0][0], hi = v[0][0];
    for (auto& p : v) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
    return hi - lo;
}

TEST(AutoScaling, ShrinksOnlyMeshesWiderThanOneAndAHalfMetres) {
    // The expected factor is 0.5 divided by the largest extent after the object's scale, applied
    // only when that extent exceeds 1.5. A 3 m box gives 0.5 / 3 = 1/6, a 1 m box scaled by 2
    // gives 0.25, and one scaled by -4 gives 0.5 / 4 = 0.125 because the sign is ignored.
    struct Case {
        Verts mesh;
        float3 scale;
        float factor;
    } cases[] = {
        {box_of(1.5f, 0.2f, 0.1f), {1, 1, 1}, 1.0f},          // exactly 1.5: left alone
        {box_of(3.0f, 0.2f, 0.1f, 2.0f), {1, 1, 1}, 1 / 6.0f},  // about its box centre
        {box_of(1.0f, 0.2f, 0.1f), {2, 1, 1}, 0.25f},         // the scaled extent counts
        {box_of(0.1f, 0.1f, 1.0f), {1, 1, -4}, 0.125f},       // as does a mirrored one
    };
    for (const auto& c : cases) {
        WorldData w;
        w.set_scale(c.scale);
        w.load_mesh_from_array(c.mesh, {});
        w.set_auto_scaling(true);
        EXPECT_FLOAT_EQ(w.auto_scale_factor, c.factor);
        if (c.factor == 1.0f) {
            // An object that needs no shrinking must keep its positions bit for bit, so the
            // comparison is exact. The checks below apply to shrunken meshes.
            EXPECT_EQ(w.mesh.vertices, c.mesh);
            continue;
        }
        // The loaded positions are recoverable from the invariant.
        for (size_t i = 0; i < c.mesh.size(); ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR((w.mesh.vertices[i][k] - w.auto_scale_center[k]) / w.auto_scale_factor +
                                w.auto_scale_center[k],
                            c.mesh[i][k], 1e-5);
        // Measures the result as it will be placed, with the object's own scale included: 1 m
        // times 2 times 0.25 is 0.5 m along the widest axis.
        float largest = 0;
        const auto rest = w.get_rest_positions();
        for (int k = 0; k < 3; ++k) {
            float lo = rest[0][k], hi = rest[0][k];
            for (auto& p : rest) lo = std::min(lo, p[k]), hi = std::max(hi, p[k]);
            largest = std::max(largest, hi - lo);
        }
        EXPECT_NEAR(largest, 0.5f, 1e-6);
    }
    WorldData w;
    w.load_mesh_from_array(box_of(3.0f, 0.2f, 0.1f, 2.0f), {});
    w.set_auto_scaling(true);
    // The centre is the middle of the bounding box, (2 + 5) / 2 along x, and not the average of
    // the five vertices, which would be 3.2.
    EXPECT_FLOAT_EQ(w.auto_scale_center.x, 3.5f);
    EXPECT_FLOAT_EQ(w.auto_scale_center.y, 0.1f);
}

TEST(AutoScaling, SwitchingAndReloadingKeepTheLoadedPositions) {
    const Verts wide = box_of(3.0f, 1.0f, 1.0f, 1.0f);
    WorldData w;
    w.load_mesh_from_array(wide, {});
    w.set_auto_scaling(true);
    w.set_auto_scaling(true);  // a second switch-on scales nothing more
    EXPECT_FLOAT_EQ(w.auto_scale_factor, 1 / 6.0f);
    EXPECT_NEAR(span_x(w.mesh.vertices), 0.5f, 1e-6);

    // The extent is judged on the loaded width, 3 * 0.25 = 0.75. Judging the already shrunken mesh
    // would give a different answer each time the scale changed.
    w.set_scale({0.25f, 0.25f, 0.25f});  // now narrow enough: the scaling is undone
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_NEAR(span_x(w.mesh.vertices), 3.0f, 1e-5);
    // Brings the shrinking back, so the load below replaces a mesh that is scaled at that moment.
    w.set_scale({1, 1, 1});

    const Verts wider = box_of(5.0f, 1.0f, 1.0f);
    w.load_mesh_from_array(wider, {});  // restore, replace, scale afresh
    // The factor comes from the new mesh alone: 0.5 / 5.
    EXPECT_FLOAT_EQ(w.auto_scale_factor, 0.1f);
    EXPECT_FLOAT_EQ(w.auto_scale_center.x, 2.5f);

    w.set_auto_scaling(false);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    // Switching off resets the centre too, so no trace of the old scaling is left for the next
    // one.
    EXPECT_EQ(w.auto_scale_center.x, 0.0f);
    for (size_t i = 0; i < wider.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(w.mesh.vertices[i][k], wider[i][k], 1e-6);

    WorldData empty;
    // An object without vertices has no extent to measure and keeps the neutral factor.
    empty.set_auto_scaling(true);
    EXPECT_EQ(empty.auto_scale_factor, 1.0f);
}

TEST(AutoScaling, NonFiniteInputIsRuntimeErrorAndBadFactorIsFatal) {
    WorldData w;
    w.model_name = "sheet";
    w.set_auto_scaling(true);
    w.load_mesh_from_array(box_of(2, 1, 1), {});
    // The box is 2 wide, and 2 * 3e38 does not fit in a float.
    EXPECT_EQ(error_of([&] { w.set_scale({3e38f, 1, 1}); }),  // 6e38 overflows
              "Mesh 'sheet' has a non-finite span while applying auto scaling.");
    w.set_scale({1, 1, 1});
    // Positions written directly into the mesh are met when the scaling runs.
    w.mesh.vertices[3][2] = -std::numeric_limits<float>::infinity();
    // The scale passed is the one already set, and the vertices are still examined: set_scale
    // reruns the scaling without comparing values.
    EXPECT_EQ(error_of([&] { w.set_scale({1, 1, 1}); }), "Mesh 'sheet' contains a non-finite vertex position.");

    WorldData broken;
    broken.model_name = "sheet";
    broken.auto_scale_factor = -2.0f;
    // The death test runs in a child process, so this test continues afterwards. The pattern is a
    // regular expression, hence the escaped full stop.
    EXPECT_DEATH(broken.undo_auto_scaling(), "Mesh 'sheet' has invalid auto-scaling factor -2\\.");
}

// Whatever makes a load fail, the object keeps its mesh and its scaling.
TEST(WorldData, FailedArrayLoadsLeaveTheObjectUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (bool auto_scaling : {false, true}) {
        WorldData w;
        w.model_name = "sheet";
        w.set_auto_scaling(auto_scaling);
        w.load_mesh_from_array(box_of(3, 1, 1), {{0, 1, 2}});
        // Taken after the load, so in the second pass it holds the shrunken positions and the
        // factor 1/6.
        const WorldData before = w;
        struct Case {
            Verts vertices;
            std::string error;
        };
        Verts with_nan = box_of(3, 1, 1), with_inf = box_of(1, 1, 1);
        with_nan[2][1] = nan;
        with_inf[4][0] = -inf;
        std::vector<Case> cases = {
            {with_nan, "Mesh 'sheet': vertex 2 has the non-finite position (0, nan, 0)."},
            {with_inf, "Mesh 'sheet': vertex 4 has the non-finite position (-inf, 1, 1)."},
        };
        // Finite positions whose extent overflows fail only where they are scaled.
        if (auto_scaling)
            cases.push_back({{{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 1, 0}},
                             "Mesh 'sheet' has a non-finite span while applying auto scaling."});
        for (const Case& c : cases) {
            // The refused load brings two triangles where the object has one, so a load that
            // stopped halfway would show up in the faces.
            EXPECT_EQ(error_of([&] { w.load_mesh_from_array(c.vertices, {{0, 1, 2}, {1, 2, 0}}); }), c.error);
            EXPECT_EQ(w.mesh.vertices, before.mesh.vertices) << c.error;
            EXPECT_EQ(w.mesh.faces, before.mesh.faces);
            EXPECT_EQ(w.mesh.edges, before.mesh.edges);
            EXPECT_EQ(w.mesh.dihedral_edges, before.mesh.dihedral_edges);
            EXPECT_EQ(w.auto_scale_factor, before.auto_scale_factor);
            EXPECT_EQ(w.auto_scale_center.x, before.auto_scale_center.x);
        }
        // An empty mesh replaces a scaled one and leaves nothing to scale.
        w.load_mesh_from_array({}, {});
        EXPECT_TRUE(w.mesh.vertices.empty() && w.mesh.edges.empty());
        // The factor of the replaced mesh must not survive, or a later undo would apply it to
        // positions it never scaled.
        EXPECT_EQ(w.auto_scale_factor, 1.0f);
    }
}

TEST(WorldData, ArrayFacesOutsideTheVertexListAreRejected) {
    WorldData w;
    w.model_name = "cloth";
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    const auto before = w.mesh.faces;
    EXPECT_EQ(error_of([&] { w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 1, 3}}); }),
              "Mesh 'cloth': face 1 uses vertex 3 but the mesh has 3 vertices.");
    EXPECT_EQ(w.mesh.faces, before);
    // The edges still belong to the single triangle loaded first.
    EXPECT_EQ(w.mesh.edges.size(), 3u);

    // Repeated ids are kept, as is any other degenerate triangle.
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}});
    // Arrays differ from OBJ files here: the file reader moves a triangle such as (0, 0, 1) to
    // invalid_faces, while an array load keeps it in faces.
    EXPECT_EQ(w.mesh.faces.size(), 1u);
}

TEST(WorldData, MeshFileLoadsReplaceAndFailuresLeaveTheObject) {
    WorldData w;
    w.load_mesh_from_path(std::string(QLT_TEST_DATA_DIR) + "/quad_uv.obj");
    EXPECT_EQ(w.mesh.vertices.size(), 4u);
    EXPECT_EQ(w.mesh.faces.size(), 2u);
    w.load_mesh_from_path(std::string(QLT_TEST_DATA_DIR) + "/degenerate.obj");
    // The second triangle of this file is degenerate and set aside, so one remains.
    EXPECT_EQ(w.mesh.faces.size(), 1u);
    EXPECT_EQ(w.mesh.material_names.size(), 0u) << "a load starts from an empty mesh block";
    const std::string missing = std::string(QLT_TEST_DATA_DIR) + "/missing.obj";
    // Only the fixed part of the message is searched for, since the rest contains the path.
    EXPECT_NE(error_of([&] { w.load_mesh_from_path(missing); }).find("Cannot read OBJ file"), std::string::npos);
    EXPECT_EQ(w.mesh.vertices.size(), 4u);
}

}  // namespace

// Coincident vertices joined by an edge are refused by name; coincident
// vertices that share no edge, and a needle of positive length, pass.
TEST(WorldData, EdgeLengthCheckNamesTheFirstZeroLengthEdge) {
    WorldData w;
    w.model_name = "cloth";
    // Vertices 0 and 1 have the same position and are joined by the first triangle, which makes
    // their edge zero length.
    w.load_mesh_from_array({{0, 0.3f, 0}, {0, 0.3f, 0}, {0.1f, 0.3f, 0}, {0, 0.3f, 0.1f}}, {{0, 1, 2}, {1, 3, 2}});
    EXPECT_EQ(error_of([&] { w.check_edge_lengths(); }),
              "Object 'cloth': edge 0 has zero length: its vertices 0 and 1 are both at (0, 0.3, 0).");
    // Vertices 0 and 3 coincide but belong to different triangles, so no edge joins them. Vertices
    // 3 and 4 share an edge only 1e-7 long, which is accepted because the check rejects zero
    // length and sets no larger minimum that this edge would miss.
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1e-7f, 0, 0}, {0, 0, 1}},
                           {{0, 1, 2}, {3, 4, 5}});
    EXPECT_NO_THROW(w.check_edge_lengths());
}

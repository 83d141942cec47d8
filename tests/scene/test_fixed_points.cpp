/*
 * Checks how WorldData turns pin requests into three parallel lists of vertex ids, stiffnesses and
 * animations, and how those animations become target positions at a given time. The usual path is
 * to load a small mesh from arrays, add pins by region, index list or function, and compare the
 * lists or the output of the update functions. The mesh has to be loaded before the pins, since
 * regions are measured against its bounding box and ids against its vertex count. Two
 * parameterised suites hold the tables for region selection and for vertex targets. Refused
 * requests are compared by their exact message through error_of.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scene/world_data.h"
#include "tests/scene/scene_test_support.h"

using namespace qlt::Initializer;
using qlt::Animation::PerBodyAnimation;
using qlt::Animation::PerVertexAnimation;
using tavra::float3;

namespace {

using qlt::scene_test::error_of;

// 3x3x3 lattice over [0, 2]^3; vertex id = ix + 3 iy + 9 iz.
WorldData lattice() {
    WorldData w;
    // The name appears in the error messages that later tests compare.
    w.model_name = "lattice";
    std::vector<std::array<float, 3>> v;
    // x runs fastest, so the point (1, 2, 0) is pushed as id 1 + 3 * 2 + 9 * 0 = 7.
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) v.push_back({float(x), float(y), float(z)});
    // The face list stays empty because the pin tests need only vertex positions.
    w.load_mesh_from_array(v, {});
    return w;
}

struct RegionCase {
    FixedPointsType method;
    // Expected selection on lattice indices: -1 any, else the required index.
    int ix, iy, iz;
};

class RegionPins : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionPins, SelectTheLatticeSide) {
    const RegionCase& c = GetParam();
    WorldData w = lattice();
    MakeFixedPointsInterface request;
    request.method = c.method;
    // The range is a fraction of the box size: 0.1 of a width of 2 is 0.2, less than the lattice
    // spacing of 1, so a side takes its outermost layer and nothing further in.
    request.range = 0.1f;
    request.fixed_info.use_translate = true;
    request.fixed_info.translate = {0, 0, 1};
    w.add_fixed_point_info(request, 5.0f);
    // Collected in ascending id order, so the comparison below also fixes the order in which a
    // region adds its pins.
    std::vector<uint32_t> expected;
    for (uint32_t id = 0; id < 27; ++id) {
        // Undoes the lattice numbering: id 14 gives x = 14 % 3 = 2, y = 4 % 3 = 1 and z = 14 / 9 =
        // 1.
        const int x = id % 3, y = (id / 3) % 3, z = id / 9;
        if ((c.ix < 0 || x == c.ix) && (c.iy < 0 || y == c.iy) && (c.iz < 0 || z == c.iz)) expected.push_back(id);
    }
    EXPECT_EQ(w.fixed_point_indices, expected);
    EXPECT_EQ(w.fixed_point_stiffness, std::vector<float>(expected.size(), 5.0f));
    // An assertion rather than an expectation, because the loop below would read past the end of a
    // shorter list.
    ASSERT_EQ(w.fixed_point_animations.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        // The request carries one animation for the whole region; each pin must get its own copy
        // with its own vertex id.
        EXPECT_EQ(w.fixed_point_animations[k].vid, expected[k]);
        EXPECT_TRUE(w.fixed_point_animations[k].use_translate);
    }
}

using T = FixedPointsType;
// One required index selects a layer of 9 vertices, two select a lattice edge of 3, and All
// selects the 27.
INSTANTIATE_TEST_SUITE_P(
    FixedPoints, RegionPins,
    testing::Values(RegionCase{T::Left, 0, -1, -1}, RegionCase{T::Right, 2, -1, -1}, RegionCase{T::Front, -1, -1, 0},
                    RegionCase{T::Back, -1, -1, 2}, RegionCase{T::Up, -1, 2, -1}, RegionCase{T::Down, -1, 0, -1},
                    RegionCase{T::LeftUp, 0, 2, -1}, RegionCase{T::LeftDown, 0, 0, -1},
                    // Left/Right combined with Front/Back test the opposite z side.
                    RegionCase{T::LeftFront, 0, -1, 2}, RegionCase{T::LeftBack, 0, -1, 0},
                    RegionCase{T::RightUp, 2, 2, -1}, RegionCase{T::RightDown, 2, 0, -1},
                    RegionCase{T::RightFront, 2, -1, 2}, RegionCase{T::RightBack, 2, -1, 0},
                    RegionCase{T::FrontUp, -1, 2, 0}, RegionCase{T::FrontDown, -1, 0, 0},
                    RegionCase{T::BackUp, -1, 2, 2}, RegionCase{T::BackDown, -1, 0, 2},
                    RegionCase{T::All, -1, -1, -1}));

TEST(FixedPoints, RangeIsStrictAndRelativeToTheBox) {
    WorldData w;
    // Box width 10 in x: Left with range 0.001 takes x - min < 0.01.
    w.load_mesh_from_array({{0, 0, 0}, {0.0099f, 0, 0}, {0.0101f, 0, 0}, {10, 0, 0}}, {});
    MakeFixedPointsInterface request;
    // The range is left at its default. The limit is then 0.001 * 10 = 0.01, which puts 0.0099
    // inside and 0.0101 outside.
    request.method = FixedPointsType::Left;
    w.add_fixed_point_info(request, 1.0f);
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{0, 1}));

    // Zero extent in y: floored, every ny is 0, so Down takes all and Up none.
    WorldData flat;
    flat.load_mesh_from_array({{0, 1, 0}, {1, 1, 0}, {0, 1, 1}}, {});
    request.method = FixedPointsType::Up;
    flat.add_fixed_point_info(request, 1.0f);
    EXPECT_TRUE(flat.fixed_point_indices.empty());
    // The second request goes to the same object. Pins accumulate over requests, so the exact list
    // below also relies on Up having added none.
    request.method = FixedPointsType::Down;
    flat.add_fixed_point_info(request, 1.0f);
    EXPECT_EQ(flat.fixed_point_indices, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(FixedPoints, BoxReductionSpansManyBlocks) {
    // More vertices than one parallel block: min and max sit in different blocks.
    WorldData w;
    // The box reaches from 0 to 1 only through the two vertices changed below. If the reduction
    // lost vertex 3, the box would end at 0.5 and the 1998 centre vertices would count as right
    // and up too.
    std::vector<std::array<float, 3>> v(2000, {0.5f, 0.5f, 0.5f});
    v[1500] = {0, 0, 0};
    v[3] = {1, 1, 1};
    w.load_mesh_from_array(v, {});
    MakeFixedPointsInterface request;
    request.method = FixedPointsType::RightUp;
    w.add_fixed_point_info(request, 1.0f);
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{3}));
}

TEST(FixedPoints, ParseAcceptsExactNamesOnly) {
    const std::pair<const char*, T> cases[] = {
        {"None", T::None},     {"FromIndices", T::FromIndices}, {"FromFunction", T::FromFunction},
        {"Left", T::Left},     {"Right", T::Right},             {"Front", T::Front},
        {"Back", T::Back},     {"Up", T::Up},                   {"Down", T::Down},
        {"LeftBack", T::LeftBack}, {"LeftFront", T::LeftFront}, {"RightBack", T::RightBack},
        {"RightFront", T::RightFront}, {"All", T::All},
    };
    for (const auto& [name, method] : cases) EXPECT_EQ(parse_fixed_method_py(name), method) << name;
    // LeftUp is a valid enumerator, used in the region cases above, but it has no accepted text.
    // An unknown name gives an empty result, not an exception.
    for (const char* unknown : {"left", "", "Left ", "LeftUp"}) EXPECT_FALSE(parse_fixed_method_py(unknown)) << unknown;
    // The list is meant for messages and keeps the same order as the table above.
    EXPECT_EQ(known_fixed_methods(), "None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, LeftBack, "
                                     "LeftFront, RightBack, RightFront, All");
}

TEST(FixedPoints, IndexAndFunctionPins) {
    WorldData w = lattice();
    const std::vector<uint32_t> ids{3, 3, 26};
    MakeFixedPointsInterface request;
    request.method = FixedPointsType::FromIndices;
    // The selector stores a pointer, so the list must stay alive until the request has been
    // handled.
    request.selector = &ids;
    w.add_fixed_point_info(request, 2.0f);
    EXPECT_EQ(w.fixed_point_indices, ids);  // a repeated id gives two pins

    // Among the 27 lattice ids this accepts 0, 10 and 20.
    const std::function<bool(uint32_t)> even = [](uint32_t i) { return i % 10 == 0; };
    request.method = FixedPointsType::FromFunction;
    request.selector = &even;
    w.add_fixed_point_info(request, 3.0f);
    // A second request appends to the lists and leaves the earlier pins and their stiffnesses as
    // they were.
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{3, 3, 26, 0, 10, 20}));
    EXPECT_EQ(w.fixed_point_stiffness, (std::vector<float>{2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(w.fixed_point_animations.size(), 6u);
}

TEST(FixedPoints, RequestsThatCannotBeHonouredPinNothing) {
    WorldData w = lattice();
    MakeFixedPointsInterface request;
    // The first id is valid and the second is one past the last vertex. Refusing the list must not
    // leave vertex 1 pinned.
    const std::vector<uint32_t> ids{1, 27};
    const std::function<bool(uint32_t)> f = [](uint32_t) { return true; };
    // Captures the request by reference, so the rotation set further down applies to the attempt
    // that follows it.
    auto attempt = [&](T method, FixedPointSelector selector) {
        request.method = method;
        request.selector = selector;
        return error_of([&] { w.add_fixed_point_info(request, 1.0f); });
    };
    EXPECT_EQ(attempt(T::None, {}), "Unsupported FixedPointsType 0 in provided fix point info.");
    EXPECT_EQ(attempt(static_cast<T>(22), {}), "Unsupported FixedPointsType 22 in provided fix point info.");
    EXPECT_EQ(attempt(T::FromIndices, {}), "Mesh 'lattice': a FromIndices pin request needs an index list.");
    // A selector of the wrong kind is reported just like a missing one.
    EXPECT_EQ(attempt(T::FromIndices, &f), "Mesh 'lattice': a FromIndices pin request needs an index list.");
    // The cast picks the function alternative of the selector while the pointer is null, a
    // different case from the empty selector used above.
    EXPECT_EQ(attempt(T::FromFunction, static_cast<const std::function<bool(uint32_t)>*>(nullptr)),
              "Mesh 'lattice': a FromFunction pin request needs a selector function.");
    EXPECT_EQ(attempt(T::FromIndices, &ids), "Mesh 'lattice': pinned vertex 27 is out of range, the mesh has 27 vertices.");
    // A non-zero turning speed needs an axis with a direction. With zero speed the zero axis is
    // accepted, as the case zero_angle_zero_axis shows.
    request.fixed_info.use_rotate = true;
    request.fixed_info.rotAngVelDeg = 10.0f;
    EXPECT_EQ(attempt(T::All, {}),
              "Mesh 'lattice': pin animation rotates about the axis float3(0, 0, 0), which has no direction.");
    // Checked once after all refused requests, so a pin left behind by any of them shows up here.
    EXPECT_TRUE(w.fixed_point_indices.empty() && w.fixed_point_stiffness.empty() && w.fixed_point_animations.empty());

    const std::function<bool(uint32_t)> empty;
    // Calling an empty std::function throws std::bad_function_call. That is not a
    // std::runtime_error, so error_of would not catch it.
    EXPECT_THROW(w.set_pinned_verts_from_functions(empty, 1.0f, {}), std::bad_function_call);
}

struct AnimationCase {
    const char* name;
    FixedPointDefaultAnimation animation;
    float t;
    // Both are world positions: rest already includes the object's translation.
    float3 rest, expected;
};

// Starts from the default animation, so a case names only the fields that matter to it.
FixedPointDefaultAnimation make_animation(std::function<void(FixedPointDefaultAnimation&)> set) {
    FixedPointDefaultAnimation a;
    set(a);
    return a;
}

class VertexAnimations : public testing::TestWithParam<AnimationCase> {};

TEST_P(VertexAnimations, TargetAtTime) {
    const AnimationCase& c = GetParam();
    WorldData w;
    // The object sits at translation (1, 2, 3) with a mesh vertex at rest - t.
    w.translation = {1, 2, 3};
    // Vertex 0 sits at the object's origin and is not pinned, so the pinned vertex has id 1 but
    // position 0 in the output; mixing up the two would show.
    w.load_mesh_from_array({{0, 0, 0}, {c.rest.x - 1, c.rest.y - 2, c.rest.z - 3}}, {});
    w.set_pinned_verts_from_indices({1}, 1.0f, c.animation);
    // Starts with five entries to check that the update resizes the output to the number of pins.
    std::vector<PerVertexAnimation> out(5);
    w.update_default_vertex_animations(c.t, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].vid, 1u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[0].target_pos[k], c.expected[k], 1e-5) << c.name << " axis " << k;
}

// In scale_t1 the offset from the origin (1, 2, 3) is (3, 3, 3); times (2, 3, 1) it is (6, 9, 3),
// which gives (7, 11, 6). In rotate_quarter the axis has length 2, so the result is right only if
// the axis is normalised.
INSTANTIATE_TEST_SUITE_P(
    FixedPoints, VertexAnimations,
    testing::Values(
        AnimationCase{"hold", {}, 3.0f, {4, 5, 6}, {4, 5, 6}},
        AnimationCase{"translate", make_animation([](auto& a) { a.use_translate = true, a.translate = {0, 0, 1}; }),
                      2.0f, {4, 5, 6}, {4, 5, 8}},
        // The scale starts at 1 and reaches `scale` at t = 1, about the object's origin (1, 2, 3).
        AnimationCase{"scale_start", make_animation([](auto& a) { a.use_scale = true, a.scale = {2, 3, 1}; }), 0.0f,
                      {4, 5, 6}, {4, 5, 6}},
        AnimationCase{"scale_t1", make_animation([](auto& a) { a.use_scale = true, a.scale = {2, 3, 1}; }), 1.0f,
                      {4, 5, 6}, {7, 11, 6}},
        AnimationCase{"scale_identity", make_animation([](auto& a) { a.use_scale = true; }), 5.0f, {4, 5, 6},
                      {4, 5, 6}},
        AnimationCase{"rotate_quarter",
                      make_animation([](auto& a) { a.use_rotate = true, a.rotAxis = {0, 0, 2}, a.rotAngVelDeg = 90; }),
                      1.0f, {1, 0, 0}, {0, 1, 0}},
        AnimationCase{"rotate_about_centre", make_animation([](auto& a) {
                          // 45 degrees per unit of time over 4 units make a half turn: the offset
                          // (1, 7, 0) from the centre becomes (-1, 7, 0), which lands on (0, 7,
                          // 1).
                          a.use_rotate = true, a.rotAxis = {0, 1, 0}, a.rotCenter = {1, 0, 1}, a.rotAngVelDeg = 45;
                      }),
                      4.0f, {2, 7, 1}, {0, 7, 1}},
        AnimationCase{"zero_angle_zero_axis", make_animation([](auto& a) { a.use_rotate = true; }), 1.0f, {4, 5, 6},
                      {4, 5, 6}},
        // Scale about (1, 2, 3) to (3, 2, 3), turn about the z axis to (-2, 3, 3), then move by +x.
        AnimationCase{"all_three", make_animation([](auto& a) {
                          // The numbers pin down the order of the steps: turning before scaling
                          // would end at (-4, 2, 3) instead.
                          a.use_scale = true, a.scale = {2, 2, 2};
                          a.use_rotate = true, a.rotAxis = {0, 0, 1}, a.rotAngVelDeg = 90;
                          a.use_translate = true, a.translate = {1, 0, 0};
                      }),
                      1.0f, {2, 2, 3}, {-1, 3, 3}}),
    [](const testing::TestParamInfo<AnimationCase>& info) { return std::string(info.param.name); });

TEST(FixedPoints, BodyAnimationMovesTheOriginOnly) {
    WorldData w;
    w.translation = {2, 0, 0};
    w.rotation = {0.1f, 0.2f, 0.3f};
    w.registration_id = 4;
    w.load_mesh_from_array({{0, 0, 0}}, {});
    PerBodyAnimation out;
    w.update_default_body_animations(1.0f, out);  // no animation: the rest pose
    EXPECT_EQ(out.body_id, 4u);
    EXPECT_EQ(out.target_translation.x, 2.0f);

    FixedPointDefaultAnimation a;
    a.use_rotate = true;
    a.rotAxis = {0, 0, 1};
    a.rotCenter = {1, 0, 0};
    a.rotAngVelDeg = 90;
    w.set_pinned_verts_from_indices({0}, 1.0f, a);
    // The angle is taken from the rest pose at time t and not added to the previous call's result:
    // the second pass gives 180 degrees, not 270, although out is reused.
    for (float t : {1.0f, 2.0f}) {
        w.update_default_body_animations(t, out);
        // On the unit circle about (1, 0, 0): (1, 1, 0) after 90 degrees, (0, 0, 0) after 180.
        EXPECT_NEAR(out.target_translation.x, t == 1.0f ? 1.0f : 0.0f, 1e-6);
        EXPECT_NEAR(out.target_translation.y, t == 1.0f ? 1.0f : 0.0f, 1e-6);
        // The turn moves the body's position about the centre; its own rotation keeps the initial
        // values.
        EXPECT_EQ(out.target_rotation.x, 0.1f);
        EXPECT_EQ(out.target_rotation.z, 0.3f);
        EXPECT_EQ(out.target_scale.x, 0.0f);
    }
}

TEST(FixedPoints, AnimationOfAPinPastAReloadedMeshIsRuntimeError) {
    WorldData w = lattice();
    // Vertex 20 exists at this point, so the pin is accepted. Loading the smaller mesh keeps the
    // pin, and the id is checked again when the targets are computed.
    w.set_pinned_verts_from_indices({20}, 1.0f, {});
    w.load_mesh_from_array({{0, 0, 0}}, {});
    std::vector<PerVertexAnimation> out;
    EXPECT_EQ(error_of([&] { w.update_default_vertex_animations(0.0f, out); }),
              "Mesh 'lattice': pinned vertex 20 is out of range, the mesh has 1 vertices.");
}

}  // namespace

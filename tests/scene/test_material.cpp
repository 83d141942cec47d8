/*
 * Checks that the cloth, tetrahedron, rigid and rod model enumerations agree with their name
 * tables, parsers and printers. A family test packs these with the expected names and the fallback
 * into a ModelFamily, and check_family runs it through valid values, misspelt texts and values
 * outside the table. Warnings are checked by capturing standard error around a call, so these
 * tests depend on the logger writing there.
 */
#include "scene/material.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qlt::Material {
namespace {

// The logger writes to standard error.
std::string stderr_of(const std::function<void()>& f) {
    // GoogleTest allows one capture of standard error at a time, so calls to this helper must not
    // be nested, and f has to return normally for the capture to end.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// One model enumeration with its parser, printer and documented names.
template <typename Model, size_t N>
struct ModelFamily {
    // Held by reference, so the table must outlive this record.
    const std::array<ModelName<Model>, N>& table;
    Model (*parse)(const std::string_view&);
    std::string_view (*print)(Model);
    std::vector<std::string_view> names;  // in value order
    // The value that an unknown text parses to, and whose name is printed for a value outside the
    // table.
    Model fallback;
};

template <typename Model, size_t N>
void check_family(const ModelFamily<Model, N>& f) {
    // Stops here on a mismatch, because the loop indexes both lists up to N.
    ASSERT_EQ(f.table.size(), f.names.size());
    for (uint32_t v = 0; v < N; ++v) {
        SCOPED_TRACE(f.names[v]);
        // An entry's position must equal its enumerator's value; inserting a model in the middle
        // of one and not the other fails here.
        EXPECT_EQ(static_cast<uint32_t>(f.table[v].value), v);
        EXPECT_EQ(f.table[v].name, f.names[v]);
        EXPECT_EQ(static_cast<uint32_t>(f.parse(f.names[v])), v);
        EXPECT_EQ(f.print(static_cast<Model>(v)), f.names[v]);
        EXPECT_EQ(f.parse(f.print(static_cast<Model>(v))), static_cast<Model>(v));
    }
    // Exact, whole, case-sensitive texts only.
    const std::string default_name{f.print(f.fallback)};
    // Near misses of valid names. The explicit length 7 keeps the trailing zero byte, which a
    // plain C string would drop. For the fallback FEM_BW98 the last two texts are FEM_BW98x and
    // FEM_BW9.
    for (const std::string& text : {std::string{}, std::string{" "}, std::string{"spring"}, std::string{"Spring "},
                                    std::string{" Spring"}, std::string{"Sprin"}, std::string{"SpringSpring"},
                                    std::string{"Spring\0", 7}, std::string{"EMPTY"}, default_name + "x",
                                    default_name.substr(0, default_name.size() - 1)}) {
        SCOPED_TRACE(testing::Message() << '"' << text << '"');
        Model parsed{};
        // The value is assigned inside the captured call, so a single parse yields both the
        // warning and the result.
        EXPECT_NE(stderr_of([&] { parsed = f.parse(text); }).find("Unknown "), std::string::npos);
        EXPECT_EQ(parsed, f.fallback);
    }
    // Values outside the table print as the default, which parses back to it.
    for (uint32_t v : {static_cast<uint32_t>(N), static_cast<uint32_t>(N) + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(f.print(static_cast<Model>(v)), default_name) << v;
    }
}

TEST(Material, UnknownNameWarnsWithTheText) {
    const std::string log = stderr_of([] { parse_cloth_stretch_model("spring"); });
    EXPECT_NE(log.find("Unknown cloth stretch model \"spring\", using FEM_BW98"), std::string::npos) << log;
    EXPECT_NE(stderr_of([] { parse_rigid_model(""); }).find("Unknown rigid model \"\", using Orthogonality"),
              std::string::npos);
    // The zero byte has to appear in the log as the four visible characters \x00 rather than cut
    // the message short.
    EXPECT_NE(stderr_of([] { parse_rod_model(std::string_view{"Spring\0", 7}); })
                  .find("Unknown rod model \"Spring\\x00\", using Spring"),
              std::string::npos);
    // Orthogonality and the rod's Spring are also the fallbacks of their families. Silence here
    // shows that a known name is told apart from a fallback with the same value.
    EXPECT_EQ(stderr_of([] {
                  parse_cloth_stretch_model("Spring");
                  parse_cloth_bending_model("Empty");
                  parse_tet_model("ARAP");
                  parse_rigid_model("Orthogonality");
                  parse_rod_model("Spring");
              }),
              "")
        << "known names log nothing";
}

TEST(Material, ClothStretchModel) {
    check_family(ModelFamily<ConstitutiveStretchModelCloth, 3>{
        cloth_stretch_model_names, parse_cloth_stretch_model, cloth_stretch_model_to_string,
        {"Empty", "Spring", "FEM_BW98"}, ConstitutiveStretchModelCloth::FEM_BW98});
}

TEST(Material, ClothBendingModel) {
    check_family(ModelFamily<ConstitutiveBendingModelCloth, 3>{
        cloth_bending_model_names, parse_cloth_bending_model, cloth_bending_model_to_string,
        {"Empty", "QuadraticBending", "DihedralAngle"}, ConstitutiveBendingModelCloth::DihedralAngle});
    // The start of a valid name, QuadraticBending, is not enough to match it.
    EXPECT_EQ(parse_cloth_bending_model("Quadratic"), ConstitutiveBendingModelCloth::DihedralAngle);
}

TEST(Material, TetModel) {
    // The fallback is Spring, value 1, and not the first entry Empty.
    check_family(ModelFamily<ConstitutiveModelTet, 6>{
        tet_model_names, parse_tet_model, tet_model_to_string,
        {"Empty", "Spring", "StVK", "StableNeoHookean", "Corotated", "ARAP"}, ConstitutiveModelTet::Spring});
}

TEST(Material, RigidModel) {
    check_family(ModelFamily<ConstitutiveModelRigid, 5>{
        rigid_model_names, parse_rigid_model, rigid_model_to_string,
        {"Empty", "Spring", "Orthogonality", "ARAP", "StableNeoHookean"}, ConstitutiveModelRigid::Orthogonality});
    // Same name, different value than for tetrahedra; tet-only names are unknown here.
    EXPECT_EQ(static_cast<uint32_t>(parse_rigid_model("StableNeoHookean")), 4u);
    EXPECT_EQ(static_cast<uint32_t>(parse_tet_model("StableNeoHookean")), 3u);
    EXPECT_EQ(parse_rigid_model("Corotated"), ConstitutiveModelRigid::Orthogonality);
}

TEST(Material, RodModel) {
    check_family(ModelFamily<ConstitutiveModelRod, 2>{rod_model_names, parse_rod_model, rod_model_to_string,
                                                      {"Empty", "Spring"}, ConstitutiveModelRod::Spring});
    // A cloth model name means nothing to the rod parser and gives the rod fallback.
    EXPECT_EQ(parse_rod_model("FEM_BW98"), ConstitutiveModelRod::Spring);
}

}  // namespace
}  // namespace qlt::Material

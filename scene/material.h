#pragma once
// Simulation types and constitutive models of the objects. Outside the system
// models are chosen by name (Python setters, scene files); inside only the
// numeric values travel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qlt::Material {

// An object's simulation type; its order is also the sort order of the
// solver's object list.
enum class MaterialType : int32_t {
    Cloth = 0,
    Tetrahedral = 1,
    Rigid = 2,
    Rod = 3,
};

// Empty selects no element of that kind.
enum class ConstitutiveStretchModelCloth : uint32_t { Empty = 0, Spring = 1, FEM_BW98 = 2 };
enum class ConstitutiveBendingModelCloth : uint32_t { Empty = 0, QuadraticBending = 1, DihedralAngle = 2 };
enum class ConstitutiveModelTet : uint32_t { Empty = 0, Spring = 1, StVK = 2, StableNeoHookean = 3, Corotated = 4, ARAP = 5 };
enum class ConstitutiveModelRigid : uint32_t { Empty = 0, Spring = 1, Orthogonality = 2, ARAP = 3, StableNeoHookean = 4 };
enum class ConstitutiveModelRod : uint32_t { Empty = 0, Spring = 1 };

template <typename Model>
struct ModelName {
    Model value;
    std::string_view name;
};

// One row per enumerator in value order; the names are the enumerator names.
inline constexpr std::array<ModelName<ConstitutiveStretchModelCloth>, 3> cloth_stretch_model_names{{
    {ConstitutiveStretchModelCloth::Empty, "Empty"},
    {ConstitutiveStretchModelCloth::Spring, "Spring"},
    {ConstitutiveStretchModelCloth::FEM_BW98, "FEM_BW98"},
}};
inline constexpr std::array<ModelName<ConstitutiveBendingModelCloth>, 3> cloth_bending_model_names{{
    {ConstitutiveBendingModelCloth::Empty, "Empty"},
    {ConstitutiveBendingModelCloth::QuadraticBending, "QuadraticBending"},
    {ConstitutiveBendingModelCloth::DihedralAngle, "DihedralAngle"},
}};
inline constexpr std::array<ModelName<ConstitutiveModelTet>, 6> tet_model_names{{
    {ConstitutiveModelTet::Empty, "Empty"},
    {ConstitutiveModelTet::Spring, "Spring"},
    {ConstitutiveModelTet::StVK, "StVK"},
    {ConstitutiveModelTet::StableNeoHookean, "StableNeoHookean"},
    {ConstitutiveModelTet::Corotated, "Corotated"},
    {ConstitutiveModelTet::ARAP, "ARAP"},
}};
inline constexpr std::array<ModelName<ConstitutiveModelRigid>, 5> rigid_model_names{{
    {ConstitutiveModelRigid::Empty, "Empty"},
    {ConstitutiveModelRigid::Spring, "Spring"},
    {ConstitutiveModelRigid::Orthogonality, "Orthogonality"},
    {ConstitutiveModelRigid::ARAP, "ARAP"},
    {ConstitutiveModelRigid::StableNeoHookean, "StableNeoHookean"},
}};
inline constexpr std::array<ModelName<ConstitutiveModelRod>, 2> rod_model_names{{
    {ConstitutiveModelRod::Empty, "Empty"},
    {ConstitutiveModelRod::Spring, "Spring"},
}};

template <typename Model, size_t N>
constexpr bool rows_in_value_order(const std::array<ModelName<Model>, N>& table) {
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(table[i].value) != i) return false;
    }
    return true;
}
// Printing indexes the tables by value.
static_assert(rows_in_value_order(cloth_stretch_model_names) && rows_in_value_order(cloth_bending_model_names) &&
              rows_in_value_order(tet_model_names) && rows_in_value_order(rigid_model_names) &&
              rows_in_value_order(rod_model_names));

// Exact, case-sensitive match of the whole text. Any other text (the empty one
// included) gives the default model (FEM_BW98, DihedralAngle, Spring,
// Orthogonality, Spring) and logs a warning naming the text.
ConstitutiveStretchModelCloth parse_cloth_stretch_model(const std::string_view& name);
ConstitutiveBendingModelCloth parse_cloth_bending_model(const std::string_view& name);
ConstitutiveModelTet parse_tet_model(const std::string_view& name);
ConstitutiveModelRigid parse_rigid_model(const std::string_view& name);
ConstitutiveModelRod parse_rod_model(const std::string_view& name);

// The model's name, in static storage. A value outside the table prints as the
// default model, the one an unknown name parses to.
std::string_view cloth_stretch_model_to_string(ConstitutiveStretchModelCloth model);
std::string_view cloth_bending_model_to_string(ConstitutiveBendingModelCloth model);
std::string_view tet_model_to_string(ConstitutiveModelTet model);
std::string_view rigid_model_to_string(ConstitutiveModelRigid model);
std::string_view rod_model_to_string(ConstitutiveModelRod model);

}  // namespace qlt::Material

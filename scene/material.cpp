/*
 * Converts constitutive models between their names and enum values through the header's constant
 * tables. Each public function only picks a table and a default; the parsers hand these to
 * parse_model, which searches the rows by name, and the printers to model_name, which indexes them
 * by value. No state is kept between calls. A default is spelt out in both the parser and the
 * printer of its kind, so the two must be changed together.
 */
#include "scene/material.h"

#include "tavra/core/logging.h"

namespace qlt::Material {

namespace {

// Rows are in value order (checked in the header), so a value is its row.
template <typename Model, size_t N>
std::string_view model_name(const std::array<ModelName<Model>, N>& table, Model model, Model fallback) {
    // The enums are unsigned underneath, so one upper bound covers every bad value: with the six
    // tet rows, 4 gives "Corotated" and 7 gives the fallback's row. The fallback itself is not
    // checked and must be a row of the table.
    const auto row = static_cast<uint32_t>(model);
    return row < N ? table[row].name : table[static_cast<uint32_t>(fallback)].name;
}

// A misspelt name would otherwise silently select another model. The text is
// quoted and escaped, so blanks and control bytes show in the log.
template <typename Model, size_t N>
Model parse_model(const std::array<ModelName<Model>, N>& table, std::string_view name, Model fallback,
                  std::string_view kind) {
    for (const auto& row : table) {
        if (row.name == name) return row.value;
    }
    // Passing the fallback as the model too makes model_name return the default's own name for the
    // message.
    tavra::log_warning("Unknown {} model {:?}, using {}", kind, name, model_name(table, fallback, fallback));
    return fallback;
}

}  // namespace

// The word "Empty" is a row of the table, so it selects no stretch element without a warning,
// unlike a blank text.
ConstitutiveStretchModelCloth parse_cloth_stretch_model(const std::string_view& name) {
    return parse_model(cloth_stretch_model_names, name, ConstitutiveStretchModelCloth::FEM_BW98, "cloth stretch");
}
ConstitutiveBendingModelCloth parse_cloth_bending_model(const std::string_view& name) {
    return parse_model(cloth_bending_model_names, name, ConstitutiveBendingModelCloth::DihedralAngle, "cloth bending");
}
ConstitutiveModelTet parse_tet_model(const std::string_view& name) {
    return parse_model(tet_model_names, name, ConstitutiveModelTet::Spring, "tetrahedral");
}
// Numbers do not carry over between kinds: ARAP is 3 here but 5 for tetrahedra.
ConstitutiveModelRigid parse_rigid_model(const std::string_view& name) {
    return parse_model(rigid_model_names, name, ConstitutiveModelRigid::Orthogonality, "rigid");
}
ConstitutiveModelRod parse_rod_model(const std::string_view& name) {
    return parse_model(rod_model_names, name, ConstitutiveModelRod::Spring, "rod");
}

std::string_view cloth_stretch_model_to_string(ConstitutiveStretchModelCloth model) {
    return model_name(cloth_stretch_model_names, model, ConstitutiveStretchModelCloth::FEM_BW98);
}
std::string_view cloth_bending_model_to_string(ConstitutiveBendingModelCloth model) {
    return model_name(cloth_bending_model_names, model, ConstitutiveBendingModelCloth::DihedralAngle);
}
std::string_view tet_model_to_string(ConstitutiveModelTet model) {
    return model_name(tet_model_names, model, ConstitutiveModelTet::Spring);
}
std::string_view rigid_model_to_string(ConstitutiveModelRigid model) {
    return model_name(rigid_model_names, model, ConstitutiveModelRigid::Orthogonality);
}
std::string_view rod_model_to_string(ConstitutiveModelRod model) {
    return model_name(rod_model_names, model, ConstitutiveModelRod::Spring);
}

}  // namespace qlt::Material

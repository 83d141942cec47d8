#pragma once
// The constitutive description of one scene object, one record per object
// kind. The variant's alternative index equals the kind's MaterialType value.
#include <variant>

#include "scene/material.h"

// The members every kind has, first in its record and alike in all of them
// but for is_shell's default (a shell's volume is area * thickness).
// contact_offset [m]; mass [kg], 0 = derived from density and volume; density
// [kg/m^3]; d_hat, the contact distance [m].
#define QLT_MATERIAL_COMMON_MEMBERS(shell_default) \
    float contact_offset = 0.0f;                   \
    float mass = 0.0f;                             \
    float density = 1000.0f;                       \
    float d_hat = 0.001f;                          \
    float friction_mu = 0.5f;                      \
    bool is_shell = shell_default;

namespace qlt::Initializer {

struct ClothMaterial {
    QLT_MATERIAL_COMMON_MEMBERS(true)
    Material::ConstitutiveStretchModelCloth stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    Material::ConstitutiveBendingModelCloth bending_model = Material::ConstitutiveBendingModelCloth::DihedralAngle;
    float thickness = 0.001f;     // [m]
    float youngs_modulus = 1e6f;  // [Pa]
    float poisson_ratio = 0.35f;
    float area_bending_stiffness = 0.05f;
};

struct TetMaterial {
    QLT_MATERIAL_COMMON_MEMBERS(false)
    Material::ConstitutiveModelTet model = Material::ConstitutiveModelTet::Spring;
    float youngs_modulus = 1e6f;
    float poisson_ratio = 0.35f;
};

struct RigidMaterial {
    QLT_MATERIAL_COMMON_MEMBERS(true)  // is_shell: the solver sets it to !is_solid when it initialises
    Material::ConstitutiveModelRigid model = Material::ConstitutiveModelRigid::Orthogonality;
    bool is_solid = true;
    float thickness = 0.001f;
    float stiffness = 1e6f;
};

struct RodMaterial {
    QLT_MATERIAL_COMMON_MEMBERS(true)
    Material::ConstitutiveModelRod model = Material::ConstitutiveModelRod::Spring;
    float radius = 0.001f;  // [m]
    float bending_stiffness = 1e4f;
    float twisting_stiffness = 1e4f;
};

using PhysicsMaterial = std::variant<ClothMaterial, TetMaterial, RigidMaterial, RodMaterial>;

static_assert(std::variant_size_v<PhysicsMaterial> == 4);

}  // namespace qlt::Initializer

#undef QLT_MATERIAL_COMMON_MEMBERS

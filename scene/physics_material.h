#pragma once
// The constitutive description of one scene object, one record per object
// kind. The variant's alternative index equals the kind's MaterialType value.
#include <variant>

#include "scene/material.h"

namespace qlt::Initializer {

struct ClothMaterial {
    float contact_offset = 0.0f;  // [m]
    float mass = 0.0f;            // [kg]; 0 = derived from density and volume
    float density = 1000.0f;      // [kg/m^3]
    float d_hat = 0.001f;         // contact distance [m]
    float friction_mu = 0.5f;
    bool is_shell = true;         // volume = area * thickness
    Material::ConstitutiveStretchModelCloth stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    Material::ConstitutiveBendingModelCloth bending_model = Material::ConstitutiveBendingModelCloth::DihedralAngle;
    float thickness = 0.001f;     // [m]
    float youngs_modulus = 1e6f;  // [Pa]
    float poisson_ratio = 0.35f;
    float area_bending_stiffness = 0.05f;
};

struct TetMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = false;
    Material::ConstitutiveModelTet model = Material::ConstitutiveModelTet::Spring;
    float youngs_modulus = 1e6f;
    float poisson_ratio = 0.35f;
};

struct RigidMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = true;  // the solver sets it to !is_solid when it initialises
    Material::ConstitutiveModelRigid model = Material::ConstitutiveModelRigid::Orthogonality;
    bool is_solid = true;
    float thickness = 0.001f;
    float stiffness = 1e6f;
};

struct RodMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = true;
    Material::ConstitutiveModelRod model = Material::ConstitutiveModelRod::Spring;
    float radius = 0.001f;  // [m]
    float bending_stiffness = 1e4f;
    float twisting_stiffness = 1e4f;
};

using PhysicsMaterial = std::variant<ClothMaterial, TetMaterial, RigidMaterial, RodMaterial>;

static_assert(std::variant_size_v<PhysicsMaterial> == 4);

}  // namespace qlt::Initializer

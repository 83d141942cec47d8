#pragma once
// Scenes of a light, stiff cloth under gravity at default step settings,
// shared by the end-to-end tests of the linear solve and bench/precond_bench:
// a 1 m square of 0.2 kg/m^2 with a membrane stiffness of 1e4 N/m (BW98,
// E 1.2e8 Pa, nu 0.2, 0.2 mm thick) and a bending stiffness of 1e-5 N m,
// dropped onto the ground, draped over a fixed box, folded onto itself, or
// falling freely. Each returns the objects in registration order.
#include <cstdint>
#include <string>
#include <vector>

#include "SimulationSolver/step_scenes.h"

namespace qlt::cloth_scenes {

using Initializer::WorldData;

// The material of every scene cloth.
inline Initializer::ClothMaterial stiff_light_cloth() {
    Initializer::ClothMaterial m;
    m.density = 1000.0f;
    m.thickness = 2e-4f;
    m.youngs_modulus = 1.2e8f;
    m.poisson_ratio = 0.2f;
    m.area_bending_stiffness = 1e-5f;
    m.stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    return m;
}

// A 1 m cloth of n x n vertices, centred on the y axis at height y.
inline WorldData cloth(uint32_t n, float y, std::string name = "cloth") {
    WorldData w = step_scenes::flat_cloth(n, 1.0f, y, std::move(name));
    w.physics_material = stiff_light_cloth();
    return w;
}

// The cloth 0.3 m above the ground.
inline std::vector<WorldData> drop_onto_ground(uint32_t n) { return {cloth(n, 0.3f)}; }

// Side and height of the box the drape falls over [m].
inline constexpr float box_side = 0.3f;
inline constexpr float drape_height = 0.45f;

// A fixed affine box of side 0.3 m standing on the ground, the cloth 0.45 m
// above the ground over it.
inline std::vector<WorldData> drape_over_box(uint32_t n) {
    WorldData box = test_scenes::rigid_cube(false, "box");
    box.set_scale(tavra::float3{box_side, box_side, box_side});
    box.translation = tavra::float3{0.0f, 0.5f * box_side, 0.0f};
    box.set_pinned_verts_from_indices({0, 1, 2, 3, 4, 5, 6, 7}, 1e3f, {});
    return {cloth(n, drape_height), box};
}

// One cloth of n x 2n vertices folded over itself: the upper half lands on
// the lower half (self-contact within one object).
inline std::vector<WorldData> folded(uint32_t n) {
    std::vector<WorldData> objects = step_scenes::cloth_folded_onto_itself(n);
    objects[0].physics_material = stiff_light_cloth();
    return objects;
}

// The cloth 1 m up; the free-fall test turns the floor off.
inline std::vector<WorldData> free_fall(uint32_t n) { return {cloth(n, 1.0f)}; }

}  // namespace qlt::cloth_scenes

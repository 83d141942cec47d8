#pragma once
// Small scenes shared by the set-up tests and the set-up benchmark.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "scene/world_data.h"

namespace qlt::test_scenes {

using Initializer::WorldData;

// A square cloth of n x n vertices spanning [0, size]^2 in the xz plane, two
// triangles per cell, default cloth material.
inline WorldData cloth_grid(uint32_t n, float size = 1.0f, std::string name = "cloth") {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i)
            vertices.push_back({size * float(i) / float(n - 1), 0.0f, size * float(j) / float(n - 1)});
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    WorldData w;
    w.model_name = std::move(name);
    w.load_mesh_from_array(vertices, faces);
    return w;
}

// The closed unit cube centred at the origin, faces wound outward (or
// inward), as a solid rigid body.
inline WorldData rigid_cube(bool inward = false, std::string name = "cube") {
    std::vector<std::array<float, 3>> vertices;
    for (int k = 0; k < 8; ++k) {
        const float x = (k == 1 || k == 2 || k == 5 || k == 6) ? 0.5f : -0.5f;
        const float y = (k == 2 || k == 3 || k == 6 || k == 7) ? 0.5f : -0.5f;
        const float z = k >= 4 ? 0.5f : -0.5f;
        vertices.push_back({x, y, z});
    }
    std::vector<std::array<uint32_t, 3>> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                                  {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    if (inward)
        for (auto& f : faces) std::swap(f[1], f[2]);
    WorldData w;
    w.model_name = std::move(name);
    w.load_mesh_from_array(vertices, faces);
    Initializer::RigidMaterial rigid;
    rigid.is_shell = false;
    w.physics_material = rigid;
    w.material_type = Material::MaterialType::Rigid;
    return w;
}

// A strip of triangles along x simulated as a rod with springs.
inline WorldData rod_strip(uint32_t cells, std::string name = "rod") {
    WorldData w = cloth_grid(2, 1.0f, std::move(name));
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t i = 0; i <= cells; ++i) {
        vertices.push_back({float(i), 0.0f, 0.0f});
        vertices.push_back({float(i), 0.0f, 0.1f});
    }
    for (uint32_t i = 0; i < cells; ++i) {
        faces.push_back({2 * i, 2 * i + 1, 2 * i + 2});
        faces.push_back({2 * i + 2, 2 * i + 1, 2 * i + 3});
    }
    w.load_mesh_from_array(vertices, faces);
    w.physics_material = Initializer::RodMaterial{};
    w.material_type = Material::MaterialType::Rod;
    return w;
}

// Registration ids are list positions; the list is sorted by simulation type,
// then registration id, as the solver sorts it.
inline std::vector<WorldData> sorted_scene(std::vector<WorldData> objects) {
    for (uint32_t i = 0; i < objects.size(); ++i) objects[i].registration_id = i;
    std::stable_sort(objects.begin(), objects.end(), [](const WorldData& a, const WorldData& b) {
        return int(a.material_type) < int(b.material_type);
    });
    for (uint32_t i = 0; i < objects.size(); ++i) objects[i].sorted_index = i;
    return objects;
}

}  // namespace qlt::test_scenes

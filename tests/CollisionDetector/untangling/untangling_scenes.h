#pragma once
// Small intersecting scenes shared by the untangling tests: host mesh records
// built by the set-up code, with hand-placed vertices.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt::untangling_scenes {

using Initializer::WorldData;

// An n x n grid of vertices at origin + i du + j dv, two triangles per cell.
inline WorldData grid(uint32_t n, std::array<float, 3> origin, std::array<float, 3> du, std::array<float, 3> dv,
                      std::string name) {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i)
            vertices.push_back({origin[0] + float(i) * du[0] + float(j) * dv[0],
                                origin[1] + float(i) * du[1] + float(j) * dv[1],
                                origin[2] + float(i) * du[2] + float(j) * dv[2]});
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

inline MeshData<std::vector> build(std::vector<WorldData> objects) {
    MeshData<std::vector> md;
    Initializer::init_mesh_data(test_scenes::sorted_scene(std::move(objects)), &md);
    return md;
}

// A horizontal cloth (y = 0, over [0, 1]^2) and a narrower vertical one in
// the plane x = 0.5137 (z in [0.21, 0.81], y in [-0.3, 0.3]): the
// intersection line ends on the vertical cloth's two side boundaries, inside
// the horizontal one. Offsets keep every crossing away from the margins.
inline MeshData<std::vector> vertical_through_horizontal(uint32_t n) {
    const float h = 1.0f / float(n - 1);
    WorldData lower = grid(n, {0.0f, 0.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "horizontal");
    const float w = 0.6f / float(n - 1), v = 0.6f / float(n - 1);
    WorldData upper = grid(n, {0.5137f, -0.3011f, 0.2129f}, {0.0f, 0.0f, w}, {0.0f, v, 0.0f}, "vertical");
    return build({lower, upper});
}

// Two squares 2 m apart, one above the other: nothing intersects.
inline MeshData<std::vector> squares_apart() {
    return build({grid(3, {0, 0, 0}, {0.5f, 0, 0}, {0, 0, 0.5f}, "a"), grid(3, {0, 2, 0}, {0.5f, 0, 0}, {0, 0, 0.5f}, "b")});
}

// Two squares overlapping like links of a chain: the vertical one (x =
// 0.4137, z in [0.51, 2.11], y in [-0.25, 0.25]) starts inside the
// horizontal one and leaves it, so the intersection line starts on a
// boundary of one cloth and ends on a boundary of the other.
inline MeshData<std::vector> crossing_squares(uint32_t n) {
    const float h = 1.0f / float(n - 1);
    WorldData a = grid(n, {0.0f, 0.0f, 0.0f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "a");
    const float w = 0.5f / float(n - 1), l = 1.6f / float(n - 1);
    WorldData b = grid(n, {0.4137f, -0.2511f, 0.5129f}, {0.0f, 0.0f, l}, {0.0f, w, 0.0f}, "b");
    return build({a, b});
}

// A closed box surface (soft, as cloth) pushed through a cloth: the
// intersection is one closed curve inside the cloth and around the box.
inline std::vector<WorldData> box_through_cloth_objects(uint32_t n) {
    const float h = 1.6f / float(n - 1);
    WorldData cloth = grid(n, {-0.8137f, 0.1137f, -0.7731f}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "cloth");
    WorldData box = test_scenes::rigid_cube(false, "box");
    box.physics_material = Initializer::ClothMaterial{};
    box.material_type = Material::MaterialType::Cloth;
    return {cloth, box};
}
inline MeshData<std::vector> box_through_cloth(uint32_t n) { return build(box_through_cloth_objects(n)); }

// One cloth of n columns and 2 n rows folded over itself: the lower n rows
// flat at y = 0 over [0, 1]^2, the upper n rows running back from the fold,
// shifted by 0.37 of a cell in x so that no edge meets a face exactly on its
// boundary; an upper vertex at (x, z) in the k-th upper row (k = 0.5, 1.5,
// ...) lies at height(x, z, k).
template <typename Height>
inline MeshData<std::vector> folded_cloth(uint32_t n, Height&& height, std::string name) {
    const float h = 1.0f / float(n - 1);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t r = 0; r < 2 * n; ++r)
        for (uint32_t i = 0; i < n; ++i) {
            if (r < n) {
                vertices.push_back({float(i) * h, 0.0f, float(r) * h});
            } else {
                const float k = float(r - n) + 0.5f;
                const float x = (float(i) + 0.37f) * h, z = 1.0f - 0.97f * k * h;
                vertices.push_back({x, height(x, z, k), z});
            }
        }
    for (uint32_t r = 0; r + 1 < 2 * n; ++r)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = r * n + i, b = a + 1, c = a + n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    WorldData w;
    w.model_name = std::move(name);
    w.load_mesh_from_array(vertices, faces);
    return build({w});
}

// The upper half runs from above the fold at y = 0.25 down to y = -0.25 (no
// row on the plane y = 0), so it crosses the lower one along a line near z =
// 0.5 that ends on the cloth's two side boundaries.
inline MeshData<std::vector> cloth_folded_through_itself(uint32_t n) {
    return folded_cloth(n, [n](float, float, float k) { return 0.2513f - 0.5f * k / float(n); }, "folded");
}

// The upper half 0.05 above the lower one, with k x k round dimples pressed
// through the lower half: each dimple crosses it along one closed curve, so
// the scene has k^2 contours. A dimple's radius is 6 cells, or less where
// dimples would touch.
inline MeshData<std::vector> cloth_folded_with_dimples(uint32_t n, uint32_t k) {
    const float gap = 0.05f, spacing = 0.8f / float(k);
    const float radius = std::min(6.0f / float(n - 1), 0.4f * spacing);
    const auto nearest_centre = [=](float c) {
        const float cell = std::floor((c - 0.1f) / spacing);
        return 0.1f + spacing * (std::clamp(cell, 0.0f, float(k - 1)) + 0.5f);
    };
    const auto height = [=](float x, float z, float) {
        const float dx = x - nearest_centre(x), dz = z - nearest_centre(z);
        const float d2 = (dx * dx + dz * dz) / (radius * radius);
        return d2 < 1.0f ? gap - 2.0f * gap * (1.0f - d2) : gap;
    };
    return folded_cloth(n, height, "dimpled");
}

}  // namespace qlt::untangling_scenes

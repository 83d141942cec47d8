#pragma once
// Intersecting scenes of the Newton stepper, shared by the untangling tests
// and bench/untangling_step_bench: surfaces that already cross each other
// when the run starts, and the settings of their runs.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SimulationSolver/step_scenes.h"
#include "scene/world_data.h"

namespace qlt::untangling_step_scenes {

using Initializer::WorldData;

// Shape of the dome scene: two squares of n x n vertices and side `size`,
// centred on the vertical axis. The flat one lies at y = 0; the other lies
// `depth` below it, turned by `turn` radians about the vertical and moved by
// `shift` along x, with a smooth dome of height `rise` and radius `radius` (a
// fraction of the side) in its middle, whose top rises through the flat
// square.
struct DomeShape {
    uint32_t n = 20;
    float size = 0.6f;
    float depth = 0.006f;
    float rise = 0.02f;
    float radius = 0.3f;
    float turn = 0.07f;
    float shift = 0.0f;
};

// Height of the dome above its square at distance r from its centre: a
// cosine bump, flat at the centre and at the rim.
inline float dome_height(const DomeShape& s, float r) {
    const float R = s.radius * s.size;
    if (r >= R) return 0.0f;
    const float c = std::cos(0.5f * 3.14159265f * r / R);
    return s.rise * c * c;
}

inline WorldData square(const DomeShape& s, bool domed, std::string name) {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    const float h = s.size / float(s.n - 1), co = std::cos(s.turn), si = std::sin(s.turn);
    for (uint32_t j = 0; j < s.n; ++j)
        for (uint32_t i = 0; i < s.n; ++i) {
            const float u = float(i) * h - 0.5f * s.size, w = float(j) * h - 0.5f * s.size;
            if (!domed) {
                vertices.push_back({u, 0.0f, w});
                continue;
            }
            const float y = -s.depth + dome_height(s, std::sqrt(u * u + w * w));
            vertices.push_back({co * u + si * w + s.shift, y, -si * u + co * w});
        }
    for (uint32_t j = 0; j + 1 < s.n; ++j)
        for (uint32_t i = 0; i + 1 < s.n; ++i) {
            const uint32_t a = j * s.n + i, b = a + 1, c = a + s.n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    WorldData obj;
    obj.model_name = std::move(name);
    obj.load_mesh_from_array(vertices, faces);
    return obj;
}

// The flat square, then the domed one: they cross along one closed curve
// inside both surfaces, the rim of the part of the dome above y = 0.
inline std::vector<WorldData> dome_through_square(const DomeShape& s = {}) {
    return {square(s, false, "flat"), square(s, true, "domed")};
}

enum class Method { GIA, ICM };

// The untangling runs of these scenes: no gravity and no ground, two Newton
// iterations per frame, every other setting (contact barrier, CCD bound)
// at its default; the info log silenced from the first step on.
inline void init_untangling_solver(NewtonSolver& solver, const DomeShape& shape, Method method) {
    SceneParams& p = *solver.scene_params;
    p.use_untangling = true;
    p.use_untangling_GIA = method == Method::GIA;
    p.use_untangling_ICM = method == Method::ICM;
    p.use_floor = false;
    p.gravity = tavra::float3{0.0f, 0.0f, 0.0f};
    p.nonlinear_iter_count = 2;
    step_scenes::init_quiet_newton_solver(solver, dome_through_square(shape));
}

}  // namespace qlt::untangling_step_scenes

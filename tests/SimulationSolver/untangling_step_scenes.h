#pragma once
// Intersecting scenes of the Newton stepper, shared by the untangling tests
// and bench/untangling_step_bench and bench/prp_box_bench: surfaces that already cross each other
// when the run starts, and the settings of their runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_scenes.h"
#include "SimulationSolver/step_scenes.h"

namespace qlt::untangling_step_scenes {

using Initializer::WorldData;

// Shape of the dome scene: two squares of n x n vertices and side `size`,
// centred on the vertical axis. The flat one lies at y = 0; the other lies
// `depth` below it, turned by `turn` radians about the vertical and moved by
// `shift` along x, with a smooth dome of height `rise` and radius `radius` (a
// fraction of the side) in its middle, whose top rises through the flat
// square; with `width` set, a Gaussian dome rise exp(-r^2 / width) instead.
struct DomeShape {
    uint32_t n = 20;
    float size = 0.6f;
    float depth = 0.006f;
    float rise = 0.02f;
    float radius = 0.3f;
    float turn = 0.07f;
    float shift = 0.0f;
    float width = 0.0f;  // [m^2]
};

// Height of the dome above its square at distance r from its centre: a
// cosine bump, flat at the centre and at the rim.
inline float dome_height(const DomeShape& s, float r) {
    if (s.width > 0.0f) return s.rise * std::exp(-r * r / s.width);
    const float R = s.radius * s.size;
    if (r >= R) return 0.0f;
    const float c = std::cos(0.5f * 3.14159265f * r / R);
    return s.rise * c * c;
}

// The domed square: the grid turned and moved, its vertices raised by the dome
// over their distance from its centre, measured in the square.
inline WorldData domed_square(const DomeShape& s) {
    const float h = s.size / float(s.n - 1), co = std::cos(s.turn), si = std::sin(s.turn), c = -0.5f * s.size;
    WorldData obj = untangling_scenes::grid(s.n, {co * c + si * c + s.shift, -s.depth, -si * c + co * c},
                                            {co * h, 0.0f, -si * h}, {si * h, 0.0f, co * h}, "domed");
    for (uint32_t j = 0; j < s.n; ++j)
        for (uint32_t i = 0; i < s.n; ++i) {
            const float u = float(i) * h + c, w = float(j) * h + c;
            obj.mesh.vertices[j * s.n + i][1] += dome_height(s, std::sqrt(u * u + w * w));
        }
    return obj;
}

// The flat square, then the domed one: they cross along one closed curve
// inside both surfaces, the rim of the part of the dome above y = 0.
inline std::vector<WorldData> dome_through_square(const DomeShape& s = {}) {
    const float h = s.size / float(s.n - 1), c = -0.5f * s.size;
    return {untangling_scenes::grid(s.n, {c, 0.0f, c}, {h, 0.0f, 0.0f}, {0.0f, 0.0f, h}, "flat"), domed_square(s)};
}

// A free rigid box of side `side` centred at `centre`, outward faces: its
// vertices written at the centre, or (by_translation) about the mesh origin
// and moved there by the object's translation. The two are the same body
// (its template is centred on its vertex centroid either way).
inline WorldData rigid_box(float side, std::array<float, 3> centre, std::string name = "box",
                           bool by_translation = false) {
    WorldData box = test_scenes::rigid_cube(false, std::move(name));
    for (auto& v : box.mesh.vertices)
        for (int k = 0; k < 3; ++k) v[k] = (by_translation ? 0.0f : centre[k]) + side * v[k];
    if (by_translation) box.translation = tavra::float3{centre[0], centre[1], centre[2]};
    return box;
}

// The two box scenes of PRP: a 0.3 m free rigid box centred at `centre`
// with a cloth crossing it. BoxCut: a 21 x 21 cloth of 0.6 m cuts the box at
// mid height (one closed curve round the box). StripThrough: an 11 x 11
// strip of 0.6 x 0.18 m runs through the box and pierces two opposite sides
// (two curves that end on the strip's long edges). Small offsets keep every
// vertex off the box's faces and edges.
enum class BoxScene { BoxCut, StripThrough };

inline const char* box_scene_name(BoxScene s) { return s == BoxScene::BoxCut ? "box_cut" : "strip_through"; }

inline std::vector<WorldData> box_scene(BoxScene scene, std::array<float, 3> centre = {0.0f, 0.0f, 0.0f},
                                        bool box_by_translation = false) {
    const auto at = [&](float x, float y, float z) { return std::array<float, 3>{centre[0] + x, centre[1] + y, centre[2] + z}; };
    WorldData cloth =
        scene == BoxScene::BoxCut
            ? untangling_scenes::grid(21, at(-0.2929f, 0.0113f, -0.2957f), {0.03f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.03f},
                                      "cloth")
            : untangling_scenes::grid(11, at(-0.2929f, 0.0213f, -0.0857f), {0.06f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.018f},
                                      "strip");
    return {cloth, rigid_box(0.3f, centre, "box", box_by_translation)};
}

// One PRP run of a box scene on the default settings (no gravity and no
// ground, two Newton iterations per frame), the host or the device pass, on
// `path`; the box lifted by `box_lift` (0.5 m takes it off the cloth) and,
// with box_by_translation, placed by its translation (box_scene).
struct BoxRun {
    int first_free = -1;  // first frame from which no crossing is left, -1 when none
    uint32_t start = 0, end = 0;  // exact crossings at the start and after the last frame
    double largest_move = 0.0;  // [m], of one vertex in one frame
    uint32_t breakdowns = 0;    // PCG solves that met non-positive curvature
    double seconds = 0.0;       // in the steps
};

inline BoxRun run_box_scene(BoxScene scene, bool device_pass, step_scenes::Path path, uint32_t frames,
                            std::array<float, 3> centre = {0.0f, 0.0f, 0.0f}, float box_lift = 0.0f,
                            bool box_by_translation = false) {
    NewtonSolver solver;
    SceneParams& p = *solver.scene_params;
    p.use_untangling = true;
    p.use_gpu_untangling = device_pass;
    p.use_floor = false;
    p.gravity = tavra::float3{0.0f, 0.0f, 0.0f};
    p.nonlinear_iter_count = 2;
    std::vector<WorldData> objects = box_scene(scene, centre, box_by_translation);
    for (auto& v : objects[1].mesh.vertices) v[1] += box_lift;
    step_scenes::init_quiet_newton_solver(solver, std::move(objects));
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    const auto crossings = [&] {
        return step_scenes::count_edge_face_intersections(sim.sa_x_frame, mesh.sa_edges, mesh.sa_faces);
    };
    BoxRun r;
    r.start = crossings();
    std::vector<tavra::float3> before;
    for (uint32_t f = 0; f < frames; ++f) {
        before = sim.sa_x_frame;
        const auto t0 = std::chrono::steady_clock::now();
        step_scenes::step(solver, path);
        r.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (size_t v = 0; v < before.size(); ++v)
            r.largest_move = std::max(r.largest_move, double(tavra::length(sim.sa_x_frame[v] - before[v])));
        r.end = crossings();
        if (r.end == 0 && r.first_free < 0) r.first_free = int(f);
        if (r.end != 0) r.first_free = -1;  // free only when it stays so
    }
    r.breakdowns = solver.stage_times.pcg_breakdowns;
    return r;
}

enum class Method { GIA, ICM, PRP };

// The untangling runs of these scenes: no gravity and no ground, two Newton
// iterations per frame, every other setting (contact barrier, CCD bound)
// at its default; the info log silenced from the first step on. PRP by the
// host pass or (device_pass) the device pass.
inline void init_untangling_solver(NewtonSolver& solver, const DomeShape& shape, Method method,
                                   bool device_pass = false) {
    SceneParams& p = *solver.scene_params;
    p.use_untangling = true;
    p.use_gpu_untangling = device_pass;
    p.use_untangling_GIA = method == Method::GIA;
    p.use_untangling_ICM = method == Method::ICM;
    p.use_floor = false;
    p.gravity = tavra::float3{0.0f, 0.0f, 0.0f};
    p.nonlinear_iter_count = 2;
    step_scenes::init_quiet_newton_solver(solver, dome_through_square(shape));
}

}  // namespace qlt::untangling_step_scenes

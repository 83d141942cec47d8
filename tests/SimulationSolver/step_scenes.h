#pragma once
// Scenes of the Newton stepper, shared by the end-to-end tests and
// bench/step_bench: a cloth falling onto the ground, a cloth draped over an
// affine box resting on the ground, and two cloths landing on each other; with the
// per-frame checks every test applies (finite state, above the ground, no
// edge crossing a face).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_scenes.h"
#include "SimulationCore/setup_scenes.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_detection.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt::step_scenes {

using Initializer::WorldData;

// A cloth of n x n vertices and side `size`, centred on the y axis at height y.
inline WorldData flat_cloth(uint32_t n, float size, float y, std::string name = "cloth") {
    WorldData w = test_scenes::cloth_grid(n, size, std::move(name));
    w.translation = tavra::float3{-0.5f * size, y, -0.5f * size};
    return w;
}

inline std::vector<WorldData> cloth_falling_on_ground(uint32_t n) { return {flat_cloth(n, 1.0f, 0.05f)}; }

// The unit box rests a millimetre above the ground; the cloth, wider than the
// box, starts 5 cm above its top.
inline std::vector<WorldData> cloth_over_box(uint32_t n) {
    WorldData box = test_scenes::rigid_cube(false, "box");
    box.translation = tavra::float3{0.0f, 0.501f, 0.0f};
    return {flat_cloth(n, 1.4f, 1.05f), box};
}

// A cloth of n x n vertices and side 0.6 m, 5 cm above a free rigid box of
// side 0.3 m that rests a millimetre above the ground, the scene `out` metres
// along x from the origin: the box's vertices written there, about its mesh
// origin at the world origin, and the cloth placed by its translation.
inline std::vector<WorldData> cloth_onto_free_box(uint32_t n, float out) {
    WorldData box = test_scenes::rigid_cube(false, "box");
    for (auto& v : box.mesh.vertices) {
        v[0] = out + 0.3f * v[0];
        v[1] = 0.151f + 0.3f * v[1];
        v[2] = 0.3f * v[2];
    }
    WorldData cloth = flat_cloth(n, 0.6f, 0.351f);
    cloth.translation.x += out;
    return {cloth, box};
}

// Two cloths 4 cm apart above the ground: the upper one lands on the lower.
inline std::vector<WorldData> cloth_stack(uint32_t n) {
    WorldData lower = flat_cloth(n, 1.0f, 0.02f, "lower");
    WorldData upper = flat_cloth(n, 1.0f, 0.06f, "upper");
    return {lower, upper};
}

// One cloth folded over itself: n columns and 2 n rows of spacing 1 / (n - 1),
// the first n rows flat at y = 0.02, the other n rows running back above them
// at y = 0.02 + gap; the fold is the band of faces between rows n - 1 and n.
// The upper half lands on the lower half: self-contact within one object.
inline std::vector<WorldData> cloth_folded_onto_itself(uint32_t n, float gap = 0.03f) {
    const float h = 1.0f / float(n - 1);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < 2 * n; ++j) {
        const bool upper = j >= n;
        const float z = upper ? float(2 * n - 1 - j) * h : float(j) * h;
        for (uint32_t i = 0; i < n; ++i) vertices.push_back({float(i) * h - 0.5f, upper ? 0.02f + gap : 0.02f, z - 0.5f});
    }
    for (uint32_t j = 0; j + 1 < 2 * n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    WorldData w;
    w.model_name = "folded";
    w.load_mesh_from_array(vertices, faces);
    return {w};
}

// Tilt of the slope scene [rad] and the length of its slab along the slope [m].
inline constexpr float slope_angle = 0.35f;
inline constexpr float slope_length = 3.0f;

// A fixed slab (slope_length x 0.1 x 1 m, rigid, pinned) tilted by `angle`
// about z, its centre 1 m above the ground, and a cloth of n x n vertices and side 0.3 m lying 2 mm above its
// top face near the upper end, friction 0 on both. Without friction the
// cloth slides down the slope by 0.5 g sin(angle) t^2.
inline std::vector<WorldData> cloth_sliding_down_slope(uint32_t n, float angle = slope_angle) {
    const tavra::float3 tilt{0.0f, 0.0f, angle};
    WorldData slab = test_scenes::rigid_cube(false, "slab");
    slab.set_scale(tavra::float3{slope_length, 0.1f, 1.0f});
    slab.rotation = tilt;
    slab.translation = tavra::float3{0.0f, 1.0f, 0.0f};
    std::get<Initializer::RigidMaterial>(slab.physics_material).friction_mu = 0.0f;
    slab.set_pinned_verts_from_indices({0, 1, 2, 3, 4, 5, 6, 7}, 1e3f, {});
    const float size = 0.3f;
    WorldData cloth = test_scenes::cloth_grid(n, size, "cloth");
    Initializer::ClothMaterial material;
    material.friction_mu = 0.0f;
    cloth.physics_material = material;
    // The cloth's grid corner in the slab's frame, turned by the same tilt.
    const tavra::float4 corner{0.5f * slope_length - 0.1f - size, 0.05f + 0.002f, -0.5f * size, 1.0f};
    const tavra::float4 placed = make_model_matrix(tavra::float3{}, tilt, tavra::float3{1.0f, 1.0f, 1.0f}) * corner;
    cloth.translation = tavra::float3{placed.x, placed.y + 1.0f, placed.z};
    cloth.rotation = tilt;
    return {slab, cloth};
}

// A 0.3 m rigid box resting a millimetre above the ground, pinned as a body
// (stiffness 1e6) so that animation targets drive it, and a cloth of n x n
// vertices and side 0.25 m lying 1 mm above its top face; friction 0.5 on both.
inline constexpr float driven_box_side = 0.3f;
inline constexpr tavra::float3 driven_box_centre{0.0f, 0.5f * driven_box_side + 0.001f, 0.0f};
inline std::vector<WorldData> cloth_on_driven_box(uint32_t n) {
    WorldData box = test_scenes::rigid_cube(false, "box");
    box.set_scale(tavra::float3{driven_box_side});
    box.translation = driven_box_centre;
    box.set_pinned_verts_from_indices({0}, 1e6f, {});
    return {flat_cloth(n, 0.25f, driven_box_side + 0.002f), box};
}

// A horizontal cloth of n x n vertices and side 0.5 m at y = 0.6 with Young's
// modulus 1e9, pinned (1e6) at the two corners of its first row; it falls and
// hangs from them.
inline std::vector<WorldData> stiff_cloth_pinned_at_two_corners(uint32_t n) {
    WorldData cloth = flat_cloth(n, 0.5f, 0.6f);
    Initializer::ClothMaterial material;
    material.youngs_modulus = 1e9f;
    cloth.physics_material = material;
    cloth.set_pinned_verts_from_indices({0, n - 1}, 1e6f, {});
    return {cloth};
}

// 27 rigid boxes of 0.1 m in a 3 x 3 x 3 lattice, box (i, j, k) at
// (0.2 i + 0.03 k, 0.1 + 0.2 k, 0.2 j), each turned by up to 20 degrees about
// each axis, drawn from `seed` in the order i, j, k: dropped, they land on one
// another and on the ground and come to rest in a pile.
inline std::vector<WorldData> box_pile(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> turn(-20.0f, 20.0f);
    constexpr float degree = 3.14159265f / 180.0f;
    std::vector<WorldData> boxes;
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            for (uint32_t k = 0; k < 3; ++k) {
                WorldData box = test_scenes::rigid_cube(false, "b" + std::to_string(100 * i + 10 * j + k));
                box.set_scale(tavra::float3{0.1f, 0.1f, 0.1f});
                const float a = turn(rng) * degree, b = turn(rng) * degree, c = turn(rng) * degree;
                box.rotation = tavra::float3{a, b, c};
                box.translation = tavra::float3{0.2f * float(i) + 0.03f * float(k), 0.1f + 0.2f * float(k), 0.2f * float(j)};
                boxes.push_back(std::move(box));
            }
    return boxes;
}

// The mean position of the soft vertices at the frame state.
inline tavra::float3 soft_centre(const NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    tavra::float3 c{0.0f, 0.0f, 0.0f};
    for (uint32_t v = 0; v < sim.num_verts_soft; ++v) c = c + sim.sa_x_frame[v];
    return c / float(sim.num_verts_soft);
}

// The frictionless slide 0.5 g sin(angle) t^2 of the slope scene after t
// seconds [m], with the solver's gravity.
inline double analytic_slide(const NewtonSolver& solver, double t) {
    const tavra::float3 g = solver.scene_params->gravity;
    return 0.5 * std::sqrt(double(tavra::dot(g, g))) * std::sin(double(slope_angle)) * t * t;
}

// Two squares of side 1 linked like a chain: a horizontal one at y = 0.3
// (x, z in [-0.5, 0.5]) and a vertical one in the plane x = 0.0137 whose
// near edge reaches `overlap` into it (z from 0.5 - overlap), with the
// horizontal plane a quarter up its height. The crossing runs from the
// vertical square's edge to the horizontal square's edge; offsets keep every
// crossing away from vertices and edges.
inline std::vector<WorldData> crossing_squares(uint32_t n, float overlap = 0.05f) {
    WorldData horizontal = flat_cloth(n, 1.0f, 0.3f, "horizontal");
    const float h = 1.0f / float(n - 1);
    WorldData vertical = untangling_scenes::grid(n, {0.0137f, 0.0489f, 0.5f - overlap}, {0.0f, 0.0f, h},
                                                 {0.0f, 0.5f * h, 0.0f}, "vertical");
    return {horizontal, vertical};
}

// The info log silenced for a scope; warnings still show.
struct QuietLog {
    QuietLog() { tavra::log_level_warning(); }
    ~QuietLog() { tavra::log_level_info(); }
};

// The two time steps.
enum class Path { Device, Cpu };
inline const char* path_name(Path p) { return p == Path::Device ? "device" : "cpu"; }

inline void step(NewtonSolver& solver, Path path) {
    if (path == Path::Device)
        solver.physics_step_GPU();
    else
        solver.physics_step_CPU();
}

// Registration id = position, then the records, the stages and the stepper's
// kernels, then the initial state as the frame state: what init_solver does.
inline void init_newton_solver(NewtonSolver& solver, std::vector<WorldData> objects) {
    solver.create_device("", "cpu");
    for (WorldData& w : objects) {
        w.registration_id = uint32_t(solver.world_data.size());
        solver.world_data.push_back(std::move(w));
    }
    solver.init_data(solver.device(), solver.stream());
    AsyncCompiler compiler{solver.device()};
    solver.SolverInterface::compile(compiler);
    solver.compile(compiler);
    compiler.wait();
    solver.restart_system();
}

// init_newton_solver with the info log silenced from the step on (device
// creation turns it back on); warnings still show.
inline void init_quiet_newton_solver(NewtonSolver& solver, std::vector<WorldData> objects) {
    init_newton_solver(solver, std::move(objects));
    tavra::log_level_warning();
}

// --- exact per-frame checks, in double precision -------------------------

using Vec3 = std::array<double, 3>;

// Does edge e cross face f? Its ends lie on opposite sides of the face's
// plane and its line inside the triangle, by the signs of the double-precision
// orientations of the vertex quadruples; an exact zero is decided by their
// symbolic tie-break, so a crossing exactly through an edge or a corner is
// counted in exactly one face.
inline bool segment_crosses_triangle(const std::vector<tavra::float3>& x, tavra::uint2 e, tavra::uint3 f) {
    const auto sign = [&](uint32_t i0, uint32_t i1, uint32_t i2, uint32_t i3) {
        return intersection::canonical_orientation({i0, i1, i2, i3}, {x[i0], x[i1], x[i2], x[i3]}).sign;
    };
    if (sign(f.x, f.y, f.z, e.x) * sign(f.x, f.y, f.z, e.y) >= 0) return false;
    const int s1 = sign(e.x, e.y, f.x, f.y), s2 = sign(e.x, e.y, f.y, f.z), s3 = sign(e.x, e.y, f.z, f.x);
    return s1 != 0 && s1 == s2 && s1 == s3;
}

// Edge-face crossings over all pairs that share no vertex.
inline uint32_t count_edge_face_intersections(const std::vector<tavra::float3>& x,
                                              const std::vector<tavra::uint2>& edges,
                                              const std::vector<tavra::uint3>& faces) {
    struct Box {
        Vec3 lo, hi;
    };
    const auto box_of = [&](std::initializer_list<uint32_t> ids) {
        Box b{{1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
        for (uint32_t id : ids)
            for (int k = 0; k < 3; ++k) {
                b.lo[k] = std::min(b.lo[k], double(x[id][k]));
                b.hi[k] = std::max(b.hi[k], double(x[id][k]));
            }
        return b;
    };
    std::vector<Box> face_boxes;
    face_boxes.reserve(faces.size());
    for (const tavra::uint3& f : faces) face_boxes.push_back(box_of({f.x, f.y, f.z}));
    uint32_t count = 0;
    for (const tavra::uint2& e : edges) {
        const Box eb = box_of({e.x, e.y});
        for (size_t fi = 0; fi < faces.size(); ++fi) {
            const tavra::uint3& f = faces[fi];
            if (e.x == f.x || e.x == f.y || e.x == f.z || e.y == f.x || e.y == f.y || e.y == f.z) continue;
            const Box& fb = face_boxes[fi];
            bool apart = false;
            for (int k = 0; k < 3; ++k) apart = apart || eb.hi[k] < fb.lo[k] || fb.hi[k] < eb.lo[k];
            if (apart) continue;
            count += segment_crosses_triangle(x, e, f);
        }
    }
    return count;
}

// Largest depth of a vertex below the floor plus its contact offset
// (negative: the height of the lowest vertex above it), whether every position
// and velocity is finite, and the edge-face crossings.
struct FrameCheck {
    double depth_below_floor = -1e30;
    bool finite = true;
    uint32_t intersections = 0;
};

inline FrameCheck check_frame(const NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    FrameCheck c;
    const double floor_y = solver.scene_params->floor.y;
    for (uint32_t v = 0; v < sim.num_verts; ++v) {
        const tavra::float3 x = sim.sa_x_frame[v], vel = sim.sa_v_frame[v];
        for (int k = 0; k < 3; ++k) c.finite = c.finite && std::isfinite(x[k]) && std::isfinite(vel[k]);
        c.depth_below_floor = std::max(c.depth_below_floor, floor_y + sim.sa_vert_contact_offset[v] - double(x.y));
    }
    c.intersections = count_edge_face_intersections(sim.sa_x_frame, mesh.sa_edges, mesh.sa_faces);
    return c;
}

}  // namespace qlt::step_scenes

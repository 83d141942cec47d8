#pragma once
// Barrier and lagged friction of the free vertices against the floor y = f
// (f = SceneParams::floor.y, normal (0, 1, 0)). Per vertex, with kappa =
// stiffness_collision * area, gap d = x.y - f - offset at the iterate and
// d0 at the step start:
//  - barrier when d < d_hat: the log barrier kappa b(d), or the quadratic
//    penalty kappa (d - d_hat)^2 / 2 when contact_energy_type is 0;
//  - friction when d0 < d_hat: the potential of the normal force at the step
//    start, lambda = -kappa b'(d0) (or -kappa (d0 - d_hat)), times mu, on the
//    displacement since the step start plus the slip the vertex carried in:
//    a vertex whose friction stuck through a frame starts the next one from
//    its slip, so that a steady tangential load does not make it creep.
// The term has no elements: it adds onto the entries that the soft-vertex and
// affine-body inertia terms have just written. Barrier energy goes to slot 1
// of sa_energy, friction energy to slot 7.
//
// Inside the floor: the log barrier is infinite for d <= 0, so the energy of
// such a state is +inf and a line search rejects it. Derivatives are never
// taken closer than ground_min_gap_ratio * d_hat, so a state that starts inside
// gets a large finite push upwards instead of NaN, and is reported. That push
// moves a vertex by about that gap an iteration: the steps refuse a free
// vertex that starts deeper (require_free_vertices_above_ground), and lift one
// at the ground or below it by rounding.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/friction_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/object_residual.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

inline constexpr float ground_friction_eps = 1e-4f;
// Smallest gap, as a fraction of d_hat, at which the log barrier's derivatives
// are evaluated: b'' is then about 1e8, finite in float for any stiffness in use.
inline constexpr float ground_min_gap_ratio = 1e-4f;
inline constexpr const char* ground_start_inside_report =
    "Ground contact: a vertex starts the step at or below the floor plus its contact offset; its barrier is "
    "evaluated at the smallest admitted gap";

struct GroundVertex {
    tavra::float3 x;   // current position
    tavra::float3 x0;  // position at the step start
    tavra::float3 slip;  // tangential slip carried in from a stick in earlier frames
    float area;
    float contact_offset;
    float d_hat;
    float friction_mu;
    bool fixed;
};

struct GroundUniforms {
    float floor_y;
    bool use_floor;
    float stiffness_collision;
    uint32_t contact_energy_type;  // 0: quadratic penalty, otherwise log barrier
};

struct GroundContactDerivatives {
    tavra::float3 gradient;
    tavra::float3x3 hessian;
    bool active;          // some contribution to add
    bool finite;          // gradient and Hessian hold finite values only
    bool start_inside;    // log barrier with the start state at or below the floor plus offset
};

namespace ground_detail {
inline bool vertex_active(const GroundVertex& v, const GroundUniforms& u) { return !v.fixed && u.use_floor; }

// Lagged normal force of the friction (positive inside d_hat).
inline float friction_normal_force(float kappa, float d0, float d_hat, uint32_t type) {
    if (type == 0) return -kappa * (d0 - d_hat);
    return -kappa * ipc::barrier_first_derivative(std::max(d0, ground_min_gap_ratio * d_hat), d_hat);
}
}  // namespace ground_detail

// (barrier energy, friction energy) of one vertex.
inline tavra::float2 ground_contact_energy(const GroundVertex& v, const GroundUniforms& u) {
    tavra::float2 E{};
    if (!ground_detail::vertex_active(v, u)) return E;
    const float kappa = u.stiffness_collision * v.area;
    const float d = v.x.y - u.floor_y - v.contact_offset;
    const float d0 = v.x0.y - u.floor_y - v.contact_offset;
    if (d < v.d_hat) {
        if (u.contact_energy_type == 0)
            E.x = 0.5f * kappa * (d - v.d_hat) * (d - v.d_hat);
        else
            E.x = d <= 0.0f ? std::numeric_limits<float>::infinity()
                            : -kappa * (d - v.d_hat) * (d - v.d_hat) * std::log(d / v.d_hat);
    }
    if (d0 < v.d_hat) {
        const float lambda = ground_detail::friction_normal_force(kappa, d0, v.d_hat, u.contact_energy_type);
        E.y = Friction::ipc_barrier::compute_friction_energy(lambda * v.friction_mu, tavra::float3{0, 1, 0},
                                                             v.x - v.x0 + v.slip, ground_friction_eps);
    }
    return E;
}

// Gradient and Hessian of one vertex with respect to its position, same
// arguments as its energy.
inline GroundContactDerivatives ground_contact_gradient_hessian(const GroundVertex& v, const GroundUniforms& u) {
    GroundContactDerivatives out{{}, {}, false, true, false};
    if (!ground_detail::vertex_active(v, u)) return out;
    const tavra::float3 n{0, 1, 0};
    const float kappa = u.stiffness_collision * v.area;
    const float d = v.x.y - u.floor_y - v.contact_offset;
    const float d0 = v.x0.y - u.floor_y - v.contact_offset;
    if (d < v.d_hat) {
        float s1, s2;
        if (u.contact_energy_type == 0) {
            s1 = kappa * (d - v.d_hat);
            s2 = kappa;
        } else {
            const float de = std::max(d, ground_min_gap_ratio * v.d_hat);
            s1 = kappa * ipc::barrier_first_derivative(de, v.d_hat);
            s2 = kappa * ipc::barrier_second_derivative(de, v.d_hat);
        }
        out.gradient = s1 * n;
        out.hessian[1][1] = s2;
        out.active = true;
    }
    if (d0 < v.d_hat) {
        out.start_inside = u.contact_energy_type != 0 && d0 <= 0.0f;
        const float lambda = ground_detail::friction_normal_force(kappa, d0, v.d_hat, u.contact_energy_type);
        const auto [g, H] = Friction::ipc_barrier::compute_friction_gradient_hessian(
            lambda * v.friction_mu, n, v.x - v.x0 + v.slip, ground_friction_eps);
        out.gradient = out.gradient + g;
        out.hessian = out.hessian + H;
        out.active = true;
    }
    if (out.active) {
        bool finite = tavra::all(tavra::isfinite(out.gradient));
        for (int c = 0; c < 3; ++c) finite = finite && tavra::all(tavra::isfinite(out.hessian[c]));
        out.finite = finite;
    }
    return out;
}

// The slip a vertex carries into the next frame, x being this frame's result:
// where it ends the frame in the barrier's reach, its tangential slip cut to
// the sliding threshold (slip_to_carry), so that a vertex landing with
// tangential motion starts the next frame sliding; zero elsewhere and where
// it has no friction.
inline tavra::float3 ground_slip_to_carry(const GroundVertex& v, const GroundUniforms& u) {
    if (!ground_detail::vertex_active(v, u) || !(v.friction_mu > 0.0f)) return {};
    if (!(v.x.y - u.floor_y - v.contact_offset < v.d_hat)) return {};
    const tavra::float3 s = v.x - v.x0 + v.slip;
    return Friction::ipc_barrier::slip_to_carry(tavra::float3{s.x, 0.0f, s.z}, ground_friction_eps);
}

// By how much the ground contact of a vertex, moved from x_start to v.x by a
// Newton step, misses the linearisation the step was taken on: its friction
// (friction_model_miss) plus its barrier along the ground's normal
// (barrier_model_miss).
inline tavra::float3 ground_contact_model_miss(const GroundVertex& v, const tavra::float3& x_start,
                                               const GroundUniforms& u) {
    if (!ground_detail::vertex_active(v, u)) return {};
    const float kappa = u.stiffness_collision * v.area;
    const float d0 = v.x0.y - u.floor_y - v.contact_offset;
    tavra::float3 miss{};
    if (d0 < v.d_hat && v.friction_mu > 0.0f) {
        const float lambda = ground_detail::friction_normal_force(kappa, d0, v.d_hat, u.contact_energy_type);
        miss = Friction::ipc_barrier::friction_model_miss(lambda * v.friction_mu, tavra::float3{0, 1, 0},
                                                          x_start - v.x0 + v.slip, v.x - v.x0 + v.slip,
                                                          ground_friction_eps);
    }
    if (u.contact_energy_type == 0) return miss;  // the quadratic penalty is its own linearisation
    // The barrier's force and stiffness at a gap, zero beyond the reach.
    const auto barrier = [&](float d, float& stiffness) {
        stiffness = 0.0f;
        if (!(d < v.d_hat)) return 0.0f;
        const float de = std::max(d, ground_min_gap_ratio * v.d_hat);
        stiffness = kappa * ipc::barrier_second_derivative(de, v.d_hat);
        return kappa * ipc::barrier_first_derivative(de, v.d_hat);
    };
    const float d_start = x_start.y - u.floor_y - v.contact_offset, d_end = v.x.y - u.floor_y - v.contact_offset;
    float k_start, k_end;
    const float f_start = barrier(d_start, k_start), f_end = barrier(d_end, k_end);
    miss.y += ipc::barrier_model_miss(f_start, k_start, d_end - d_start, f_end);
    return miss;
}

// Contributions of some vertices of one affine body, mapped to its DOFs: the
// derivative of a body vertex's position with respect to the body's DOF k is
// w[k] I, w = (1, r.x, r.y, r.z) with r its body-frame rest position.
struct BodyContactSum {
    std::array<tavra::float3, 4> g{};        // per DOF k
    std::array<tavra::float3x3, 16> H{};     // DOF pair (k, j) at 4 k + j
    bool any = false;

    void add(const tavra::float3& rest, const GroundContactDerivatives& r) {
        const float w[4] = {1.0f, rest.x, rest.y, rest.z};
        any = true;
        for (uint32_t k = 0; k < 4; ++k) {
            g[k] = g[k] + w[k] * r.gradient;
            for (uint32_t j = 0; j < 4; ++j) H[4 * k + j] = H[4 * k + j] + (w[k] * w[j]) * r.hessian;
        }
    }
    void add(const BodyContactSum& other) {
        if (!other.any) return;
        any = true;
        for (uint32_t k = 0; k < 4; ++k) g[k] = g[k] + other.g[k];
        for (uint32_t e = 0; e < 16; ++e) H[e] = H[e] + other.H[e];
    }
};

// Vertex v's inputs from the per-vertex arrays, device views or host vectors.
template <typename Area, typename Fixed, typename Offset, typename DHat, typename Mu, typename Positions>
inline GroundVertex gather_ground_vertex(const Area& area, const Fixed& fixed, const Offset& offset,
                                         const DHat& d_hat, const Mu& mu, const Positions& x, const Positions& x0,
                                         const Positions& slip, uint32_t v) {
    return {x[v], x0[v], slip[v], area[v], offset[v], d_hat[v], mu[v], fixed[v] != 0};
}

class GroundCollisionEnergy final : public Energy {
public:
    using SoftViews = energy_detail::RecordViews<Constitutions::SoftInertia>;
    using AffineViews = energy_detail::RecordViews<Constitutions::AbdInertia>;
    template <typename T>
    using View = tavra::compute::BufferView<T>;

    GroundCollisionEnergy(View<float> sa_vert_area, View<uint32_t> sa_is_fixed, View<float> sa_vert_contact_offset,
                          View<float> sa_vert_d_hat, View<float> sa_vert_friction_mu,
                          View<tavra::float3> sa_x_step_start, View<tavra::float3> sa_ground_slip,
                          View<tavra::float3> sa_x,
                          View<tavra::float3> sa_vert_template, View<VertexToDofMap> sa_vert_to_dof,
                          View<float> sa_energy);

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Energy of the given vertex positions into slots 1 and 7, over the first
    // `count` vertices.
    void device_compute_energy(tavra::compute::Stream& stream, const tavra::compute::Buffer<tavra::float3>& positions,
                               float floor_y, bool use_floor, float stiffness_collision,
                               uint32_t contact_energy_type, ElementCount count);
    // Adds the soft vertices' contributions onto the soft inertia block; count
    // is the number of soft vertices.
    void device_compute_energy(tavra::compute::Stream& stream,
                               const Constitutions::SoftInertia<tavra::compute::Buffer>& block, float floor_y,
                               bool use_floor, float stiffness_collision, uint32_t contact_energy_type,
                               ElementCount count);
    // Adds the body vertices' contributions onto the affine inertia block;
    // count is the number of body vertices, which follow the soft ones.
    void device_compute_energy(tavra::compute::Stream& stream,
                               const Constitutions::AbdInertia<tavra::compute::Buffer>& block, float floor_y,
                               bool use_floor, float stiffness_collision, uint32_t num_verts_soft,
                               uint32_t contact_energy_type, ElementCount count);

    // After the frame's last iteration: the slip each of the first `count`
    // vertices carries into the next frame (ground_slip_to_carry), on the
    // device record and, in its twin, on the host record.
    void device_carry_slip(tavra::compute::Stream& stream, float floor_y, bool use_floor, float stiffness_collision,
                           uint32_t contact_energy_type, ElementCount count);
    void host_carry_slip(SimulationData<std::vector>& sim, const MeshData<std::vector>& mesh) const;
    // Adds to the objects' sums how far the ground contacts of the first
    // `count` vertices, moved from x_start to the current iterate by a Newton
    // step, miss its linearisation (ground_contact_model_miss).
    void device_add_model_residual(tavra::compute::Stream& stream,
                                   const tavra::compute::Buffer<tavra::float3>& x_start,
                                   const tavra::compute::Buffer<uint32_t>& objects,
                                   const tavra::compute::Buffer<object_residual::ObjectScale>& scales,
                                   tavra::compute::Buffer<uint64_t>& sums, float floor_y, bool use_floor,
                                   float stiffness_collision, uint32_t contact_energy_type, ElementCount count);

    // CPU twin of the two gradient kernels. Body vertices are summed per body
    // in vertex order, so the result does not depend on the thread count.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) const override;

private:
    View<float> sa_vert_area;               // per vertex: lumped area [m^2]
    View<uint32_t> sa_is_fixed;             // per vertex: nonzero when pinned
    View<float> sa_vert_contact_offset;     // per vertex [m]
    View<float> sa_vert_d_hat;              // per vertex: activation distance [m]
    View<float> sa_vert_friction_mu;        // per vertex
    View<tavra::float3> sa_x;               // per vertex: current iterate
    View<tavra::float3> sa_x_step_start;    // per vertex: at the step start
    View<tavra::float3> sa_ground_slip;     // per vertex: slip carried in from a stick
    View<tavra::float3> sa_vert_template;   // per vertex: body-frame rest position
    View<float> sa_energy;                  // per term: energy slots
    View<VertexToDofMap> sa_vert_to_dof;    // per vertex: DOF (first body DOF for body vertices)
    tavra::compute::Shader<1, View<tavra::float3>, float, bool, float, uint32_t> energy_shader;
    tavra::compute::Shader<1, SoftViews, float, bool, float, uint32_t> soft_shader;
    tavra::compute::Shader<1, AffineViews, float, bool, float, uint32_t, uint32_t> affine_shader;
    tavra::compute::Shader<1, float, bool, float, uint32_t> carry_shader;
    tavra::compute::Shader<1, View<tavra::float3>, View<uint32_t>, View<object_residual::ObjectScale>, View<uint64_t>,
                           float, bool, float, uint32_t>
        miss_shader;

    // Scratch of the CPU affine pass, kept between calls so that a step only
    // allocates when the scene grows.
    std::vector<uint32_t> host_body_first_vertex;  // per body, plus the end
    std::vector<uint32_t> host_body_first_chunk;   // per body, plus the end
    std::vector<BodyContactSum> host_chunk_sums;     // per chunk of body vertices

    // Fatal when a per-vertex array that gather_ground_vertex reads (besides
    // the positions) holds fewer than `needed` vertices.
    void check_gathered_arrays(size_t needed) const;
};

}  // namespace qlt

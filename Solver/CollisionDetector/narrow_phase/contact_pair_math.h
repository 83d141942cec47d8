#pragma once
// Per-pair arithmetic of the contact stage, shared by every kernel and its
// host twin: which primitive pairs may touch, the barrier stiffness of a
// proximity pair, the pair's gradient and Hessian block, and how a pair's four
// vertices spread over degrees of freedom (DOFs). Kernels and host loops only
// index, gather and scatter around these functions.
//
// DOF layout: soft vertex v owns DOF v (the S soft vertices come first);
// affine body b owns DOFs S + 4b + k, k = 0 its translation, k = 1..3 the
// columns of its linear map, and a body vertex with rest position r moves with
// the weights (1, r.x, r.y, r.z) against those four DOFs.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/friction_kernel.h"
#include "Solver/Core/collision_pair.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/vertex_property.h"
#include "tavra/compute.h"

namespace qlt::contact {

using CollisionPair::CollisionPairTemplate;
using tavra::float3;
using tavra::float3x3;
using tavra::float4;

// Below this squared distance (0.1 um) a contact has no usable direction; the
// log barrier drops such pairs, the quadratic one uses +y. A bound may bring a
// pair of a thin shell to within a few micrometres (half its gap a step): a
// pair dropped there is no longer seen by the step, which closed it to zero.
inline constexpr float min_direction_distance_squared = 1e-14f;
// Sliding threshold of the lagged friction.
inline constexpr float friction_eps = 1e-4f;
// The log barrier is evaluated no closer than this fraction of the contact
// distance; a gap below it (primitives closer than their summed offsets) is
// clamped there, so a pair inside its shell still repels with a finite force
// instead of producing NaN, and is counted for the host.
inline constexpr float barrier_min_gap_fraction = 1e-3f;

// Narrow-phase count slots beyond the lists' own: pairs found inside their
// shell (gap clamped, or too close to have a direction), and pairs dropped
// because their stiffness was not finite (non-finite positions).
inline constexpr uint32_t count_slot_pairs = 0;
inline constexpr uint32_t count_slot_ef_pairs = 1;
inline constexpr uint32_t count_slot_adjacency = 4;
inline constexpr uint32_t count_slot_triplets = 5;
inline constexpr uint32_t count_slot_inside_shell = 6;
inline constexpr uint32_t count_slot_non_finite = 7;

// ---- pair admission -----------------------------------------------------------

// The two vertices may never form a pair: same affine body, or both fixed.
inline bool is_invalid_combo(VertexProperty a, VertexProperty b) {
    const bool same = a.mesh_index() == b.mesh_index();
    const bool rigid_a = a.is_rigid_body(), rigid_b = b.is_rigid_body();
    const bool fixed_a = a.is_fixed(), fixed_b = b.is_fixed();
    return (same & rigid_a & rigid_b) | (fixed_a & fixed_b);
}

// Primitive pair test: all vertices of one primitive share its body, so the
// first vertices decide "same affine body"; "both fixed" needs every vertex of
// both primitives fixed, since a partly free triangle can still be hit.
template <size_t NA, size_t NB>
inline bool is_invalid_primitive_pair(const std::array<VertexProperty, NA>& a,
                                      const std::array<VertexProperty, NB>& b) {
    const bool same_body = a[0].is_rigid_body() & b[0].is_rigid_body() & (a[0].mesh_index() == b[0].mesh_index());
    bool all_fixed = true;
    for (const VertexProperty& p : a) all_fixed &= p.is_fixed();
    for (const VertexProperty& p : b) all_fixed &= p.is_fixed();
    return same_body | all_fixed;
}

// ---- barrier ------------------------------------------------------------------

// The log barrier on the gap s with contact distance r_d, extended below the
// floor s_min = barrier_min_gap_fraction * r_d by its tangent line, so that
// value, gradient and Hessian coefficient stay finite and consistent (the
// gradient is constant below the floor; the Hessian keeps its floor value).
inline float barrier_floor(float r_d) { return barrier_min_gap_fraction * r_d; }
inline float clamped_barrier(float s, float r_d) {
    const float s_min = barrier_floor(r_d);
    if (s >= s_min) return ipc::barrier(s, r_d);
    return ipc::barrier(s_min, r_d) + ipc::barrier_first_derivative(s_min, r_d) * (s - s_min);
}

// The area weight of a proximity pair from the areas its two primitives stand
// for (vertex and face, or edge and edge): the smaller one. Each primitive of
// the finer side samples the contact surface with its own area, so a cloth
// vertex over a large triangle of a coarse body weighs its own share, not
// half the triangle; on meshes of one resolution this is the mean to within
// the resolution. Weighting by the coarse side made the stiffness of each
// pair grow with the other mesh's triangle size, up to 1e9 times the vertex's
// inertia, where the single-precision system is no longer positive definite.
inline float pair_area_weight(float area_a, float area_b) { return area_a < area_b ? area_a : area_b; }

struct DcdStiffness {
    float3 n;
    float k1 = 0.0f;
    float k2 = 0.0f;
    bool inside_shell = false;  // the gap was below the barrier floor
};

// n, k1 = A kappa E'(s) and k2 = A kappa E''(s) of a pair at squared distance
// d2 along u, thickness t and contact distance r_d; model 0 quadratic
// penalty, 1 log barrier, any other value no force.
inline DcdStiffness dcd_pair_stiffness(float d2, const float3& u, float area, float kappa, float t, float r_d,
                                       uint32_t model) {
    DcdStiffness r;
    const float d = std::sqrt(d2);
    r.n = d < min_direction_distance_squared ? float3(0.0f, 1.0f, 0.0f) : u / d;
    const float scale = area * kappa;
    if (model == 0) {
        r.k1 = scale * ((d - t) - r_d);
        r.k2 = scale;
    } else if (model == 1) {
        float s = d - t;
        const float s_min = barrier_floor(r_d);
        r.inside_shell = !(s >= s_min);
        if (r.inside_shell) s = s_min;
        r.k1 = scale * ipc::barrier_first_derivative(s, r_d);
        r.k2 = scale * ipc::barrier_second_derivative(s, r_d);
    }
    return r;
}

inline bool is_finite(float x) { return std::isfinite(x); }

// ---- pair block ---------------------------------------------------------------

inline float3 xyz(const float4& v) { return {v.x, v.y, v.z}; }

// The host form of the record's weight rule (get_weight), in index-word order.
inline std::array<float, 4> pair_vertex_weights(const CollisionPairTemplate& pair) {
    const float4 w = pair.get_weight();
    return {w.x, w.y, w.z, w.w};
}

// The pair's gradient g with respect to its difference vector and its 3x3
// Hessian block H: barrier k1 n and k2 n n^T plus the lagged friction block.
// Vertex j of the pair receives w_j g, the block between vertices i and j is
// w_i w_j H. H is positive semi-definite whenever k2 >= 0 and lambda >= 0.
using CollisionPair::PairBlock;
inline PairBlock contact_pair_block(const CollisionPairTemplate& pair) {
    const float3 n = xyz(pair.normal);
    const float k1 = pair.coeffs.x, k2 = pair.coeffs.y;
    const auto [gf, Hf] =
        Friction::ipc_barrier::compute_friction_gradient_hessian(pair.friction.w, n, xyz(pair.friction), friction_eps);
    return {k1 * n + gf, k2 * outer_product(n, n) + Hf};
}

// The vertex of each side whose d_hat, offset and friction coefficient stand
// for the pair: the point and T0 of a point-triangle pair, A0 and B0 of an
// edge-edge pair (the vertices the proximity query took them from).
inline tavra::uint2 pair_parameter_vertices(const CollisionPairTemplate& pair) {
    const tavra::uint4 m = pair.indices & CollisionPairTemplate::mask_vertex_index;
    return {m.x, pair.get_collision_type() == CollisionPair::PT ? m.y : m.z};
}

// The pair's difference vector sum_k w_k x[id_k] at positions x.
template <typename Positions>
inline float3 pair_difference(const CollisionPairTemplate& pair, const float4& w, const Positions& x) {
    const tavra::uint4 m = pair.indices & CollisionPairTemplate::mask_vertex_index;
    return ((w.x * x[m.x] + w.y * x[m.y]) + w.z * x[m.z]) + w.w * x[m.w];
}

// Positions [first, last] of side A (side = 0) or side B (side = 1) of a
// point-triangle or edge-edge pair; false for other types, which add nothing.
inline bool pair_side_range(uint32_t type, uint32_t side, uint32_t& first, uint32_t& last) {
    if (type == CollisionPair::PT) {
        first = side == 0 ? 0 : 1;
        last = side == 0 ? 0 : 3;
        return true;
    }
    if (type == CollisionPair::EE) {
        first = side == 0 ? 0 : 2;
        last = side == 0 ? 1 : 3;
        return true;
    }
    return false;
}

// J = sum over the side's positions of w_i (1, rest(id_i)): the side's weights
// against the four DOFs of the body it lies on.
template <typename Rest>
inline float4 side_body_weights(const CollisionPairTemplate& pair, const float4& w, uint32_t first, uint32_t last,
                                const Rest& rest) {
    float4 J{0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t i = first; i <= last; ++i) {
        const float3 r = rest[pair.indices[i] & CollisionPairTemplate::mask_vertex_index];
        J = J + w[i] * float4(1.0f, r.x, r.y, r.z);
    }
    return J;
}

// The (DOF, coefficient) entries of a pair, side A first: one per position of
// a soft side (its vertex, its weight), four per affine side (S + 4b + k,
// J[k]). bodies = (body of index word 0, body of index word 2), 0xFFFFFFFF
// for a soft side. The gradient share of entry (d, c) is c g, the block
// between entries (d, c) and (d', c') is c c' H.
struct PairDofEntries {
    std::array<uint32_t, 8> dof{};
    std::array<float, 8> coef{};
    uint32_t count_a = 0;
    uint32_t count = 0;
};
template <typename Rest>
inline PairDofEntries pair_dof_entries(const CollisionPairTemplate& pair, tavra::uint2 bodies,
                                       uint32_t num_verts_soft, const Rest& rest) {
    PairDofEntries e;
    const uint32_t type = pair.get_collision_type();
    const float4 w = pair.get_weight();
    for (uint32_t side = 0; side < 2; ++side) {
        uint32_t first = 0, last = 0;
        if (!pair_side_range(type, side, first, last)) return e;
        const uint32_t body = side == 0 ? bodies.x : bodies.y;
        if (body == CollisionPairTemplate::invalid_body) {
            for (uint32_t i = first; i <= last; ++i) {
                e.dof[e.count] = pair.indices[i] & CollisionPairTemplate::mask_vertex_index;
                e.coef[e.count++] = w[i];
            }
        } else {
            const float4 J = side_body_weights(pair, w, first, last, rest);
            for (uint32_t k = 0; k < 4; ++k) {
                e.dof[e.count] = num_verts_soft + 4 * body + k;
                e.coef[e.count++] = J[k];
            }
        }
        if (side == 0) e.count_a = e.count;
    }
    return e;
}

// Coefficient of one adjacency entry word (bits 0-27 DOF, 28-29 body DOF k,
// 30-31 soft position) of a pair, on side B when side_b: the same value
// pair_dof_entries gives that entry.
template <typename Rest>
inline float entry_coefficient(const CollisionPairTemplate& pair, uint32_t word, bool side_b,
                               uint32_t num_verts_soft, const Rest& rest) {
    const float4 w = pair.get_weight();
    const uint32_t dof = word & CollisionPairTemplate::mask_entry_dof_idx;
    if (dof < num_verts_soft) return w[word >> 30];
    uint32_t first = 0, last = 0;
    if (!pair_side_range(pair.get_collision_type(), side_b ? 1 : 0, first, last)) return 0.0f;
    return side_body_weights(pair, w, first, last, rest)[(word >> 28) & 3u];
}

}  // namespace qlt::contact

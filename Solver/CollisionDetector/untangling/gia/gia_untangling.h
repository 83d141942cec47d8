#pragma once
// GIA response: an EF pair whose intersected face touches the region its
// contour bounds on the other side pushes its edge vertices that lie in the
// region of its own side towards that face. The pair keeps a short direction
// g and a stiffness k; its penalty 1/2 k (n . sum_i w_i dx_i + |g|)^2
// (n = g/|g|) pulls the weighted edge-minus-face point along -g. Gradient and
// diagonal blocks go into the host system here; the coupling between the
// pair's vertices is the ICM product's, read from the same pair fields.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/math.h"

namespace qlt::gia {

// Weights (alpha, beta, gamma) of the point of triangle (A, B, C) closest to
// P, by region of the barycentric coordinates; a degenerate triangle gives its
// centroid, a degenerate edge its midpoint.
inline tavra::float3 closest_point_weights(tavra::float3 P, tavra::float3 A, tavra::float3 B, tavra::float3 C) {
    const tavra::float3 AB = B - A, AC = C - A, AP = P - A;
    const float d00 = tavra::dot(AB, AB), d01 = tavra::dot(AB, AC), d11 = tavra::dot(AC, AC);
    const float D = d00 * d11 - d01 * d01;
    if (D == 0.0f) {
        const float third = 1.0f / 3.0f;
        return {1.0f - third - third, third, third};
    }
    const float d1 = tavra::dot(AB, AP), d2 = tavra::dot(AC, AP);
    const float beta = (d11 / D) * d1 - (d01 / D) * d2;
    const float gamma = (d00 / D) * d2 - (d01 / D) * d1;
    const float alpha = 1.0f - beta - gamma;
    // Projection of P onto edge XY; weights (1 - s, s) on (X, Y).
    auto along = [&](tavra::float3 X, tavra::float3 Y) {
        const tavra::float3 XY = Y - X;
        const float l2 = tavra::dot(XY, XY);
        float s = l2 > 1e-8f ? tavra::dot(XY, P - X) / l2 : 0.5f;
        if (1.0f - s < 0.0f) s = 1.0f;
        if (1.0f - s > 1.0f) s = 0.0f;
        return s;
    };
    enum { AB_, AC_, BC_, inside } region;
    if (alpha >= 0.0f && alpha <= 1.0f)
        region = beta < 0.0f ? AC_ : (beta <= 1.0f && gamma >= 0.0f && gamma <= 1.0f ? inside : AB_);
    else if (alpha > 1.0f || std::isnan(alpha))
        region = beta < 0.0f ? AC_ : AB_;
    else
        region = BC_;
    switch (region) {
        case AB_: { const float s = along(A, B); return {1.0f - s, s, 0.0f}; }
        case AC_: { const float s = along(A, C); return {1.0f - s, 0.0f, s}; }
        case BC_: { const float s = along(B, C); return {0.0f, 1.0f - s, s}; }
        default: return {alpha, beta, gamma};
    }
}

// From the closest point of triangle (A, B, C) to P: a vector along it of
// length min(distance, 0.001) + 0.001, or 0 when P lies on the triangle or the
// distance is not finite.
inline tavra::float3 point_triangle_push(tavra::float3 P, tavra::float3 A, tavra::float3 B, tavra::float3 C) {
    const tavra::float3 w = closest_point_weights(P, A, B, C);
    const tavra::float3 V = (P - A) * w.x + (P - B) * w.y + (P - C) * w.z;
    const float l2 = tavra::dot(V, V);
    if (!(l2 > 1e-20f && l2 <= std::numeric_limits<float>::max())) return {0.0f, 0.0f, 0.0f};
    const float l = std::sqrt(l2);
    return V * ((std::min(l, 0.001f) + 0.001f) / l);
}

// Whether packed key list `csr` (one list per element) has `key` for element
// `element`; an element past the lists has none.
inline bool has_region_key(const std::vector<uint32_t>& csr, uint32_t element, uint32_t key) {
    if (csr.empty() || element >= csr[0] - 1) return false;
    for (uint32_t j = csr[element]; j < csr[element + 1]; j++)
        if (csr[j] == key) return true;
    return false;
}

// Stage 1 for pair i: its direction from the pushes of its edge vertices in
// its own region when its face carries the other side's key (the face lists
// give it to every face the curve passes, so a side that encloses no vertex
// still pulls the other side's region back), and the ICM stiffness; both
// written to the pair.
void pair_response(CollisionPair::EfPair& pair, tavra::uint2 key, uint32_t contour, uint32_t side,
                   const std::vector<uint32_t>& vert_region_indices_csr,
                   const std::vector<uint32_t>& face_region_indices_csr, const MeshData<std::vector>& mesh,
                   const std::vector<tavra::float3>& x);

// The three stages over the first n host pairs: per-pair responses, the BIBI
// contour override, then (with `assemble`) the assembly into sim.sa_cgB
// (minus the gradient) and sim.sa_cgA_diag in ascending pair order, so the
// sums do not depend on the thread count. Pairs touching an affine body are given the empty
// direction (0, 1, 0) with stiffness 0 and add nothing.
void host_resolve_GIA(CollisionData<std::vector>& collision, const UntanglingData<std::vector>& untangling,
                      const MeshData<std::vector>& mesh, SimulationData<std::vector>& sim, bool assemble);

}  // namespace qlt::gia

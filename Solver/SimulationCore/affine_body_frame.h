#pragma once
// Where an affine body's template has its origin. The template is written
// about the centroid c of the body's vertices (scaled object space), not
// about the mesh origin: the translation DOF is then a point of the body, and
// single precision conditions the body's Newton system as it does a body at
// the origin, however far out its mesh's vertices are written. Scripts and
// files keep the translation about the mesh origin, t = t_c - A c; the
// functions below convert at those boundaries. Vertex positions, energies and
// Newton steps are the same under either origin up to rounding.
#include <cstdint>
#include <span>
#include <vector>

#include "Solver/SimulationCore/simulation_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// t + A r of the body DOFs (t, a1, a2, a3) at template point r, evaluated in
// double: the translation moved to r. Velocities move by the same map.
inline tavra::float3 translation_at(const tavra::float3& t, const tavra::float3& a1, const tavra::float3& a2,
                                    const tavra::float3& a3, const tavra::float3& r) {
    tavra::float3 out;
    for (int k = 0; k < 3; ++k)
        out[k] = float(double(t[k]) + double(a1[k]) * double(r.x) + double(a2[k]) * double(r.y) +
                       double(a3[k]) * double(r.z));
    return out;
}

// Mean of positions [first, last), summed in double in index order; zero for
// an empty range.
tavra::float3 vertex_centroid(const std::vector<tavra::float3>& positions, uint32_t first, uint32_t last);

// Direction of move_body_translations.
enum class BodyOrigin { mesh_origin, centroid };

// Rewrites, in a scene's DOF values (positions or velocities, one per DOF),
// every affine body's translation to be about `to`, from about the other
// origin. Soft DOFs and the columns of A are left as they are.
void move_body_translations(const SimulationData<std::vector>& sim, std::span<tavra::float3> dofs, BodyOrigin to);

}  // namespace qlt

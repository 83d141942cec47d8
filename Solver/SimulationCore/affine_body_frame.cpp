/*
 * Moves body translations between the mesh origin and the vertex centroid; the columns of A are
 * read but not changed, so applying both directions in turn gives back the starting values up to
 * rounding.
 */
#include "Solver/SimulationCore/affine_body_frame.h"

#include "Solver/Core/errors.h"

namespace qlt {

tavra::float3 vertex_centroid(const std::vector<tavra::float3>& positions, uint32_t first, uint32_t last) {
    if (first >= last) return tavra::float3{};
    double sum[3] = {0.0, 0.0, 0.0};
    for (uint32_t v = first; v < last; ++v)
        for (int k = 0; k < 3; ++k) sum[k] += double(positions[v][k]);
    const double n = double(last - first);
    return tavra::float3{float(sum[0] / n), float(sum[1] / n), float(sum[2] / n)};
}

void move_body_translations(const SimulationData<std::vector>& sim, std::span<tavra::float3> dofs, BodyOrigin to) {
    if (dofs.size() != sim.num_dof || sim.sa_affine_body_centroid.size() != sim.num_affine_bodies)
        fatal("Body translations of {} DOF values moved with {} DOFs and {} centroids for {} bodies", dofs.size(),
              sim.num_dof, sim.sa_affine_body_centroid.size(), sim.num_affine_bodies);
    for (uint32_t b = 0; b < sim.num_affine_bodies; ++b) {
        // Soft DOFs come first, then four per body, translation before the three columns: with 10
        // soft vertices, body 2 starts at DOF 18.
        const uint32_t d = sim.num_verts_soft + 4 * b;
        const tavra::float3 c = sim.sa_affine_body_centroid[b];
        // With A the identity and c = (2, 0, 0), t = 0 becomes (2, 0, 0), and -c takes it back.
        const tavra::float3 r = to == BodyOrigin::centroid ? c : -c;
        dofs[d] = translation_at(dofs[d], dofs[d + 1], dofs[d + 2], dofs[d + 3], r);
    }
}

}  // namespace qlt

#pragma once
// Mass properties of an affine body in template coordinates: its vertex at
// template position p sits at t + A p, so its kinetic energy needs the mass
// M0, the first moment c = int rho p dV and the second moments S = int rho p p^T dV.
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/constitutions.h"
#include "tavra/core/math.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

namespace qlt::Initializer {

struct AffineBodyMoments {
    float mass = 0.0f;        // M0 [kg]
    tavra::float3 first;      // c [kg m]
    tavra::float3x3 second;   // S, symmetric [kg m^2]
};

// Moments of the solid bounded by faces [first_face, end_face) by the
// divergence theorem, in single precision; exact for a closed surface whose
// faces wind counter-clockwise seen from outside (an inward surface gives the
// negated moments). All zero when first_face >= end_face.
AffineBodyMoments accumulate_affine_body_mass(const std::vector<tavra::float3>& positions,
                                              const std::vector<tavra::uint3>& faces, uint32_t first_face,
                                              uint32_t end_face, float density);

// Moments of point masses.
AffineBodyMoments accumulate_vertex_moments(const std::vector<tavra::float3>& positions,
                                            const std::vector<float>& masses, uint32_t first_vertex,
                                            uint32_t end_vertex);

// M12 = M4 (x) I3 of the moments, M4 over (t, a1, a2, a3).
AffineMassMatrix make_affine_mass_matrix(const AffineBodyMoments& moments);

// M12[k][k] = max(FLT_EPSILON, M12[k][k]).
void clamp_mass_diagonal(AffineMassMatrix& m12, uint32_t k);

// M4[i][j] = M12[3i][3j].
tavra::float4x4 reduce_affine_mass_matrix(const AffineMassMatrix& m12);

}  // namespace qlt::Initializer

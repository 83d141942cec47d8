#pragma once
// ICM untangling: every edge-face (EF) pair gets a short push direction d and
// a stiffness k, and the penalty 1/2 k (n . sum_i w_i dx_i - |d|)^2 (n = d/|d|)
// enters the Newton system of the iteration: its gradient and diagonal blocks
// are added into the host right-hand side and diagonal blocks, its coupling
// between the five vertices of a pair is never stored and is applied inside
// every matrix-vector product instead.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"
#include "tavra/core/math.h"

namespace qlt::icm {

inline constexpr uint32_t vertex_id_mask = 0x7fffffffu;

// Weights of the five pair vertices (edge 0, edge 1, face 0, 1, 2): their
// weighted sum of positions goes from the face point to the edge point.
template <typename Real>
constexpr std::array<Real, 5> pair_weights(Real t, Real u, Real v) {
    return {t, Real(1) - t, -u, -v, u + v - Real(1)};
}

// A vector along s of length 0.01 |s| / sqrt(|s|^2 + 1): grows like 0.01 |s|
// and never reaches 0.01.
inline tavra::float3 saturated_direction(tavra::float3 s) {
    const float l = tavra::length(s);
    return s * (1.0f / (l + 1e-10f)) * (0.01f * l / std::sqrt(l * l + 1.0f));
}

// The off-diagonal rows of one pair's penalty Hessian times x: z_r = sum over
// j != r of k w_r w_j n n^T x_j; x(v) reads the vector of vertex v. The
// diagonal terms sit in the diagonal blocks already. Pairs that stage 3 left
// out (stiffness 0) give zero rows.
template <typename X>
inline std::array<tavra::float3, 5> offdiag_rows(const CollisionPair::EfPair& pair, X&& x) {
    std::array<tavra::float3, 5> z{};
    const tavra::float3 d{pair.gradient[0], pair.gradient[1], pair.gradient[2]};
    const float k = pair.stiffness;
    if (k == 0.0f || !(tavra::dot(d, d) > 1e-12f)) return z;
    const tavra::float3 n = tavra::normalize(d);
    const std::array<float, 5> w = pair_weights(pair.weights[0], pair.weights[1], pair.weights[2]);
    std::array<float, 5> nx{};
    for (int j = 0; j < 5; j++) nx[j] = tavra::dot(n, x(pair.indices[j] & vertex_id_mask));
    for (int r = 0; r < 5; r++) {
        float s = 0.0f;
        for (int j = 0; j < 5; j++)
            if (j != r) s += w[r] * w[j] * nx[j];
        z[r] = n * (k * s);
    }
    return z;
}

// A pair reaches the system only when its five (masked) vertex ids are soft
// DOFs inside the per-DOF arrays of size num_dof; body vertices would need the
// affine map and are left out.
bool soft_pair(const std::array<uint32_t, 5>& ids, const std::vector<VertexToDofMap>& vert_to_dof, size_t num_dof);

// One pair's share of the Newton system at one of its five vertices: minus
// the penalty gradient at dx = 0 (k w_i d) and the diagonal block
// k w_i^2 n n^T. Pairs that stage 3 left out (stiffness 0) give nothing.
struct VertexTerms {
    tavra::float3 rhs;
    tavra::float3x3 diag;
};
inline std::array<VertexTerms, 5> pair_system_terms(const CollisionPair::EfPair& pair) {
    std::array<VertexTerms, 5> t{};
    const tavra::float3 d{pair.gradient[0], pair.gradient[1], pair.gradient[2]};
    const float k = pair.stiffness;
    if (k == 0.0f || !(tavra::dot(d, d) > 1e-12f)) return t;
    const tavra::float3 n = tavra::normalize(d);
    const std::array<float, 5> w = pair_weights(pair.weights[0], pair.weights[1], pair.weights[2]);
    for (int i = 0; i < 5; i++) {
        t[i].rhs = d * (k * w[i]);
        for (int col = 0; col < 3; col++) t[i].diag[col] = n * (k * w[i] * w[i] * n[col]);
    }
    return t;
}

using SpmvShader = tavra::compute::Shader1D<tavra::compute::BufferView<const CollisionPair::EfPair>,
                                            tavra::compute::BufferView<const tavra::float3>,
                                            tavra::compute::BufferView<tavra::float3>>;
// One thread per pair; adds the pair's rows into y with atomic additions.
SpmvShader compile_spmv_shader(const tavra::compute::Device& device, tavra::compute::ShaderOption option);

// Stage 1 for one pair: direction from the intersected face and the faces
// around the edge, stiffness from their areas; both written to the pair.
void pair_direction_and_stiffness(CollisionPair::EfPair& pair, tavra::uint2 key, const MeshData<std::vector>& mesh,
                                  const std::vector<tavra::float3>& x);

// The three stages over the first n host pairs: per-pair directions, per
// contour directions, then the assembly into sim.sa_cgB (minus the gradient)
// and sim.sa_cgA_diag. Pairs touching an affine body are given the empty
// direction (0, 1, 0) with stiffness 0 and add nothing: their vertices are not
// degrees of freedom of their own.
void host_resolve_ICM(CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                      const MeshData<std::vector>& mesh, SimulationData<std::vector>& sim,
                      bool accumulate_correction);
// host_resolve_ICM without the assembly: every pair ends with its final
// direction and stiffness, for a system that is assembled elsewhere.
void host_prepare_ICM_pairs(CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                            const MeshData<std::vector>& mesh, const SimulationData<std::vector>& sim,
                            bool accumulate_correction);
// Adds the prepared pairs' terms into sim.sa_cgB (the right-hand side times
// rhs_sign: +1 for ICM, -1 for GIA, whose directions point the other way) and
// sim.sa_cgA_diag, in ascending pair order, so the sums do not depend on the
// thread count.
void host_assemble_ICM(const CollisionData<std::vector>& collision, SimulationData<std::vector>& sim,
                       float rhs_sign);

using AssembleShader = tavra::compute::Shader1D<tavra::compute::BufferView<const CollisionPair::EfPair>,
                                                tavra::compute::BufferView<tavra::float3>,
                                                tavra::compute::BufferView<tavra::float3x3>, float>;
// One thread per prepared pair; adds its terms into the right-hand side
// (times rhs_sign: +1 for ICM, -1 for GIA, whose directions point the other
// way) and the diagonal blocks with atomic additions.
AssembleShader compile_assemble_shader(const tavra::compute::Device& device, tavra::compute::ShaderOption option);
// The device form of host_assemble_ICM over the first n device pairs;
// enqueued on the stream, no wait.
void device_assemble_ICM(tavra::compute::Stream& stream, const AssembleShader& shader,
                         tavra::compute::BufferView<const CollisionPair::EfPair> pairs, uint32_t n,
                         tavra::compute::BufferView<tavra::float3> rhs,
                         tavra::compute::BufferView<tavra::float3x3> diag, float rhs_sign);

// y += off-diagonal product of every pair's penalty with x (per DOF): with
// `serial` in ascending pair order on the calling thread (bit for bit the same
// at any thread count), else in parallel under the vertex locks.
void host_spmv_ICM(const CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                   const std::vector<tavra::float3>& x, std::vector<tavra::float3>& y, bool serial);

// y += off-diagonal product of the first n device pairs with x; enqueued on
// the stream, no wait.
void device_spmv_ICM(tavra::compute::Stream& stream, const SpmvShader& shader,
                     tavra::compute::BufferView<const CollisionPair::EfPair> pairs, uint32_t n,
                     tavra::compute::BufferView<const tavra::float3> x, tavra::compute::BufferView<tavra::float3> y);

}  // namespace qlt::icm

#pragma once
// Membrane term of cloth triangles (energy slot 3). With the deformation
// gradient F = [x1 - x0 | x2 - x0] M (M the inverse rest shape) and its
// columns Fu, Fv, one triangle of rest area A has
//   E = A (1/2 ks ((|Fu| - 1)^2 + (|Fv| - 1)^2) + 1/2 ksh (Fu . Fv)^2),
// a stretch energy on the column lengths and a shear energy on their dot
// product. The Hessian is the sum of the positive semi-definite projections of
// the two parts' Hessians with respect to F, mapped to the three vertices.
//
// F-space vectors are ordered (Fu.x, Fu.y, Fu.z, Fv.x, Fv.y, Fv.z); vertex
// space is (x0.x, ..., x2.z).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/vertex_stencil_energy.h"

namespace qlt {
namespace StretchEnergy::detail {

// Lengths of F's columns are held at FLT_EPSILON, so a triangle crushed onto
// a line or a point gets a finite (zero) stretch gradient and Hessian along a
// vanished column instead of NaN.
inline float column_length(const tavra::float3& c) { return std::max(std::sqrt(tavra::dot(c, c)), FLT_EPSILON); }

// Below this squared norm a vector of the shear projection is numerically
// zero (F is then zero to about 1e-15) and contributes nothing.
inline constexpr float shear_zero_norm2 = 1e-30f;

// d psi_stretch / dF, column by column: ks (|Fc| - 1) Fc / |Fc|.
inline XMatrix<2, 3> stretch_gradient(const XMatrix<2, 3>& F, float k) {
    XMatrix<2, 3> G;
    for (int c = 0; c < 2; ++c) {
        const float l = column_length(F[c]);
        const float r = 1.0f / l;
        G[c] = k * (((l - 1.0f) * r) * F[c]);
    }
    return G;
}

// d^2 psi_stretch / dF^2, block diagonal, each block clamped to its positive
// part: k ((1/|Fc|) nc nc^T + (1 - 1/|Fc|) I) for a stretched column (exact),
// k nc nc^T for a compressed one.
inline LargeMatrix<6, 6> stretch_hessian(const XMatrix<2, 3>& F, float k) {
    LargeMatrix<6, 6> H;
    H.set_zero();
    for (int c = 0; c < 2; ++c) {
        const float r = 1.0f / column_length(F[c]);
        const tavra::float3 n = r * F[c];
        H.mat[c][c] = tavra::make_float3x3(k * std::max(1.0f - r, 0.0f)) + outer_product((k * std::min(r, 1.0f)) * n, n);
    }
    return H;
}

// The positive semi-definite projection of d^2 psi_shear / dF^2 = k (g g^T +
// J S), J = Fu . Fv, g = dJ/dF = (Fv, Fu), S the swap of the two columns: the
// largest eigenvalue lambda along its eigenvector q^, and |J| on the part of
// S's eigenspace of sign J orthogonal to it, P - p p^T / |p|^2 with P = 1/2
// (I6 + sign(J) S) and p = P q^. For J = 0 this is k g g^T, the exact Hessian.
inline LargeMatrix<6, 6> shear_hessian(const XMatrix<2, 3>& F, float k) {
    const tavra::float3 &Fu = F[0], &Fv = F[1];
    const float J = tavra::dot(Fu, Fv);
    const float s = J > 0.0f ? 1.0f : (J < 0.0f ? -1.0f : 0.0f);
    const float o = tavra::dot(Fu, Fu) + tavra::dot(Fv, Fv);
    const float lambda = 0.5f * (o + std::sqrt(o * o + 12.0f * J * J));
    tavra::float3 q[2] = {lambda * Fv + J * Fu, lambda * Fu + J * Fv};
    const float q2 = tavra::dot(q[0], q[0]) + tavra::dot(q[1], q[1]);
    const float inv_q = q2 > shear_zero_norm2 ? 1.0f / std::sqrt(q2) : 0.0f;
    q[0] = q[0] * inv_q;
    q[1] = q[1] * inv_q;
    // P's blocks are 0.5 I on the diagonal and 0.5 s I off it.
    const tavra::float3 p[2] = {0.5f * (q[0] + s * q[1]), 0.5f * (q[1] + s * q[0])};
    const float p2 = tavra::dot(p[0], p[0]) + tavra::dot(p[1], p[1]);
    const float inv_p2 = p2 > shear_zero_norm2 ? 1.0f / p2 : 0.0f;
    const float kl = k * lambda, kj = k * std::abs(J);
    LargeMatrix<6, 6> H;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            const float P_ab = a == b ? 0.5f : 0.5f * s;
            H.mat[a][b] = tavra::make_float3x3(kj * P_ab) + outer_product(kl * q[b], q[a]) -
                          outer_product((kj * inv_p2) * p[b], p[a]);
        }
    return H;
}

// D with [x0 | x1 | x2] D = [x1 - x0 | x2 - x0].
inline XMatrix<2, 3> make_diff_mat3x2_Var() {
    XMatrix<2, 3> D;
    D[0] = tavra::float3(-1.0f, 1.0f, 0.0f);
    D[1] = tavra::float3(-1.0f, 0.0f, 1.0f);
    return D;
}

// A derivative G with respect to F mapped to the vertices: column d of the
// result is the derivative with respect to x_d, w[0][d] G[0] + w[1][d] G[1]
// with W = D M the weights of x_d in F's columns.
inline tavra::float3x3 convert_force(const XMatrix<2, 3>& G, const tavra::float2x2& M) {
    const XMatrix<2, 3> W = make_diff_mat3x2_Var() * M;
    tavra::float3x3 result;
    for (int d = 0; d < 3; ++d) result[d] = W[0][d] * G[0] + W[1][d] * G[1];
    return result;
}

// The Jacobian Jm of F (6 numbers) with respect to the vertices (9): block
// [p][d] is w[p][d] I. column(i) is the derivative of F-space number i with
// respect to the nine vertex coordinates.
inline LargeMatrix<6, 9> get_dFdx_T(const tavra::float2x2& M) {
    const XMatrix<2, 3> W = make_diff_mat3x2_Var() * M;
    LargeMatrix<6, 9> Jm;
    for (int p = 0; p < 2; ++p)
        for (int d = 0; d < 3; ++d) Jm.mat[p][d] = tavra::make_float3x3(W[p][d]);
    return Jm;
}

// Block (r, c) of Jm^T H Jm for a symmetric F-space matrix H, W = D M. Jm is
// w[p][d] I per block, so the block is the weighted sum of H's four blocks,
// sum over p, q of w[p][r] w[q][c] H[p][q]; the sum over q is formed first.
inline tavra::float3x3 convert_hessian_block(const LargeMatrix<6, 6>& H, const XMatrix<2, 3>& W, int r, int c) {
    tavra::float3x3 T[2];  // T[p] = sum over q of w[q][c] H[p][q]
    for (int p = 0; p < 2; ++p)
        for (int j = 0; j < 3; ++j) T[p][j] = W[0][c] * H.mat[p][0][j] + W[1][c] * H.mat[p][1][j];
    tavra::float3x3 K;
    for (int j = 0; j < 3; ++j) K[j] = W[0][r] * T[0][j] + W[1][r] * T[1][j];
    return K;
}

// Jm^T H Jm, block by block.
inline LargeMatrix<9, 9> convert_hessian(const LargeMatrix<6, 6>& H, const tavra::float2x2& M) {
    const XMatrix<2, 3> W = make_diff_mat3x2_Var() * M;
    LargeMatrix<9, 9> K;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) K.mat[r][c] = convert_hessian_block(H, W, r, c);
    return K;
}

}  // namespace StretchEnergy::detail

// Deformation gradient of a triangle: [x1 - x0 | x2 - x0] M.
inline XMatrix<2, 3> stretch_face_deformation(const tavra::float3& x0, const tavra::float3& x1,
                                              const tavra::float3& x2, const tavra::float2x2& inv_rest_shape) {
    XMatrix<2, 3> Ds;
    Ds[0] = x1 - x0;
    Ds[1] = x2 - x0;
    return Ds * inv_rest_shape;
}

// Energy of one triangle; lame = (ks, ksh), the stretch and shear stiffness.
inline float stretch_face_energy(const tavra::float3& x0, const tavra::float3& x1, const tavra::float3& x2,
                                 const tavra::float2x2& inv_rest_shape, float rest_area, tavra::float2 lame) {
    const XMatrix<2, 3> F = stretch_face_deformation(x0, x1, x2, inv_rest_shape);
    const float J = tavra::dot(F[0], F[1]);
    const float shear = (0.5f * lame.y) * (J * J);
    const float lu = std::sqrt(tavra::dot(F[0], F[0])) - 1.0f;
    const float lv = std::sqrt(tavra::dot(F[1], F[1])) - 1.0f;
    const float stretch = (0.5f * lame.x) * (lu * lu + lv * lv);
    return rest_area * (stretch + shear);
}

// Gradients with respect to x0, x1, x2 (columns of `gradients`) and the
// F-space Hessian H (6x6), from which the 9x9 one is Jm^T H Jm
// (convert_hessian). Same arguments as stretch_face_energy.
struct StretchFaceFSpaceDerivatives {
    tavra::float3x3 gradients;
    LargeMatrix<6, 6> f_hessian;
};
inline StretchFaceFSpaceDerivatives stretch_face_gradient_f_hessian(const tavra::float3& x0, const tavra::float3& x1,
                                                                    const tavra::float3& x2,
                                                                    const tavra::float2x2& inv_rest_shape,
                                                                    float rest_area, tavra::float2 lame) {
    namespace sd = StretchEnergy::detail;
    const XMatrix<2, 3> F = stretch_face_deformation(x0, x1, x2, inv_rest_shape);
    const float J = tavra::dot(F[0], F[1]);
    XMatrix<2, 3> G = sd::stretch_gradient(F, lame.x);
    G[0] = G[0] + (lame.y * J) * F[1];
    G[1] = G[1] + (lame.y * J) * F[0];
    // Both Hessians are linear in their stiffness, so the area goes in there
    // rather than onto the 9x9 result. The stretch Hessian is block diagonal.
    LargeMatrix<6, 6> H = sd::shear_hessian(F, rest_area * lame.y);
    const LargeMatrix<6, 6> Hs = sd::stretch_hessian(F, rest_area * lame.x);
    H.mat[0][0] += Hs.mat[0][0];
    H.mat[1][1] += Hs.mat[1][1];
    return {rest_area * sd::convert_force(G, inv_rest_shape), H};
}

// The gradients and the 9x9 Hessian, whose block [c][r] holds the rows of
// vertex r and the columns of vertex c.
struct StretchFaceDerivatives {
    tavra::float3x3 gradients;
    LargeMatrix<9, 9> hessian;
};
inline StretchFaceDerivatives stretch_face_gradient_hessian(const tavra::float3& x0, const tavra::float3& x1,
                                                            const tavra::float3& x2,
                                                            const tavra::float2x2& inv_rest_shape, float rest_area,
                                                            tavra::float2 lame) {
    const StretchFaceFSpaceDerivatives d =
        stretch_face_gradient_f_hessian(x0, x1, x2, inv_rest_shape, rest_area, lame);
    return {d.gradients, StretchEnergy::detail::convert_hessian(d.f_hessian, inv_rest_shape)};
}

// The membrane term's element for VertexStencilEnergy.
struct StretchFaceElement {
    template <template <typename...> typename C>
    using Block = Constitutions::StretchFace<C>;
    static constexpr const char* name = "StretchFaceEnergy";
    static constexpr uint32_t slot = uint32_t(EnergySlot::StretchFaceEnergy);
    static Block<std::vector>& host_block(SimulationData<std::vector>& sim) { return sim.stretch_faces; }
    static std::tuple<> host_uniforms() { return {}; }

    template <typename Record, typename Positions>
    static float energy(const Record& block, const Positions& x, uint32_t i) {
        const tavra::uint3 f = block.elements[i];
        return stretch_face_energy(x[f.x], x[f.y], x[f.z], block.inv_rest_shape[i], block.rest_area[i],
                                   block.lame[i]);
    }

    template <typename Record, typename Positions>
    static void evaluate(Record& block, const Positions& x, uint32_t i) {
        const tavra::uint3 f = block.elements[i];
        const StretchFaceFSpaceDerivatives s = stretch_face_gradient_f_hessian(
            x[f.x], x[f.y], x[f.z], block.inv_rest_shape[i], block.rest_area[i], block.lame[i]);
        for (uint32_t d = 0; d < 3; ++d) block.gradients[3 * i + d] = s.gradients[d];
        for (uint32_t k = 0; k < 4; ++k) block.hessians[4 * i + k] = s.f_hessian.mat[k / 2][k % 2];
    }

    // Element i's derivatives from what evaluate stored: the vertex gradients
    // and the F-space Hessian's four blocks, whose vertex blocks are built as
    // the gather reads them (block (a, b) is the 9x9 Hessian's [b][a]). The
    // gather reads a row's three blocks of one element from one Work, so the
    // Hessian and W = D M are gathered once for them.
    template <typename Record>
    struct Work {
        const Record& block;
        uint32_t i;
        LargeMatrix<6, 6> H;
        XMatrix<2, 3> W;
        tavra::float3 gradient(uint32_t a) const { return block.gradients[3 * i + a]; }
        tavra::float3x3 hessian(uint32_t a, uint32_t b) const {
            return StretchEnergy::detail::convert_hessian_block(H, W, int(b), int(a));
        }
    };
    template <typename Record>
    static Work<Record> work(const Record& block, uint32_t i) {
        Work<Record> w{block, i, {}, StretchEnergy::detail::make_diff_mat3x2_Var() * block.inv_rest_shape[i]};
        for (uint32_t k = 0; k < 4; ++k) w.H.mat[k / 2][k % 2] = block.hessians[4 * i + k];
        return w;
    }
};

extern template class VertexStencilEnergy<StretchFaceElement>;

using StretchFaceEnergy = VertexStencilEnergy<StretchFaceElement>;

}  // namespace qlt

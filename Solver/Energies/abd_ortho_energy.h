#pragma once
// Orthogonality of the affine bodies, energy slot 6: the term that keeps them
// rigid. With a0, a1, a2 the columns of body b's affine map (DOFs d+1..d+3) and
// k = stiffness * volume,
//   E = k sum_{i,j} (a_i . a_j - delta_ij)^2   (all nine ordered pairs, no 1/2),
// that is k |A^T A - I|_F^2. With R = A^T A - I its exact Hessian is
// 4k (G + R (x) I), G the Gauss-Newton part (a sum of outer products, positive
// semi-definite); a body compressed along some direction (R with a negative
// eigenvalue) makes the exact Hessian indefinite, and the Newton system with
// it. The Hessian keeps the positive part of R: exact wherever A^T A >= I,
// positive semi-definite everywhere.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/Energies/energy.h"

namespace qlt {

using AffineAxes = std::array<tavra::float3, 3>;

struct AffineOrthoDerivatives {
    std::array<tavra::float3, 3> gradients;  // per axis a_i
    std::array<tavra::float3x3, 9> blocks;   // block (r, c) at 3 r + c: d g_r / d a_c
};

inline float abd_ortho_element_energy(const AffineAxes& a, float k) {
    float E = 0.0f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const float e = tavra::dot(a[i], a[j]) - (i == j ? 1.0f : 0.0f);
            E += e * e;
        }
    return k * E;
}

// The positive part Q max(L, 0) Q^T of a symmetric 3x3 matrix Q L Q^T, as a
// row-major array: cyclic Jacobi rotations, a fixed number of sweeps (six
// take a 3x3 matrix to float round-off), so every path computes the same.
inline std::array<std::array<float, 3>, 3> symmetric_positive_part(std::array<std::array<float, 3>, 3> m) {
    std::array<std::array<float, 3>, 3> q{{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    for (int sweep = 0; sweep < 6; ++sweep)
        for (int p = 0; p < 2; ++p)
            for (int r = p + 1; r < 3; ++r) {
                if (m[p][r] == 0.0f) continue;
                const float theta = 0.5f * (m[r][r] - m[p][p]) / m[p][r];
                const float t = (theta >= 0.0f ? 1.0f : -1.0f) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
                const float c = 1.0f / std::sqrt(t * t + 1.0f), sn = t * c;
                // m <- J^T m J with J the rotation in the (p, r) plane; q <- q J.
                for (int k = 0; k < 3; ++k) {
                    const float mkp = m[k][p], mkr = m[k][r];
                    m[k][p] = c * mkp - sn * mkr;
                    m[k][r] = sn * mkp + c * mkr;
                }
                for (int k = 0; k < 3; ++k) {
                    const float mpk = m[p][k], mrk = m[r][k];
                    m[p][k] = c * mpk - sn * mrk;
                    m[r][k] = sn * mpk + c * mrk;
                }
                for (int k = 0; k < 3; ++k) {
                    const float qkp = q[k][p], qkr = q[k][r];
                    q[k][p] = c * qkp - sn * qkr;
                    q[k][r] = sn * qkp + c * qkr;
                }
            }
    std::array<std::array<float, 3>, 3> out{};
    for (int e = 0; e < 3; ++e) {
        const float l = m[e][e] > 0.0f ? m[e][e] : 0.0f;
        if (l == 0.0f) continue;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) out[i][j] += l * q[i][e] * q[j][e];
    }
    return out;
}

inline AffineOrthoDerivatives abd_ortho_element_gradient_hessian(const AffineAxes& a, float k) {
    const float k4 = 4.0f * k;
    AffineOrthoDerivatives out;
    tavra::float3x3 sum_outer{};
    for (int j = 0; j < 3; ++j) sum_outer = sum_outer + outer_product(a[j], a[j]);
    for (int i = 0; i < 3; ++i) {
        tavra::float3 g = -a[i];
        for (int j = 0; j < 3; ++j) g = g + tavra::dot(a[i], a[j]) * a[j];
        out.gradients[i] = k4 * g;
    }
    std::array<std::array<float, 3>, 3> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = tavra::dot(a[i], a[j]) - (i == j ? 1.0f : 0.0f);
    const std::array<std::array<float, 3>, 3> r_plus = symmetric_positive_part(r);
    // Upper triangle, then the lower blocks as its transposes.
    for (int i = 0; i < 3; ++i) {
        out.blocks[3 * i + i] =
            k4 * (tavra::make_float3x3(r_plus[i][i]) + outer_product(a[i], a[i]) + sum_outer);
        for (int j = i + 1; j < 3; ++j) {
            out.blocks[3 * i + j] = k4 * (outer_product(a[j], a[i]) + tavra::make_float3x3(r_plus[i][j]));
            out.blocks[3 * j + i] = tavra::transpose(out.blocks[3 * i + j]);
        }
    }
    return out;
}

// Body b of a block in either form: overwrites its 3 gradients and 9 blocks.
template <typename Block, typename Positions>
inline void evaluate_abd_ortho_element(Block& block, const Positions& q, uint32_t b) {
    const tavra::uint3 axes = block.elements[b];
    const AffineOrthoDerivatives out = abd_ortho_element_gradient_hessian(
        {q[axes.x], q[axes.y], q[axes.z]}, block.stiffness[b] * block.volume[b]);
    for (uint32_t i = 0; i < 3; ++i) block.gradients[3 * b + i] = out.gradients[i];
    for (uint32_t r = 0; r < 9; ++r) block.hessians[9 * b + r] = out.blocks[r];
}

class AbdOrthoEnergy final : public Energy {
public:
    using BlockViews = energy_detail::RecordViews<Constitutions::AbdOrthogonality>;
    static constexpr uint32_t host_block_size = 32;

    AbdOrthoEnergy(tavra::compute::BufferView<float> sa_energy, tavra::compute::BufferView<const tavra::float3> sa_q);

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Adds the energy to slot 6 of sa_energy. The kernels always read the DOF
    // positions of the view given at construction; `positions` is not read.
    void device_compute_energy(tavra::compute::Stream& stream,
                               const Constitutions::AbdOrthogonality<tavra::compute::Buffer>& block,
                               const tavra::compute::Buffer<tavra::float3>& positions, ElementCount count);
    void device_evaluate(tavra::compute::Stream& stream,
                         const Constitutions::AbdOrthogonality<tavra::compute::Buffer>& block,
                         const tavra::compute::Buffer<tavra::float3>& positions, ElementCount count);

    // CPU twin of device_evaluate at the host sa_q; mesh is not read.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) const override;

private:
    tavra::compute::BufferView<float> sa_energy;       // per term: energy slots
    tavra::compute::BufferView<const tavra::float3> sa_q;    // per DOF: position
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>> energy_shader;
    tavra::compute::Shader<1, BlockViews, tavra::compute::BufferView<const tavra::float3>> evaluate_shader;
};

}  // namespace qlt

#pragma once
// Orthogonality of the affine bodies, energy slot 6: the term that keeps them
// rigid. With a0, a1, a2 the columns of body b's affine map (DOFs d+1..d+3) and
// k = stiffness * volume,
//   E = k sum_{i,j} (a_i . a_j - delta_ij)^2   (all nine ordered pairs, no 1/2),
// that is k |A^T A - I|_F^2. Its Hessian is exact and not projected.
#include <array>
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
    // Upper triangle, then the lower blocks as its transposes.
    for (int i = 0; i < 3; ++i) {
        out.blocks[3 * i + i] = k4 * (tavra::make_float3x3(tavra::dot(a[i], a[i]) - 1.0f) +
                                      outer_product(a[i], a[i]) + sum_outer);
        for (int j = i + 1; j < 3; ++j) {
            out.blocks[3 * i + j] =
                k4 * (outer_product(a[j], a[i]) + tavra::make_float3x3(tavra::dot(a[i], a[j])));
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

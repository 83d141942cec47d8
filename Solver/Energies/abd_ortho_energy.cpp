/*
 * Runs the orthogonality term of the affine bodies on the device and on the CPU. compile builds
 * one kernel that adds energies into the term's slot and one that writes gradients and Hessian
 * blocks, and must come before a device dispatch. The evaluate kernel and the CPU loop share
 * evaluate_abd_ortho_element, so the CPU path needs no compiled kernel.
 */
#include "Solver/Energies/abd_ortho_energy.h"

namespace qlt {

using tavra::float3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

AbdOrthoEnergy::AbdOrthoEnergy(BufferView<float> sa_energy_, BufferView<const float3> sa_q_)
    : sa_energy(sa_energy_), sa_q(sa_q_) {}

void AbdOrthoEnergy::compile(AsyncCompiler& compiler) {
    energy_shader = compiler.compile(energy_detail::energy_kernel<BlockViews>(
        sa_energy, static_cast<uint32_t>(EnergySlot::AbdOrthoEnergy),
        [](const BlockViews& block, const BufferView<const float3>& q, uint32_t b) {
            // The three DOFs are the columns of the affine map; the body's translation does not
            // enter this energy.
            const tavra::uint3 axes = block.elements[b];
            return abd_ortho_element_energy({q[axes.x], q[axes.y], q[axes.z]}, block.stiffness[b] * block.volume[b]);
        }));
    evaluate_shader = compiler.compile(energy_detail::evaluate_kernel<BlockViews>(
        [](const BlockViews& block, const BufferView<const float3>& q, uint32_t b) { evaluate_abd_ortho_element(block, q, b); }));
}

// The DOF view bound at construction goes in as the kernels' positions.
void AbdOrthoEnergy::device_compute_energy(tavra::compute::Stream& stream,
                                           const Constitutions::AbdOrthogonality<Buffer>& block,
                                           const Buffer<float3>&, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "AbdOrthoEnergy");
    stream << energy_shader(energy_detail::record_views(block), sa_q).dispatch(n);
}

void AbdOrthoEnergy::device_evaluate(tavra::compute::Stream& stream, const Constitutions::AbdOrthogonality<Buffer>& block,
                                     const Buffer<float3>&, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "AbdOrthoEnergy");
    stream << evaluate_shader(energy_detail::record_views(block), sa_q).dispatch(n);
}

void AbdOrthoEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = sim.affine_orthogonality;
    if (block.elements.empty()) return;
    const uint32_t n = parallel_detail::checked_loop_size(block.elements.size(), "AbdOrthoEnergy");
    // Body b writes only gradients 3 b to 3 b + 2 and blocks 9 b to 9 b + 8, so bodies run in
    // parallel without locks.
    CpuParallel::parallel_for(0, n, [&](uint32_t b) { evaluate_abd_ortho_element(block, sim.sa_q, b); },
                              host_block_size);
}

// Computes nothing: energies must be a host copy taken after the energy kernel ran.
double AbdOrthoEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, static_cast<uint32_t>(EnergySlot::AbdOrthoEnergy));
}

}  // namespace qlt

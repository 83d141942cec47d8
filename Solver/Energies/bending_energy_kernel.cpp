#include "Solver/Energies/bending_energy_kernel.h"

#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

using tavra::compute::BufferView;

void BendingEnergy::compile(AsyncCompiler& compiler) {
    energy_shader_ = compiler.device.compile(
        energy_detail::energy_kernel<Views, float>(
            term_energies_, slot,
            [](const Views& block, const BufferView<const tavra::float3>& x, float scale, uint32_t i) {
                return bending_detail::element_energy(block, x, scale, i);
            }),
        energy_detail::named_option(compiler, "BendingEnergy energy"));
    evaluate_shader_ = compiler.device.compile(
        energy_detail::evaluate_kernel<Views, float>(
            [](const Views& block, const BufferView<const tavra::float3>& x, float scale, uint32_t i) {
                bending_detail::evaluate_element(block, x, scale, i);
            }),
        energy_detail::named_option(compiler, "BendingEnergy evaluate"));
}

void BendingEnergy::device_compute_energy(tavra::compute::Stream& stream, const Record& block,
                                          const tavra::compute::Buffer<tavra::float3>& positions,
                                          float stiffness_scale, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "BendingEnergy");
    stream << energy_shader_(energy_detail::record_views(block), positions.view(), stiffness_scale).dispatch(n);
}

void BendingEnergy::device_evaluate(tavra::compute::Stream& stream, const Record& block,
                                    const tavra::compute::Buffer<tavra::float3>& positions, float stiffness_scale,
                                    ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "BendingEnergy");
    stream << evaluate_shader_(energy_detail::record_views(block), positions.view(), stiffness_scale).dispatch(n);
}

void BendingEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = sim.bending_edges;
    if (block.elements.empty()) return;
    const float scale = get_scene_params()->get_bending_stiffness_scaling();
    const std::vector<tavra::float3>& x = sim.sa_x;
    energy_detail::host_loop(block.elements.size(),
                             [&](uint32_t i) { bending_detail::evaluate_element(block, x, scale, i); });
}

double BendingEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, slot);
}

}  // namespace qlt

#include "Solver/Energies/spring_energy.h"

namespace qlt {

void SpringEnergy::compile(AsyncCompiler& compiler) {
    energy_shader_ = compiler.device.compile(
        energy_detail::energy_kernel<Views>(term_energies_, slot,
                                            [](const Views& block, const tavra::compute::BufferView<const tavra::float3>& x,
                                               uint32_t i) { return spring_detail::element_energy(block, x, i); }),
        energy_detail::named_option(compiler, "SpringEnergy energy"));
    evaluate_shader_ = compiler.device.compile(
        energy_detail::evaluate_kernel<Views>(
            [](const Views& block, const tavra::compute::BufferView<const tavra::float3>& x, uint32_t i) {
                spring_detail::evaluate_element(block, x, i);
            }),
        energy_detail::named_option(compiler, "SpringEnergy evaluate"));
}

void SpringEnergy::device_compute_energy(tavra::compute::Stream& stream, const Record& block,
                                         const tavra::compute::Buffer<tavra::float3>& positions, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "SpringEnergy");
    stream << energy_shader_(energy_detail::record_views(block), positions.view()).dispatch(n);
}

void SpringEnergy::device_evaluate(tavra::compute::Stream& stream, const Record& block,
                                   const tavra::compute::Buffer<tavra::float3>& positions, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, "SpringEnergy");
    stream << evaluate_shader_(energy_detail::record_views(block), positions.view()).dispatch(n);
}

void SpringEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>&) {
    auto& block = sim.stretch_springs;
    const std::vector<tavra::float3>& x = sim.sa_x;
    energy_detail::host_loop(block.elements.size(),
                             [&](uint32_t i) { spring_detail::evaluate_element(block, x, i); });
}

double SpringEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, slot);
}

}  // namespace qlt

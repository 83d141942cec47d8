#pragma once
// A term whose elements are stencils of vertices (springs, cloth triangles,
// bending stencils): the energy and evaluate kernels, their dispatches and the
// CPU twin's loop, written once around the term's Element, which names
//   - Block<C>: the term's element block over the container C;
//   - name, slot: the term's name in reports and its entry of sa_energy;
//   - energy(block, x, uniforms..., i): the energy of element i;
//   - evaluate(block, x, uniforms..., i): writes element i's work, the
//     gradients and Hessian blocks or what determines them;
//   - work(block, i): element i's work as the assembly reads it, gradient(a)
//     and hessian(a, b) (assembly_template.h);
//   - host_block(sim): the term's block of the host simulation record;
//   - host_uniforms(): the uniforms of the CPU twin, as a tuple;
// energy and evaluate over either form of the block (device views or host
// vectors). Uniforms are the values every element of a dispatch shares (the
// bending stiffness scale); they come after the positions and before the
// count.
#include <string>
#include <tuple>
#include <vector>

#include "Solver/Core/assembly_template.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/resize_helpers.h"

namespace qlt {

template <typename Element, typename... Uniforms>
class VertexStencilEnergy : public Energy {
public:
    using Record = typename Element::template Block<tavra::compute::Buffer>;
    using Views = typename Element::template Block<tavra::compute::BufferView>;
    using HostBlock = typename Element::template Block<std::vector>;
    using Shader = tavra::compute::Shader<1, Views, tavra::compute::BufferView<const tavra::float3>, Uniforms...>;

    static constexpr uint32_t slot = Element::slot;

    explicit VertexStencilEnergy(tavra::compute::BufferView<float> term_energies) : term_energies_(term_energies) {}

    void compile(AsyncCompiler& compiler) override;

    using Energy::device_compute_energy;
    // Adds the energy of the elements at `positions` (vertex positions) into
    // the term's slot of sa_energy; does not wait.
    void device_compute_energy(tavra::compute::Stream& stream, const Record& block,
                               const tavra::compute::Buffer<tavra::float3>& positions, Uniforms... uniforms,
                               ElementCount count);
    // Writes the gradients and Hessian blocks of every element; does not wait.
    void device_evaluate(tavra::compute::Stream& stream, const Record& block,
                         const tavra::compute::Buffer<tavra::float3>& positions, Uniforms... uniforms,
                         ElementCount count);

    // CPU twin of device_evaluate on the host block and the host vertex
    // positions sa_x; the mesh record is not read, and an empty block reads
    // no uniform. Sizes the block's work arrays when it holds none.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) const override;

private:
    tavra::compute::BufferView<float> term_energies_;
    Shader energy_shader_;
    Shader evaluate_shader_;
};

template <typename Element, typename... Uniforms>
void VertexStencilEnergy<Element, Uniforms...>::compile(AsyncCompiler& compiler) {
    using Positions = tavra::compute::BufferView<const tavra::float3>;
    const std::string name = Element::name;
    energy_shader_ = compiler.device.compile(
        energy_detail::energy_kernel<Views, Uniforms...>(
            term_energies_, slot,
            [](const Views& block, const Positions& x, const Uniforms&... uniforms, uint32_t i) {
                return Element::energy(block, x, uniforms..., i);
            }),
        energy_detail::named_option(compiler, (name + " energy").c_str()));
    evaluate_shader_ = compiler.device.compile(
        energy_detail::evaluate_kernel<Views, Uniforms...>(
            [](const Views& block, const Positions& x, const Uniforms&... uniforms, uint32_t i) {
                Element::evaluate(block, x, uniforms..., i);
            }),
        energy_detail::named_option(compiler, (name + " evaluate").c_str()));
}

template <typename Element, typename... Uniforms>
void VertexStencilEnergy<Element, Uniforms...>::device_compute_energy(
    tavra::compute::Stream& stream, const Record& block, const tavra::compute::Buffer<tavra::float3>& positions,
    Uniforms... uniforms, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, Element::name);
    stream << energy_shader_(energy_detail::record_views(block), positions.view(), uniforms...).dispatch(n);
}

template <typename Element, typename... Uniforms>
void VertexStencilEnergy<Element, Uniforms...>::device_evaluate(tavra::compute::Stream& stream, const Record& block,
                                                                const tavra::compute::Buffer<tavra::float3>& positions,
                                                                Uniforms... uniforms, ElementCount count) {
    const uint32_t n = energy_detail::checked_count(block, count, Element::name);
    stream << evaluate_shader_(energy_detail::record_views(block), positions.view(), uniforms...).dispatch(n);
}

template <typename Element, typename... Uniforms>
double VertexStencilEnergy<Element, Uniforms...>::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, slot);
}

template <typename Element, typename... Uniforms>
void VertexStencilEnergy<Element, Uniforms...>::host_evaluate(SimulationData<std::vector>& sim,
                                                              MeshData<std::vector>&) {
    HostBlock& block = Element::host_block(sim);
    if (block.elements.empty()) return;
    // A record set up without its work arrays (init_sim_data's StencilWork::on_first_use)
    // gets them here, once.
    if (block.gradients.empty() && block.hessians.empty()) Initializer::size_element_work(block);
    const std::vector<tavra::float3>& x = sim.sa_x;
    std::apply(
        [&](Uniforms... uniforms) {
            energy_detail::host_loop(block.elements.size(),
                                     [&](uint32_t i) { Element::evaluate(block, x, uniforms..., i); });
        },
        Element::host_uniforms());
}

}  // namespace qlt

/*
 * Checks array sizes for the soft-vertex inertia term and instantiates that term. Device passes go
 * through check_pass with the sizes InertiaEnergy collects, while the CPU twin takes its element
 * count from host_count, which checks the host arrays first. An array shorter than the count ends
 * in tavra::fatal before the dispatch or the loop.
 */
#include "Solver/Energies/soft_inertia_energy.h"

namespace qlt {

namespace {

struct ArraySize {
    const char* name;
    size_t size;
};
// Every array a pass over n soft vertices indexes by the vertex.
void check_arrays(uint32_t n, std::initializer_list<ArraySize> arrays) {
    for (const ArraySize& a : arrays)
        if (a.size < n) tavra::fatal("SoftInertiaEnergy dispatched over {} elements, {} holds {}", n, a.name, a.size);
}

}  // namespace

void SoftInertiaElement::check_pass(const Block<tavra::compute::Buffer>& block, uint32_t n,
                                    const InertiaPassSizes& sizes, InertiaPass pass) {
    check_arrays(n, {{"the positions", sizes.positions}, {"sa_q_tilde", sizes.q_tilde},
                     {"sa_dof_is_fixed", sizes.dof_is_fixed}, {"the masses", block.mass.size()},
                     {"the inertia scales", block.inertia_scale.size()}});
    // The energy pass writes no gradients or Hessian blocks, so only evaluate needs them sized;
    // slot 0 needs at least one energy entry.
    if (pass == InertiaPass::evaluate)
        check_arrays(n, {{"the gradients", block.gradients.size()}, {"the Hessian blocks", block.hessians.size()}});
    else if (sizes.energies <= slot)
        tavra::fatal("SoftInertiaEnergy: sa_energy holds {} slots", sizes.energies);
}

uint32_t SoftInertiaElement::host_count(const SimulationData<std::vector>& sim) {
    const auto& block = sim.soft_inertia;
    // An empty block means no CPU work even when soft vertices exist, so this return must precede
    // the size comparison, which would be fatal.
    if (block.elements.empty() || sim.num_verts_soft == 0) return 0;
    if (sim.num_verts_soft > block.elements.size())
        tavra::fatal("SoftInertiaEnergy: {} soft vertices, the inertia block holds {}", sim.num_verts_soft,
                     block.elements.size());
    check_arrays(sim.num_verts_soft,
                 {{"sa_q", sim.sa_q.size()}, {"sa_q_tilde", sim.sa_q_tilde.size()},
                  {"sa_dof_is_fixed", sim.sa_dof_is_fixed.size()}, {"the masses", block.mass.size()},
                  {"the inertia scales", block.inertia_scale.size()}, {"the gradients", block.gradients.size()},
                  {"the Hessian blocks", block.hessians.size()}});
    return sim.num_verts_soft;
}

template class InertiaEnergy<SoftInertiaElement>;

}  // namespace qlt

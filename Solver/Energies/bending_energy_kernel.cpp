/*
 * Emits the bending term's single instantiation and reads its stiffness scale from the scene
 * parameters.
 */
#include "Solver/Energies/bending_energy_kernel.h"

#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

std::tuple<float> BendingElement::host_uniforms() { return {get_scene_params()->get_bending_stiffness_scaling()}; }

template class VertexStencilEnergy<BendingElement, float>;

}  // namespace qlt

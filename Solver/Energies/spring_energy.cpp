/*
 * Provides the spring term's instantiation, which its header declares extern.
 */
#include "Solver/Energies/spring_energy.h"

namespace qlt {

template class VertexStencilEnergy<SpringElement>;

}  // namespace qlt

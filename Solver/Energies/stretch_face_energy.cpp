/*
 * Provides the membrane term's instantiation, which its header declares extern.
 */
#include "Solver/Energies/stretch_face_energy.h"

namespace qlt {

template class VertexStencilEnergy<StretchFaceElement>;

}  // namespace qlt

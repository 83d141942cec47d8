/*
 * Emits the affine-body inertia term's single explicit instantiation, which the header declares
 * extern.
 */
#include "Solver/Energies/abd_inertia_energy.h"

namespace qlt {

template class InertiaEnergy<AbdInertiaElement>;

}  // namespace qlt

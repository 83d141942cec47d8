#pragma once
// Which parts of an inertia term stay on in quasi-static
// simulation. Shared by the soft-vertex and the affine-body inertia terms.
#include <cstdint>

#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

struct InertiaGates {
    bool full;     // energy and gradient
    bool hessian;  // Hessian blocks
};

// A pinned vertex or body always keeps its full term: its inertia is the pin.
// A mode value other than Off and Full acts as HessianOnly. Static mode moves
// only the prediction: a Hessian dropped while its energy and gradient stay
// would leave the pins without stiffness and the elastic system singular, and
// the Newton direction unbounded.
inline InertiaGates inertia_gates(bool fixed, bool quasi_static, uint32_t qs_inertia_mode) {
    const uint32_t off = static_cast<uint32_t>(QuasiStaticInertiaMode::Off);
    const uint32_t full_mode = static_cast<uint32_t>(QuasiStaticInertiaMode::Full);
    return {.full = !quasi_static || fixed || qs_inertia_mode == full_mode,
            .hessian = !quasi_static || fixed || qs_inertia_mode != off};
}

}  // namespace qlt

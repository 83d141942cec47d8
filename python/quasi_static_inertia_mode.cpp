// QuasiStaticInertiaMode: how inertia enters in quasi-static mode. Its values
// stay inside the enum (no module attribute Off).
#include "Solver/SimulationCore/scene_params.h"
#include "bindings.h"

namespace qlt::python {

void define_quasi_static_inertia_mode(py::module_& m) {
    py::enum_<QuasiStaticInertiaMode>(m, "QuasiStaticInertiaMode")
        .value("Off", QuasiStaticInertiaMode::Off)
        .value("HessianOnly", QuasiStaticInertiaMode::HessianOnly)
        .value("Full", QuasiStaticInertiaMode::Full);
}

}  // namespace qlt::python

// MakeFixedPointsInterface: the native pin request as a Python object. No
// Python type exists for its method field, so reading or writing `method`
// raises TypeError; pins from Python go through WorldData's pinning methods.
#include "bindings.h"
#include "scene/fixed_points.h"

namespace qlt::python {

void define_make_fixed_points_interface(py::module_& m) {
    using Initializer::MakeFixedPointsInterface;
    py::class_<MakeFixedPointsInterface>(m, "MakeFixedPointsInterface")
        .def(py::init<>())
        .def_readwrite("method", &MakeFixedPointsInterface::method)
        .def_readwrite("range", &MakeFixedPointsInterface::range);
}

}  // namespace qlt::python

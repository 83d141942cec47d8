/*
 * Registers the read-only Python view of one registered object. A getter first calls the wrapper's
 * resolve, which looks the object up afresh, and then applies a reader to it, in most cases one
 * from world_data_readers.
 */
#include "const_world_data.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "world_data.h"

namespace qlt::python {

void define_const_world_data(py::module_& m) {
    namespace R = world_data_readers;
    // Adapts a reader of WorldData to the wrapper; the reader is captured by value because the
    // binding outlives this function.
    auto read = [](auto reader) { return [reader](const ConstWorldDataWrapper& self) { return reader(self.resolve()); }; };
    py::class_<ConstWorldDataWrapper>(m, "ConstWorldData")
        .def("get_name", read(R::name))
        .def("get_registration_index",
             [](const ConstWorldDataWrapper& self) { return self.resolve().registration_id; })
        .def("get_fixed_point_indices", read(R::fixed_point_indices), R::fixed_point_indices_doc)
        .def("get_rest_positions", read(R::rest_positions), R::rest_positions_doc)
        .def("get_rest_translation", read(R::rest_translation))
        .def("get_rest_rotation", read(R::rest_rotation))
        .def("get_rest_scale", read(R::rest_scale));
}

}  // namespace qlt::python

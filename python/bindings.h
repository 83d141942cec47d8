#pragma once
// One define_X per Python class of qlt_py; qlt_py.cpp calls them in
// registration order. A signature names a class by its Python name only when
// that class was registered before the function, so the order shows in
// docstrings.
#include <pybind11/pybind11.h>

namespace qlt::python {

namespace py = pybind11;

void define_material_type(py::module_& m);
void define_quasi_static_inertia_mode(py::module_& m);
void define_make_fixed_points_interface(py::module_& m);
void define_world_data(py::module_& m);
void define_const_world_data(py::module_& m);
void define_py_prp_debug_info(py::module_& m);
void define_newton_solver(py::module_& m);
void define_float3(py::module_& m);
void define_scene_params(py::module_& m);

}  // namespace qlt::python

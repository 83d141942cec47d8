// Entry of the extension module. The binding library's entry refuses any
// interpreter whose version is not 3.13 (3.130 included) with an ImportError
// naming both versions, and turns an error raised while registering into an
// ImportError.
#include "bindings.h"

namespace qlt::python {
namespace {

void define_python_module(py::module_& m) {
    define_material_type(m);
    define_quasi_static_inertia_mode(m);
    define_make_fixed_points_interface(m);
    define_world_data(m);
    define_const_world_data(m);
    define_py_prp_debug_info(m);
    define_newton_solver(m);
    define_float3(m);
    define_scene_params(m);
    m.doc() = "Python bindings for basic NewtonSolver scene building (lightweight)";
}

}  // namespace
}  // namespace qlt::python

PYBIND11_MODULE(qlt_py, m) { qlt::python::define_python_module(m); }

// Float3: three single-precision floats. Objects read from a SceneParams
// property refer to the record's member in place.
#include <cstdio>
#include <string>

#include "bindings.h"
#include "tavra/core/vector.h"

namespace qlt::python {

void define_float3(py::module_& m) {
    using tavra::float3;
    py::class_<float3>(m, "Float3")
        .def(py::init<>())
        .def(py::init<float, float, float>())
        .def_readwrite("x", &float3::x)
        .def_readwrite("y", &float3::y)
        .def_readwrite("z", &float3::z)
        .def("__repr__", [](const float3& v) {
            // %f never switches to exponent notation: 1e8 prints all its digits.
            const int n = std::snprintf(nullptr, 0, "Float3(%f, %f, %f)", double(v.x), double(v.y), double(v.z));
            std::string text(static_cast<size_t>(n), '\0');
            std::snprintf(text.data(), text.size() + 1, "Float3(%f, %f, %f)", double(v.x), double(v.y),
                          double(v.z));
            return text;
        });
}

}  // namespace qlt::python

/*
 * Copies the solver's three statistics maps into Python dicts and registers the class that carries
 * them, so that scripts read a detached snapshot.
 */
#include "py_prp_debug_info.h"

#include <string>

#include "bindings.h"

namespace qlt::python {
namespace {

py::str key_text(const std::string& key) {
    const size_t end = key.find('\0');
    return py::reinterpret_steal<py::str>([&] {
        // A failed decode returns null with the Python error already set, so it is thrown before
        // steal can wrap a null; otherwise steal takes over the one new reference.
        PyObject* text = PyUnicode_DecodeUTF8(key.data(), Py_ssize_t(end == std::string::npos ? key.size() : end),
                                              nullptr);
        if (text == nullptr) throw py::error_already_set();
        return text;
    }());
}

template <typename Map>
py::dict to_dict(const Map& map) {
    py::dict d;
    // Keys that agree up to their first zero byte share one entry, and the later value wins.
    for (const auto& [key, value] : map) d[key_text(key)] = value;
    return d;
}

}  // namespace

PyPRPDebugInfo prp_debug_info_snapshot(const SceneParams::PRPDebugInfo& info) {
    return {to_dict(info.bool_stats), to_dict(info.uint_stats), to_dict(info.float_stats)};
}

void define_py_prp_debug_info(py::module_& m) {
    py::class_<PyPRPDebugInfo>(m, "PyPRPDebugInfo")
        .def(py::init<>())
        .def_readwrite("bool_stats", &PyPRPDebugInfo::bool_stats)
        .def_readwrite("uint_stats", &PyPRPDebugInfo::uint_stats)
        .def_readwrite("float_stats", &PyPRPDebugInfo::float_stats);
}

}  // namespace qlt::python

/*
 * Converts between Python objects and the fixed-width vectors the C++ side uses. Each reader first
 * obtains a NumPy array, then checks its shape, then its dtype kind, and only then converts and
 * copies element by element, so a wrong shape is reported ahead of a wrong dtype. Ids pass through
 * a 64-bit integer view before being narrowed to 32 bits. The results own their data and keep no
 * reference to the input array.
 */
#include "numpy_arrays.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "Solver/Core/errors.h"
#include "scene/triangle_mesh_data.h"

namespace qlt::python {
namespace {

// The class is made once per process and never released: the interpreter may
// still raise it while shutting down.
PyObject* shape_error_type() {
    // If creation throws, the static stays uninitialised and the next call tries again.
    static PyObject* type = [] {
        PyObject* bases = PyTuple_Pack(2, PyExc_ValueError, PyExc_RuntimeError);
        PyObject* t = PyErr_NewException("qlt_py.ArrayShapeError", bases, nullptr);
        Py_XDECREF(bases);
        if (t == nullptr) throw py::error_already_set();
        return t;
    }();
    return type;
}

py::array as_array(py::handle object, const char* requirement) {
    // An existing array is borrowed without a copy; lists and other objects go through
    // numpy.asarray.
    if (py::isinstance<py::array>(object)) return py::reinterpret_borrow<py::array>(object);
    try {
        return py::module_::import("numpy").attr("asarray")(object);
    } catch (py::error_already_set& e) {
        // NumPy's answer to a ragged nesting of lists.
        if (e.matches(PyExc_ValueError)) throw_shape_error(requirement);
        throw;
    }
}

void require_kind(const py::array& a, const char* requirement, bool real_allowed) {
    // numpy.asarray([]) has dtype float64, so without this exit an empty list of ids would be
    // refused as non-integer.
    if (a.size() == 0) return;  // nothing to convert, whatever the dtype
    const char kind = a.dtype().kind();
    if (kind == 'i' || kind == 'u' || (real_allowed && kind == 'f')) return;
    throw py::type_error(fmt::format("{}, not an array of {}", requirement, py::str(a.dtype()).cast<std::string>()));
}

py::array rows3(py::handle object, const char* requirement, bool real_allowed) {
    py::array a = as_array(object, requirement);
    if (a.ndim() != 2 || a.shape(1) != 3) throw_shape_error(requirement);
    require_kind(a, requirement, real_allowed);
    return a;
}

// The range is tested before the cast, because narrowing wraps: 4294967296 would become 0, which
// looks like a real vertex.
uint32_t to_id(int64_t v) {
    return v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()} ? SimMesh::invalid_index : uint32_t(v);
}
uint32_t to_id(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? SimMesh::invalid_index : uint32_t(v);
}

template <typename T>
bool is_negative(T v) {
    if constexpr (std::is_signed_v<T>) return v < 0;
    return false;
}

// Calls body with a C-contiguous view of `a` as int64 or uint64, whichever
// holds every value of its dtype exactly.
template <typename Body>
void with_integer_view(const py::array& a, Body&& body) {
    // Reading uint64 values as int64 would turn 18446744073709551615 into -1, and read_ids would
    // then report a negative the caller never passed.
    if (a.dtype().kind() == 'u')
        body(py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(a));
    else
        body(py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a));
}

}  // namespace

void throw_shape_error(const char* requirement) {
    // The Python error must be set first: error_already_set captures the pending error when it is
    // constructed.
    PyErr_SetString(shape_error_type(), requirement);
    throw py::error_already_set();
}

std::vector<std::array<float, 3>> read_float_rows3(py::handle object, const char* requirement) {
    const py::array a = rows3(object, requirement, true);
    std::vector<std::array<float, 3>> out(static_cast<size_t>(a.shape(0)));
    // A (0, 3) array gets past require_kind with any dtype, even strings, so return before
    // converting it.
    if (out.empty()) return out;
    auto copy = [&](auto typed) {
        const auto v = typed.template unchecked<2>();
        for (py::ssize_t i = 0; i < v.shape(0); ++i)
            out[i] = {float(v(i, 0)), float(v(i, 1)), float(v(i, 2))};
    };
    // float32 input is read as it is; everything else through float64, which holds it exactly.
    if (a.dtype().is(py::dtype::of<float>()))
        copy(py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a));
    else
        copy(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a));
    return out;
}

std::vector<std::array<uint32_t, 3>> read_id_rows3(py::handle object, const char* requirement) {
    const py::array a = rows3(object, requirement, false);
    std::vector<std::array<uint32_t, 3>> out(static_cast<size_t>(a.shape(0)));
    if (out.empty()) return out;
    with_integer_view(a, [&](auto typed) {
        const auto v = typed.template unchecked<2>();
        // Negatives are not refused here as they are in read_ids: the row [0, -1, 2] becomes {0,
        // 4294967295, 2}.
        for (py::ssize_t i = 0; i < v.shape(0); ++i) out[i] = {to_id(v(i, 0)), to_id(v(i, 1)), to_id(v(i, 2))};
    });
    return out;
}

std::vector<uint32_t> read_ids(py::handle object, const char* field, const char* requirement) {
    const py::array a = as_array(object, requirement);
    if (a.ndim() != 1) throw_shape_error(requirement);
    require_kind(a, requirement, false);
    std::vector<uint32_t> out;
    if (a.size() == 0) return out;
    out.reserve(static_cast<size_t>(a.size()));
    with_integer_view(a, [&](auto typed) {
        const auto v = typed.template unchecked<1>();
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            // Test before to_id, which would replace the negative with the absent id and lose the
            // value the message quotes. For [3, -1] it reports position 1 and value -1.
            if (is_negative(v(i))) throw_error("{}[{}] = {} is negative: vertex indices start at 0.", field, i, v(i));
            out.push_back(to_id(v(i)));
        }
    });
    return out;
}

py::array_t<float> float_rows3_to_array(const std::vector<std::array<float, 3>>& rows) {
    static_assert(sizeof(std::array<float, 3>) == 3 * sizeof(float), "rows are copied as one block");
    py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(rows[0]));
    return out;
}

}  // namespace qlt::python

#pragma once
// NumPy arrays in and out of the bindings. Readers take any object NumPy turns
// into an array and convert only where no value can change: positions from
// any real or integer dtype, ids from integer dtypes only. A wrong shape (a
// ragged list included) raises a ValueError that is also a RuntimeError, with
// the argument's requirement as its text; a dtype that does not convert
// raises TypeError naming the requirement and the dtype.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qlt::python {

namespace py = pybind11;

// `requirement` is the whole message, such as "vertices must be a (N,3) array of floats".
[[noreturn]] void throw_shape_error(const char* requirement);

// (N, 3) real values, narrowed to single precision.
std::vector<std::array<float, 3>> read_float_rows3(py::handle object, const char* requirement);
// (M, 3) integer ids; a value outside 0..4294967295 becomes 4294967295, the
// absent id, which every consumer of ids rejects.
std::vector<std::array<uint32_t, 3>> read_id_rows3(py::handle object, const char* requirement);
// One-dimensional integer ids of the argument `field`. A negative value is
// refused, naming its position and value; a value above 4294967295 becomes
// 4294967295.
std::vector<uint32_t> read_ids(py::handle object, const char* field, const char* requirement);

// A new, writeable, C-ordered float32 array of shape (N, 3).
py::array_t<float> float_rows3_to_array(const std::vector<std::array<float, 3>>& rows);

// An array argument as the readers above take it: any object, converted by
// the reader. The tag's name is the type that signatures show.
template <typename Tag>
struct ArrayArgument {
    py::handle object;
};
struct Float64Tag {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64]");
};
struct Int32Tag {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.int32]");
};
using Float64Array = ArrayArgument<Float64Tag>;
using Int32Array = ArrayArgument<Int32Tag>;

}  // namespace qlt::python

namespace pybind11::detail {
template <typename Tag>
struct type_caster<qlt::python::ArrayArgument<Tag>> {
    PYBIND11_TYPE_CASTER(qlt::python::ArrayArgument<Tag>, Tag::name);
    bool load(handle src, bool) {
        value.object = src;  // borrowed for the call; the readers convert it
        return true;
    }
    static handle cast(const qlt::python::ArrayArgument<Tag>& a, return_value_policy, handle) {
        return a.object.inc_ref();
    }
};
}  // namespace pybind11::detail

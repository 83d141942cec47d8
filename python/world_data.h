#pragma once
// WorldData: a script's handle on one scene object before registration.
// Handles share the object; registering copies it into the solver, so later
// changes through the handle never reach the registered copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "numpy_arrays.h"
#include "scene/world_data.h"

namespace qlt::python {

namespace py = pybind11;

struct WorldDataWrapper {
    std::shared_ptr<Initializer::WorldData> data;

    // Throws std::runtime_error "Invalid world data handle." when empty.
    Initializer::WorldData& get() const;
};

// A new object named `name` with the mesh of the two arrays: vertices (N, 3)
// real, triangles (M, 3) integer; see numpy_arrays.h for the conversions. A
// triangle naming a vertex past N is refused; nothing is created on error.
WorldDataWrapper world_data_from_arrays(const std::string& name, Float64Array vertices, Int32Array triangles);
// A new object named `name` with the mesh of an OBJ file; throws when the
// file cannot be read or the path holds a NUL character.
WorldDataWrapper world_data_from_obj_file(const std::string& name, const std::string& obj_file_path);

// What WorldData and ConstWorldData read, one function each.
namespace world_data_readers {
inline constexpr const char* rest_positions_doc =
    "Return rest positions (after object transform) as an (N,3) float32 numpy array";
inline constexpr const char* fixed_point_indices_doc =
    "Return currently registered fixed-point local vertex indices as a Python list";
std::array<float, 3> rest_translation(const Initializer::WorldData& w);
std::array<float, 3> rest_rotation(const Initializer::WorldData& w);
std::array<float, 3> rest_scale(const Initializer::WorldData& w);
std::string name(const Initializer::WorldData& w);  // Python decodes it as strict UTF-8
std::vector<uint32_t> fixed_point_indices(const Initializer::WorldData& w);
py::array_t<float> rest_positions(const Initializer::WorldData& w);
}  // namespace world_data_readers

}  // namespace qlt::python

#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlt::SimMesh {

// Readers of tetrahedral meshes. Both append to their outputs and report
// problems on standard error with a false result, keeping what was appended
// before the failure. A path that is not a regular file fails like a missing
// one.

// Legacy VTK text, unstructured grid of 4-point cells: "POINTS n type" followed
// by 3n floats, "CELLS c size" followed by c cells "4 a b c d"; reading stops
// at "CELL_TYPES". A file that yields no points or no cells is a failure.
bool read_tet_file_vtk(std::string_view path, std::vector<std::array<float, 3>>& vertices,
                       std::vector<std::array<uint32_t, 4>>& tets);

// Lines "Vertex id x y z" (numbered by file order) and "Tet id a b c d" with
// 0-based vertex ids, in any order. An empty result is not a failure.
bool read_tet_file_t(const std::string& path, std::vector<std::array<float, 3>>& vertices,
                     std::vector<std::array<uint32_t, 4>>& tets);

}  // namespace qlt::SimMesh

#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qlt::SimMesh {

// Writes every mesh into one OBJ file as objects "mesh_<i>", vertices numbered
// from 1 across all meshes in mesh order. Creates the file's folder when it is
// missing. Returns true; throws std::runtime_error when the two lists differ in
// length, a face indexes outside its own mesh, or the file cannot be opened.
bool saveToOBJ_combined(const std::vector<std::vector<std::array<float, 3>>>& vertices,
                        const std::vector<std::vector<std::array<uint32_t, 3>>>& faces, const std::string& path);

}  // namespace qlt::SimMesh

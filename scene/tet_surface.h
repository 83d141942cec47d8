#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace qlt::SimMesh {

// Boundary of a tetrahedral mesh: the faces used by exactly one tetrahedron,
// each wound so that its right-hand normal points away from its tetrahedron
// (sorted by their ascending vertex ids), the ids of their vertices ascending,
// and the tetrahedra split into those touching a surface vertex and the rest.
// The four outputs are appended to; `surface_faces` and `surface_verts` are
// replaced. Throws std::runtime_error when a tetrahedron names a vertex past
// the end of `vertices`.
void extract_surface_face_and_vert_from_tets(const std::vector<std::array<float, 3>>& vertices,
                                             const std::vector<std::array<uint32_t, 4>>& tets,
                                             std::vector<uint32_t>& inner_tets, std::vector<uint32_t>& surface_tets,
                                             std::vector<std::array<uint32_t, 3>>& surface_faces,
                                             std::vector<uint32_t>& surface_verts);

}  // namespace qlt::SimMesh

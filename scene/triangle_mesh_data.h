#pragma once
// The mesh block every scene object carries, in object space. Index lists are
// parallel where the comments say so; absent OBJ corner indices are 0xFFFFFFFF.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qlt::SimMesh {

inline constexpr uint32_t invalid_index = 0xFFFFFFFFu;

struct TriangleMeshData {
    std::vector<std::array<float, 3>> vertices;              // per vertex: object-space position [m]
    std::vector<std::array<float, 2>> uvs;                   // per OBJ "vt" entry: (u, v)
    std::vector<std::array<uint32_t, 3>> faces;              // per kept triangle: vertex ids
    std::vector<std::array<uint32_t, 3>> face_normal_indices;  // per kept triangle: normal index per corner
    std::vector<std::array<uint32_t, 3>> face_uv_indices;    // per kept triangle: uv index per corner
    std::vector<uint32_t> uv_to_vertex;                      // per uv: the vertex id that uses it (last face wins)
    std::vector<std::array<uint32_t, 2>> edges;              // per edge: (smaller id, larger id), sorted, unique
    // per pair of faces p < q on an edge (e0, e1): (e0, e1, vertex of p opposite it, vertex of q opposite it)
    std::vector<std::array<uint32_t, 4>> dihedral_edges;
    std::vector<std::array<uint32_t, 4>> tets;               // per tetrahedron: vertex ids
    std::vector<std::string> material_names;                 // per OBJ material, in file order
    std::vector<uint32_t> face_material_ids;                 // per kept triangle: OBJ material id or invalid_index
    std::vector<std::array<uint32_t, 3>> invalid_faces;      // per degenerate triangle set aside: vertex ids
    std::vector<std::array<uint32_t, 3>> invalid_face_normal_indices;
    std::vector<std::array<uint32_t, 3>> invalid_face_uv_indices;
    std::vector<uint32_t> invalid_face_material_ids;
    bool has_uv = false;                                     // the OBJ file had texture coordinates
};

}  // namespace qlt::SimMesh

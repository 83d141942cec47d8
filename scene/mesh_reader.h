#pragma once
#include <string_view>

#include "scene/triangle_mesh_data.h"

namespace qlt::SimMesh {

// Reads a Wavefront OBJ file (polygons triangulated as fans, materials looked
// up next to the file) into `mesh`, which callers pass empty. Triangles with a
// repeated vertex are reported on standard error and set aside in the
// invalid-face lists; edges and dihedral edges are derived from the kept ones.
// Returns true. A file that cannot be read or parsed, or whose faces index
// outside its own vertex, normal or texture lists, throws std::runtime_error
// naming the file and leaves `mesh` untouched.
bool read_mesh_file(std::string_view path, TriangleMeshData& mesh);

}  // namespace qlt::SimMesh

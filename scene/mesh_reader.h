#pragma once
#include <string_view>

#include "scene/triangle_mesh_data.h"

namespace qlt::SimMesh {

// Reads a Wavefront OBJ file (quads split along their shorter diagonal, larger
// polygons ear-clipped, materials looked up next to the file) into `mesh`,
// which callers pass empty. Triangles with a repeated vertex are reported on
// standard error and set aside in the invalid-face lists; edges and dihedral
// edges are derived from the kept ones. Returns true. A path that is not a
// readable regular file, a file that cannot be parsed, a vertex line whose x, y
// or z is missing or not a number or a face line of fewer than three corners or
// a corner that is not one (each named by its line number and text), a
// non-finite vertex position, or a face whose corner indexes outside the file's
// vertex, normal or texture lists throws std::runtime_error naming the file
// (and the line, vertex or face) and leaves `mesh` untouched. A w or a colour
// after the position is allowed and not used.
bool read_mesh_file(std::string_view path, TriangleMeshData& mesh);

}  // namespace qlt::SimMesh

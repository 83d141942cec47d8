#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace qlt::SimMesh {

// Clears and refills both outputs from the faces alone: every undirected edge
// once, sorted with the smaller id first, and with `with_dihedral` one record
// (e0, e1, opposite vertex of face p, opposite vertex of face q) for every pair
// of faces p < q that share the edge. An edge of k faces gives k(k-1)/2 records.
void extract_edges_from_surface(const std::vector<std::array<uint32_t, 3>>& faces,
                                std::vector<std::array<uint32_t, 2>>& edges,
                                std::vector<std::array<uint32_t, 4>>& dihedral_edges,
                                bool with_dihedral);

}  // namespace qlt::SimMesh

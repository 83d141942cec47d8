#pragma once
// Region lists of a PRP pass: per vertex, edge and face the ascending codes
// 2 contour + side of the contour sides the element belongs to, packed for the
// contact filter of the untangling stage. A vertex belongs to a side when it
// is a vertex of a response pair's primitive on that side or of one of the
// contour's EF pairs there (edge vertices on the pair's own side, face
// vertices on the other); an edge or face takes the codes of its vertices.
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Writes the untangling record's three region lists from the response pairs
// and their index records and from every EF pair that belongs to a contour
// (ef_indices: its edge and face ids). The lists do not depend on the task
// count. Mismatched lists and an EF pair side label beyond 1 are fatal.
void host_apply_untangling_constraint(const std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                      const std::vector<tavra::uint4>& indices,
                                      const std::vector<tavra::uint2>& ef_indices, const MeshData<std::vector>* mesh,
                                      UntanglingData<std::vector>* untangling);

}  // namespace qlt

#pragma once
// Intersection contours: the connected components of the edge-face (EF) pair
// graph, a side label per pair, and the shape class of each contour.
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt {

// Components of the adjacency in increasing order of their lowest pair, each
// listing its pairs in the order they were first reached from that pair;
// labels[p] is the parity of the flips along that path (0 for the first
// pair). Works on any adjacency of this shape.
std::vector<std::vector<uint32_t>> contour_flood_filling_template(const std::vector<std::vector<uint32_t>>& adjacency,
                                                                  const std::vector<std::vector<uint32_t>>& flips,
                                                                  std::vector<uint32_t>& labels);

// Builds intersection_contours, ef_pair_mesh_index (side labels),
// ef_pair_contour_index and ef_pair_adj_side_flip from the first n host pairs
// and their adjacency.
void intersection_contour_construction_from_ext_adjacent(UntanglingData<std::vector>* untangling,
                                                         CollisionData<std::vector>* collision);

// Class of contour k from its boundary and loop-vertex pairs (pairs at or
// after first_loop_pair are loop-vertex pairs).
ContourInfo identify_contour_type(const std::vector<uint8_t>& boundary_flags, const std::vector<uint32_t>& labels,
                                  const std::vector<std::vector<uint32_t>>& contours, uint32_t first_loop_pair,
                                  uint32_t k);

// Display name of a contour type in logs.
const char* contour_type_name(ContourType type);

}  // namespace qlt

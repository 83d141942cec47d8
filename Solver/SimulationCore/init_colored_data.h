#pragma once
// Colouring of the springs, the bending edges and the DOFs into clusters
// whose members share no DOF, with the constraints stored again in colour
// order so that each cluster is one contiguous range.
#include <vector>

#include "Solver/SimulationCore/simulation_data.h"
#include "tavra/compute.h"

namespace qlt::Initializer {

// Greedy colouring by passes: each pass takes, in ascending order, every item
// not yet coloured and not adjacent to an item taken in this pass. Appends one
// list per pass to clusters (at least one, empty when there are no items) and
// replaces offsets by the running sizes over the whole clusters vector.
void fn_graph_coloring_per_vertex(const std::vector<std::vector<uint32_t>>& adjacency,
                                  std::vector<std::vector<uint32_t>>& clusters, std::vector<uint32_t>& offsets);

// Fills the colouring members from the element blocks and hessian_adj_lists
// (after init_sim_data).
void init_colored_data(SimulationData<std::vector>* sim_data);

// Mirrors the three colouring groups that hold elements, then waits.
void upload_colored_data(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                         SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data);

}  // namespace qlt::Initializer

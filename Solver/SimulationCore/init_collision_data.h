#pragma once
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "scene/world_data.h"
#include "tavra/compute.h"

namespace qlt::Initializer {

// Fills the contact lists (vertices, edges, faces) and the per-vertex contact
// values of the simulation record: d_hat, offset and friction, chosen so that
// offset + d_hat stays within 90 % of the shortest rest length around the
// vertex. Logs the barrier force at 1e-5 m. The collision record is not used.
void init_collision_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data,
                         SimulationData<std::vector>* sim_data, CollisionData<std::vector>* collision_data);

// Mirrors the six contact members and waits. The collision records are not used.
void upload_collision_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                              SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data,
                              CollisionData<std::vector>* host_collision,
                              CollisionData<tavra::compute::Buffer>* device_collision);

// Below this a rest edge length or face height bounds no contact distance:
// a degenerate element would otherwise drive d_hat and the offset to 0.
inline constexpr float min_contact_local_length = 1e-6f;

}  // namespace qlt::Initializer

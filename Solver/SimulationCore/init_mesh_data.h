#pragma once
#include <vector>

#include "Solver/SimulationCore/mesh_data.h"
#include "scene/world_data.h"
#include "tavra/compute.h"

namespace qlt::Initializer {

// Builds the host mesh record from the sorted object list (the facade sorts by
// simulation type, then registration id; that order fixes every global index).
// Expects an empty record. Input a script can cause (indices out of range,
// faces with a repeated vertex, vertices no face uses, inconsistent materials,
// solid objects whose surface is open) throws std::runtime_error naming the
// object; broken internal invariants are fatal.
void init_mesh_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data);

// Empties the host members only the set-up reads (rest velocities, object
// space positions, dihedral edges and their objects, thicknesses, inverse
// masses, pin stiffnesses, vertex volumes): the solver calls it once its
// records are built.
void release_setup_members(MeshData<std::vector>& mesh_data);

// Copies the header and mirrors every member into the device record, then
// waits for the stream. Tetrahedron members are mirrored only when the scene
// has tetrahedra.
void upload_mesh_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                         MeshData<std::vector>* host, MeshData<tavra::compute::Buffer>* device_data);

// The object's shell thickness by its material: cloth and rigid thickness,
// twice the rod radius, 0 for non-shells. Throws for a tetrahedral shell.
float object_thickness(const WorldData& object);

}  // namespace qlt::Initializer

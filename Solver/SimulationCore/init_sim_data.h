#pragma once
#include <vector>

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "scene/world_data.h"
#include "tavra/compute.h"

namespace qlt::Initializer {

// Whether init_sim_data sizes the element work arrays of the kinds of
// stencil_work_v (resize_helpers.h). The solver leaves them to their first
// use, where the CPU step's energies size them (VertexStencilEnergy), so that
// a scene stepped on the device holds none: on a cloth they are about 3 KB a
// vertex. Every other kind's work arrays are sized either way.
enum class StencilWork { sized, on_first_use };

// Builds the host simulation record (DOF layout, property words, element
// blocks with rest data, affine-body mass matrices, Hessian layout) from the
// sorted objects and their filled mesh record. Every object that is not rigid
// must sort before every rigid body (the soft DOFs are the first vertices);
// a list that breaks this, or a scene beyond the record's index widths,
// throws std::runtime_error. Expects an empty record.
void init_sim_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data,
                   SimulationData<std::vector>* sim_data, StencilWork stencil_work = StencilWork::sized);

// Empties the members only the set-up reads: the nested neighbour and
// element lists, the packed neighbour list the Hessian layout was built from,
// the slots' headers (each triplet carries its own), and the bending
// stencils' quadratic forms (the colouring's). The solver calls it once its
// records are built and uploaded; nested, the lists cost a heap block per DOF
// and block.
void release_setup_lists(SimulationData<std::vector>& sim_data);

// Mirrors the record's own members and its non-empty element blocks into the
// device record, creates the device-only state buffers (none for a work array
// the host record leaves empty), then waits.
void upload_sim_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                        SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data);

// True when the dihedral edge may carry a bending element: four distinct
// vertices inside positions, a shared edge of non-zero length and both wings
// off its line.
bool bending_edge_has_valid_geometry(const tavra::uint4& edge, const std::vector<tavra::float3>& positions);

// Sizes the linear solver's work vectors on the host and replaces their
// device buffers (nothing uploaded): n = num_dof, two partial sums per block
// of 256 DOFs, 10240 scalars.
void resize_pcg_data(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                     MeshData<std::vector>* mesh_data, SimulationData<std::vector>* host,
                     SimulationData<tavra::compute::Buffer>* device_data);

}  // namespace qlt::Initializer

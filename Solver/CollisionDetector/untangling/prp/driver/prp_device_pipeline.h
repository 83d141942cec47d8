#pragma once
// One device PRP untangling pass: from this step's edge-face intersection
// pairs (preprocessed on the host) to response pairs in the narrow-phase list
// (host and device) and region lists for the contact filter. The contours are
// built and classified on the host, the pair lists go to the device, the
// normals are computed on the device, the per-vertex contour-side keys are
// packed and uploaded, and the active contours are evaluated by the device
// contour evaluation; statistics, "[DET]" fingerprints (with prp_debug), the
// summary log and the profile file ("prp_profile_latest_gpu", rewritten every
// pass) follow. Selection, responses and region lists are the host pass's own.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh_data.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

namespace qlt {

// Packed per-vertex lists: V + 1 absolute offsets (offset[0] = V + 1, offset[V]
// = the packed length), then the lists in vertex order.
std::vector<uint32_t> prp_pack_vertex_lists(const std::vector<std::vector<uint32_t>>& lists);

// A null tree pointer is fatal. The device untangling record holds the EF
// pair lists and the normals; prp_buffers the PRP path's own buffers.
void device_resolve_intersections_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                      CollisionData<tavra::compute::Buffer>* collision_device,
                                      CollisionData<std::vector>* collision,
                                      UntanglingData<tavra::compute::Buffer>* untangling_device,
                                      UntanglingData<std::vector>* untangling,
                                      MeshData<tavra::compute::Buffer>* mesh_device, MeshData<std::vector>* mesh,
                                      SimulationData<tavra::compute::Buffer>* sim_device,
                                      SimulationData<std::vector>* sim, LbvhData<tavra::compute::Buffer>* lbvh_face,
                                      LbvhData<tavra::compute::Buffer>* lbvh_edge,
                                      DevicePRPPrecomputeShaders& shaders,
                                      PrpDeviceBuffers<tavra::compute::Buffer>& prp_buffers);

}  // namespace qlt

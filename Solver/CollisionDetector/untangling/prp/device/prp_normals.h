#pragma once
// Unit normals of the current positions for the PRP path: one per face, and
// one per edge and per vertex as the area-weighted average of the adjacent
// face normals. The device kernels and the host twin are loops around the
// functions below.
//
// Packed adjacency: for n rows, n + 1 absolute offsets into the same list,
// then the rows; row k is the entries [packed[k], packed[k + 1]).
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"
#include "tavra/core/math.h"

namespace qlt {

class DevicePRPPrecomputeShaders;

// Squared lengths up to this are treated as degenerate.
inline constexpr float prp_normal_min_length_squared = 1e-20f;

// n scaled to unit length, or (0, 0, 0) when its squared length is at most
// prp_normal_min_length_squared.
inline tavra::float3 prp_normalized_or_zero(const tavra::float3& n) {
    const float s = tavra::dot(n, n);
    return s > prp_normal_min_length_squared ? n * tavra::rsqrt(s) : tavra::float3{0.0f, 0.0f, 0.0f};
}

// Normal of the face (p0, p1, p2) along its winding; reversed (zero becomes
// -0) when its object's face-orientation value is not 0, whichever way the
// orientation was set.
inline tavra::float3 prp_face_normal(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& p2,
                                     uint32_t mesh_face_orientation) {
    const float sign = mesh_face_orientation != 0 ? -1.0f : 1.0f;
    return prp_normalized_or_zero(tavra::cross(p1 - p0, p2 - p0)) * sign;
}

// Normalised sum of area x normal over the faces of packed row i, in row
// order; an empty row gives (0, 0, 0). Works on host vectors and device views.
template <typename Packed, typename Areas, typename Normals>
inline tavra::float3 prp_area_weighted_normal(const Packed& packed, uint32_t i, const Areas& face_areas,
                                              const Normals& face_normals) {
    const uint32_t begin = packed[i];
    const uint32_t end = packed[i + 1];
    tavra::float3 sum{0.0f, 0.0f, 0.0f};
    for (uint32_t k = begin; k < end; ++k) {
        const uint32_t f = packed[k];
        sum = sum + face_normals[f] * face_areas[f];
    }
    return prp_normalized_or_zero(sum);
}

// The three normal sets of the host mesh at the given positions; each list is
// resized to its element count. Faces first, since the other two read them.
void host_compute_prp_normals(const MeshData<std::vector>& mesh, const std::vector<tavra::float3>& positions,
                              std::vector<tavra::float3>& face_normals, std::vector<tavra::float3>& edge_normals,
                              std::vector<tavra::float3>& vert_normals);

// Queues on stream, in this order and each only for a non-zero count, the
// face, edge and vertex normal kernels of the shader set (which must be
// compiled) over the device records: positions sa_x, the mesh's faces,
// objects, orientations, face areas and packed face adjacency, into the
// untangling record's three normal buffers. Neither waits nor downloads; the
// device argument is not used.
void device_compute_prp_normals(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                UntanglingData<tavra::compute::Buffer>* untangling,
                                MeshData<tavra::compute::Buffer>* mesh, SimulationData<tavra::compute::Buffer>* sim,
                                uint32_t num_faces, uint32_t num_edges, uint32_t num_verts,
                                DevicePRPPrecomputeShaders& shaders);

}  // namespace qlt

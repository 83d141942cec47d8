#pragma once
// Response pairs of PRP: every hit of every selected result becomes one
// narrow-phase pair (a target separation C and a stiffness k acting along the
// cast direction between the ray's vertex or edge and the hit point) and one
// index record, appended behind the contact pairs on the host and the device,
// so that the contact assembly adds them to the Newton system.
//
// Index record (uint4): x, y the pair's two primitives (VF: vertex, face; FV:
// hit vertex, ray face; EE: source edge, hit edge); z = contour << 9 |
// direction class << 1 | side; w the kind (0 VF, 1 FV, 2 EE). The direction
// class is 3 s_src + s_dst + 4 with s the sign (+-1 beyond +-0.1, else 0) of
// the cosine between the ray and the source / hit primitive's normal.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"
#include "tavra/core/vector.h"

namespace qlt {

// Contour indices of index records stay below this (23 bits).
inline constexpr uint32_t prp_max_response_contours = 1u << 23;
// Smallest pair area [m^2] a stiffness is scaled from.
inline constexpr float prp_min_response_area = 3e-6f;

enum PrpResponseKind : uint32_t { prp_response_vf = 0, prp_response_fv = 1, prp_response_ee = 2 };

// The direction class of a ray against the normals of its two primitives.
uint32_t prp_direction_class(const tavra::float3& dir, const tavra::float3& src_normal, const tavra::float3& dst_normal);

// What the pairs of a pass read of the settings.
struct PrpResponseSettings {
    float response_depth = 0.003f;  // untangling_response_depth [m]
    float stiffness = 1e8f;         // stiffness_untangling
};

// Pair and index record of one hit of contour `contour`'s result with depth
// `depth`. A non-finite target or stiffness, an unknown hit type and a contour
// index beyond 23 bits are fatal.
void make_response_pair_from_hit(const RayCasting::HitInfo& hit, uint32_t contour, float depth,
                                 const PrpResponseSettings& settings, const MeshData<std::vector>* mesh,
                                 const std::vector<tavra::float3>& face_normals,
                                 const std::vector<tavra::float3>& edge_normals,
                                 const std::vector<tavra::float3>& vert_normals,
                                 CollisionPair::CollisionPairTemplate& pair, tavra::uint4& index);

// Appends one pair and one index record per hit of every entry of `selected`
// (entry i is contour i), in contour order and then hit order.
void make_response_from_min_hitinfo(std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                    std::vector<tavra::uint4>& indices, const MeshData<std::vector>* mesh,
                                    const std::vector<tavra::float3>& face_normals,
                                    const std::vector<tavra::float3>& edge_normals,
                                    const std::vector<tavra::float3>& vert_normals,
                                    const std::vector<PRPMinContourHitInfo>& selected);

// Appends the untangling record's response pairs behind the c contact pairs
// of the host and device narrow-phase lists (indices: the records' x, y) and
// sets pair count entry 0 to c + n on both. Device lists too small are grown
// with the contact pairs kept. Nothing changes without response pairs.
void upload_response_pairs_to_gpu(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                  UntanglingData<std::vector>* untangling, CollisionData<std::vector>* collision,
                                  CollisionData<tavra::compute::Buffer>* collision_device);

}  // namespace qlt

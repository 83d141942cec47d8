/*
 * Turns the hits chosen for each contour into narrow-phase pairs with matching index records, then
 * appends them to the contact pairs. For each hit, the two primitives' normals give a direction
 * class and their mean area scales the stiffness, while the contour's depth sets the target
 * separation. The pairs are built on the host in parallel, each task filling a slot reserved
 * beforehand. The upload step runs after that, reading the pairs from the untangling record and
 * growing the device lists when they are too short.
 */
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_pairs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using CollisionPair::CollisionPairTemplate;
using RayCasting::HitInfo;
using tavra::float3;

// Set on the third index of VF and FV pairs and on the fourth of EE pairs, so its position tells
// the two layouts apart. Code that uses these indices as vertex ids has to mask it off.
constexpr uint32_t type_bit = CollisionPairTemplate::mask_type_bit;

// -1, 0 or +1: the cosine of two directions beyond +-0.1, 0 for a vanishing
// normal or a non-finite cosine.
int direction_sign(const float3& unit_dir, const float3& normal) {
    // unit_dir must have length one, whereas the normal may have any length because it is divided
    // out here. The negated comparison also sends a NaN length to the zero result.
    const float len2 = tavra::dot(normal, normal);
    if (!(len2 > 1e-24f)) return 0;
    const float cosine = tavra::dot(unit_dir, normal) / std::sqrt(len2);
    if (!std::isfinite(cosine)) return 0;
    return cosine > 0.1f ? 1 : cosine < -0.1f ? -1 : 0;
}

bool finite_stiffness(float v) { return std::isfinite(v) && std::abs(v) <= FLT_MAX; }

}  // namespace

// The two signs act as base-3 digits shifted by 4, giving 0 to 8. A ray along the source normal
// and against the hit normal gives 3 * 1 - 1 + 4 = 6. A vanishing direction returns 4, the same
// value as two zero signs.
uint32_t prp_direction_class(const float3& dir, const float3& src_normal, const float3& dst_normal) {
    const float len2 = tavra::dot(dir, dir);
    if (!(len2 > 1e-24f)) return 4;
    const float3 d = dir * (1.0f / std::sqrt(len2));
    return uint32_t(3 * direction_sign(d, src_normal) + direction_sign(d, dst_normal) + 4);
}

void make_response_pair_from_hit(const HitInfo& h, uint32_t contour, float depth, const PrpResponseSettings& settings,
                                 const MeshData<std::vector>* mesh, const std::vector<float3>& face_normals,
                                 const std::vector<float3>& edge_normals, const std::vector<float3>& vert_normals,
                                 CollisionPairTemplate& pair, tavra::uint4& index) {
    // The contour is shifted up by 9 bits in a 32-bit word, so a larger index would lose its top
    // bits and be read back as another contour.
    if (contour >= prp_max_response_contours)
        fatal("PRP response contour {} does not fit the 23 bits of its index record.", contour);
    const float3 dir{h.dir[0], h.dir[1], h.dir[2]};
    float3 src_normal, dst_normal;
    float area;
    PrpResponseKind kind;
    const char* label;
    // Hit types and record kinds are numbered differently: EE is 1 as a hit type but 2 as a kind,
    // and FV the reverse. The type must therefore be translated and not copied into the record.
    switch (h.type) {
        case 0:
            kind = prp_response_vf, label = "VF pair: vid {}, fid {}";
            src_normal = vert_normals[h.src_id], dst_normal = face_normals[h.dst_id];
            area = 0.5f * (mesh->sa_vert_area[h.src_id] + mesh->sa_face_area[h.dst_id]);
            break;
        case 1:
            kind = prp_response_ee, label = "EE pair: eid {}, eid {}";
            src_normal = edge_normals[h.src_id], dst_normal = edge_normals[h.dst_id];
            area = 0.5f * (mesh->sa_edge_area[h.src_id] + mesh->sa_edge_area[h.dst_id]);
            break;
        case 2:
            kind = prp_response_fv, label = "FV pair: fid {}, vid {}";
            src_normal = face_normals[h.src_id], dst_normal = vert_normals[h.dst_id];
            area = 0.5f * (mesh->sa_face_area[h.src_id] + mesh->sa_vert_area[h.dst_id]);
            break;
        default: fatal("Unknown PRP hit type while classifying RayCasting Solution.");
    }
    const uint32_t cls = prp_direction_class(dir, src_normal, dst_normal);
    // The target is negative, and its size is the contour's depth plus 3 mm, capped at the
    // response depth. For a depth of 0.001, a cap of 0.01 gives C = -0.004, while a cap of 0.003
    // gives -0.003.
    const float C = -std::min(settings.response_depth, depth + 0.003f);
    // The floor keeps tiny primitives from producing a vanishing stiffness. With stiffness 1e8 and
    // a mean area of 1e-6, a becomes 3e-6 and k is 300; C = -0.003 then gives Ck = -0.9.
    const float a = std::max(prp_min_response_area, area);
    const float k = settings.stiffness * a;
    const float Ck = C * k;
    // Every pair enters the Newton system: none may carry a non-finite term.
    if (!std::isfinite(C) || !finite_stiffness(Ck) || !finite_stiffness(k))
        fatal("Invalid stiffness computed for {}, area {}, C {}, k1 {}, k2 {}",
              fmt::format(fmt::runtime(label), h.src_id, h.dst_id), a, C, Ck, k);

    // For FV the source and destination are swapped so that the vertex id comes first, as in VF;
    // the kind in w still tells which of the two cast the ray.
    const bool fv = kind == prp_response_fv;
    // Contour 5, class 6 and side 1 pack to 2560 + 12 + 1 = 2573. The region list builder unpacks
    // the contour and side with the same shifts, so both places must change together.
    index = tavra::uint4{fv ? h.dst_id : h.src_id, fv ? h.src_id : h.dst_id,
                         (contour << 9) | (cls << 1) | (uint32_t(h.side) & 1u), uint32_t(kind)};
    switch (kind) {
        case prp_response_vf:
            pair.indices = {h.src_verts[0], h.dst_verts[0], h.dst_verts[1] | type_bit, h.dst_verts[2]};
            break;
        case prp_response_fv:
            pair.indices = {h.dst_verts[0], h.src_verts[0], h.src_verts[1] | type_bit, h.src_verts[2]};
            break;
        case prp_response_ee:
            pair.indices = {h.src_verts[0], h.src_verts[1], h.dst_verts[0], h.dst_verts[1] | type_bit};
            break;
    }
    // An FV ray runs from the face to the vertex. Negating it makes the normal point from the
    // pair's vertex toward its face, the same orientation as in VF.
    const float3 n = fv ? -dir : dir;
    // The fourth component holds the floored area that k was scaled with, not the raw mean.
    pair.normal = {n.x, n.y, n.z, a};
    pair.coeffs = {Ck, k, h.weights[0], h.weights[1]};
    pair.friction = {0.0f, 0.0f, 0.0f, 0.0f};
}

// New entries go behind whatever the two output lists already hold; nothing is cleared. Both lists
// must have equal length on entry, because one offset serves both.
void make_response_from_min_hitinfo(std::vector<CollisionPairTemplate>& pairs, std::vector<tavra::uint4>& indices,
                                    const MeshData<std::vector>* mesh, const std::vector<float3>& face_normals,
                                    const std::vector<float3>& edge_normals, const std::vector<float3>& vert_normals,
                                    const std::vector<PRPMinContourHitInfo>& selected) {
    const SceneParams& params = *get_scene_params();
    const PrpResponseSettings settings{params.untangling_response_depth, params.stiffness_untangling};
    for (uint32_t i = 0; i < selected.size(); i++) {
        const PRPMinContourHitInfo& r = selected[i];
        const size_t first = pairs.size(), n = r.hits.size();
        // Contours without a response, whether terminal or suppressed, have empty hit lists and
        // add nothing, yet they still use up their index i, so the records keep the true contour
        // numbers.
        if (n == 0) continue;
        // Both lists are resized before the tasks start, since a reallocation during the loop
        // would invalidate the references the tasks write through. Contours with 2, 0 and 3 hits
        // fill slots 0 to 1 and 2 to 4 of initially empty lists.
        pairs.resize(first + n);
        indices.resize(first + n);
        const auto make_response_pair_task = [&](uint32_t k) {
            make_response_pair_from_hit(r.hits[k], i, r.depth, settings, mesh, face_normals, edge_normals,
                                        vert_normals, pairs[first + k], indices[first + k]);
        };
        CpuParallel::parallel_for(0, uint32_t(n), make_response_pair_task, 32);
    }
}

void upload_response_pairs_to_gpu(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                  UntanglingData<std::vector>* untangling, CollisionData<std::vector>* collision,
                                  CollisionData<tavra::compute::Buffer>* collision_device) {
    const auto& pairs = untangling->target_point_template_pairs;
    const auto& indices = untangling->target_point_template_pairs_indices;
    const uint32_t n = uint32_t(pairs.size());
    if (n == 0) return;
    if (indices.size() != n)
        fatal("PRP response pair/index count mismatch: {} pairs vs {} indices.", n, indices.size());
    auto& host_pairs = collision->narrow_phase_list;
    auto& host_indices = collision->narrow_phase_list_indices;
    auto& dev = *collision_device;
    // The host copy of the count decides where the new pairs go, so it must already equal the
    // device's number of contact pairs.
    const uint32_t c = collision->narrow_phase_collision_count[0];
    const uint32_t t = c + n;
    // The host lists grow first because the download below writes c entries into them.
    if (host_pairs.size() < t) host_pairs.resize(t);
    if (host_indices.size() < t) host_indices.resize(t, tavra::uint2{0, 0});
    if (dev.narrow_phase_list.size() < t || dev.narrow_phase_list_indices.size() < t) {
        // The contact pairs live on the device; they survive the regrowth.
        if (c > 0)
            stream << dev.narrow_phase_list.view(0, c).copy_to(std::span(host_pairs.data(), c))
                   << dev.narrow_phase_list_indices.view(0, c).copy_to(std::span(host_indices.data(), c))
                   << tavra::compute::synchronize();
        Initializer::dynamic_resize_template(device, dev.narrow_phase_list, t, "narrow_phase_list");
        Initializer::dynamic_resize_template(device, dev.narrow_phase_list_indices, t, "narrow_phase_list_indices");
        if (c > 0)
            stream << dev.narrow_phase_list.view(0, c).copy_from(std::span<const CollisionPairTemplate>(host_pairs.data(), c))
                   << dev.narrow_phase_list_indices.view(0, c).copy_from(std::span<const tavra::uint2>(host_indices.data(), c));
    }
    // With 100 contact pairs and 20 response pairs, slots 100 to 119 are filled and the count
    // becomes 120. Just x and y of each record go into the list; the contour, class, side and kind
    // stay in the untangling record.
    const auto fill_response_pairs_task = [&](uint32_t k) {
        host_pairs[c + k] = pairs[k];
        host_indices[c + k] = tavra::uint2{indices[k].x, indices[k].y};
    };
    CpuParallel::parallel_for(0, n, fill_response_pairs_task);
    // Set before the copy below, which uses this entry as its source.
    collision->narrow_phase_collision_count[0] = t;
    stream << dev.narrow_phase_collision_count.view(0, 1).copy_from(
                  std::span<const uint32_t>(collision->narrow_phase_collision_count.data(), 1))
           << dev.narrow_phase_list.view(c, n).copy_from(std::span<const CollisionPairTemplate>(host_pairs.data() + c, n))
           << dev.narrow_phase_list_indices.view(c, n).copy_from(std::span<const tavra::uint2>(host_indices.data() + c, n));
}

}  // namespace qlt

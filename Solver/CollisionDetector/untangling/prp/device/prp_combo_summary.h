#pragma once
// Per-task summary of the kept hits of one batched evaluation, accumulated on
// the device with atomics: hit counts by type, a penetration volume and the
// largest depth, areas, an area-weighted squared depth, a displacement cost
// and the ranges of the boundary hops of the hits' vertices. The device form
// of the host's penetration measures; only read for debug statistics. The
// kernel and the host twin are loops around the element functions below.
#include <cstdint>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"
#include "tavra/core/math.h"

namespace qlt {

// One record per task. Lanes (reset value; update per kept hit):
//   m0 (0): x +1 every hit, y +1 VF, z +1 EE, w +1 any other type (FV)
//   m1 (0): x + area * cos * depth, y max depth, z + area, w + area
//   m2 (0): x + area * (depth + 0.003)^2, y + cost, z + cost, w unused
//   m3 (0xFFFFFFFF): min hop of x source vertices on side 0, y target vertices
//       on side 1, z source vertices on side 1, w target vertices on side 0
//   m4 (0): the matching maxima
// Unknown hops (0xFFFFFFFF) are skipped, so a lane still at its reset value
// saw none. The float sums depend on the order of the additions; the counts,
// the maximum and the hop lanes do not.
struct alignas(16) PRPDeviceComboSummary {
    tavra::uint4 m0;
    tavra::float4 m1;
    tavra::float4 m2;
    tavra::uint4 m3;
    tavra::uint4 m4;
};
static_assert(sizeof(PRPDeviceComboSummary) == 80 && alignof(PRPDeviceComboSummary) == 16,
              "80 bytes, align 16: five 16-byte lanes, the layout the device record and its readers share");

inline constexpr float prp_summary_depth_offset = 0.003f;
// Inverse-mass weights at or below this give the hit no displacement cost.
inline constexpr float prp_summary_min_weight = 1e-8f;

inline constexpr PRPDeviceComboSummary prp_combo_summary_reset_value() {
    return {{0u, 0u, 0u, 0u},
            {0.0f, 0.0f, 0.0f, 0.0f},
            {0.0f, 0.0f, 0.0f, 0.0f},
            {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
            {0u, 0u, 0u, 0u}};
}

// The argument list of shader_combo_summary, in binding order (the list
// combo_summary_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpComboSummaryKernelArguments {
    View<const tavra::uint2> hit_ids;      // prp_runtime_uint2_indices
    View<const tavra::float4> hit_attrs;   // prp_runtime_hit_attrs: x, y parameters, z depth
    View<const uint32_t> hit_tasks;        // prp_batch_compact_task_id
    View<const uint32_t> keep_flags;       // prp_runtime_flags
    View<const tavra::float3> task_dirs;   // prp_batch_combo_dirs, used as stored
    View<const uint32_t> hop_table;        // prp_batch_task_boundary_hop_dense
    View<const tavra::uint3> faces;        // mesh sa_faces
    View<const tavra::uint2> edges;        // mesh sa_edges
    View<const tavra::float3> positions;   // sa_x; bound, no lane depends on it
    View<const float> vert_areas;          // sa_vert_area
    View<const float> edge_areas;          // sa_edge_area
    View<const float> face_areas;          // sa_face_area
    View<const float> vert_masses;         // sa_vert_mass
    View<const tavra::float3> vert_normals;
    View<const tavra::float3> edge_normals;
    View<const tavra::float3> face_normals;
    View<PRPDeviceComboSummary> summaries;  // prp_batch_combo_summary, one per task
    uint32_t nv;                           // vertex count: the hop table's stride
    uint32_t count;                        // hits; the dispatch size
};

// Summary reset of task i < n.
template <typename Summaries>
inline void prp_reset_combo_summary_element(uint32_t i, const Summaries& summaries, uint32_t n) {
    if (i < n) summaries[i] = prp_combo_summary_reset_value();
}

// Effective inverse mass of an EE hit: (1 - p)^2 g(e0) + p^2 g(e1) + (1 - r)^2
// g(h0) + r^2 g(h1), p the parameter on the source edge, r on the target edge,
// summed left to right.
template <typename Masses>
inline float combo_summary_ee_terms(const Masses& masses, tavra::uint2 source, tavra::uint2 target, float p,
                                    float r) {
    const float q = 1.0f - p, s = 1.0f - r;
    return q * q * prp_read_inverse_clamped(masses, source.x) + p * p * prp_read_inverse_clamped(masses, source.y) +
           s * s * prp_read_inverse_clamped(masses, target.x) + r * r * prp_read_inverse_clamped(masses, target.y);
}

// Hop of vertex v on the given side of task t, or prp_no_hop.
template <typename Hops>
inline uint32_t prp_summary_hop(const Hops& hops, uint32_t t, uint32_t side, uint32_t nv, uint32_t v) {
    return prp_at(hops, prp_boundary_dense_index(t, side, nv, v));
}
inline void prp_summary_hop_range(uint32_t hop, uint32_t& min_lane, uint32_t& max_lane) {
    if (hop == prp_no_hop) return;
    tavra::compute::atomic_fetch_min(min_lane, hop);
    tavra::compute::atomic_fetch_max(max_lane, hop);
}
// A source-side vertex: side 0 into lanes x, side 1 into lanes z.
template <typename Hops>
inline void combo_summary_source_vertex_hops(PRPDeviceComboSummary& s, const Hops& hops, uint32_t t, uint32_t nv,
                                             uint32_t v) {
    prp_summary_hop_range(prp_summary_hop(hops, t, 0u, nv, v), s.m3.x, s.m4.x);
    prp_summary_hop_range(prp_summary_hop(hops, t, 1u, nv, v), s.m3.z, s.m4.z);
}
// A target-side vertex: side 1 into lanes y, side 0 into lanes w.
template <typename Hops>
inline void combo_summary_target_vertex_hops(PRPDeviceComboSummary& s, const Hops& hops, uint32_t t, uint32_t nv,
                                             uint32_t v) {
    prp_summary_hop_range(prp_summary_hop(hops, t, 1u, nv, v), s.m3.y, s.m4.y);
    prp_summary_hop_range(prp_summary_hop(hops, t, 0u, nv, v), s.m3.w, s.m4.w);
}

// Thread i of shader_combo_summary: hit i, when kept, into its task's record.
template <typename Args>
inline void prp_combo_summary_element(uint32_t i, const Args& a) {
    using tavra::compute::atomic_fetch_add;
    if (i >= a.count || a.keep_flags[i] == 0) return;
    const PrpHit hit = prp_decode_hit(a.hit_ids[i]);
    const tavra::float4 attr = a.hit_attrs[i];
    const uint32_t type = hit.type, s = hit.source, d = hit.target;
    const uint32_t t = a.hit_tasks[i];
    const tavra::float3 dir = prp_at(a.task_dirs, t);
    const float depth = attr.z, dr = attr.z + prp_summary_depth_offset;
    const auto g = [&](uint32_t v) { return prp_read_inverse_clamped(a.vert_masses, v); };

    const PrpHitVertices hv = prp_hit_vertices(hit, a.faces, a.edges);
    float area, cos, w;
    if (type == prp_hit_type_ee) {
        area = prp_at(a.edge_areas, s);
        cos = tavra::abs(tavra::dot(prp_at(a.edge_normals, s), dir));
        w = combo_summary_ee_terms(a.vert_masses, {hv.source[0], hv.source[1]}, {hv.target[0], hv.target[1]}, attr.x,
                                   attr.y);
    } else {
        // Weights of the face's corners; the vertex is the ray's source (VF)
        // or its target (FV).
        const float b0 = 1.0f - attr.x - attr.y, b1 = attr.x, b2 = attr.y;
        const bool vf = type == prp_hit_type_vf;
        const uint32_t* corner = vf ? hv.target : hv.source;
        area = vf ? prp_at(a.vert_areas, s) : prp_at(a.face_areas, s);
        cos = tavra::abs(tavra::dot(vf ? prp_at(a.vert_normals, s) : prp_at(a.face_normals, s), dir));
        const float t0 = b0 * b0 * g(corner[0]), t1 = b1 * b1 * g(corner[1]), t2 = b2 * b2 * g(corner[2]);
        w = vf ? g(s) + t0 + t1 + t2 : t0 + t1 + t2 + g(d);  // left to right
    }
    const float cost = w > prp_summary_min_weight ? dr * dr / w : 0.0f;

    PRPDeviceComboSummary& S = prp_at(a.summaries, t);
    atomic_fetch_add(S.m0.x, 1u);
    atomic_fetch_add(type == prp_hit_type_vf ? S.m0.y : type == prp_hit_type_ee ? S.m0.z : S.m0.w, 1u);
    atomic_fetch_add(S.m1.x, area * cos * depth);
    tavra::compute::atomic_fetch_max(S.m1.y, depth);
    atomic_fetch_add(S.m1.z, area);
    atomic_fetch_add(S.m1.w, area);
    atomic_fetch_add(S.m2.x, area * dr * dr);
    atomic_fetch_add(S.m2.y, cost);
    atomic_fetch_add(S.m2.z, cost);
    for (uint32_t k = 0; k < hv.source_count; ++k)
        combo_summary_source_vertex_hops(S, a.hop_table, t, a.nv, hv.source[k]);
    for (uint32_t k = 0; k < hv.target_count; ++k)
        combo_summary_target_vertex_hops(S, a.hop_table, t, a.nv, hv.target[k]);
}

// Host twins over host lists: the same element functions in a parallel loop.
void host_reset_combo_summary(std::span<PRPDeviceComboSummary> summaries, uint32_t n);
void host_combo_summary(const PrpComboSummaryKernelArguments<PrpHostView>& a);

}  // namespace qlt

#pragma once
// Per-thread bodies of the contact-pair filters of untangling. While
// intersections are being removed, contact pairs that are already closer than
// their contact offsets (and every pair sharing a vertex with one), and pairs
// whose elements lie on opposite sides of an intersection contour, leave
// ordinary contact handling: a contact pair has its contact terms cleared in
// place, a CCD candidate is marked so that the CCD skips it. Nothing is
// compacted and no count changes. The resolver's kernels are thin loops
// around these functions.
#include <cstdint>

#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/CollisionDetector/untangling/region_match.h"
#include "Solver/Core/collision_pair.h"
#include "tavra/compute/buffer.h"
#include "tavra/core/math.h"

namespace qlt::intersection {

template <typename T>
using FilterView = tavra::compute::BufferView<T>;

// Marks OR-ed into both element ids of a broad-phase candidate; the CCD skips
// a candidate carrying either. The CCD itself sets bit 29, so element ids stay
// below 2^29.
inline constexpr uint32_t flag_is_region_matched = 0x80000000u;
inline constexpr uint32_t flag_is_penetrating_vert = 0x40000000u;
inline constexpr uint32_t mask_candidate_id = 0x1FFFFFFFu;
// A pair within this much (squared distance, m^2) over its summed offsets
// squared already counts as penetrating.
inline constexpr float penetration_margin_squared = 1e-10f;

// The three region lists of this pass; a kind without a list this pass is an
// empty view, and its elements have no keys.
struct RegionLists {
    FilterView<const uint32_t> verts;
    FilterView<const uint32_t> edges;
    FilterView<const uint32_t> faces;
};

// Squared length of the pair's distance vector (weighted sum of its four
// vertex positions, summed in slot order).
inline float pair_distance_squared(const CollisionPair::CollisionPairTemplate& pair,
                                   FilterView<const tavra::float3> x) {
    const tavra::uint4 v = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    const tavra::float4 w = pair.get_weight();
    const tavra::float3 d = ((w.x * x[v.x] + w.y * x[v.y]) + w.z * x[v.z]) + w.w * x[v.w];
    return tavra::dot(d, d);
}

// offsets_sum: the contact offsets of the pair's first and third vertex.
inline bool is_penetrating(float distance_squared, float offsets_sum) {
    return distance_squared < offsets_sum * offsets_sum + penetration_margin_squared;
}

// Zero gradient and Hessian scales: the energy, gradient and Hessian of the
// pair vanish; everything else of the record stays.
inline void clear_contact_terms(CollisionPair::CollisionPairTemplate& pair) {
    pair.coeffs.y = 0.0f;
    pair.coeffs.x = pair.coeffs.y;
}

inline bool any_vertex_flagged(FilterView<const uint32_t> flags, tavra::uint4 v) {
    return (flags[v.w] | flags[v.z] | flags[v.y] | flags[v.x]) != 0u;
}

// Contact pair t: flags its four vertices when it is closer than its offsets.
// Only vertex-face and edge-edge pairs carry meaningful weights; others are
// left alone.
inline void flag_penetrating_pair(uint32_t t, FilterView<const CollisionPair::CollisionPairTemplate> pairs,
                                  FilterView<const tavra::float3> x, FilterView<const float> offsets,
                                  FilterView<uint32_t> flags) {
    const CollisionPair::CollisionPairTemplate pair = pairs[t];
    const uint32_t type = pair.get_collision_type();
    if (type != CollisionPair::PT && type != CollisionPair::EE) return;
    const tavra::uint4 v = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    if (!is_penetrating(pair_distance_squared(pair, x), offsets[v.x] + offsets[v.z])) return;
    // Several threads may write one flag, always 1.
    flags[v.x] = 1u;
    flags[v.y] = 1u;
    flags[v.z] = 1u;
    flags[v.w] = 1u;
}

// EF pair t: flags its five vertices. ICM builds no regions, so this is how
// the elements that must pass each other leave the barrier and the CCD: the
// pairs and candidates touching an intersecting edge or face are cleared and
// skipped like those touching a penetrating pair.
inline void flag_intersecting_pair(uint32_t t, FilterView<const CollisionPair::EfPair> pairs,
                                   FilterView<uint32_t> flags) {
    const CollisionPair::EfPair pair = pairs[t];
    // Several threads may write one flag, always 1.
    for (uint32_t id : pair.indices) flags[id & CollisionPair::CollisionPairTemplate::mask_vertex_index] = 1u;
}

// Contact pair t: cleared when one of its vertices is flagged.
inline void clear_flagged_pair(uint32_t t, FilterView<CollisionPair::CollisionPairTemplate> pairs,
                               FilterView<const uint32_t> flags) {
    CollisionPair::CollisionPairTemplate pair = pairs[t];
    if (!any_vertex_flagged(flags, pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index)) return;
    clear_contact_terms(pair);
    pairs[t] = pair;
}

// Contact pair t: cleared when its elements lie on opposite sides of one
// contour.
inline void clear_region_matched_pair(uint32_t t, FilterView<CollisionPair::CollisionPairTemplate> pairs,
                                      FilterView<const tavra::uint2> element_ids, const RegionLists& lists) {
    CollisionPair::CollisionPairTemplate pair = pairs[t];
    const uint32_t r = fn_is_matched_invalid_region<RegionMatchTypeInput::ByCollisionType>(
        lists.verts, lists.edges, lists.faces, element_ids[t], pair.get_collision_type());
    if (r != region_matched) return;
    clear_contact_terms(pair);
    pairs[t] = pair;
}

// ORs the marks into candidate i of a broad-phase list (two ids per candidate).
inline void mark_candidate(FilterView<uint32_t> list, uint32_t i, bool flagged, bool matched) {
    if (!flagged && !matched) return;
    const uint32_t marks = (matched ? flag_is_region_matched : 0u) | (flagged ? flag_is_penetrating_vert : 0u);
    list[2 * i] |= marks;
    list[2 * i + 1] |= marks;
}

// Positions and contact offsets at the start of the step the CCD bounds.
struct CandidateGeometry {
    FilterView<const tavra::float3> x;
    FilterView<const float> offsets;
};

// Vertex-face candidate i: (vertex, face). Besides flagged vertices, a
// candidate whose elements share no vertex and already touch (closer than
// their offsets, as a flagged pair) is marked: the proximity query keeps no contact pair for elements within a
// tenth of a micrometre, so their vertices carry no flag, and a CCD from touching
// elements would bound every step to nothing.
inline void mark_vf_candidate(uint32_t i, FilterView<uint32_t> list, FilterView<const uint32_t> flags,
                              const RegionLists& lists, FilterView<const tavra::uint3> faces,
                              const CandidateGeometry& g) {
    const tavra::uint2 ids{list[2 * i] & mask_candidate_id, list[2 * i + 1] & mask_candidate_id};
    const tavra::uint3 f = faces[ids.y];
    const bool adjacent = ids.x == f.x || ids.x == f.y || ids.x == f.z;
    const bool touching =
        !adjacent && is_penetrating(distance::point_triangle_distance_squared_unclassified(g.x[ids.x], g.x[f.x],
                                                                                           g.x[f.y], g.x[f.z]),
                                    g.offsets[ids.x] + g.offsets[f.x]);
    const bool flagged = any_vertex_flagged(flags, {ids.x, f.x, f.y, f.z}) || touching;
    const bool matched = fn_is_matched_invalid_region<RegionMatchTypeInput::VertexFace>(
                             lists.verts, lists.edges, lists.faces, ids, CollisionPair::PT) == region_matched;
    mark_candidate(list, i, flagged, matched);
}

// Edge-edge candidate i: (edge, edge); touching candidates as above.
inline void mark_ee_candidate(uint32_t i, FilterView<uint32_t> list, FilterView<const uint32_t> flags,
                              const RegionLists& lists, FilterView<const tavra::uint2> edges,
                              const CandidateGeometry& g) {
    const tavra::uint2 ids{list[2 * i] & mask_candidate_id, list[2 * i + 1] & mask_candidate_id};
    const tavra::uint2 p = edges[ids.x], q = edges[ids.y];
    const bool adjacent = p.x == q.x || p.x == q.y || p.y == q.x || p.y == q.y;
    const bool touching =
        !adjacent && is_penetrating(distance::edge_edge_distance_squared_unclassified(g.x[p.x], g.x[p.y], g.x[q.x],
                                                                                      g.x[q.y]),
                                    g.offsets[p.x] + g.offsets[q.x]);
    const bool flagged = any_vertex_flagged(flags, {p.x, p.y, q.x, q.y}) || touching;
    const bool matched = fn_is_matched_invalid_region<RegionMatchTypeInput::EdgeEdge>(
                             lists.verts, lists.edges, lists.faces, ids, CollisionPair::EE) == region_matched;
    mark_candidate(list, i, flagged, matched);
}

}  // namespace qlt::intersection

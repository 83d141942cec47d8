#pragma once
// Per-thread bodies of the edge-face (EF) intersection detection: one
// segment-triangle test per broad-phase EF candidate, and the conversion of
// touching contact pairs into EF candidates. The resolver's two detection
// kernels are thin loops around these functions; tests call them directly.
#include <array>
#include <cstdint>
#include <utility>

#include "Solver/Core/collision_pair.h"
#include "Solver/Core/vertex_property.h"
#include "tavra/compute/atomic.h"
#include "tavra/compute/buffer.h"
#include "tavra/core/math.h"

namespace qlt::intersection {

template <typename T>
using View = tavra::compute::BufferView<T>;

// Contacts closer than this (squared, 1e-5 m) count as beginning intersections.
inline constexpr float near_zero_distance_squared = 1e-10f;

// The EF list and its key list: one list of pairs with their (edge, face)
// keys, appended through element 1 of the narrow-phase counts. capacity is the
// smaller of the two buffers so that neither is written past its end.
struct EfAppendTarget {
    View<uint32_t> counts;
    View<CollisionPair::EfPair> pairs;
    View<tavra::uint2> keys;
    uint32_t capacity;

    // The counter keeps counting past the capacity so that the host sees the
    // true number and grows the lists.
    void append(tavra::uint2 key, const CollisionPair::EfPair& pair) const {
        const uint32_t slot = tavra::compute::atomic_fetch_add(counts[1], 1u);
        if (slot < capacity) {
            keys[slot] = key;
            pairs[slot] = pair;
        }
    }
};

// Six times the signed volume of the tetrahedron (p0, p1, p2, p3) of mesh
// vertices i0 .. i3, in double precision. It is evaluated on the points taken
// in ascending vertex id and signed by the parity of that order, so every
// query naming the same four vertices gets the same value, up to its sign:
// where a curve of intersection runs across an edge shared by two faces, an
// edge passing close to it is found in exactly one of them, never in both or
// neither, and the curve stays closed.
inline double canonical_orientation(const std::array<uint32_t, 4>& ids, const std::array<tavra::float3, 4>& p) {
    std::array<uint32_t, 4> order{0, 1, 2, 3};
    bool odd = false;
    for (int i = 1; i < 4; i++)
        for (int j = i; j > 0 && ids[order[j - 1]] > ids[order[j]]; j--) {
            std::swap(order[j - 1], order[j]);
            odd = !odd;
        }
    const tavra::float3 &a = p[order[0]], &b = p[order[1]], &c = p[order[2]], &d = p[order[3]];
    const double bx = double(b.x) - a.x, by = double(b.y) - a.y, bz = double(b.z) - a.z;
    const double cx = double(c.x) - a.x, cy = double(c.y) - a.y, cz = double(c.z) - a.z;
    const double dx = double(d.x) - a.x, dy = double(d.y) - a.y, dz = double(d.z) - a.z;
    const double v = dx * (by * cz - bz * cy) + dy * (bz * cx - bx * cz) + dz * (bx * cy - by * cx);
    return odd ? -v : v;
}

inline bool opposite_signs(double a, double b) { return (a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0); }

// Does edge (a, b) pass through face (c0, c1, c2)? Its ends lie strictly on
// opposite sides of the face's plane and its line strictly inside the
// triangle, by the orientations above; an end on the plane or a crossing
// exactly through an edge or corner of the face counts as none. On a crossing
// fills pair with t = weight of a and u, v = weights of c0, c1 (the face
// weights from the three volumes of the edge with the face's sides).
inline bool segment_triangle_ef_pair(tavra::uint2 edge, tavra::uint3 face, const tavra::float3& xa,
                                     const tavra::float3& xb, const tavra::float3& y0, const tavra::float3& y1,
                                     const tavra::float3& y2, CollisionPair::EfPair& pair) {
    const double sa = canonical_orientation({face.x, face.y, face.z, edge.x}, {y0, y1, y2, xa});
    const double sb = canonical_orientation({face.x, face.y, face.z, edge.y}, {y0, y1, y2, xb});
    if (!opposite_signs(sa, sb)) return false;
    const double w0 = canonical_orientation({edge.x, edge.y, face.y, face.z}, {xa, xb, y1, y2});
    const double w1 = canonical_orientation({edge.x, edge.y, face.z, face.x}, {xa, xb, y2, y0});
    const double w2 = canonical_orientation({edge.x, edge.y, face.x, face.y}, {xa, xb, y0, y1});
    if (!((w0 > 0.0 && w1 > 0.0 && w2 > 0.0) || (w0 < 0.0 && w1 < 0.0 && w2 < 0.0))) return false;
    const double sum = w0 + w1 + w2, along = sa / (sa - sb);
    pair.make_ef_pair(edge, face, tavra::float2{float(1.0 - along), float(along)},
                      tavra::float3{float(w0 / sum), float(w1 / sum), float(w2 / sum)});
    return true;
}

// Cheap rejections before the geometric test: the edge touches a corner of
// the face, both first vertices are pinned or on the same affine body, or
// neither carries a contact distance.
inline bool ef_candidate_rejected(tavra::uint2 edge, tavra::uint3 face, VertexProperty pa, VertexProperty pc,
                                  float d_hat_a, float d_hat_c) {
    for (uint32_t k = 0; k < 3; k++)
        if (edge.x == face[k] || edge.y == face[k]) return true;
    if (pa.is_fixed() && pc.is_fixed()) return true;
    if (pa.is_rigid_body() && pc.is_rigid_body() && pa.mesh_index() == pc.mesh_index()) return true;
    return d_hat_a + d_hat_c == 0.0f;
}

// Thread i of the segment-triangle kernel: candidate i of broad_phase_list_ef.
inline void detect_ef_candidate(uint32_t i, View<const uint32_t> candidates, const EfAppendTarget& out,
                                View<const tavra::float3> x, View<const tavra::uint2> edges,
                                View<const tavra::uint3> faces, View<const VertexProperty> flags,
                                View<const float> vertex_d_hat) {
    const uint32_t e = candidates[2 * i], f = candidates[2 * i + 1];
    const tavra::uint2 edge = edges[e];
    const tavra::uint3 face = faces[f];
    if (ef_candidate_rejected(edge, face, flags[edge.x], flags[face.x], vertex_d_hat[edge.x],
                              vertex_d_hat[face.x]))
        return;
    CollisionPair::EfPair pair;
    if (segment_triangle_ef_pair(edge, face, x[edge.x], x[edge.y], x[face.x], x[face.y], x[face.z], pair))
        out.append({e, f}, pair);
}

// Inputs of the near-zero-distance conversion of contact pairs.
struct ProximityInputs {
    View<const uint32_t> counts;  // element 0: contact pairs
    View<const CollisionPair::CollisionPairTemplate> contacts;
    View<const tavra::uint2> contact_keys;
    View<const tavra::float3> x;
    View<const tavra::uint2> edges;
    View<const tavra::uint3> faces;
    View<const uint32_t> vert_adj_edges_csr;  // packed, absolute offsets first
    View<const uint32_t> edge_adj_faces_csr;  // packed, absolute offsets first
    uint32_t contact_capacity;
};

// Edge (e_id, E) with contact weights we against the faces of edge f_edge that
// contain f_edge (weights wf) but no vertex of E: one EF pair per such face,
// whose face point is the contact's point on f_edge.
inline void emit_edge_against_faces_of(uint32_t e_id, tavra::uint2 E, tavra::float2 we, uint32_t f_edge,
                                       tavra::uint2 F_edge, tavra::float2 wf, const ProximityInputs& in,
                                       const EfAppendTarget& out) {
    const uint32_t first = in.edge_adj_faces_csr[f_edge], last = in.edge_adj_faces_csr[f_edge + 1];
    for (uint32_t k = first; k < last; k++) {
        const uint32_t g = in.edge_adj_faces_csr[k];
        const tavra::uint3 F = in.faces[g];
        bool touches = false;
        for (uint32_t j = 0; j < 3; j++) touches = touches || F[j] == E.x || F[j] == E.y;
        if (touches) continue;
        tavra::float3 bary{0.0f, 0.0f, 0.0f};
        uint32_t found = 0;
        for (uint32_t j = 0; j < 3; j++) {
            if (F[j] == F_edge.x) {
                bary[j] = wf.x;
                found++;
            } else if (F[j] == F_edge.y) {
                bary[j] = wf.y;
                found++;
            }
        }
        if (found != 2) continue;
        CollisionPair::EfPair pair;
        pair.make_ef_pair(E, F, tavra::float2{we.x, we.y}, bary);
        out.append({e_id, g}, pair);
    }
}

// Thread i of the near-zero-distance kernel: contact pair i.
inline void proximity_to_ef(uint32_t i, const ProximityInputs& in, const EfAppendTarget& out) {
    if (i >= tavra::min(in.counts[0], in.contact_capacity)) return;
    const CollisionPair::CollisionPairTemplate& pair = in.contacts[i];
    const uint32_t type = pair.get_collision_type();
    if (type != CollisionPair::PT && type != CollisionPair::EE) return;
    const tavra::uint4 k = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    const tavra::float4 w = pair.get_weight();
    const tavra::float3 d = ((in.x[k.x] * w.x + in.x[k.y] * w.y) + in.x[k.z] * w.z) + in.x[k.w] * w.w;
    if (!(tavra::dot(d, d) < near_zero_distance_squared)) return;
    if (type == CollisionPair::PT) {
        const uint32_t p = k.x, f = in.contact_keys[i].y;
        const tavra::uint3 face = in.faces[f];
        const tavra::float3 bary{tavra::abs(w.y), tavra::abs(w.z), tavra::abs(w.w)};
        for (uint32_t at = in.vert_adj_edges_csr[p]; at < in.vert_adj_edges_csr[p + 1]; at++) {
            const uint32_t g = in.vert_adj_edges_csr[at];
            const tavra::uint2 edge = in.edges[g];
            const float t = edge.x == p ? 1.0f : 0.0f;
            CollisionPair::EfPair ef;
            ef.make_ef_pair(edge, face, tavra::float2{t, 1.0f - t}, bary);
            out.append({g, f}, ef);
        }
        return;
    }
    const tavra::uint2 ids = in.contact_keys[i];
    const tavra::uint2 A = in.edges[ids.x], B = in.edges[ids.y];
    const tavra::float2 wa{tavra::abs(w.x), tavra::abs(w.y)};
    const tavra::float2 wb{tavra::abs(w.z), tavra::abs(w.w)};
    emit_edge_against_faces_of(ids.x, A, wa, ids.y, B, wb, in, out);
    emit_edge_against_faces_of(ids.y, B, wb, ids.x, A, wa, in, out);
}

}  // namespace qlt::intersection

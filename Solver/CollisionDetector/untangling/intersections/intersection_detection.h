#pragma once
// Per-thread bodies of the edge-face (EF) intersection detection: one
// segment-triangle test per broad-phase EF candidate, and the conversion of
// touching contact pairs into EF candidates. The resolver's two detection
// kernels are thin loops around these functions; tests call them directly.
#include <array>
#include <cstdint>
#include <utility>

#include "Solver/CollisionDetector/geometry/distance.h"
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
struct Orientation {
    double volume;  // 0 for four coplanar points
    int sign;       // of the volume, tie-broken where it is 0 (below)
};

// The sign of a volume that came out 0, as if every vertex had been moved by
// an infinitesimal amount along (1, m, m^2) (m infinitesimal too), the larger
// its id the larger the move. The leading term of the moved volume is the
// move of the highest vertex whose other three span a triangle, dotted with
// the volume's gradient in that vertex (the triangle's normal): its first
// nonzero coordinate decides. One move for all queries, so crossings exactly
// through an edge or a corner are classified alike everywhere; 0 only for four
// collinear points.
inline int perturbed_orientation_sign(const tavra::float3& a, const tavra::float3& b, const tavra::float3& c,
                                      const tavra::float3& d) {
    using D3 = std::array<double, 3>;
    const auto sub = [](const tavra::float3& p, const tavra::float3& q) {
        return D3{double(p.x) - q.x, double(p.y) - q.y, double(p.z) - q.z};
    };
    const auto cross = [](const D3& u, const D3& v) {
        return D3{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    };
    const D3 ab = sub(b, a), ac = sub(c, a), ad = sub(d, a);
    const D3 grad_d = cross(ab, ac), grad_c = cross(ad, ab), grad_b = cross(ac, ad);
    const D3 grad_a{-(grad_b[0] + grad_c[0] + grad_d[0]), -(grad_b[1] + grad_c[1] + grad_d[1]),
                    -(grad_b[2] + grad_c[2] + grad_d[2])};
    for (const D3* g : {&grad_d, &grad_c, &grad_b, &grad_a})
        for (double coordinate : *g)
            if (coordinate != 0.0) return coordinate > 0.0 ? 1 : -1;
    return 0;
}

inline Orientation canonical_orientation(const std::array<uint32_t, 4>& ids, const std::array<tavra::float3, 4>& p) {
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
    const int sign = v > 0.0 ? 1 : v < 0.0 ? -1 : perturbed_orientation_sign(a, b, c, d);
    return odd ? Orientation{-v, -sign} : Orientation{v, sign};
}

// Does edge (a, b) pass through face (c0, c1, c2)? Its ends lie on opposite
// sides of the face's plane and its line inside the triangle, by the signs of
// the orientations above, so an end on the plane or a line through an edge or
// corner of the face is decided by the same tie-break in every query. On a
// crossing fills pair with t = weight of a and u, v = weights of c0, c1 (the
// face weights from the three volumes of the edge with the face's sides; a
// weight is 0 where the crossing lies on the face's boundary).
inline bool segment_triangle_ef_pair(tavra::uint2 edge, tavra::uint3 face, const tavra::float3& xa,
                                     const tavra::float3& xb, const tavra::float3& y0, const tavra::float3& y1,
                                     const tavra::float3& y2, CollisionPair::EfPair& pair) {
    const Orientation sa = canonical_orientation({face.x, face.y, face.z, edge.x}, {y0, y1, y2, xa});
    const Orientation sb = canonical_orientation({face.x, face.y, face.z, edge.y}, {y0, y1, y2, xb});
    if (sa.sign * sb.sign >= 0) return false;
    const Orientation w0 = canonical_orientation({edge.x, edge.y, face.y, face.z}, {xa, xb, y1, y2});
    const Orientation w1 = canonical_orientation({edge.x, edge.y, face.z, face.x}, {xa, xb, y2, y0});
    const Orientation w2 = canonical_orientation({edge.x, edge.y, face.x, face.y}, {xa, xb, y0, y1});
    if (w0.sign == 0 || w0.sign != w1.sign || w0.sign != w2.sign) return false;
    // An edge lying in the plane (both volumes 0) crosses at its middle; its
    // line then leaves no volumes to weigh the face by, so the foot of that
    // point does.
    const double sum = w0.volume + w1.volume + w2.volume;
    const double along = sa.volume == sb.volume ? 0.5 : sa.volume / (sa.volume - sb.volume);
    tavra::float3 bary{float(w0.volume / sum), float(w1.volume / sum), float(w2.volume / sum)};
    if (sum == 0.0) bary = distance::detail::point_triangle_plane_coeff(xa + (xb - xa) * float(along), y0, y1, y2);
    pair.make_ef_pair(edge, face, tavra::float2{float(1.0 - along), float(along)}, bary);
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

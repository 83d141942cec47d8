#pragma once
// The two union kernels of the hit clustering, run in every union-find
// iteration (prp_union_find.h):
//  - the direct union joins two hits of one task whose source elements are
//    the same or neighbouring and whose target elements are the same or
//    touching, the adjacency rules of the host (find_adjacent_hits), walking
//    the keyed CSR rows of the neighbouring source elements;
//  - the adjacency union joins, along one ray, the hit where the ray enters a
//    solid object with the nearest later hit on the same object when the ray
//    leaves it there.
// Both take the mesh buffers they read as dispatch arguments, so a scene set
// up again never leaves them reading released buffers. The kernels and the
// host twins are loops around the element functions below.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_keyed_csr.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_union_find.h"
#include "tavra/core/math.h"

namespace qlt {

// The argument list of shader_direct_union, in binding order (the list
// direct_union_kernel_arguments completes in the kernel language), then the
// mesh topology: buffers first, then the uniforms.
template <template <typename> typename View>
struct PrpDirectUnionKernelArguments {
    View<const uint32_t> slot_counts;     // prp_keyed_csr_count_src
    View<const uint32_t> slot_prefix;     // prp_keyed_csr_prefix_src
    View<const uint32_t> row_data;        // prp_keyed_csr_data_src
    View<const uint32_t> hash_keys;       // prp_keyed_csr_hash_keys
    View<const tavra::uint2> hit_ids;     // prp_runtime_uint2_indices
    View<const tavra::float4> hit_attrs;  // prp_runtime_hit_attrs (not read)
    View<const uint32_t> hit_tasks;       // prp_batch_compact_task_id
    View<uint32_t> parent;                // prp_runtime_cc_parent
    View<uint32_t> changed;               // prp_runtime_cc_changed [0]
    View<const uint32_t> converged;       // prp_runtime_cc_converged [0]
    View<const tavra::uint3> faces;       // sa_faces
    View<const tavra::uint2> edges;       // sa_edges
    View<const tavra::uint3> face_edges;  // sa_face_edges
    View<const uint32_t> vert_adj_verts;  // sa_vert_adj_verts_csr
    View<const uint32_t> vert_adj_faces;  // sa_vert_adj_faces_csr
    View<const uint32_t> vert_adj_edges;  // sa_vert_adj_edges_csr
    View<const uint32_t> edge_adj_faces;  // sa_edge_adj_faces_csr
    View<const uint32_t> edge_adj_edges;  // sa_edge_adj_edges_csr
    uint32_t nv, ne, E;                   // vertex and edge counts; elements per task
    uint32_t C;                           // hash capacity
    uint32_t H;                           // hits
};

// The argument list of shader_adjacency_union, in binding order.
template <template <typename> typename View>
struct PrpAdjacencyUnionKernelArguments {
    View<const tavra::uint2> hit_ids;
    View<const tavra::float4> hit_attrs;        // z: travel along the ray
    View<const uint32_t> hit_tasks;
    View<const tavra::uint2> task_hit_range;    // prp_batch_task_hit_range: (first, count)
    View<const tavra::float3> task_dirs;        // prp_batch_combo_dirs
    View<uint32_t> parent;
    View<uint32_t> changed;
    View<const uint32_t> converged;
    View<const tavra::uint3> faces;             // sa_faces
    View<const tavra::uint2> edges;             // sa_edges
    View<const uint32_t> face_mesh_ids;         // sa_face_mesh_id
    View<const uint32_t> vert_mesh_ids;         // sa_vert_mesh_id
    View<const uint32_t> vert_material_types;   // sa_vert_material_type
    View<const tavra::float3> face_normals;
    View<const tavra::float3> edge_normals;
    uint32_t H;
    uint32_t all_meshes;  // non-zero: every object counts as solid
    float normal_eps;
    float dist_eps;
};

// Whether value occurs in row r of a packed list.
template <typename Packed>
inline bool prp_packed_row_contains(const Packed& packed, uint32_t r, uint32_t value) {
    const uint32_t begin = prp_at(packed, r), end = prp_at(packed, size_t(r) + 1);
    for (uint32_t k = begin; k < end; ++k)
        if (prp_at(packed, k) == value) return true;
    return false;
}
// f(entry) for every entry of row r of a packed list.
template <typename Packed, typename F>
inline void prp_for_each_in_packed_row(const Packed& packed, uint32_t r, F&& f) {
    const uint32_t begin = prp_at(packed, r), end = prp_at(packed, size_t(r) + 1);
    for (uint32_t k = begin; k < end; ++k) f(prp_at(packed, k));
}

// Offers the hits of the row of (task, element of the given kind) other than
// hit h, of that kind, to accept(target index of the candidate, its
// identifier), and joins h with each one accepted. A key that is not in the
// table (its hits were not filed) offers nothing.
template <typename Args, typename Accept>
inline void visit_keyed_csr_row(const Args& a, uint32_t h, uint32_t task, uint32_t kind, uint32_t element,
                                Accept&& accept) {
    uint32_t slot;
    if (!prp_keyed_csr_find(a.hash_keys, prp_keyed_csr_key(task, kind, element, a.nv, a.ne, a.E), a.C, slot)) return;
    const uint32_t begin = prp_at(a.slot_prefix, slot), count = prp_at(a.slot_counts, slot);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t other = prp_at(a.row_data, size_t(begin) + k);
        if (other == h || other >= a.H) continue;
        const tavra::uint2 pair = prp_at(a.hit_ids, other);
        const PrpHit o = prp_decode_hit(pair);
        if (o.type != kind) continue;
        prp_primitive_type_of(pair.x, kind);
        if (accept(o.target, o.source))
            cc_union_hits(a.parent, a.changed, h, other, a.H);
    }
}

// A union thread has a hit to work on until the union-find has converged.
template <typename Args>
inline bool prp_union_thread_active(uint32_t h, const Args& a) {
    return h < a.H && tavra::compute::atomic_load(a.converged[0]) == 0;
}

// Thread h of shader_direct_union: the rules of the host adjacency, by the
// type of hit h with source element s and target element d.
template <typename Args>
inline void prp_direct_union_element(uint32_t h, const Args& a) {
    if (!prp_union_thread_active(h, a)) return;
    const auto [type, s, d] = prp_decode_hit(a.hit_ids[h]);
    const uint32_t t = a.hit_tasks[h];
    const auto visit = [&](uint32_t kind, uint32_t element, auto&& accept) {
        visit_keyed_csr_row(a, h, t, kind, element, accept);
    };
    const auto face_has = [&](uint32_t f, uint32_t v) {
        const tavra::uint3 c = prp_at(a.faces, f);
        return c.x == v || c.y == v || c.z == v;
    };
    const auto edge_has = [&](uint32_t e, uint32_t v) {
        const tavra::uint2 c = prp_at(a.edges, e);
        return c.x == v || c.y == v;
    };
    if (type == prp_hit_type_vf) {
        // Source vertex s, target face d.
        prp_for_each_in_packed_row(a.vert_adj_verts, s, [&](uint32_t u) {
            visit(prp_hit_type_vf, u, [&](uint32_t face, uint32_t) { return face == d; });
        });
        prp_for_each_in_packed_row(a.vert_adj_faces, s, [&](uint32_t g) {
            visit(prp_hit_type_fv, g, [&](uint32_t vert, uint32_t) { return face_has(d, vert); });
        });
        prp_for_each_in_packed_row(a.vert_adj_edges, s, [&](uint32_t e) {
            visit(prp_hit_type_ee, e,
                  [&](uint32_t edge, uint32_t) { return prp_packed_row_contains(a.edge_adj_faces, edge, d); });
        });
    } else if (type == prp_hit_type_ee) {
        // Source edge s, target edge d.
        const tavra::uint2 e = prp_at(a.edges, s);
        for (uint32_t v : {e.x, e.y})
            visit(prp_hit_type_vf, v,
                  [&](uint32_t face, uint32_t) { return prp_packed_row_contains(a.edge_adj_faces, d, face); });
        prp_for_each_in_packed_row(a.edge_adj_faces, s, [&](uint32_t g) {
            visit(prp_hit_type_fv, g, [&](uint32_t vert, uint32_t) { return edge_has(d, vert); });
        });
        visit(prp_hit_type_ee, s, [&](uint32_t edge, uint32_t source) {
            return source == s && prp_packed_row_contains(a.edge_adj_edges, d, edge);
        });
        prp_for_each_in_packed_row(a.edge_adj_edges, s, [&](uint32_t e2) {
            visit(prp_hit_type_ee, e2, [&](uint32_t edge, uint32_t) { return edge == d; });
        });
    } else if (type == prp_hit_type_fv) {
        // Source face s, target vertex d.
        const tavra::uint3 f = prp_at(a.faces, s), fe = prp_at(a.face_edges, s);
        for (uint32_t v : {f.x, f.y, f.z})
            visit(prp_hit_type_vf, v, [&](uint32_t face, uint32_t) { return face_has(face, d); });
        visit(prp_hit_type_fv, s,
              [&](uint32_t vert, uint32_t) { return prp_packed_row_contains(a.vert_adj_verts, d, vert); });
        for (uint32_t e : {fe.x, fe.y, fe.z})
            visit(prp_hit_type_ee, e, [&](uint32_t edge, uint32_t) { return edge_has(edge, d); });
    }
}

// Where a hit's ray meets a solid object: the object owning the element hit
// (VF: target face, EE: target edge by its first vertex, FV: source face),
// whether it counts as solid (Tetrahedral 1 or Rigid 2, or every object) and
// the dot product of its normal with the direction.
struct PrpSolidCrossing {
    uint32_t owner;
    bool solid;
    float along;  // dot(normal, dir)
};
template <typename Args>
inline PrpSolidCrossing prp_solid_crossing(const Args& a, uint32_t type, uint32_t s, uint32_t d,
                                           const tavra::float3& dir) {
    uint32_t owner, vertex;
    tavra::float3 normal;
    if (type == prp_hit_type_ee) {
        vertex = prp_at(a.edges, d).x;
        owner = prp_at(a.vert_mesh_ids, vertex);
        normal = prp_at(a.edge_normals, d);
    } else {
        const uint32_t face = type == prp_hit_type_vf ? d : s;
        vertex = prp_at(a.faces, face).x;
        owner = prp_at(a.face_mesh_ids, face);
        normal = prp_at(a.face_normals, face);
    }
    const uint32_t material = prp_at(a.vert_material_types, vertex);
    return {owner, a.all_meshes != 0 || material == 1u || material == 2u, tavra::dot(normal, dir)};
}

// Thread h of shader_adjacency_union: a hit whose ray enters a solid there
// looks, among its task's hits of the same type on the same ray (same origin)
// and object, for the nearest one farther than the distance epsilon, and
// joins it when the ray leaves the object there. Only that nearest candidate
// is tested; of equal distances the first in the task's range wins. The FV
// ray runs against the direction, so its entry and exit signs are reversed.
template <typename Args>
inline void prp_adjacency_union_element(uint32_t h, const Args& a) {
    if (!prp_union_thread_active(h, a)) return;
    const auto [type, s, d] = prp_decode_hit(a.hit_ids[h]);
    const uint32_t t = a.hit_tasks[h];
    const tavra::float3 dir = prp_at(a.task_dirs, t);
    const float z = a.hit_attrs[h].z;
    const float sign = type == prp_hit_type_fv ? -1.0f : 1.0f;  // > 0: leaving along the ray
    const PrpSolidCrossing here = prp_solid_crossing(a, type, s, d, dir);
    if (!here.solid || !(sign * here.along < -a.normal_eps)) return;

    const tavra::uint2 range = prp_at(a.task_hit_range, t);
    tavra::compute::device_assert(uint64_t(range.x) + range.y <= a.H, "PRP task hit range outside the hits");
    uint32_t best = a.H;
    float best_gap = 1e30f;
    for (uint32_t o = range.x; o < range.x + range.y; ++o) {
        if (o == h) continue;
        const PrpHit other = prp_decode_hit(a.hit_ids[o]);
        if (other.type != type || (type == prp_hit_type_fv ? other.target != d : other.source != s)) continue;
        if (prp_solid_crossing(a, type, other.source, other.target, dir).owner != here.owner) continue;
        const float gap = a.hit_attrs[o].z - z;
        if (gap > a.dist_eps && gap < best_gap) {
            best = o;
            best_gap = gap;
        }
    }
    if (best >= a.H) return;
    const PrpHit next = prp_decode_hit(a.hit_ids[best]);
    const PrpSolidCrossing there = prp_solid_crossing(a, type, next.source, next.target, dir);
    if (sign * there.along > a.normal_eps) cc_union_hits(a.parent, a.changed, h, best, a.H);
}

// Host twins over host lists.
void host_direct_union(const PrpDirectUnionKernelArguments<PrpHostView>& a);
void host_adjacency_union(const PrpAdjacencyUnionKernelArguments<PrpHostView>& a);

}  // namespace qlt

/*
 * Finds the neighbours of one hit by visiting the mesh primitives around its source and reading
 * the hits filed under each of them. The type of the query hit picks three rules, one for each
 * type a neighbour can have, and each rule is one call of step. A rule walks the source side
 * through the mesh lists and checks the target side with a small test, so both sides must touch.
 * The calls append to one shared result vector, and the hits, mesh and buckets are only read.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_hit_adjacency.h"

namespace qlt {

std::vector<uint32_t> vec_to_list(tavra::uint2 v) { return {v.x, v.y}; }
std::vector<uint32_t> vec_to_list(tavra::uint3 v) { return {v.x, v.y, v.z}; }
std::vector<uint32_t> vec_to_list(tavra::uint4 v) { return {v.x, v.y, v.z, v.w}; }

namespace {

// The first letter is the kind of src_id and the second the kind of dst_id: a VF hit has a source
// vertex and a hit face. The values are compared with HitInfo::type, so they must stay equal to
// the ones stored there.
enum HitType : int32_t { VF = 0, EE = 1, FV = 2 };

struct AdjacencySearch {
    const std::vector<RayCasting::HitInfo>& hits;
    uint32_t hit_index;
    uint32_t bucket_stride;
    uint32_t bucket_offset;
    const std::vector<uint32_t>* hit_labels;
    uint32_t label;
    std::vector<uint32_t>& result;

    // Offers every hit of the given type in the buckets of `primitives` that
    // passes `test`.
    template <typename List, typename Test>
    void step(const List& primitives, const std::vector<std::vector<uint32_t>>& buckets, int32_t type,
              Test&& test) const {
        // With stride 2 and offset 1, primitive 5 reads bucket 5 * 2 + 1 = 11.
        for (const uint32_t p : primitives)
            for (const uint32_t u : buckets[p * bucket_stride + bucket_offset]) {
                const RayCasting::HitInfo& h = hits[u];
                // The type is checked before the test runs, because dst_id is a vertex, edge or
                // face id depending on it, and the tests use it to index mesh lists.
                if (h.type != type || !test(h)) continue;
                if (u == hit_index) continue;
                // Labels are indexed by hit, parallel to hits. A null hit_labels lets every label
                // through.
                if (hit_labels && (*hit_labels)[u] != label) continue;
                result.push_back(u);
            }
    }
};

}  // namespace

std::vector<uint32_t> find_adjacent_hits(const std::vector<RayCasting::HitInfo>& hits, uint32_t hit_index,
                                         const MeshData<std::vector>* mesh,
                                         const std::vector<std::vector<uint32_t>>& vert_hit_buckets,
                                         const std::vector<std::vector<uint32_t>>& edge_hit_buckets,
                                         const std::vector<std::vector<uint32_t>>& face_hit_buckets,
                                         uint32_t bucket_stride, uint32_t bucket_offset,
                                         const std::vector<uint32_t>* hit_labels, uint32_t label) {
    const RayCasting::HitInfo q = hits[hit_index];
    std::vector<uint32_t> result;
    result.reserve(16);
    const AdjacencySearch s{hits, hit_index, bucket_stride, bucket_offset, hit_labels, label, result};
    // For the rules where the source primitive stays the same and only the target moves.
    const uint32_t single[1] = {q.src_id};

    switch (q.type) {
        case VF: {
            const uint32_t v = q.src_id, f = q.dst_id;
            s.step(mesh->vert_adj_verts[v], vert_hit_buckets, VF,
                   [&](const RayCasting::HitInfo& u) { return u.dst_id == f; });
            s.step(mesh->vert_adj_faces[v], face_hit_buckets, FV,
                   [&](const RayCasting::HitInfo& u) { return face_contains_vert(mesh, f, u.dst_id); });
            s.step(mesh->vert_adj_edges[v], edge_hit_buckets, EE,
                   [&](const RayCasting::HitInfo& u) { return face_contains_edge(mesh, f, u.dst_id); });
            break;
        }
        case EE: {
            const uint32_t e = q.src_id, e2 = q.dst_id;
            s.step(vec_to_list(mesh->sa_edges[e]), vert_hit_buckets, VF,
                   [&](const RayCasting::HitInfo& u) { return face_contains_edge(mesh, u.dst_id, e2); });
            s.step(mesh->edge_adj_faces[e], face_hit_buckets, FV,
                   [&](const RayCasting::HitInfo& u) { return edge_contains_vert(mesh, e2, u.dst_id); });
            // Same source edge, neighbouring target edge. The src_id check drops EE hits filed in
            // this bucket under another source edge.
            s.step(single, edge_hit_buckets, EE, [&](const RayCasting::HitInfo& u) {
                return u.src_id == e && edges_adjacent(mesh, e2, u.dst_id);
            });
            s.step(mesh->edge_adj_edges[e], edge_hit_buckets, EE,
                   [&](const RayCasting::HitInfo& u) { return u.dst_id == e2; });
            break;
        }
        // Mirrors the VF case with source and target swapped: the corners of f lead to VF hits, f
        // itself to FV hits and its sides to EE hits.
        case FV: {
            const uint32_t f = q.src_id, v = q.dst_id;
            s.step(vec_to_list(mesh->sa_faces[f]), vert_hit_buckets, VF,
                   [&](const RayCasting::HitInfo& u) { return face_contains_vert(mesh, u.dst_id, v); });
            s.step(single, face_hit_buckets, FV,
                   [&](const RayCasting::HitInfo& u) { return verts_adjacent(mesh, v, u.dst_id); });
            s.step(vec_to_list(mesh->sa_face_edges[f]), edge_hit_buckets, EE,
                   [&](const RayCasting::HitInfo& u) { return edge_contains_vert(mesh, u.dst_id, v); });
            break;
        }
        // An unknown type gives an empty list.
        default: break;
    }
    return result;
}

}  // namespace qlt

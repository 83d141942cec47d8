/*
 * Links edge-face pairs into curves through the mesh's own edge and face neighbours.
 * build_ef_adjacency first buckets pair numbers by edge and by face, then runs compute_adj_pairs
 * once per pair over those finished buckets, which the threads only read. The other functions
 * stand alone: the degeneracy test, the search for loop vertices and the pair made for one, and
 * the packing of nested lists into a single array.
 */
#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"

#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt::ef_adjacency {

PairLists build_pair_lists(const std::vector<tavra::uint2>& keys, const MeshData<std::vector>& mesh) {
    PairLists lists;
    lists.per_edge.resize(mesh.num_edges);
    // Serial because pairs on the same edge append to one list; the rising i leaves each list
    // sorted.
    for (uint32_t i = 0; i < keys.size(); i++) lists.per_edge[keys[i].x].push_back(i);
    lists.per_face.resize(mesh.num_faces);
    CpuParallel::parallel_for(0, mesh.num_faces, [&](uint32_t f) {
        const tavra::uint3 fe = mesh.sa_face_edges[f];
        std::vector<uint32_t>& out = lists.per_face[f];
        for (uint32_t k = 0; k < 3; k++) {
            const std::vector<uint32_t>& from = lists.per_edge[fe[k]];
            out.insert(out.end(), from.begin(), from.end());
        }
    });
    return lists;
}

std::vector<uint32_t> compute_adj_pairs(uint32_t a, uint32_t F, uint32_t i, const PairLists& lists,
                                        const MeshData<std::vector>& mesh, const std::vector<tavra::uint2>& keys) {
    std::vector<uint32_t> adj;
    for (uint32_t a2 : mesh.edge_adj_edges[a]) {
        // 0xFFFFFFFF marks a missing neighbour and would index far past per_edge.
        if (a2 == 0xFFFFFFFFu) continue;
        for (uint32_t c : lists.per_edge[a2])
            if (c != i && keys[c].y == F) adj.push_back(c);
    }
    for (uint32_t c : lists.per_face[F]) {
        if (c == i) continue;
        // A missing face needs no test here, since no valid key has face 0xFFFFFFFF. Pairs on a
        // itself turn up in per_face[F] when a is an edge of F, and are left out.
        for (uint32_t G : mesh.edge_adj_faces[a])
            if (keys[c].y == G && keys[c].x != a) adj.push_back(c);
    }
    return adj;
}

Lists build_ef_adjacency(const std::vector<tavra::uint2>& keys, const MeshData<std::vector>& mesh) {
    const PairLists lists = build_pair_lists(keys, mesh);
    Lists adj(keys.size());
    CpuParallel::parallel_for(0, uint32_t(keys.size()),
                              [&](uint32_t i) { adj[i] = compute_adj_pairs(keys[i].x, keys[i].y, i, lists, mesh, keys); });
    return adj;
}

bool is_degenerate_ef_pair(const CollisionPair::EfPair& pair) {
    const float eps = 1e-4f;
    const float t = pair.weights[0], u = pair.weights[1], v = pair.weights[2];
    if (std::min(t, 1.0f - t) < eps) return true;
    // The third weight is implied: u = 0.3 and v = 0.69995 leave 0.00005, so the point counts as
    // on the boundary.
    return std::min(u, std::min(v, 1.0f - u - v)) < eps;
}

void find_loop_vertex(uint32_t a, uint32_t F, uint32_t i, const MeshData<std::vector>& mesh,
                      std::vector<LoopDetection>& detections) {
    const tavra::uint2 A = mesh.sa_edges[a];
    const tavra::uint3 face_F = mesh.sa_faces[F];
    for (uint32_t G : mesh.edge_adj_faces[a]) {
        if (G == 0xFFFFFFFFu) continue;
        const tavra::uint3 g = mesh.sa_faces[G];
        // With G = (4, 7, 9) and a = (4, 9), 20 - 13 leaves 7.
        const uint32_t f = (g.x + g.y + g.z) - (A.x + A.y);  // the vertex of G opposite to a
        if (f != face_F.x && f != face_F.y && f != face_F.z) continue;
        const tavra::uint3 ge = mesh.sa_face_edges[G];
        auto has_end = [&](uint32_t e) { return mesh.sa_edges[e].x == f || mesh.sa_edges[e].y == f; };
        uint32_t h;
        // In a consistent triangle both other edges end at f, so h is the first of them in slot
        // order.
        if (a == ge.x) h = has_end(ge.y) ? ge.y : ge.z;
        else if (a == ge.y) h = has_end(ge.x) ? ge.x : ge.z;
        else if (a == ge.z) h = has_end(ge.x) ? ge.x : ge.y;
        else fatal("Edge {} not adjacent to face {}", a, G);
        detections.push_back({f, i, {h, F}});
    }
}

CollisionPair::EfPair make_loop_vertex_pair(uint32_t v) {
    CollisionPair::EfPair p;
    p.indices = {v, v, v, v, v};
    p.weights = {1.0f, 1.0f, 0.0f};
    return p;
}

std::vector<uint32_t> build_region_csr(const Lists& lists) {
    const uint32_t m = uint32_t(lists.size());
    std::vector<uint32_t> packed(m + 1);
    // Offsets count from the start of packed, header included: {5}, {}, {8, 9} become 4, 5, 5, 7,
    // 5, 8, 9, and the empty list has two equal offsets.
    uint32_t at = m + 1;
    for (uint32_t k = 0; k < m; k++) {
        packed[k] = at;
        at += uint32_t(lists[k].size());
    }
    packed[m] = at;
    packed.reserve(at);
    for (const auto& list : lists) packed.insert(packed.end(), list.begin(), list.end());
    return packed;
}

}  // namespace qlt::ef_adjacency

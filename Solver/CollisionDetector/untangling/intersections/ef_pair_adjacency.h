#pragma once
// The graph of edge-face (EF) pairs along intersection curves: which pairs
// follow each other, which near-zero-distance candidates are degenerate, and
// where a curve passes through a mesh vertex (loop vertices). Also the packed
// index list used for the per-element region lists.
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tavra/core/vector.h"

namespace qlt::ef_adjacency {

using Lists = std::vector<std::vector<uint32_t>>;

// Per mesh edge, the pairs whose key has that edge (ascending), and per face
// the concatenation of its three edges' lists.
struct PairLists {
    Lists per_edge;
    Lists per_face;
};
PairLists build_pair_lists(const std::vector<tavra::uint2>& keys, const MeshData<std::vector>& mesh);

// The pairs adjacent to pair i with key (a, F): those on a neighbouring edge
// of a through the same face F, then those on an edge of F whose face
// contains a. Found through the per-edge and per-face lists, so the cost is
// bounded by the local valence.
std::vector<uint32_t> compute_adj_pairs(uint32_t a, uint32_t F, uint32_t i, const PairLists& lists,
                                        const MeshData<std::vector>& mesh, const std::vector<tavra::uint2>& keys);

// One list per pair; symmetric on a consistent mesh.
Lists build_ef_adjacency(const std::vector<tavra::uint2>& keys, const MeshData<std::vector>& mesh);

// A crossing within 1e-4 of an end of the edge or of the face's boundary.
bool is_degenerate_ef_pair(const CollisionPair::EfPair& pair);

// Where the curve of pair i (key (a, F)) passes through the vertex of a face
// G at edge a opposite to a that is also a vertex of F: the loop vertex, the
// detecting pair and the key (h, F) of the new pair, h the edge of G from
// that vertex.
struct LoopDetection {
    uint32_t vertex;
    uint32_t pair;
    tavra::uint2 key;
};
void find_loop_vertex(uint32_t a, uint32_t F, uint32_t i, const MeshData<std::vector>& mesh,
                      std::vector<LoopDetection>& detections);

// Loop-vertex pair of vertex v: all five ids v, t = u = 1, v = 0.
CollisionPair::EfPair make_loop_vertex_pair(uint32_t v);

// m lists packed as m + 1 absolute offsets, then the entries: V[0] = m + 1,
// V[m] = V.size(); no lists pack to {1}.
std::vector<uint32_t> build_region_csr(const Lists& lists);

}  // namespace qlt::ef_adjacency

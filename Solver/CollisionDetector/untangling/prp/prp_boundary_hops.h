#pragma once
// Distances of PRP k-ring levels from each side of an intersection contour:
// the hop count (fewest mesh edges) and the rest geodesic length (shortest
// edge path in rest positions) from the side's boundary vertices, both
// counted inside the side's registered object. Side 0 is the contour's source
// side, side 1 its destination side; every array of two is indexed by side.
//
// Dense tables hold one entry per global vertex. The sparse form keeps
// (vertex, hop) pairs sorted by vertex and grows level by level from a
// frontier, and finds rest distances on demand; its state is held by the
// contour's owner and passed in by member.
#include <array>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tavra/core/vector.h"

namespace qlt {

inline constexpr uint32_t prp_unreached_hop = 0xFFFFFFFFu;

// Per side s, with [first, end) the vertices of object_ids[s]:
// hops[s] and dists[s] get num_verts entries: 0 on boundary[s], 0xFFFFFFFF and
// FLT_MAX where the side's boundary does not reach within the object;
// max_hop[s] is the largest reached hop of the object's vertices (0 when none);
// min_separation[s] and max_separation[s] are the smallest and largest rest
// geodesic distance from side 1 - s's boundary over side s's boundary vertices,
// 0 when none is reached (always for sides on different objects).
// A boundary vertex outside its side's object (the message names that object)
// and an object id beyond the mesh's objects are fatal. Existing storage of
// hops and dists is reused.
void calculate_hop_dist_and_geom_dist_in_mesh(std::array<std::vector<uint32_t>, 2>& hops,
                                              std::array<std::vector<float>, 2>& dists,
                                              std::array<uint32_t, 2>& max_hop,
                                              std::array<float, 2>& min_separation,
                                              std::array<float, 2>& max_separation,
                                              const MeshData<std::vector>* mesh,
                                              const std::array<std::vector<uint32_t>, 2>& boundary,
                                              const std::array<uint32_t, 2>& object_ids);

// Rest geodesic distances from one side's boundary inside the side's object,
// settled on demand: the Dijkstra search of the dense table, paused between
// queries, so that every exact value it gives is the dense table's value bit
// for bit. Work and memory follow the vertices settled, not the mesh.
class PrpRestDistanceSearch {
public:
    struct Distance {
        float value;  // exact: the distance (FLT_MAX: not reached); else a lower bound, at least the query's bound
        bool exact;
    };

    // Starts over from `boundary` at distance 0, inside the vertices [first,
    // end) of `mesh`, which must outlive the queries. A boundary vertex outside
    // the range is fatal.
    void seed(const std::vector<uint32_t>& boundary, uint32_t first, uint32_t end, const MeshData<std::vector>* mesh);
    bool seeded() const { return mesh_ != nullptr; }

    // Distance of vertex v, searching on while it may still shrink. The search
    // stops early, with a lower bound, once every distance it has not settled
    // is at least `bound`. A vertex outside the range is not reached.
    Distance distance(uint32_t v, float bound);
    size_t reached_count() const { return dist_.size(); }

private:
    using Entry = std::pair<float, uint32_t>;
    const MeshData<std::vector>* mesh_ = nullptr;
    uint32_t first_ = 0, end_ = 0;
    std::unordered_map<uint32_t, float> dist_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

// Grows side `side`'s sparse table by one hop level: the unknown neighbours of
// the frontier inside the side's object get hop level + 1 and become the
// frontier. A side whose frontier is empty or reaches nothing new is marked
// exhausted (its level stays); an exhausted side does not grow. Only the
// sparse table decides which vertices are known. Raises max_hop[side] to the
// new level.
void prp_expand_sparse_boundary_hop_one_level(std::array<std::vector<tavra::uint2>, 2>& sparse_hops,
                                              std::array<std::vector<uint32_t>, 2>& sparse_frontier,
                                              std::array<uint32_t, 2>& sparse_level,
                                              std::array<bool, 2>& sparse_exhausted,
                                              std::array<uint32_t, 2>& max_hop,
                                              const std::array<uint32_t, 2>& object_ids,
                                              const MeshData<std::vector>* mesh, uint32_t side);

// Expands each side until the sparse table holds every vertex of the hits that
// lies in the side's object, or the side is exhausted: source vertices count
// for side 0 and target vertices for side 1, and all of them for both sides
// when both sides are one object. Does nothing when both dense tables are
// filled, since they answer every lookup.
void prp_ensure_sparse_boundary_hops_for_hits(std::array<std::vector<tavra::uint2>, 2>& sparse_hops,
                                              std::array<std::vector<uint32_t>, 2>& sparse_frontier,
                                              std::array<uint32_t, 2>& sparse_level,
                                              std::array<bool, 2>& sparse_exhausted,
                                              std::array<uint32_t, 2>& max_hop,
                                              const std::array<std::vector<uint32_t>, 2>& dense_hops,
                                              const std::array<uint32_t, 2>& object_ids,
                                              const MeshData<std::vector>* mesh,
                                              const std::vector<RayCasting::HitInfo>& hits);

}  // namespace qlt

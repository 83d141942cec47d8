/*
 * Measures how far mesh vertices lie from a contour's boundary on each of its two sides, in edge
 * hops and in rest-shape path length, without leaving the side's object. One route fills dense
 * tables for all vertices at once. The other works on demand: a resumable shortest-path search
 * answers single distance queries, and sparse hop tables grow level by level until they cover the
 * vertices of given hits. The on-demand routes keep their frontier or heap between calls, so later
 * requests continue where earlier ones stopped.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <queue>
#include <utility>

#include "Solver/Core/errors.h"

namespace qlt {

namespace {

// Half-open range of global vertex ids; the search functions use it to keep from crossing into
// another object.
struct VertRange {
    uint32_t first, end;
    bool contains(uint32_t v) const { return first <= v && v < end; }
};

// Object k owns the ids from prefix entry k up to entry k + 1, so k + 1 must be a valid index. The
// sum is formed in size_t so that the largest 32-bit id cannot wrap to 0 and pass.
VertRange object_vert_range(const MeshData<std::vector>* mesh, uint32_t object) {
    // Callers hand in object ids from EF pair vertices; one outside the
    // offsets would read past them in release builds too.
    if (size_t(object) + 1 >= mesh->prefix_num_verts.size())
        fatal("PRP boundary distances of object {} with {} objects.", object,
              mesh->prefix_num_verts.empty() ? 0 : mesh->prefix_num_verts.size() - 1);
    return {mesh->prefix_num_verts[object], mesh->prefix_num_verts[object + 1]};
}

float edge_length(const std::vector<tavra::float3>& x, uint32_t a, uint32_t b) {
    const float dx = x[a].x - x[b].x, dy = x[a].y - x[b].y, dz = x[a].z - x[b].z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One step of the Dijkstra search from the boundary: entry (d, v) taken from
// the heap relaxes v's neighbours inside the range. `dist` reads and writes a
// vertex's distance (FLT_MAX: none yet). Shared by the dense and the on-demand
// search, so both give the same values.
template <typename Dist, typename Heap>
void relax_rest_neighbours(const MeshData<std::vector>& mesh, VertRange range, float d, uint32_t v, Dist&& dist,
                           Heap& heap) {
    // A vertex is pushed again whenever its distance improves and its older entries remain in the
    // heap; they are recognised here by being longer than the stored distance.
    if (d > dist(v)) return;  // superseded by a shorter path
    for (const uint32_t u : mesh.vert_adj_verts[v]) {
        if (!range.contains(u)) continue;
        const float nd = d + edge_length(mesh.sa_rest_x, v, u);
        float& du = dist(u);
        if (nd < du) {
            // The distance is stored before the push, so a pushed entry equals the stored value
            // until a shorter path replaces it.
            du = nd;
            heap.push({nd, u});
        }
    }
}

// Binary search, which requires the table to be sorted by vertex id with x as the vertex; the
// expansion step keeps that order.
bool has_sparse_entry(const std::vector<tavra::uint2>& table, uint32_t v) {
    const auto it =
        std::lower_bound(table.begin(), table.end(), v, [](const tavra::uint2& e, uint32_t x) { return e.x < x; });
    return it != table.end() && it->x == v;
}

}  // namespace

// Works in two passes: the first fills hops and distances of both sides, the second derives the
// summary values. On a chain 0-1-2 with rest lengths 1 and 2 and boundary {0}, the hops are 0, 1,
// 2, the distances 0, 1, 3 and max_hop is 2.
void calculate_hop_dist_and_geom_dist_in_mesh(std::array<std::vector<uint32_t>, 2>& hops,
                                              std::array<std::vector<float>, 2>& dists,
                                              std::array<uint32_t, 2>& max_hop,
                                              std::array<float, 2>& min_separation,
                                              std::array<float, 2>& max_separation,
                                              const MeshData<std::vector>* mesh,
                                              const std::array<std::vector<uint32_t>, 2>& boundary,
                                              const std::array<uint32_t, 2>& object_ids) {
    max_hop = {0, 0};
    min_separation = {FLT_MAX, FLT_MAX};
    max_separation = {0.0f, 0.0f};
    const auto& adj = mesh->vert_adj_verts;

    // Unit edge weights: a FIFO queue pops hops in ascending order, so every
    // vertex is settled on its first visit.
    std::vector<uint32_t> fifo;
    using Entry = std::pair<float, uint32_t>;
    // std::greater turns the queue into a min-heap; equal distances are ordered by vertex id, so
    // the pop order is determined.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;

    for (uint32_t s = 0; s < 2; s++) {
        const VertRange range = object_vert_range(mesh, object_ids[s]);
        std::vector<uint32_t>& hop = hops[s];
        std::vector<float>& dist = dists[s];
        // Tables span the whole mesh and are indexed by global id; vertices of other objects keep
        // the unreached values.
        hop.assign(mesh->num_verts, prp_unreached_hop);
        dist.assign(mesh->num_verts, FLT_MAX);

        fifo.clear();
        for (const uint32_t b : boundary[s]) {
            if (!range.contains(b))
                fatal("Boundary vertex {} of mesh {} has non-zero initial hop distance", b, object_ids[s]);
            // Keeps a repeated boundary vertex from entering the queue and the heap twice.
            if (hop[b] == 0) continue;  // repeated in the list
            hop[b] = 0;
            dist[b] = 0.0f;
            fifo.push_back(b);
            heap.push({0.0f, b});
        }

        // Indexed loop because fifo grows while it is read, which would invalidate iterators.
        for (size_t head = 0; head < fifo.size(); head++) {
            const uint32_t v = fifo[head];
            const uint32_t next = hop[v] + 1;
            for (const uint32_t u : adj[v])
                if (range.contains(u) && next < hop[u]) {
                    hop[u] = next;
                    fifo.push_back(u);
                }
        }

        // Runs until the heap is empty, so the heap can be shared with the next side without
        // clearing.
        while (!heap.empty()) {
            const auto [d, v] = heap.top();
            heap.pop();
            relax_rest_neighbours(*mesh, range, d, v, [&](uint32_t w) -> float& { return dist[w]; }, heap);
        }
    }

    // Needs both sides finished, since the separation of side s reads the distance table of the
    // other side.
    for (uint32_t s = 0; s < 2; s++) {
        const VertRange range = object_vert_range(mesh, object_ids[s]);
        for (uint32_t v = range.first; v < range.end; v++)
            if (hops[s][v] != prp_unreached_hop) max_hop[s] = std::max(max_hop[s], hops[s][v]);
        for (const uint32_t b : boundary[s]) {
            // The distance of side s's boundary vertex from the other side's boundary. With two
            // different objects the other search never enters this one, so the value stays FLT_MAX
            // and both separations end at 0.
            const float d = dists[1 - s][b];
            if (d == FLT_MAX) continue;
            max_separation[s] = std::max(max_separation[s], d);
            min_separation[s] = std::min(min_separation[s], d);
        }
        // No boundary vertex was reached from the other side, or the boundary is empty: report 0
        // instead of FLT_MAX.
        if (min_separation[s] == FLT_MAX) min_separation[s] = 0.0f;
    }
}

// Discards the previous search entirely. The mesh is kept by pointer, so it must stay alive and
// unchanged for the distance queries that follow.
void PrpRestDistanceSearch::seed(const std::vector<uint32_t>& boundary, uint32_t first, uint32_t end,
                                 const MeshData<std::vector>* mesh) {
    mesh_ = mesh, first_ = first, end_ = end;
    dist_.clear();
    heap_ = {};
    for (const uint32_t b : boundary) {
        if (b < first || b >= end) fatal("Boundary vertex {} lies outside the vertices [{}, {}) of its side.", b, first, end);
        // emplace fails for a repeated boundary vertex, which then is not pushed again.
        if (dist_.emplace(b, 0.0f).second) heap_.push({0.0f, b});
    }
}

// Advances the search only as far as this query needs. A result flagged true is the final
// distance, or FLT_MAX for a vertex that cannot be reached; one flagged false is a lower bound
// that is at least bound. With the heap top at 2.5, a known distance of 2.0 is final, while an
// unknown vertex queried with bound 2.4 returns 2.5 and false.
PrpRestDistanceSearch::Distance PrpRestDistanceSearch::distance(uint32_t v, float bound) {
    const VertRange range{first_, end_};
    if (!range.contains(v)) return {FLT_MAX, true};
    // A vertex met for the first time is entered with FLT_MAX, the value the relaxation reads as
    // no distance yet.
    const auto at = [&](uint32_t w) -> float& { return dist_.try_emplace(w, FLT_MAX).first->second; };
    for (;;) {
        const auto found = dist_.find(v);
        const float known = found == dist_.end() ? FLT_MAX : found->second;
        // Later steps only add non-negative lengths to what the heap holds.
        if (heap_.empty() || heap_.top().first >= known) return {known, true};
        // The entry stays on the heap, so a later query with a larger bound resumes from it.
        if (heap_.top().first >= bound) return {heap_.top().first, false};
        const auto [d, w] = heap_.top();
        heap_.pop();
        relax_rest_neighbours(*mesh_, range, d, w, at, heap_);
    }
}

// The frontier must hold the vertices at hop sparse_level, and the table those of all hops up to
// it. For a chain 5-6-7 starting from entry (5, 0), the first call adds (6, 1), the second (7, 2),
// and the third finds only vertex 6 again and marks the side exhausted.
void prp_expand_sparse_boundary_hop_one_level(std::array<std::vector<tavra::uint2>, 2>& sparse_hops,
                                              std::array<std::vector<uint32_t>, 2>& sparse_frontier,
                                              std::array<uint32_t, 2>& sparse_level,
                                              std::array<bool, 2>& sparse_exhausted,
                                              std::array<uint32_t, 2>& max_hop,
                                              const std::array<uint32_t, 2>& object_ids,
                                              const MeshData<std::vector>* mesh, uint32_t side) {
    if (sparse_exhausted[side]) return;
    std::vector<uint32_t>& frontier = sparse_frontier[side];
    if (frontier.empty()) {
        sparse_exhausted[side] = true;
        return;
    }
    const uint32_t level = sparse_level[side] + 1;
    const VertRange range = object_vert_range(mesh, object_ids[side]);

    std::vector<uint32_t> reached;
    for (const uint32_t v : frontier)
        for (const uint32_t u : mesh->vert_adj_verts[v])
            if (range.contains(u)) reached.push_back(u);
    // Several frontier vertices may share a neighbour; sorting removes the repeats and prepares
    // the merge below.
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());

    std::vector<tavra::uint2>& table = sparse_hops[side];
    // Vertices already in the table have a hop no larger than level, so they are dropped and keep
    // it.
    std::erase_if(reached, [&](uint32_t u) { return has_sparse_entry(table, u); });
    if (reached.empty()) {
        frontier.clear();
        sparse_exhausted[side] = true;
        return;
    }

    // Both runs are sorted by vertex and disjoint: merge them in place.
    const size_t known = table.size();
    for (const uint32_t u : reached) table.push_back({u, level});
    std::inplace_merge(table.begin(), table.begin() + std::ptrdiff_t(known), table.end(),
                       [](const tavra::uint2& a, const tavra::uint2& b) { return a.x < b.x; });
    // Only the newly reached vertices can lead to the next level. The move comes after their last
    // use in the table.
    frontier = std::move(reached);
    sparse_level[side] = level;
    max_hop[side] = std::max(max_hop[side], level);
}

// Extends the sparse tables just far enough to give a hop to each hit vertex that can be reached.
// It returns at once only if both sides have dense tables; with one of them missing, both sides
// are processed.
void prp_ensure_sparse_boundary_hops_for_hits(std::array<std::vector<tavra::uint2>, 2>& sparse_hops,
                                              std::array<std::vector<uint32_t>, 2>& sparse_frontier,
                                              std::array<uint32_t, 2>& sparse_level,
                                              std::array<bool, 2>& sparse_exhausted,
                                              std::array<uint32_t, 2>& max_hop,
                                              const std::array<std::vector<uint32_t>, 2>& dense_hops,
                                              const std::array<uint32_t, 2>& object_ids,
                                              const MeshData<std::vector>* mesh,
                                              const std::vector<RayCasting::HitInfo>& hits) {
    if (!dense_hops[0].empty() && !dense_hops[1].empty()) return;

    // When both sides lie on the same object, either end of a hit may be looked up in either
    // table, so each side collects the vertices of both ends.
    const bool one_object = object_ids[0] == object_ids[1];
    std::array<std::vector<uint32_t>, 2> wanted;
    for (const RayCasting::HitInfo& h : hits) {
        uint32_t src_count = 0, dst_count = 0;
        // The type decides how many entries of the two vertex arrays are used: 1 and 3, 2 and 2,
        // or 3 and 1. Hits of other types contribute no vertices.
        switch (h.type) {
            case 0: src_count = 1, dst_count = 3; break;
            case 1: src_count = 2, dst_count = 2; break;
            case 2: src_count = 3, dst_count = 1; break;
            default: continue;
        }
        for (uint32_t s = 0; s < 2; s++) {
            const bool source_side = s == 0;
            if (source_side || one_object) wanted[s].insert(wanted[s].end(), h.src_verts, h.src_verts + src_count);
            if (!source_side || one_object) wanted[s].insert(wanted[s].end(), h.dst_verts, h.dst_verts + dst_count);
        }
    }

    for (uint32_t s = 0; s < 2; s++) {
        std::vector<uint32_t>& list = wanted[s];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        const VertRange range = object_vert_range(mesh, object_ids[s]);
        auto missing = [&] {
            // Vertices outside the object never receive an entry; counting them as missing would
            // expand the whole object for nothing.
            return std::any_of(list.begin(), list.end(),
                               [&](uint32_t v) { return range.contains(v) && !has_sparse_entry(sparse_hops[s], v); });
        };
        // Ends because each expansion either reaches new vertices or sets the exhausted flag. A
        // vertex not connected to the boundary is left without an entry once the side is
        // exhausted.
        while (!sparse_exhausted[s] && missing())
            prp_expand_sparse_boundary_hop_one_level(sparse_hops, sparse_frontier, sparse_level, sparse_exhausted,
                                                     max_hop, object_ids, mesh, s);
    }
}

}  // namespace qlt

#include "Solver/CollisionDetector/untangling/gia/gia_regions.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "tavra/core/format.h"
#include "tavra/core/logging.h"

namespace qlt::gia {
namespace {

constexpr uint32_t mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;

bool classified(const ContourInfo& info) { return info.type != ContourType::Undefined; }

// The closed side of a BBII contour keeps only its seeds.
bool seeds_only(const ContourInfo& info, uint32_t side) {
    return info.type == ContourType::BBII && info.mesh_closed[side];
}

// Loop vertices of every contour: the mesh vertices of its loop-vertex pairs,
// ascending.
std::vector<std::vector<uint32_t>> loop_vertices_of(const CollisionData<std::vector>& collision,
                                                    const UntanglingData<std::vector>& u, uint32_t n, uint32_t nv) {
    std::vector<std::vector<uint32_t>> loops(u.contour_infos.size());
    for (size_t c = 0; c < loops.size(); c++) {
        for (uint32_t p : u.contour_infos[c].loop_pairs) {
            if (p >= n) continue;
            const auto& ids = collision.narrow_phase_list_ef[p].indices;
            const uint32_t v = ids[0] & mask;
            if (v == (ids[1] & mask) && v < nv) loops[c].push_back(v);
        }
        std::sort(loops[c].begin(), loops[c].end());
        loops[c].erase(std::unique(loops[c].begin(), loops[c].end()), loops[c].end());
    }
    return loops;
}

bool contains(const std::vector<uint32_t>& sorted, uint32_t v) {
    return std::binary_search(sorted.begin(), sorted.end(), v);
}

// The first n pairs by mesh edge, and along each edge from its first vertex
// (1 - t ascending); ties keep ascending pair order, so neither the split nor
// the parities depend on how a sort treats equal keys.
std::vector<uint32_t> along_edges(const CollisionData<std::vector>& collision, uint32_t n) {
    const auto& pairs = collision.narrow_phase_list_ef;
    const auto& keys = collision.narrow_phase_list_ef_indices;
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (keys[a].x != keys[b].x) return keys[a].x < keys[b].x;
        return 1.0f - pairs[a].weights[0] < 1.0f - pairs[b].weights[0];
    });
    return order;
}

bool is_loop_pair(const CollisionPair::EfPair& pair) { return (pair.indices[0] & mask) == (pair.indices[1] & mask); }

// Fills split_vertex_positions, split_edges and ef_pair_split_edge: each pair
// owns the piece of its edge between the midpoints to its neighbours on the
// same edge (or the edge's ends).
void split_edges(const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh,
                 const std::vector<tavra::float3>& x, UntanglingData<std::vector>& u, uint32_t n) {
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges;
    const auto& pairs = collision.narrow_phase_list_ef;
    const auto& keys = collision.narrow_phase_list_ef_indices;
    u.split_vertex_positions.assign(x.begin(), x.begin() + nv);
    u.split_edges.assign(mesh.sa_edges.begin(), mesh.sa_edges.end());
    u.ef_pair_split_edge.assign(keys.begin(), keys.begin() + n);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t e0 = pairs[i].indices[0] & mask, e1 = pairs[i].indices[1] & mask;
        const float t = pairs[i].weights[0];
        u.split_vertex_positions.push_back(x[e1] * (1.0f - t) + x[e0] * t);
        u.ef_pair_split_edge[i].x = uint32_t(u.split_edges.size());
        u.split_edges.push_back({e0, e1});
    }
    const std::vector<uint32_t> order = along_edges(collision, n);
    for (uint32_t j = 1; j < n; j++) {
        const uint32_t a = order[j - 1], b = order[j];
        if (keys[a].x != keys[b].x) continue;
        const uint32_t m = uint32_t(u.split_vertex_positions.size());
        u.split_vertex_positions.push_back((u.split_vertex_positions[nv + a] + u.split_vertex_positions[nv + b]) * 0.5f);
        u.split_edges[ne + a].y = m;
        u.split_edges[ne + b].x = m;
    }
}

// Scratch of the floods of one pass: visited marks are stamped per flood and
// blocked edges per contour, so one flood costs its region's size, not the
// mesh's.
struct FloodScratch {
    std::vector<uint32_t> visited, distance, blocked, queue;
    uint32_t stamp = 0;
};

// Grows `region` breadth first from its own vertices over the mesh edges not
// blocked with `blocked_stamp`, to `limit` edges from them; `loops` (the
// loop vertices of the contour) are never entered.
void grow(std::set<uint32_t>& region, uint32_t limit, const std::vector<uint32_t>& loops,
          const MeshData<std::vector>& mesh, uint32_t blocked_stamp, FloodScratch& s) {
    if (region.empty()) return;
    const uint32_t stamp = ++s.stamp;
    s.queue.assign(region.begin(), region.end());
    for (uint32_t v : s.queue) s.visited[v] = stamp, s.distance[v] = 0;
    for (uint32_t v : loops) s.visited[v] = stamp;
    for (size_t head = 0; head < s.queue.size(); head++) {
        const uint32_t v = s.queue[head];
        if (s.distance[v] >= limit) continue;
        for (uint32_t e : mesh.vert_adj_edges[v]) {
            if (s.blocked[e] == blocked_stamp) continue;
            const tavra::uint2 ends = mesh.sa_edges[e];
            const uint32_t w = ends.x == v ? ends.y : ends.x;
            if (s.visited[w] == stamp) continue;
            s.visited[w] = stamp;
            s.distance[w] = s.distance[v] + 1;
            s.queue.push_back(w);
            region.insert(w);
        }
    }
}

bool intersect(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i == *j) return true;
        *i < *j ? ++i : ++j;
    }
    return false;
}

// How the parts of one contour side are grown and keyed.
enum class SideForm : uint8_t {
    band,       // open side, or a closed one the curve does not cut apart: both parts to depth 2
    enclosed,   // the curve cuts the side apart: the smaller part, flooded to the cut
    seeds_only  // closed side of a BBII contour: the seeds of one part
};

// Grows the region sets of every contour side over the mesh edges that no
// pair of its contour crosses: to depth 2 on an open side, without limit on a
// closed one. A closed side whose two floods meet is not cut apart by its
// curve (it does not close on that side), so it is grown again as a band.
std::vector<std::array<SideForm, 2>> flood(const CollisionData<std::vector>& collision,
                                           const MeshData<std::vector>& mesh,
                                           const std::vector<std::vector<uint32_t>>& loops,
                                           UntanglingData<std::vector>& u) {
    const auto& keys = collision.narrow_phase_list_ef_indices;
    const uint32_t nc = uint32_t(u.contour_infos.size());
    FloodScratch s;
    s.visited.assign(mesh.num_verts, 0u);
    s.distance.assign(mesh.num_verts, 0u);
    s.blocked.assign(mesh.num_edges, 0u);
    std::vector<std::array<SideForm, 2>> forms(nc, {SideForm::band, SideForm::band});
    for (uint32_t c = 0; c < nc; c++) {
        const ContourInfo& info = u.contour_infos[c];
        for (uint32_t p : u.intersection_contours[c]) s.blocked[keys[p].x] = c + 1;
        for (uint32_t k = 0; k < 2; k++) {
            std::set<uint32_t>& even = u.region_vertex_sets[4 * c + 2 * k];
            std::set<uint32_t>& odd = u.region_vertex_sets[4 * c + 2 * k + 1];
            if (!info.mesh_closed[k]) {
                grow(even, 2, loops[c], mesh, c + 1, s);
                grow(odd, 2, loops[c], mesh, c + 1, s);
                continue;
            }
            forms[c][k] = seeds_only(info, k) ? SideForm::seeds_only : SideForm::enclosed;
            grow(even, std::numeric_limits<uint32_t>::max(), loops[c], mesh, c + 1, s);
            grow(odd, std::numeric_limits<uint32_t>::max(), loops[c], mesh, c + 1, s);
            if (!intersect(even, odd)) continue;
            forms[c][k] = SideForm::band;
            even = u.region_seed_sets[4 * c + 2 * k];
            odd = u.region_seed_sets[4 * c + 2 * k + 1];
            grow(even, 2, loops[c], mesh, c + 1, s);
            grow(odd, 2, loops[c], mesh, c + 1, s);
        }
    }
    return forms;
}

// The part of a side that becomes its region. A side cut apart by its curve
// takes the smaller part; when one part holds no vertex the curve encloses
// none on that side (a small loop inside a few faces) and the side has no
// region, rather than the whole surface.
uint32_t side_choice(SideForm form, uint32_t even, size_t even_size, size_t odd_size) {
    if (form == SideForm::enclosed && (even_size == 0 || odd_size == 0)) return no_region;
    return choose_region(even, even_size, odd_size);
}

void sort_unique(std::vector<uint32_t>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Adds the key lists of the given vertices to `keys`, then sorts it without
// duplicates.
template <size_t N>
void add_union(std::vector<uint32_t>& keys, const std::vector<std::vector<uint32_t>>& vert_keys,
               const uint32_t (&verts)[N]) {
    for (uint32_t v : verts) keys.insert(keys.end(), vert_keys[v].begin(), vert_keys[v].end());
    sort_unique(keys);
}

}  // namespace

void identify_region(const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh,
                     UntanglingData<std::vector>& u) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    const auto& pairs = collision.narrow_phase_list_ef;
    const auto& keys = collision.narrow_phase_list_ef_indices;
    const auto& contour = u.ef_pair_contour_index;
    if (u.contour_infos.size() != u.intersection_contours.size())
        fatal("GIA region codes over {} contours with {} infos", u.intersection_contours.size(), u.contour_infos.size());
    const std::vector<std::vector<uint32_t>> loops = loop_vertices_of(collision, u, n, mesh.num_verts);

    // Rank of each pair along its edge and the number of pairs on that edge:
    // the split gives the pair at rank j the piece between midpoints j - 1
    // and j, so parities alternate along an edge, and the edge's last vertex
    // lies in the part of its first one when the edge is crossed an even
    // number of times.
    const std::vector<uint32_t> order = along_edges(collision, n);
    std::vector<uint32_t> rank(n), crossings(n);
    for (uint32_t j = 0; j < n;) {
        uint32_t end = j;
        while (end < n && keys[order[end]].x == keys[order[j]].x) end++;
        for (uint32_t r = j; r < end; r++) rank[order[r]] = r - j, crossings[order[r]] = end - j;
        j = end;
    }

    // One node per crossed edge and contour, from its first pair (loop-vertex
    // pairs cross nothing); part[node] is the part of the edge's first vertex.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> node_of;
    std::vector<uint32_t> first_pair;
    for (uint32_t i = 0; i < n; i++)
        if (!is_loop_pair(pairs[i]) && node_of.emplace(std::pair{contour[i], keys[i].x}, first_pair.size()).second)
            first_pair.push_back(i);
    const uint32_t nodes = uint32_t(first_pair.size());
    // (contour, vertex, node) for both ends of every crossed edge, sorted, so
    // that the crossed edges at a vertex are one range.
    std::vector<std::array<uint32_t, 3>> at_vertex;
    for (uint32_t a = 0; a < nodes; a++) {
        const auto& ids = pairs[first_pair[a]].indices;
        at_vertex.push_back({contour[first_pair[a]], ids[0] & mask, a});
        at_vertex.push_back({contour[first_pair[a]], ids[1] & mask, a});
    }
    std::sort(at_vertex.begin(), at_vertex.end());

    // Two crossed edges that meet at a vertex agree on that vertex's part;
    // breadth first from the lowest unlabelled pair, whose own parity is 1.
    // Loop vertices lie on the contour and carry no part.
    std::vector<uint32_t> part(nodes, no_region), queue;
    for (uint32_t start = 0; start < nodes; start++) {
        if (part[start] != no_region) continue;
        part[start] = 1u ^ (rank[first_pair[start]] & 1u);
        queue.assign(1, start);
        for (size_t head = 0; head < queue.size(); head++) {
            const uint32_t a = queue[head], p = first_pair[a], c = contour[p];
            const uint32_t ends[2] = {pairs[p].indices[0] & mask, pairs[p].indices[1] & mask};
            const uint32_t end_part[2] = {part[a], part[a] ^ (crossings[p] & 1u)};
            for (int k = 0; k < 2; k++) {
                if (contains(loops[c], ends[k])) continue;
                const std::array<uint32_t, 3> lo{c, ends[k], 0};
                for (auto it = std::lower_bound(at_vertex.begin(), at_vertex.end(), lo);
                     it != at_vertex.end() && (*it)[0] == c && (*it)[1] == ends[k]; ++it) {
                    const uint32_t b = (*it)[2], q = first_pair[b];
                    if (part[b] != no_region) continue;
                    const bool first = (pairs[q].indices[0] & mask) == ends[k];
                    part[b] = first ? end_part[k] : end_part[k] ^ (crossings[q] & 1u);
                    queue.push_back(b);
                }
            }
        }
    }

    u.ef_pair_region_code.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        // A loop-vertex pair takes the parity of its place on a crossed edge
        // of its contour, 1 on an edge without crossings.
        const auto it = node_of.find({contour[i], keys[i].x});
        const uint32_t parity = it == node_of.end() ? 1u : (part[it->second] ^ rank[i]) & 1u;
        u.ef_pair_region_code[i] = parity + 2u * u.ef_pair_mesh_index[i] + 4u * contour[i];
    }
}

void flood_filling(const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh,
                   const std::vector<tavra::float3>& x, UntanglingData<std::vector>& u) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges;
    const uint32_t nc = uint32_t(u.contour_infos.size());
    if (u.intersection_contours.size() != nc || u.ef_pair_region_code.size() != n)
        fatal("GIA flood filling over {} contours with {} infos and {} region codes for {} pairs",
              u.intersection_contours.size(), nc, u.ef_pair_region_code.size(), n);

    split_edges(collision, mesh, x, u, n);

    u.region_vertex_sets.assign(4 * size_t(nc), {});
    u.region_seed_sets.clear();
    const std::vector<std::vector<uint32_t>> loops = loop_vertices_of(collision, u, n, nv);

    for (uint32_t c = 0; c < nc; c++) {
        if (!classified(u.contour_infos[c])) continue;
        for (uint32_t p : u.intersection_contours[c]) {
            const uint32_t r = u.ef_pair_region_code[p];
            const tavra::uint2 sub = u.split_edges[u.ef_pair_split_edge[p].x];
            if (sub.x == sub.y) continue;
            if (sub.x < nv && !contains(loops[c], sub.x)) u.region_vertex_sets[r].insert(sub.x);
            if (sub.y < nv && !contains(loops[c], sub.y)) u.region_vertex_sets[r ^ 1u].insert(sub.y);
        }
    }
    u.region_seed_sets = u.region_vertex_sets;

    const std::vector<std::array<SideForm, 2>> forms = flood(collision, mesh, loops, u);
    for (uint32_t c = 0; c < nc; c++)
        for (uint32_t r = 4 * c; r < 4 * c + 4; r++)
            for (uint32_t v : loops[c]) u.region_vertex_sets[r].erase(v);

    std::vector<std::vector<uint32_t>> vert_keys(nv);
    for (uint32_t c = 0; c < nc; c++) {
        const ContourInfo& info = u.contour_infos[c];
        if (!classified(info)) continue;
        uint32_t choice[2], chosen_size[2] = {0, 0}, other_size[2] = {0, 0};
        for (uint32_t k = 0; k < 2; k++) {
            const uint32_t even = 4 * c + 2 * k;
            const SideForm form = forms[c][k];
            const auto& sized = form == SideForm::seeds_only ? u.region_seed_sets : u.region_vertex_sets;
            choice[k] = side_choice(form, even, sized[even].size(), sized[even + 1].size());
            if (choice[k] == no_region) continue;
            chosen_size[k] = uint32_t(u.region_vertex_sets[choice[k]].size());
            other_size[k] = uint32_t(u.region_vertex_sets[choice[k] ^ 1u].size());
        }
        tavra::log_info(
            "Contour {} [{}] (mesh_closed=[{},{}]): Invalid region pair {}, NumVerts = {} - {} (Compared to {} = {})",
            c, contour_type_name(info.type), info.mesh_closed[0], info.mesh_closed[1],
            tavra::uint2{choice[0], choice[1]}, chosen_size[0], chosen_size[1], other_size[0], other_size[1]);
        for (uint32_t k = 0; k < 2; k++) {
            const uint32_t r = choice[k];
            if (r == no_region) continue;
            const uint32_t key = 2 * c + k;
            const SideForm form = forms[c][k];
            const auto& region = form == SideForm::seeds_only ? u.region_seed_sets[r] : u.region_vertex_sets[r];
            for (uint32_t v : region) vert_keys[v].push_back(key);
            // A band keeps both of its parts around the contour.
            if (form == SideForm::band)
                for (uint32_t v : u.region_vertex_sets[r ^ 1u]) vert_keys[v].push_back(key);
        }
    }
    for (std::vector<uint32_t>& list : vert_keys) sort_unique(list);

    // Edges and faces take the keys of their vertices, and the elements a
    // curve runs through take its side's key as well: the edges it crosses
    // and the faces it passes, also where its side encloses no vertex, so
    // that the contacts between the primitives that must pass each other are
    // filtered and every pair's face knows the side it belongs to.
    std::vector<std::vector<uint32_t>> edge_keys(ne), face_keys(mesh.num_faces);
    for (uint32_t c = 0; c < nc; c++) {
        if (!classified(u.contour_infos[c])) continue;
        for (uint32_t p : u.intersection_contours[c]) {
            if (p >= n || is_loop_pair(collision.narrow_phase_list_ef[p])) continue;
            const uint32_t side = u.ef_pair_mesh_index[p];
            const tavra::uint2 key = collision.narrow_phase_list_ef_indices[p];
            edge_keys[key.x].push_back(2 * c + side);
            for (uint32_t g : mesh.edge_adj_faces[key.x])
                if (g < mesh.num_faces) face_keys[g].push_back(2 * c + side);
            face_keys[key.y].push_back(2 * c + (1u - side));
        }
    }
    for (uint32_t e = 0; e < ne; e++) {
        const tavra::uint2 ends = mesh.sa_edges[e];
        add_union(edge_keys[e], vert_keys, {ends.x, ends.y});
    }
    for (uint32_t f = 0; f < mesh.num_faces; f++) {
        const tavra::uint3 corners = mesh.sa_faces[f];
        add_union(face_keys[f], vert_keys, {corners.x, corners.y, corners.z});
    }
    u.vert_region_indices_csr = ef_adjacency::build_region_csr(vert_keys);
    u.edge_region_indices_csr = ef_adjacency::build_region_csr(edge_keys);
    u.face_region_indices_csr = ef_adjacency::build_region_csr(face_keys);
}

}  // namespace qlt::gia

namespace qlt {

void IntersectionResolver::host_identify_region(const tavra::compute::Device&, tavra::compute::Stream&) {
    gia::identify_region(*host_collision_data, *host_mesh_data, *host_untangling_data);
}

void IntersectionResolver::host_flood_filling(const tavra::compute::Device&, tavra::compute::Stream&) {
    gia::flood_filling(*host_collision_data, *host_mesh_data, host_sim_data->sa_x, *host_untangling_data);
}

}  // namespace qlt

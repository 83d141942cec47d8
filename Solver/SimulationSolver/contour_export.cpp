// Export of the neighbourhood of one intersection contour: both sides (the
// edges' side and the faces' side), each grown by vertex rings within its own
// mesh, as one OBJ file. Reads the host records the last untangling pass left.
#include <algorithm>
#include <deque>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "Solver/Core/errors.h"
#include "Solver/SimulationSolver/solver_interface.h"

namespace qlt {

namespace {
constexpr uint32_t flag_bit = 0x80000000u;  // EfPair ids use bit 31 as a flag

// One side of the contour. The pair loop fills mesh and seeds; grow_side then fills vertices and
// faces, which stay empty if it returns early.
struct ContourSide {
    uint32_t mesh = invalid_query_index;  // sorted index, set by the first pair
    std::vector<uint32_t> seeds;
    std::vector<uint32_t> vertices;  // ascending global ids
    std::vector<uint32_t> faces;     // ascending global ids
};

// The first pair fixes the side's mesh and each later pair must agree with it. grow_side works
// inside a single mesh's index range, so seeds from a second mesh would be dropped there.
void set_side_mesh(ContourSide& side, uint32_t mesh, uint32_t contour, const char* kind, uint32_t side_index) {
    if (side.mesh == invalid_query_index) side.mesh = mesh;
    else if (side.mesh != mesh)
        throw_error("Contour {} mixes multiple {} objects on side {}: {} vs {}.", contour, kind, side_index, side.mesh,
                    mesh);
}

// The side's seeds grown by ring_count rings of edge neighbours inside the
// mesh's vertex range, and the faces whose three vertices all made it.
void grow_side(ContourSide& side, const MeshData<std::vector>& mesh, uint32_t ring_count) {
    if (side.mesh >= mesh.num_meshes) return;
    // Half-open ranges: a mesh owns the ids from its own prefix entry up to, but not including,
    // the next one.
    const uint32_t vb = mesh.prefix_num_verts[side.mesh], ve = mesh.prefix_num_verts[side.mesh + 1];
    const uint32_t fb = mesh.prefix_num_faces[side.mesh], fe = mesh.prefix_num_faces[side.mesh + 1];
    std::vector<uint32_t> seeds;
    for (uint32_t v : side.seeds)
        if (v >= vb && v < ve) seeds.push_back(v);
    if (seeds.empty()) return;

    // Breadth-first search. The map holds each reached vertex with its ring number and also serves
    // as the visited set; the first ring recorded is the smallest because the queue is first in,
    // first out.
    std::unordered_map<uint32_t, uint32_t> ring;
    std::deque<uint32_t> queue;
    for (uint32_t v : seeds) {
        ring.emplace(v, 0u);
        queue.push_back(v);
    }
    while (!queue.empty()) {
        const uint32_t v = queue.front();
        queue.pop_front();
        const uint32_t r = ring.at(v);
        // A vertex on the last ring is kept but not expanded. With ring_count 1 on a chain 5-6-7
        // seeded at 5, vertex 6 gets ring 1 and 7 is never reached; with ring_count 0 only the
        // seeds remain.
        if (r >= ring_count) continue;
        for (uint32_t e : mesh.vert_adj_edges[v])
            for (uint32_t u : {mesh.sa_edges[e].x, mesh.sa_edges[e].y}) {
                // An edge lists both its ends, so v itself turns up here and is skipped along with
                // vertices of other meshes and those already reached.
                if (u == v || u < vb || u >= ve || ring.contains(u)) continue;
                ring.emplace(u, r + 1);
                queue.push_back(u);
            }
    }
    side.vertices.reserve(ring.size());
    for (const auto& [v, r] : ring) side.vertices.push_back(v);
    // The map's iteration order is unspecified; sorting gives the output file a stable vertex
    // order.
    std::sort(side.vertices.begin(), side.vertices.end());

    std::unordered_set<uint32_t> seen;
    for (uint32_t v : side.vertices)
        for (uint32_t f : mesh.vert_adj_faces[v]) {
            // A face is met once from each of its vertices in the set, so the first visit marks it
            // and later ones skip it, whether or not it was accepted.
            if (f < fb || f >= fe || !seen.insert(f).second) continue;
            const tavra::uint3 t = mesh.sa_faces[f];
            if (std::ranges::all_of(std::array{t.x, t.y, t.z},
                                    [&](uint32_t w) { return ring.contains(w); }))
                side.faces.push_back(f);
        }
    std::sort(side.faces.begin(), side.faces.end());
}
}  // namespace

// Checks the contour, splits its pairs into two sides, grows each side and writes both into one
// file. All checks on the contour run before the file is opened, so a rejected contour leaves an
// existing file untouched. Returns the path written.
std::vector<std::string> SolverInterface::export_contour_submeshes(std::string_view output_dir, uint32_t contour_idx,
                                                                   uint32_t ring_count) const {
    const UntanglingData<std::vector>& untangling = *data.host_untangling_data;
    const CollisionData<std::vector>& collision = *data.host_collision_data;
    const auto& pairs = collision.narrow_phase_list_ef;
    // The host pair list keeps the device list's capacity: only the first
    // pair_count entries are the last pass's pairs.
    const size_t pair_count = collision.narrow_phase_collision_count.size() > 1
                                  ? std::min<size_t>(collision.narrow_phase_collision_count[1], pairs.size())
                                  : 0;
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const auto& contours = untangling.intersection_contours;
    const auto& side_of_pair = untangling.ef_pair_mesh_index;

    if (contours.empty())
        throw_error("No intersection contours available. Run collision detection or a simulation step first.");
    if (contour_idx >= contours.size())
        throw_error("Contour index {} is out of range [0, {}).", contour_idx, contours.size());
    const std::vector<uint32_t>& contour = contours[contour_idx];
    if (contour.empty()) throw_error("Contour {} is empty.", contour_idx);
    if (side_of_pair.size() < pair_count)
        throw_error("Contour export requires ef_pair_mesh_index to be populated on host.");

    ContourSide sides[2];
    // Strips the flag bit, checks the range and returns the vertex's mesh. Without the mask, a
    // flagged id such as 0x80000005 would fail the range check instead of naming vertex 5.
    auto vertex_mesh = [&](uint32_t id) {
        const uint32_t v = id & ~flag_bit;
        if (v >= mesh.sa_vert_mesh_id.size())
            throw_error("Contour {} references vertex {} beyond the {} vertices of the scene.", contour_idx, v,
                        mesh.sa_vert_mesh_id.size());
        return mesh.sa_vert_mesh_id[v];
    };
    for (uint32_t p : contour) {
        if (p >= pair_count || p >= side_of_pair.size())
            throw_error("Contour {} references invalid pair index {}.", contour_idx, p);
        const uint32_t s = side_of_pair[p];
        if (s > 1) throw_error("Contour {} pair {} has invalid side index {}.", contour_idx, p, s);
        const auto& ids = pairs[p].indices;
        // Called only for its range check, the result being dropped: the ids beyond the first and
        // third are not looked up otherwise, yet they become seeds.
        for (uint32_t id : ids) vertex_mesh(id);
        // Entries 0 and 1 of a pair are the edge's vertices, 2 to 4 the face's. The label s
        // belongs to the edge, so the face goes to the opposite side: with s = 1 the edge seeds
        // side 1 and the face seeds side 0. Both sides can thus collect edge and face vertices
        // along one contour.
        set_side_mesh(sides[s], vertex_mesh(ids[0]), contour_idx, "edge", s);
        set_side_mesh(sides[1 - s], vertex_mesh(ids[2]), contour_idx, "face", 1 - s);
        for (int k = 0; k < 2; ++k) sides[s].seeds.push_back(ids[k] & ~flag_bit);
        for (int k = 2; k < 5; ++k) sides[1 - s].seeds.push_back(ids[k] & ~flag_bit);
    }
    uint32_t registration[2];
    for (uint32_t s = 0; s < 2; ++s) {
        ContourSide& side = sides[s];
        if (side.mesh == invalid_query_index) throw_error("Contour {} side {} does not resolve to a mesh.", contour_idx, s);
        // Pairs that share an edge, face or vertex add the same seed repeatedly; sorting first
        // lets unique remove all the repeats.
        std::sort(side.seeds.begin(), side.seeds.end());
        side.seeds.erase(std::unique(side.seeds.begin(), side.seeds.end()), side.seeds.end());
        registration[s] = query_registration_id_from_sorted_index(side.mesh);
        grow_side(side, mesh, ring_count);
    }

    const std::string path = fmt::format("{}/export_contour_{}_ring_{}.obj", output_dir.empty() ? "." : output_dir,
                                         contour_idx, ring_count);
    require_path_without_nul(path);
    check_directory_exists(path);
    std::ofstream out{path, std::ios::out | std::ios::trunc};
    if (!out.is_open()) throw_error("Unable to open file: {}", path);
    out << "# contour submesh export\n";
    out << "o contour_" << contour_idx << "_ring_" << ring_count << '\n';
    const auto& x = data.host_sim_data->sa_x_frame;
    // OBJ faces number vertices across the whole file, not per object or side. If side 0 writes 10
    // vertices, side 1 starts at 11.
    uint32_t first_line = 1;  // 1-based position of the side's first "v" line in the file
    for (uint32_t s = 0; s < 2; ++s) {
        const ContourSide& side = sides[s];
        out << "# side " << s << ", mesh " << registration[s] << '\n';
        std::unordered_map<uint32_t, uint32_t> line_of;
        for (uint32_t i = 0; i < side.vertices.size(); ++i) {
            const tavra::float3& p = x[side.vertices[i]];
            out << "v " << double(p.x) << ' ' << double(p.y) << ' ' << double(p.z) << '\n';
            line_of.emplace(side.vertices[i], first_line + i);
        }
        for (uint32_t f : side.faces) {
            const tavra::uint3 t = mesh.sa_faces[f];
            // These lookups cannot fail: grow_side keeps a face only when its three vertices are
            // in the side's vertex list, which was numbered just above.
            out << "f " << line_of.at(t.x) << ' ' << line_of.at(t.y) << ' ' << line_of.at(t.z) << '\n';
        }
        first_line += uint32_t(side.vertices.size());
    }
    // Closing flushes the buffered text, so the test after it also catches a write that fails only
    // at the end, such as on a full disk.
    out.close();
    if (!out) throw_error("Unable to write file: {}", path);
    return {path};
}

}  // namespace qlt

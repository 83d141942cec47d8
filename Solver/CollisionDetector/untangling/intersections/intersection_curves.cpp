/*
 * Fills flat vertex, edge and colour lists for drawing from the host records. Response pairs are
 * appended first and contour curves after them, into the same three lists, so edges of the second
 * part are offset by the vertices already present. Each part compares the record sizes it depends
 * on before reading them and stops with a fatal error on a mismatch. The resolver's method only
 * checks its record pointers and passes the records on.
 */
#include "Solver/CollisionDetector/untangling/intersections/intersection_curves.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/core/format.h"

namespace qlt {

namespace {

// Each pair adds two vertices, one edge and one colour, whatever its type, which keeps colours in
// step with edges.
void append_response_pairs(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                           std::vector<CurvePoint>& colors, const UntanglingData<std::vector>& u,
                           const SimulationData<std::vector>& sim) {
    const auto& pairs = u.target_point_template_pairs;
    if (u.target_point_template_pairs_indices.size() < pairs.size())
        fatal("Intersection curves: {} response pairs but {} index records", pairs.size(),
              u.target_point_template_pairs_indices.size());
    const auto& offset = sim.sa_vert_contact_offset;
    for (size_t i = 0; i < pairs.size(); i++) {
        const CollisionPair::CollisionPairTemplate& pair = pairs[i];
        const uint32_t type = pair.get_collision_type();
        const bool drawn = type == CollisionPair::PT || type == CollisionPair::EE;
        const tavra::uint4 k = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
        // Only drawn types are checked, since the others yield two origin points without reading
        // positions. The smaller size is the bound because the indices go into both positions and
        // offsets.
        if (drawn && std::max({k.x, k.y, k.z, k.w}) >= std::min(sim.sa_x.size(), offset.size()))
            fatal("Intersection curves: response pair {} names vertex {} of {}", i, std::max({k.x, k.y, k.z, k.w}),
                  std::min(sim.sa_x.size(), offset.size()));
        const auto [a, b] = response_pair_points(pair, sim.sa_x);
        // Taken before the two pushes, so it is the index of the first of them.
        const auto n = static_cast<uint32_t>(vertices.size());
        vertices.push_back(a);
        vertices.push_back(b);
        edges.push_back({n, n + 1});
        // Other types sit at the origin, closer than any offset: black.
        bool close = true;
        if (drawn) {
            const float d = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                      (b[2] - a[2]) * (b[2] - a[2]));
            // Slots 0 and 2 lie on opposite sides for both drawn types. With offsets of 0.001
            // each, the limit is 0.002001.
            close = d < offset[k.x] + offset[k.z] + 1e-6f;
        }
        // The shift drops the lowest bit of z and the added 1 moves past the first palette entry,
        // so z = 4 and z = 5 both give entry 3. The sequence wraps at z = 18, which gives entry 0.
        colors.push_back(close ? curve_black
                               : curve_palette[((u.target_point_template_pairs_indices[i].z >> 1) + 1) % 10]);
    }
}

// Does nothing without EF pairs. It can run without contour indices but not without points and
// adjacency lists for all n pairs.
void append_contour_curves(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                           std::vector<CurvePoint>& colors, const UntanglingData<std::vector>& u,
                           const CollisionData<std::vector>& collision) {
    const auto& counts = collision.narrow_phase_collision_count;
    // A count list with fewer than two entries is read as having no EF pairs.
    const uint32_t n = counts.size() > 1 ? counts[1] : 0;
    if (n == 0) return;
    const bool has_contours = !u.ef_pair_contour_index.empty();
    if (collision.narrow_phase_list_ef.size() < n || u.ef_pair_pos_3d.size() < n ||
        u.ef_pair_adj_pairs_ext.size() < n || (has_contours && u.ef_pair_contour_index.size() < n))
        fatal("Intersection curves: {} EF pairs but {} pair records, {} points, {} adjacency lists, {} contour "
              "indices",
              n, collision.narrow_phase_list_ef.size(), u.ef_pair_pos_3d.size(), u.ef_pair_adj_pairs_ext.size(),
              u.ef_pair_contour_index.size());

    // After 3 response pairs base is 6, and EF pair 4 becomes vertex 10.
    const auto base = static_cast<uint32_t>(vertices.size());
    // Points are added for undrawn pairs too; skipping them would break the rule that pair p is
    // vertex base + p.
    for (uint32_t p = 0; p < n; p++) {
        const tavra::float3& x = u.ef_pair_pos_3d[p];
        vertices.push_back({x.x, x.y, x.z});
    }

    const uint32_t drawn_contours = get_scene_params()->untangling_process_contours_count;
    for (uint32_t p = 0; p < n; p++) {
        // Without contour indices every pair counts as contour 0, so the curves appear in grey if
        // at least one contour is to be drawn.
        const uint32_t c = has_contours ? u.ef_pair_contour_index[p] : 0u;
        // Pairs without a contour (0xFFFFFFFF) are never below the count.
        if (c >= drawn_contours) continue;
        // Colours repeat every ten contours: contour 12 has the colour of contour 2.
        const CurvePoint& color = has_contours ? curve_palette[c % 10] : curve_grey;
        const std::vector<uint32_t>& adjacent = u.ef_pair_adj_pairs_ext[p];
        if (adjacent.empty()) {
            const auto& ids = collision.narrow_phase_list_ef[p].indices;
            constexpr uint32_t m = CollisionPair::CollisionPairTemplate::mask_vertex_index;
            // The mask leaves plain vertex indices. The log line reports a loop vertex when both
            // edge slots name the same vertex.
            const tavra::uint2 edge{ids[0] & m, ids[1] & m};
            const tavra::uint3 face{ids[2] & m, ids[3] & m, ids[4] & m};
            tavra::log_info("Pair idx {}: Contour idx = {}, is_loop_vertex = {}, EF = {} / {}, no adjacent pair", p, c,
                            edge.x == edge.y, edge, face);
            edges.push_back({base + p, base + p});
            colors.push_back(color);
            continue;
        }
        for (const uint32_t q : adjacent) {
            // Only n points were added, so a larger index would make an edge to a vertex that does
            // not exist.
            if (q >= n) fatal("Adj pair idx {} out of range {}", q, n);
            edges.push_back({base + p, base + q});
            colors.push_back(color);
        }
    }
}

}  // namespace

void get_intersection_curve_data(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                                 std::vector<CurvePoint>& colors, const UntanglingData<std::vector>& untangling,
                                 const CollisionData<std::vector>& collision, const SimulationData<std::vector>& sim) {
    vertices.clear();
    edges.clear();
    colors.clear();
    append_response_pairs(vertices, edges, colors, untangling, sim);
    append_contour_curves(vertices, edges, colors, untangling, collision);
}

void IntersectionResolver::get_intersection_curves(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                                                   std::vector<CurvePoint>& colors) const {
    // Must precede the call below, which dereferences all three pointers.
    if (host_untangling_data == nullptr || host_collision_data == nullptr || host_sim_data == nullptr)
        fatal("IntersectionResolver::get_intersection_curves before its record pointers were set");
    get_intersection_curve_data(vertices, edges, colors, *host_untangling_data, *host_collision_data, *host_sim_data);
}

}  // namespace qlt

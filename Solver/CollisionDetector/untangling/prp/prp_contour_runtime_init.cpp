/*
 * Turns the EF pairs of one contour into a filled runtime. Identity is settled first, because the
 * object ids select the vertex, edge and face ranges; side labels then gather the boundary
 * vertices, and distances, directions, combos and starting k-rings follow, each reading what
 * earlier steps stored. Out-of-range indices and bad labels go to fatal, while pairs that disagree
 * on their two sides only cause a warning and a false return. In the sparse form the hops start
 * small and can be grown later through prp_reach_runtime_hop_level, which moves the k-ring limit
 * along with them.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "Solver/Core/errors.h"

namespace qlt {

namespace {

// Clears the top bit, so a stored 0x80000005 is read as vertex 5.
constexpr uint32_t vertex_id_mask = 0x7FFFFFFFu;
constexpr uint32_t no_label = 0xFFFFFFFFu;
// Smallest starting k-ring level of a side.
constexpr uint32_t min_initial_kring = 3;

using Identity = std::pair<std::array<uint32_t, 2>, std::array<uint32_t, 2>>;

// Object and component of one side from the vertices of one edge or face, which
// must all share them.
void resolve_vertices_object_and_component(const MeshData<std::vector>* mesh, Identity& identity, uint32_t side,
                                           const uint32_t* vertices, uint32_t count, const char* label) {
    const uint32_t n = mesh->num_verts;
    const uint32_t u = vertices[0];
    // Tested ahead of the loop because this vertex's labels are read next as the reference for the
    // others.
    if (u >= n) fatal("{} vertex {} exceeds mesh vertex count {}.", label, u, n);
    const uint32_t obj = mesh->sa_vert_mesh_id[u];
    const uint32_t comp = mesh->vert_component_id[u];
    // Unlabelled vertices must be stopped here: they would compare equal to each other in the loop
    // below and pass as one component.
    if (comp == no_label) fatal("{} vertex {} has no topology component label.", label, u);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t v = vertices[i];
        if (v >= n) fatal("{} vertex {} exceeds mesh vertex count {}.", label, v, n);
        if (mesh->sa_vert_mesh_id[v] != obj || mesh->vert_component_id[v] != comp)
            fatal("{} vertices do not share one registered object and topology component.", label);
    }
    identity.first[side] = obj;
    identity.second[side] = comp;
}

// Side label of position i of a contour whose pair is p, after the optional flip.
uint32_t pair_side(const UntanglingData<std::vector>* untangling, const std::vector<uint8_t>* pair_side_flips,
                   size_t i, uint32_t p) {
    // Labels are indexed by the pair id p, flips by the position i within the contour, so the two
    // must not be swapped.
    uint32_t side = untangling->ef_pair_mesh_index[p];
    // XOR with 1 exchanges sides 0 and 1, and positions past the end of the flip list keep their
    // label. Nothing is range-checked here; both users of the result reject a side above 1
    // themselves.
    if (pair_side_flips && i < pair_side_flips->size()) side ^= (*pair_side_flips)[i];
    return side;
}

// The range is (first id, count), not (first, end): {10, 3} gives 10, 11, 12, and a count of 0
// empties the list.
void fill_ascending(std::vector<uint32_t>& ids, tavra::uint2 range) {
    ids.resize(range.y);
    for (uint32_t i = 0; i < range.y; i++) ids[i] = range.x + i;
}

// The prefix array needs an entry after the object's own one. With prefix {0, 4, 9}, object 1
// gives first id 4 and count 5.
tavra::uint2 object_range(const std::vector<uint32_t>& prefix, uint32_t object) {
    return {prefix[object], prefix[object + 1] - prefix[object]};
}

}  // namespace

std::pair<std::array<uint32_t, 2>, std::array<uint32_t, 2>> prp_get_contour_side_identity(
    const CollisionPair::EfPair& pair, uint32_t edge_side, const MeshData<std::vector>* mesh) {
    if (edge_side > 1) fatal("EF edge side {} is invalid while resolving contour identity.", edge_side);
    if (!mesh) fatal("Mesh data is null while resolving contour identity.");
    // The vertex checks further down compare ids with num_verts only, so both label arrays must
    // have exactly that length before they are indexed.
    if (mesh->sa_vert_mesh_id.size() != mesh->num_verts || mesh->vert_component_id.size() != mesh->num_verts)
        fatal("Contour identity requires {} object and topology labels, got {} and {}.", mesh->num_verts,
              mesh->sa_vert_mesh_id.size(), mesh->vert_component_id.size());
    Identity identity{{no_label, no_label}, {no_label, no_label}};
    uint32_t ids[5];
    // The flag has to go before the ids are checked, since an id with its top bit set would look
    // far beyond the vertex count.
    for (uint32_t i = 0; i < 5; i++) ids[i] = pair.indices[i] & vertex_id_mask;
    // Slots 0 and 1 hold the edge and slots 2 to 4 the face. With edge_side 1 the edge fills entry
    // 1 and the face entry 0, so both placeholders are replaced.
    resolve_vertices_object_and_component(mesh, identity, edge_side, ids, 2, "EF edge");
    resolve_vertices_object_and_component(mesh, identity, edge_side ^ 1u, ids + 2, 3, "EF face");
    return identity;
}

// Needs object_id to be set. The ranges are stored in either case, because the sparse distances
// test boundary vertices against vert_range even when no lists are built.
void prp_initialize_runtime_candidate_ranges(PrpStandardContourRuntime& runtime, const MeshData<std::vector>* mesh,
                                             bool lists) {
    if (!mesh) fatal("Mesh data is null while initializing PRP candidate ranges.");
    for (uint32_t s = 0; s < 2; s++) {
        const uint32_t id = runtime.object_id[s];
        runtime.vert_range[s] = object_range(mesh->prefix_num_verts, id);
        runtime.edge_range[s] = object_range(mesh->prefix_num_edges, id);
        runtime.face_range[s] = object_range(mesh->prefix_num_faces, id);
        // A zero count also drops ids left in the lists by an earlier use of the runtime.
        const tavra::uint2 none{0, 0};
        fill_ascending(runtime.range_verts[s], lists ? runtime.vert_range[s] : none);
        fill_ascending(runtime.range_edges[s], lists ? runtime.edge_range[s] : none);
        fill_ascending(runtime.range_faces[s], lists ? runtime.face_range[s] : none);
    }
}

void prp_reach_runtime_hop_level(PrpStandardContourRuntime& r, uint32_t side, uint64_t level,
                                 const MeshData<std::vector>* mesh) {
    // Stops at the requested level or when the side is exhausted, whichever comes first. Asking
    // for a level already reached expands nothing.
    while (!r.sparse_exhausted[side] && r.sparse_level[side] < level)
        prp_expand_sparse_boundary_hop_one_level(r.sparse_boundary_hops, r.sparse_frontier, r.sparse_level,
                                                 r.sparse_exhausted, r.max_boundary_hop, r.object_id, mesh, side);
    // Dense runtimes keep the limit that prp_initialize_runtime_adaptive_state took from their
    // finished tables.
    if (r.sparse_tables) r.kring_limit[side] = r.max_boundary_hop[side];
}

void prp_initialize_runtime_sparse_distances(PrpStandardContourRuntime& r, const MeshData<std::vector>* mesh,
                                             bool separations) {
    // Set before any growth, because prp_reach_runtime_hop_level updates the k-ring limit only
    // while this flag is on.
    r.sparse_tables = true;
    r.max_boundary_hop = {0, 0};
    r.min_boundary_separation = {0.0f, 0.0f};
    r.max_boundary_separation = {0.0f, 0.0f};
    for (uint32_t s = 0; s < 2; s++) {
        const uint32_t first = r.vert_range[s].x, end = r.vert_range[s].x + r.vert_range[s].y;
        // The dense tables are emptied so that no values from an earlier fill stay beside the
        // sparse ones.
        r.boundary_hops[s].clear();
        r.boundary_dists[s].clear();
        r.sparse_boundary_hops[s].clear();
        for (const uint32_t b : r.boundary_verts[s]) {
            // The object's vertices form the half-open range [first, end), so a vertex equal to
            // end already belongs elsewhere.
            if (b < first || b >= end)
                fatal("Boundary vertex {} of mesh {} has non-zero initial hop distance", b, r.object_id[s]);
            r.sparse_boundary_hops[s].push_back({b, 0});  // the boundary is sorted and unique
        }
        r.sparse_frontier[s] = r.boundary_verts[s];
        r.sparse_level[s] = 0;
        r.sparse_exhausted[s] = false;
        // Both searches are seeded in this first loop because the separation pass below queries
        // each side against the search of the other.
        r.rest_distance_search[s].seed(r.boundary_verts[s], first, end, mesh);
    }
    for (uint32_t s = 0; s < 2; s++) {
        // The starting level is min(largest hop, ceil(sqrt(boundary size))) when
        // the boundary reaches anything: growing to that level decides it.
        const auto root = uint64_t(std::ceil(std::sqrt(double(r.boundary_verts[s].size()))));
        // Ten boundary vertices give ceil(3.16) = 4 levels. If the true largest hop were 30,
        // min(30, 4) would pick the same starting level as the 4 reached here, so growing further
        // would change nothing. The lower bound of 1 matters only for an empty boundary, whose
        // root is 0.
        prp_reach_runtime_hop_level(r, s, std::max<uint64_t>(root, 1), mesh);
    }
    // Without the request both separations keep the zeros set at the top.
    if (!separations) return;
    for (uint32_t s = 0; s < 2; s++) {
        float lo = FLT_MAX, hi = 0.0f;
        for (const uint32_t b : r.boundary_verts[s]) {
            // FLT_MAX serves both as the search bound and as the answer for a vertex that was not
            // reached; such vertices count towards neither extreme.
            const float d = r.rest_distance_search[1 - s].distance(b, FLT_MAX).value;
            if (d == FLT_MAX) continue;
            hi = std::max(hi, d);
            lo = std::min(lo, d);
        }
        // If no vertex was reached, lo is still FLT_MAX and is stored as 0, which matches the 0
        // that hi started from.
        r.min_boundary_separation[s] = lo == FLT_MAX ? 0.0f : lo;
        r.max_boundary_separation[s] = hi;
    }
}

void prp_initialize_runtime_boundary_primitives(PrpStandardContourRuntime& runtime,
                                                const std::vector<uint32_t>& pairs,
                                                const CollisionData<std::vector>* collision,
                                                const UntanglingData<std::vector>* untangling,
                                                const std::vector<uint8_t>* pair_side_flips) {
    auto& boundary = runtime.boundary_verts;
    boundary[0].clear();
    boundary[1].clear();
    for (size_t i = 0; i < pairs.size(); i++) {
        const uint32_t p = pairs[i];
        if (p >= collision->narrow_phase_list_ef.size() || p >= untangling->ef_pair_mesh_index.size())
            fatal("EF pair {} of contour {} is beyond the {} EF pairs and {} side labels.", p, runtime.contour_idx,
                  collision->narrow_phase_list_ef.size(), untangling->ef_pair_mesh_index.size());
        // The flips must be the same as those used for the identity, or vertices would be filed
        // under the other side's object.
        const uint32_t side = pair_side(untangling, pair_side_flips, i, p);
        // A label beyond 0 / 1 would pick no side at all.
        if (side > 1) fatal("EF pair {} of contour {} has invalid side label {}.", p, runtime.contour_idx, side);
        const auto& ids = collision->narrow_phase_list_ef[p].indices;
        // For a pair on side 1, its two edge vertices go to boundary[1] and its three face
        // vertices to boundary[0].
        for (uint32_t k = 0; k < 5; k++) boundary[k < 2 ? side : side ^ 1u].push_back(ids[k] & vertex_id_mask);
    }
    // Pairs that share an edge or face push the same vertices repeatedly. The sparse hop tables
    // take one entry per element in this order, so duplicates must go and the order must be
    // ascending.
    for (auto& b : boundary) {
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
    }
}

// Entry i of both outputs belongs to pairs[i]. Each pair id must already be known to index the
// position and curve length arrays.
void prp_build_runtime_contour_points(const std::vector<uint32_t>& pairs,
                                      const UntanglingData<std::vector>* untangling,
                                      std::vector<tavra::float3>& points, std::vector<float>& weights) {
    points.resize(pairs.size());
    weights.resize(pairs.size(), 0.0f);
    for (size_t i = 0; i < pairs.size(); i++) {
        points[i] = untangling->ef_pair_pos_3d[pairs[i]];
        weights[i] = untangling->ef_pair_curve_length[pairs[i]];
    }
}

// Combo k stands for combo_dirs[k], so the directions must be in place first. All arrays filled
// here are parallel and get one entry per direction.
void prp_initialize_runtime_combo_state(PrpStandardContourRuntime& runtime) {
    const size_t n = runtime.combo_dirs.size();
    runtime.combo_ids.resize(n);
    for (size_t k = 0; k < n; k++) runtime.combo_ids[k] = uint32_t(k);
    runtime.combo_terminal.assign(n, 0);
    runtime.objective_pruned.assign(n, 0);
    // Rebuilt rather than assigned so that earlier hit lists are freed.
    runtime.combo_results.clear();
    runtime.combo_results.resize(n);
    runtime.combo_present.assign(n, 0);
}

void prp_initialize_runtime_adaptive_state(PrpStandardContourRuntime& runtime) {
    // The limit is the largest hop even where the starting level lies above it: a largest hop of 2
    // gives limit 2 and level 3.
    runtime.kring_limit = runtime.max_boundary_hop;
    for (uint32_t s = 0; s < 2; s++) {
        const uint32_t m = runtime.max_boundary_hop[s];
        uint32_t level = min_initial_kring;
        // A largest hop of 0 means the boundary reaches no further vertex, and the minimum level
        // stands.
        if (m != 0) {
            const auto root = uint32_t(std::ceil(std::sqrt(float(runtime.boundary_verts[s].size()))));
            // With 100 boundary vertices the root is 10: a largest hop of 40 gives level 10, one
            // of 6 gives 6, and one of 2 is raised to 3.
            level = std::max(min_initial_kring, std::min(m, root));
        }
        runtime.kring[s] = runtime.initial_kring[s] = level;
    }
}

bool prp_initialize_runtime_identity_and_geometry(PrpStandardContourRuntime& runtime, uint32_t contour,
                                                  const std::vector<uint32_t>& pairs,
                                                  const CollisionData<std::vector>* collision,
                                                  const UntanglingData<std::vector>* untangling,
                                                  const MeshData<std::vector>* mesh,
                                                  const PrpRaycastingDirections& raycasting_directions,
                                                  const std::vector<uint8_t>* pair_side_flips,
                                                  std::vector<std::array<uint32_t, 2>>* contour_object_ids,
                                                  std::vector<std::array<uint32_t, 2>>* contour_component_ids,
                                                  PrpBoundaryTableForm form) {
    runtime.contour_idx = contour;
    runtime.ef_pair_ids = pairs;
    if (pairs.empty()) return true;
    // A null list is allowed and simply not written. The sizes are tested before the pairs are
    // walked, so the writes further down need no check.
    for (const auto* list : {contour_object_ids, contour_component_ids})
        if (list && contour >= list->size())
            fatal("PRP contour {} has no entry in an identity list of {} contours.", contour, list->size());

    // Every pair must join the same two sides: a contour that reaches a third
    // object or component has no side identity to measure distances in.
    Identity identity;
    for (size_t i = 0; i < pairs.size(); i++) {
        const uint32_t p = pairs[i];
        if (p >= collision->narrow_phase_list_ef.size() || p >= untangling->ef_pair_mesh_index.size())
            fatal("EF pair {} of contour {} is beyond the {} EF pairs and {} side labels.", p, contour,
                  collision->narrow_phase_list_ef.size(), untangling->ef_pair_mesh_index.size());
        const Identity of_pair = prp_get_contour_side_identity(
            collision->narrow_phase_list_ef[p], pair_side(untangling, pair_side_flips, i, p), mesh);
        // The first pair sets the reference and the comparison is ordered: objects (3, 7) and (7,
        // 3) differ. Side labels, after flips, must therefore be consistent along the contour.
        if (i == 0) {
            identity = of_pair;
        } else if (of_pair != identity) {
            tavra::log_warning(
                "PRP contour {} is skipped: its EF pair {} joins objects ({}, {}), components ({}, {}), its first "
                "pair {} objects ({}, {}), components ({}, {}).",
                contour, p, of_pair.first[0], of_pair.first[1], of_pair.second[0], of_pair.second[1], pairs[0],
                identity.first[0], identity.first[1], identity.second[0], identity.second[1]);
            // Returns before the identity lists are written, so the entries of a skipped contour
            // keep whatever the caller put there.
            return false;
        }
    }
    const auto [objects, components] = identity;
    runtime.object_id = objects;
    runtime.component_id = components;
    if (contour_object_ids) (*contour_object_ids)[contour] = objects;
    if (contour_component_ids) (*contour_component_ids)[contour] = components;

    const bool dense = form == PrpBoundaryTableForm::dense;
    prp_initialize_runtime_candidate_ranges(runtime, mesh, dense);
    // Must precede the distances, which start from these vertices, and the directions, which
    // receive them as input.
    prp_initialize_runtime_boundary_primitives(runtime, pairs, collision, untangling, pair_side_flips);
    if (dense)
        calculate_hop_dist_and_geom_dist_in_mesh(runtime.boundary_hops, runtime.boundary_dists,
                                                 runtime.max_boundary_hop, runtime.min_boundary_separation,
                                                 runtime.max_boundary_separation, mesh, runtime.boundary_verts,
                                                 runtime.object_id);
    else
        prp_initialize_runtime_sparse_distances(runtime, mesh, form == PrpBoundaryTableForm::sparse_with_separations);
    {
        std::vector<tavra::float3> points;
        std::vector<float> weights;
        prp_build_runtime_contour_points(pairs, untangling, points, weights);
        // The callback decides the number of combos; an empty result leaves the contour with none.
        runtime.combo_dirs = raycasting_directions(points, weights, runtime.boundary_verts);
    }
    prp_initialize_runtime_combo_state(runtime);
    // Comes after the distances because it reads max_boundary_hop. In the sparse form that is the
    // level grown so far, not the largest hop of the whole object.
    prp_initialize_runtime_adaptive_state(runtime);
    return true;
}

}  // namespace qlt

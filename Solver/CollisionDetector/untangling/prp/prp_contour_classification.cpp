/*
 * Turns the EF pairs of the intersection contours into a shape code per contour and a list of
 * touching contour sides per vertex, and refreshes the host normals. Classification walks one
 * contour's pairs, counts loop vertices and boundary pairs, and leaves the choice of code to a
 * helper that sees only those counts, two side labels and a closed flag. The vertex lists are
 * filled from the pairs in parallel and then put in order. The functions share no state of their
 * own and work only on the lists passed in.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/prp/device/prp_normals.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

constexpr uint32_t prp_no_contour = 0xFFFFFFFFu;

// The closed flag is read only without boundary pairs, and the labels only for two boundary pairs
// without a loop. Combinations not listed here, such as three boundary pairs, end as Undefined.
uint32_t contour_type_from_counts(size_t boundary, size_t loops, bool closed, uint32_t first_label,
                                  uint32_t second_label) {
    if (boundary == 0) {
        // Must come before the lookup: the table has entries for 0, 1 and 2 loops only, so a third
        // loop would index past its end.
        if (loops > 2 || !closed) return uint32_t(ContourType::Undefined);
        const ContourType by_loops[3] = {ContourType::Closed, ContourType::Eight, ContourType::LL};
        return uint32_t(by_loops[loops]);
    }
    if (loops == 0 && boundary == 2)
        return uint32_t(first_label == second_label ? ContourType::BBII : ContourType::BIBI);
    if (loops == 1 && boundary == 1) return uint32_t(ContourType::BLI);
    if (loops == 1 && boundary == 2) return uint32_t(ContourType::Cross);
    return uint32_t(ContourType::Undefined);
}

}  // namespace

uint32_t classify_contour_type(const std::vector<CollisionPair::EfPair>& pairs,
                               const std::vector<uint32_t>& side_labels,
                               const std::vector<std::vector<uint32_t>>& pair_adjacency,
                               const std::vector<uint8_t>& pair_boundary_edge_flags,
                               std::vector<uint8_t>& loop_boundary_bytes, const std::vector<uint32_t>& contour_pairs,
                               uint32_t /*contour_index*/) {
    // Without this exit an empty contour would still come out as Closed, through zero counts and
    // the initial closed flag.
    if (contour_pairs.empty()) return uint32_t(ContourType::Closed);
    size_t loops = 0;
    // Only the first two boundary pairs' labels decide anything.
    size_t boundary = 0;
    uint32_t boundary_labels[2] = {0, 0};
    bool closed = true;
    const auto add_boundary = [&](uint32_t p) {
        // The count goes on past two while the labels stop, so a third boundary pair cannot write
        // outside the array but still turns the result into Undefined.
        if (boundary < 2) boundary_labels[boundary] = side_labels[p];
        ++boundary;
        closed = false;
    };
    // One pair id indexes all four lists, so the shortest of them sets the valid range.
    const size_t pair_lists = std::min({pairs.size(), side_labels.size(), pair_adjacency.size(),
                                        pair_boundary_edge_flags.size()});
    for (const uint32_t p : contour_pairs) {
        if (p >= pair_lists) fatal("Contour pair {} out of range {}.", p, pair_lists);
        const bool on_boundary = pair_boundary_edge_flags[p] != 0;
        if (prp_is_loop_vertex_pair(pairs[p])) {
            // A loop pair on a boundary raises both counts: if it is the only special pair of its
            // contour, loops = 1 and boundary = 1 give BLI.
            ++loops;
            loop_boundary_bytes.push_back(on_boundary ? 1 : 0);
            if (on_boundary) add_boundary(p);
        } else if (on_boundary) {
            add_boundary(p);
        } else if (pair_adjacency[p].size() == 1) {
            // A single neighbour means the chain stops here. This lowers the closed flag without
            // counting as a boundary, so a contour with such an end and no boundary pairs is
            // Undefined.
            closed = false;
        }
    }
    return contour_type_from_counts(boundary, loops, closed, boundary_labels[0], boundary_labels[1]);
}

void prp_compute_host_normals(const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim,
                              std::vector<tavra::float3>& face_normals, std::vector<tavra::float3>& edge_normals,
                              std::vector<tavra::float3>& vert_normals) {
    ScopedPRPProfile scope("utils.compute_normals");
    // The lists are the pass's own, sized once by its driver: a different size
    // here means a stale list, which must not be silently regrown per pass.
    if (face_normals.size() != mesh->num_faces || edge_normals.size() != mesh->num_edges ||
        vert_normals.size() != mesh->num_verts)
        fatal("PRP normal lists hold {} / {} / {} entries for {} faces, {} edges and {} vertices.",
              face_normals.size(), edge_normals.size(), vert_normals.size(), mesh->num_faces, mesh->num_edges,
              mesh->num_verts);
    host_compute_prp_normals(*mesh, sim->sa_x, face_normals, edge_normals, vert_normals);
}

void prp_build_vertex_boundary_flags(const CollisionData<std::vector>* collision,
                                     const UntanglingData<std::vector>* untangling,
                                     const MeshData<std::vector>* mesh,
                                     std::vector<std::vector<uint32_t>>& vert_boundary_keys) {
    ScopedPRPProfile scope("utils.compute_vert_in_boundary_flag");
    const uint32_t n = collision->narrow_phase_collision_count[1];
    const auto& pairs = collision->narrow_phase_list_ef;
    const auto& contour_ids = untangling->ef_pair_contour_index;
    const auto& side_labels = untangling->ef_pair_mesh_index;
    // Only the first n entries are read, so longer lists are accepted.
    if (pairs.size() < n || contour_ids.size() < n || side_labels.size() < n)
        fatal("Vertex boundary keys over {} EF pairs with {} pairs, {} contour ids and {} side labels.", n,
              pairs.size(), contour_ids.size(), side_labels.size());
    // Pairs handled by different tasks can share a vertex, so the buckets have to accept
    // concurrent appends.
    ConcurrentNestedVector<uint32_t> buckets(mesh->num_verts);
    const auto fill_vertex_boundary_keys_task = [&](uint32_t i) {
        const CollisionPair::EfPair& pair = pairs[i];
        // A pair left outside every contour has no side: 2 * 0xFFFFFFFF would
        // wrap onto a real contour's key.
        if (prp_is_loop_vertex_pair(pair) || contour_ids[i] == prp_no_contour) return;
        // A label beyond 0 / 1 would give another contour's key.
        if (side_labels[i] > 1)
            fatal("EF pair {} of contour {} has invalid side label {}.", i, contour_ids[i], side_labels[i]);
        // For contour 3 and label 1 the key is 7: the pair's edge vertices get 7 and its face
        // vertices 7 ^ 1 = 6, the other side of the same contour.
        const uint32_t key = 2u * contour_ids[i] + side_labels[i];
        // Indices 0 and 1 are the edge's vertices, 2 to 4 the face's. The mask removes the flag
        // bit, which would otherwise push the bucket index far out of range.
        for (uint32_t j = 0; j < 5; ++j)
            buckets.push_back(pair.indices[j] & prp_ef_vertex_id_mask, j < 2 ? key : key ^ 1u);
    };
    CpuParallel::parallel_for(0, n, fill_vertex_boundary_keys_task);
    vert_boundary_keys = buckets.take_buckets();
    // Appends land in lock order; sorting makes the lists independent of it.
    const auto sort_vertex_boundary_keys_task = [&](uint32_t v) {
        auto& keys = vert_boundary_keys[v];
        std::sort(keys.begin(), keys.end());
        // std::unique drops only adjacent repeats, so it relies on the sort above. Repeats are
        // normal, since neighbouring pairs of a contour can share vertices.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    };
    // Runs after the fill has finished. Each task changes only its own vertex's list, so no
    // locking is needed.
    CpuParallel::parallel_for(0, uint32_t(vert_boundary_keys.size()), sort_vertex_boundary_keys_task);
}

}  // namespace qlt

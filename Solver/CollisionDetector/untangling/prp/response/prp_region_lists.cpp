/*
 * Collects, for each mesh vertex, the codes of the contour sides it touches and hands them on to
 * edges and faces. Two parallel passes, one over the response pairs and one over the EF pairs,
 * append codes to shared per-vertex buckets. The buckets are then sorted and stripped of
 * duplicates, which has to happen before the edge and face unions because these merge ascending
 * lists. Finally the three sets of lists are packed and stored in the untangling record.
 */
#include "Solver/CollisionDetector/untangling/prp/response/prp_region_lists.h"

#include <algorithm>
#include <iterator>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

// Contour index of an EF pair that belongs to no contour; such pairs add no code.
constexpr uint32_t no_contour = 0xFFFFFFFFu;

// The ascending union of the vertices' code lists.
template <size_t N>
void union_of_vertices(std::vector<uint32_t>& out, const std::vector<std::vector<uint32_t>>& vert_codes,
                       const std::array<uint32_t, N>& verts) {
    // Starts from the first vertex's list and merges in the others one at a time. Inputs must be
    // ascending and free of duplicates; a code present in both lists is then kept once, so {2, 5}
    // and {2, 7} give {2, 5, 7}.
    out = vert_codes[verts[0]];
    std::vector<uint32_t> merged;
    for (size_t k = 1; k < N; k++) {
        merged.clear();
        const auto& other = vert_codes[verts[k]];
        std::set_union(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(merged));
        out.swap(merged);
    }
}

}  // namespace

// Sizes are checked before any task starts, since the tasks index these arrays without further
// bounds checks.
void host_apply_untangling_constraint(const std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                      const std::vector<tavra::uint4>& indices,
                                      const std::vector<tavra::uint2>& ef_indices, const MeshData<std::vector>* mesh,
                                      UntanglingData<std::vector>* untangling) {
    if (pairs.size() != indices.size())
        fatal("PRP response pair/index count mismatch before CCD cull upload: {} pairs vs {} indices.", pairs.size(),
              indices.size());
    ScopedPRPProfile scope("upload_vertex_region_indices");
    const auto& labels = untangling->ef_pair_mesh_index;
    const auto& contours = untangling->ef_pair_contour_index;
    const uint32_t n_ef = uint32_t(labels.size());
    if (ef_indices.size() < n_ef || contours.size() < n_ef)
        fatal("EF region upload expects {} pair indices and contour indices, got {} EF indices and {} contour indices.",
              n_ef, ef_indices.size(), contours.size());
    ConcurrentNestedVector<uint32_t> buckets(mesh->num_verts);
    constexpr uint32_t mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;

    const auto collect_pair_region_codes_task = [&](uint32_t k) {
        const tavra::uint4 rec = indices[k];
        // Drops the direction class held between the contour and the side bit. With contour 5 and
        // side 1, g is 11 and h is 10, the opposite side of the same contour.
        const uint32_t g = 2u * (rec.z >> 9) + (rec.z & 1u), h = g ^ 1u;
        // Per kind, which of the pair's four vertices lie on the hit's own side.
        static constexpr bool own_side[3][4] = {{true, false, false, false},  // VF: ray vertex, hit face
                                                {false, true, true, true},    // FV: hit vertex, ray face
                                                {true, true, false, false}};  // EE: source edge, hit edge
        if (rec.w > 2) fatal("PRP response pair {} has unknown kind {}.", k, rec.w);
        // The ray's primitive gets g and the hit primitive h, whichever of them comes first in the
        // pair. The mask removes the type bit that one of the four indices carries, which would
        // otherwise spoil the bucket index.
        for (uint32_t j = 0; j < 4; j++) buckets.push_back(pairs[k].indices[j] & mask, own_side[rec.w][j] ? g : h);
    };
    CpuParallel::parallel_for(0, uint32_t(pairs.size()), collect_pair_region_codes_task);

    const auto collect_ef_pair_region_codes_task = [&](uint32_t i) {
        // A pair outside every contour has no side: 2 * 0xFFFFFFFF would
        // wrap onto a real contour's code.
        if (contours[i] == no_contour) return;
        if (labels[i] > 1) fatal("EF pair {} of contour {} has invalid side label {}.", i, contours[i], labels[i]);
        // For contour 3 and label 1 the edge's vertices get code 7 and the face's vertices get 6,
        // as flipping the lowest bit switches sides.
        const uint32_t code = 2u * contours[i] + labels[i];
        const tavra::uint2 e = mesh->sa_edges[ef_indices[i].x];
        const tavra::uint3 f = mesh->sa_faces[ef_indices[i].y];
        for (const uint32_t v : {e.x, e.y}) buckets.push_back(v, code);
        for (const uint32_t v : {f.x, f.y, f.z}) buckets.push_back(v, code ^ 1u);
    };
    CpuParallel::parallel_for(0, n_ef, collect_ef_pair_region_codes_task);

    std::vector<std::vector<uint32_t>> vert_codes = buckets.take_buckets();
    // Appends land in lock order; sorting makes the lists independent of it.
    const auto sort_vertex_region_codes_task = [&](uint32_t v) {
        auto& codes = vert_codes[v];
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    };
    CpuParallel::parallel_for(0, uint32_t(vert_codes.size()), sort_vertex_region_codes_task, 32);

    // An edge or face takes a code as soon as one of its vertices has it, so it can hold both
    // codes of one contour. Each task writes just its own entry and reads the finished vertex
    // lists, so no locking is needed here.
    std::vector<std::vector<uint32_t>> face_codes(mesh->num_faces), edge_codes(mesh->num_edges);
    const auto collect_face_region_codes_task = [&](uint32_t f) {
        const tavra::uint3 v = mesh->sa_faces[f];
        union_of_vertices<3>(face_codes[f], vert_codes, {v.x, v.y, v.z});
    };
    CpuParallel::parallel_for(0, mesh->num_faces, collect_face_region_codes_task, 32);
    const auto collect_edge_region_codes_task = [&](uint32_t e) {
        const tavra::uint2 v = mesh->sa_edges[e];
        union_of_vertices<2>(edge_codes[e], vert_codes, {v.x, v.y});
    };
    CpuParallel::parallel_for(0, mesh->num_edges, collect_edge_region_codes_task, 32);

    untangling->vert_region_indices_csr = ef_adjacency::build_region_csr(vert_codes);
    untangling->edge_region_indices_csr = ef_adjacency::build_region_csr(edge_codes);
    untangling->face_region_indices_csr = ef_adjacency::build_region_csr(face_codes);
}

}  // namespace qlt

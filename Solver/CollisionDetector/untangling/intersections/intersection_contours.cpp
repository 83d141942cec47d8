/*
 * Splits the EF pair graph into contours, gives every pair a side label and classifies each
 * contour. Construction first derives a flip for each adjacency entry by comparing the faces of
 * the two pairs, and the flood fill turns adjacency and flips into member lists and labels.
 * Classification then reads those results along with boundary flags and the loop-vertex pairs, so
 * it has to run after construction. Both stages share the host untangling record and rely on the
 * pair count and adjacency lists agreeing, with loop-vertex pairs at the end of the list.
 */
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"

#include <array>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/logging.h"

namespace qlt {

// Depth-first search with an explicit stack. Neighbour indices must be below the number of lists,
// flips[c] must be as long as adjacency[c], and links must run both ways, or one component could
// be split according to where the search starts.
std::vector<std::vector<uint32_t>> contour_flood_filling_template(const std::vector<std::vector<uint32_t>>& adjacency,
                                                                  const std::vector<std::vector<uint32_t>>& flips,
                                                                  std::vector<uint32_t>& labels) {
    const uint32_t m = uint32_t(adjacency.size());
    std::vector<std::vector<uint32_t>> contours;
    if (m == 0) {
        labels.clear();
        return contours;
    }
    // One bit per pair, rounded up to whole words: 65 pairs take two.
    std::vector<uint64_t> visited((m + 63) / 64, 0);
    auto seen = [&](uint32_t p) { return (visited[p / 64] >> (p % 64)) & 1u; };
    auto mark = [&](uint32_t p) { visited[p / 64] |= uint64_t(1) << (p % 64); };
    labels.assign(m, 0xFFFFFFFFu);
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    for (uint32_t start = 0; start < m; start++) {
        if (seen(start)) continue;
        mark(start);
        std::vector<uint32_t> members{start};
        labels[start] = 0;
        stack.assign(1, {start, 0u});
        while (!stack.empty()) {
            // The entry is copied, so it stays valid after the pop.
            const auto [c, label] = stack.back();
            stack.pop_back();
            for (size_t j = 0; j < adjacency[c].size(); j++) {
                const uint32_t q = adjacency[c][j];
                if (seen(q)) continue;
                // Marked when pushed, not when popped; otherwise a pair next to two stacked pairs
                // would be listed twice.
                mark(q);
                // Counts flips along the path and is reduced to parity only at the end: three
                // flips in a row give 1, 2, 3 and finally 1, 0, 1. A neighbour already seen keeps
                // its first label, even if this path would give another.
                const uint32_t l = label + flips[c][j];
                labels[q] = l;
                stack.push_back({q, l});
                members.push_back(q);
            }
        }
        contours.push_back(std::move(members));
    }
    for (uint32_t& l : labels) l &= 1u;
    return contours;
}

// Needs one adjacency list per live pair, as the host preprocessing leaves them; a differing count
// is fatal.
void intersection_contour_construction_from_ext_adjacent(UntanglingData<std::vector>* untangling,
                                                         CollisionData<std::vector>* collision) {
    UntanglingData<std::vector>& u = *untangling;
    const uint32_t n = collision->narrow_phase_collision_count[1];
    const auto& pairs = collision->narrow_phase_list_ef;
    const uint32_t mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;
    if (u.ef_pair_adj_pairs_ext.size() != n)
        fatal("Contour construction over {} pairs with {} adjacency lists", n, u.ef_pair_adj_pairs_ext.size());
    u.intersection_contours.clear();
    u.ef_pair_contour_index.clear();
    u.ef_pair_mesh_index.clear();
    u.ef_pair_adj_side_flip.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        const auto& list = u.ef_pair_adj_pairs_ext[i];
        std::vector<uint32_t>& flip = u.ef_pair_adj_side_flip[i];
        flip.resize(list.size());
        for (size_t j = 0; j < list.size(); j++) {
            // Slots 2 to 4 are the face vertices, compared slot by slot. Faces {1, 2, 3} and {1,
            // 2, 3} give no flip, while {1, 2, 3} and {2, 3, 1} do, so the stored vertex order
            // matters.
            bool differ = false;
            for (uint32_t k = 2; k < 5; k++)
                differ = differ || (pairs[list[j]].indices[k] & mask) != (pairs[i].indices[k] & mask);
            flip[j] = differ ? 1u : 0u;
        }
    }
    u.intersection_contours = contour_flood_filling_template(u.ef_pair_adj_pairs_ext, u.ef_pair_adj_side_flip,
                                                             u.ef_pair_mesh_index);
    // Every pair belongs to exactly one contour, so the loop below replaces each of these
    // placeholders.
    u.ef_pair_contour_index.assign(n, 0xFFFFFFFFu);
    for (uint32_t k = 0; k < u.intersection_contours.size(); k++)
        for (uint32_t p : u.intersection_contours[k]) u.ef_pair_contour_index[p] = k;
}

// Decides by the number of boundary pairs B and loop-vertex pairs L. Combinations without a
// branch, such as B = 1 with L = 0 or B = 0 with L = 3, stay Undefined with neither side closed.
ContourInfo identify_contour_type(const std::vector<uint8_t>& boundary_flags, const std::vector<uint32_t>& labels,
                                  const std::vector<std::vector<uint32_t>>& contours, uint32_t first_loop_pair,
                                  uint32_t k) {
    ContourInfo info;
    const std::vector<uint32_t>& C = contours[k];
    info.pair_count = uint32_t(C.size());
    for (uint32_t p : C) {
        // The two tests are independent: a loop-vertex pair on a boundary edge counts in both B
        // and L.
        if (p >= first_loop_pair) {
            info.loop_pairs.push_back(p);
            info.loop_pair_boundary_flags.push_back(boundary_flags[p]);
        }
        if (boundary_flags[p]) info.boundary_pairs.push_back(p);
    }
    const size_t B = info.boundary_pairs.size(), L = info.loop_pairs.size();
    // The label of the first boundary pair selects the one side set in own: label 1 gives {false,
    // true}. Without boundary pairs the value goes unused.
    const uint32_t side = B ? labels[info.boundary_pairs[0]] : 0u;
    const std::array<bool, 2> both{true, true}, none{false, false}, own{side == 0, side == 1};
    info.type = ContourType::Undefined;
    info.mesh_closed = none;
    if (B == 0 && L <= 2) {
        info.type = L == 0 ? ContourType::Closed : L == 1 ? ContourType::Eight : ContourType::LL;
        info.mesh_closed = both;
    } else if (B == 1 && L == 1) {
        info.type = ContourType::BLI;
    } else if (B == 2 && L == 0) {
        // Labels 0 and 0 give BBII with mesh_closed {true, false}; labels 0 and 1 give BIBI with
        // neither side closed.
        const bool same = labels[info.boundary_pairs[0]] == labels[info.boundary_pairs[1]];
        info.type = same ? ContourType::BBII : ContourType::BIBI;
        info.mesh_closed = same ? own : none;
    } else if (B == 2 && L == 1) {
        info.type = ContourType::Cross;
        info.mesh_closed = own;
    }
    return info;
}

const char* contour_type_name(ContourType type) {
    // Indexed by the numeric value of the type, so the order must follow the enum.
    static constexpr const char* names[] = {"Undifined", "Closed", "Eight ", "LL    ",
                                            "BLI   ",    "Cross ", "BIBI  ", "BBII  "};
    return names[uint32_t(type)];
}

void IntersectionResolver::host_identify_contour_type(const tavra::compute::Device&, tavra::compute::Stream&) {
    UntanglingData<std::vector>& u = *host_untangling_data;
    const CollisionData<std::vector>& c = *host_collision_data;
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const uint32_t n = c.narrow_phase_collision_count[1];
    // The loop-vertex pairs are the tail of the list: 12 pairs of which 2 are loop-vertex pairs
    // give 10.
    const uint32_t first_loop_pair = n - uint32_t(u.loop_vertex_pairs.size());
    std::vector<uint8_t> boundary(n);
    CpuParallel::parallel_for(0, n, [&](uint32_t i) {
        // The x of a key is a mesh edge, which is a boundary when it has at most one adjacent
        // face. Appended loop-vertex pairs are judged by the key of their detection.
        boundary[i] = mesh.edge_adj_faces[c.narrow_phase_list_ef_indices[i].x].size() <= 1 ? 1 : 0;
    });
    if (u.contour_count.empty()) u.contour_count.resize(1);
    const uint32_t K = uint32_t(u.intersection_contours.size());
    u.contour_count[0] = K;
    u.contour_infos.resize(K);
    // One bin per type name; a new type needs this size, the loop below and the name table
    // extended together.
    std::array<uint32_t, 8> histogram{};
    for (uint32_t k = 0; k < K; k++) {
        u.contour_infos[k] = identify_contour_type(boundary, u.ef_pair_mesh_index, u.intersection_contours,
                                                   first_loop_pair, k);
        histogram[uint32_t(u.contour_infos[k].type)]++;
    }
    for (uint32_t t = 0; t < 8; t++)
        if (histogram[t]) tavra::log_info("Contour type {:10} count: {}", contour_type_name(ContourType(t)), histogram[t]);
}

}  // namespace qlt

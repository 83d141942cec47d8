/*
 * Chooses one response per contour, finds contours whose responses overlap, and re-scores the
 * chosen hits. Selection comes first, since the other steps read or change its results. The chosen
 * hits and per-vertex side codes then yield a graph of adjacent contours with their areas, from
 * which a greedy pass names the contours that give way to larger neighbours. Clearing such a
 * contour empties its hit list, so no response pairs are built from it. Finalizing recomputes the
 * stored depth, area, cost and coverage from the hits themselves. Results, graph and areas are all
 * indexed by contour number.
 */
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/CollisionDetector/untangling/prp/prp_debug_statistics.h"
#include "Solver/Core/errors.h"

namespace qlt {

namespace {

using RayCasting::HitInfo;

// The key list shared by every listed vertex.
std::vector<uint32_t> common_keys(const uint32_t* verts, uint32_t count,
                                  const std::vector<std::vector<uint32_t>>& keys) {
    // A vertex beyond the table counts as having no keys, which makes the whole intersection
    // empty.
    const auto keys_of = [&](uint32_t v) { return v < keys.size() ? keys[v] : std::vector<uint32_t>{}; };
    // The first vertex is read unconditionally, so count must be at least 1.
    std::vector<uint32_t> common = keys_of(verts[0]);
    for (uint32_t k = 1; k < count && !common.empty(); k++)
        common = SetOperation::get_elements_in_both_A_and_B(common, keys_of(verts[k]));
    return common;
}

// Fatal checks of a selected hit list and its contour's EF pairs before
// they are re-scored.
void check_finalize_inputs(const std::vector<HitInfo>& hits, const std::vector<uint32_t>& anchors,
                           const UntanglingData<std::vector>* untangling, const CollisionData<std::vector>* collision,
                           uint32_t num_verts) {
    // The scoring that follows uses these vertex ids as array indices, so a bad id has to stop the
    // run here. Just the entries that the hit type really uses are tested; the rest of the
    // fixed-size arrays may hold anything.
    for (const HitInfo& h : hits) {
        if (h.side != 0 && h.side != 1) fatal("Finalized PRP Hit has invalid source mesh role {}.", h.side);
        const PrpHitVertexCounts n = prp_hit_vertex_counts(h.type);
        for (uint32_t k = 0; k < n.src; k++)
            if (h.src_verts[k] >= num_verts)
                fatal("Finalized PRP source vertex {} exceeds vertex count {}.", h.src_verts[k], num_verts);
        for (uint32_t k = 0; k < n.dst; k++)
            if (h.dst_verts[k] >= num_verts)
                fatal("Finalized PRP target vertex {} exceeds vertex count {}.", h.dst_verts[k], num_verts);
    }
    for (const uint32_t w : anchors) {
        if (w >= untangling->ef_pair_mesh_index.size() || w >= collision->narrow_phase_list_ef.size())
            fatal("Finalized PRP contour pair {} exceeds EF storage.", w);
        const uint32_t label = untangling->ef_pair_mesh_index[w];
        if (label > 1) fatal("Finalized PRP EF pair {} has invalid mesh role {}.", w, label);
        // The top bit is masked off before the range test, because a flag stored there would make
        // a valid id look far too large.
        for (const uint32_t id : collision->narrow_phase_list_ef[w].indices)
            if ((id & 0x7FFFFFFFu) >= num_verts)
                fatal("Finalized PRP EF pair {} references a vertex outside {} vertices.", w, num_verts);
    }
}

}  // namespace

namespace SetOperation {

// Both inputs must be sorted ascending; the result is ascending too, so calls can be chained as
// common_keys does.
std::vector<uint32_t> get_elements_in_both_A_and_B(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B) {
    std::vector<uint32_t> out;
    std::set_intersection(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(out));
    return out;
}

// Needs ascending inputs and keeps A's order, which get_adj_contours relies on for its binary
// search.
std::vector<uint32_t> A_remove_B(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B) {
    std::vector<uint32_t> out;
    std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(out));
    return out;
}

}  // namespace SetOperation

// Replaces the entry of each listed contour and leaves the others as they were. An index beyond
// either list is fatal.
void select_runtime_best_results(std::vector<PRPMinContourHitInfo>& selected,
                                 std::vector<SceneParams::PRPDebugInfo>& debug_infos,
                                 const std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint32_t>& contours, bool accumulate) {
    SceneParams& params = *get_scene_params();
    uint32_t responses = 0, no_responses = 0;
    for (const uint32_t c : contours) {
        if (c >= runtimes.size() || c >= selected.size())
            fatal("PRP selection of contour {} with {} runtimes and {} results.", c, runtimes.size(), selected.size());
        const PrpStandardContourRuntime& r = runtimes[c];
        const auto best = find_best_result_in_combo_results(r.combo_results);
        if (best == r.combo_results.end()) {
            // Having no selectable result is accepted just when the search reports its expansion
            // as exhausted; otherwise the search stopped early, and going on would silently drop
            // the contour's response.
            if (!r.expansion_exhausted)
                fatal("PRP contour {} has no selectable response without an explicit no-response terminal state.",
                      r.contour_idx);
            no_responses++;
            // The entry is reset first so that no hits from an earlier selection remain, and then
            // marked terminal so that finalizing skips it.
            selected[c] = PRPMinContourHitInfo{};
            selected[c].contour_idx = c;
            selected[c].terminal = true;
        } else {
            responses++;
            selected[c] = *best;
        }
        if (params.prp_debug && c < debug_infos.size()) export_runtime_combo_debug(r, debug_infos[c]);
    }
    auto& u = params.prp_debug_info.uint_stats;
    uint32_t& response_count = u["prp_response_contour_count"];
    uint32_t& no_response_count = u["prp_no_response_contour_count"];
    // With accumulate the counts add up over several calls that each handle part of the contours;
    // without it the call overwrites the earlier totals.
    response_count = accumulate ? response_count + responses : responses;
    no_response_count = accumulate ? no_response_count + no_responses : no_responses;
}

// Another contour is adjacent when all source vertices of the hit share one of its sides and all
// target vertices share the opposite side. For contour 3, source keys {6, 10} and target keys {7,
// 11} leave 10 and 11 once 6 and 7 are removed, so contour 5 is returned. The key lists must be
// ascending.
std::vector<uint32_t> get_adj_contours(const HitInfo& hit, const std::vector<std::vector<uint32_t>>& vertex_keys,
                                       uint32_t contour) {
    const PrpHitVertexCounts n = prp_hit_vertex_counts(hit.type);
    if (n.src == 0) return {};
    // The hit's own contour is taken out up front, since its two sides would otherwise match and
    // be reported as a neighbour.
    const std::vector<uint32_t> own{2u * contour, 2u * contour + 1u};
    const std::vector<uint32_t> S = SetOperation::A_remove_B(common_keys(hit.src_verts, n.src, vertex_keys), own);
    const std::vector<uint32_t> T = SetOperation::A_remove_B(common_keys(hit.dst_verts, n.dst, vertex_keys), own);
    std::vector<uint32_t> out;
    for (const uint32_t k : S)
        if (std::binary_search(T.begin(), T.end(), k ^ 1u) && (out.empty() || out.back() != k / 2)) out.push_back(k / 2);
    return out;
}

// Fills the graph and areas for the listed contours; the entries of others keep their old values.
// Edges are directed: c lists k because of c's own hits, and k need not list c.
void prp_capture_pre_finalize_contour_merge_data(std::vector<std::vector<uint32_t>>& adjacency,
                                                 std::vector<float>& areas,
                                                 const std::vector<PRPMinContourHitInfo>& selected,
                                                 const std::vector<uint32_t>& contours,
                                                 const std::vector<std::vector<uint32_t>>& vertex_keys,
                                                 const std::vector<std::array<uint32_t, 2>>& object_ids) {
    const size_t n = selected.size();
    if (adjacency.size() != n || areas.size() != n || object_ids.size() != n)
        fatal("Pre-finalize contour merge storage mismatch: selected {}, adjacency {}, area {}, object ids {}.", n,
              adjacency.size(), areas.size(), object_ids.size());
    constexpr uint32_t none = 0xFFFFFFFFu;
    // Unresolved object ids are excluded explicitly, since two contours that both lack an id would
    // otherwise compare as equal.
    const auto resolved = [&](uint32_t c) { return object_ids[c][0] != none && object_ids[c][1] != none; };
    for (const uint32_t c : contours) {
        if (c >= n) fatal("Pre-finalize contour merge target {} exceeds contour count {}.", c, n);
        areas[c] = selected[c].area;
        // A set, because several hits often reach the same contour; it also gives the adjacency
        // list in ascending order.
        std::set<uint32_t> reached;
        const auto lo = [&](uint32_t k) { return std::min(object_ids[k][0], object_ids[k][1]); };
        const auto hi = [&](uint32_t k) { return std::max(object_ids[k][0], object_ids[k][1]); };
        for (const HitInfo& h : selected[c].hits)
            for (const uint32_t k : get_adj_contours(h, vertex_keys, c)) {
                if (k >= n) fatal("Contour {} pre-finalize Hit references adjacent contour {} outside {} contours.", c, k, n);
                // Contours are linked just when they lie between the same two objects, in either
                // order: ids {4, 2} and {2, 4} both reduce to 2 and 4.
                if (k != c && resolved(c) && resolved(k) && lo(c) == lo(k) && hi(c) == hi(k)) reached.insert(k);
            }
        adjacency[c].assign(reached.begin(), reached.end());
        // A warning: of adjacent contours, a smaller one may lose its response to a larger one.
        if (!adjacency[c].empty())
            tavra::log_warning("  => Contour {}: Found adjacent contours from pre-finalize ray-cast hits: {}", c,
                               adjacency[c]);
    }
}

// Overwrites the scores carried over from the search with values computed from the final hit list,
// so that later users see numbers matching the hits. Unlike selection, it skips an out-of-range
// contour without an error.
void prp_finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo>& selected,
                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                          const std::vector<uint32_t>& contours,
                                          const UntanglingData<std::vector>* untangling,
                                          const CollisionData<std::vector>* collision,
                                          const MeshData<std::vector>* mesh, const std::vector<float>& face_areas,
                                          const std::vector<float>& edge_areas, const std::vector<float>& vert_areas,
                                          const std::vector<tavra::float3>& face_normals,
                                          const std::vector<tavra::float3>& edge_normals,
                                          const std::vector<tavra::float3>& vert_normals) {
    SceneParams& params = *get_scene_params();
    for (const uint32_t c : contours) {
        if (c >= selected.size() || c >= runtimes.size()) continue;
        PRPMinContourHitInfo& r = selected[c];
        if (r.terminal) {
            if (!r.hits.empty())
                fatal("PRP no-response contour {} unexpectedly contains {} materialized Hits.", c, r.hits.size());
            continue;
        }
        // The old values are saved before the assignments below replace them; they serve the debug
        // output alone.
        const struct {
            uint32_t hits, covered;
            float coverage, depth, objective, cost;
        } pre{uint32_t(r.hits.size()), r.covered_anchor_count, r.coverage, r.depth, r.objective, r.cost};
        // Coverage is measured against the EF pairs of the contour's runtime, so runtimes must be
        // indexed in the same way as selected.
        const std::vector<uint32_t>& anchors = runtimes[c].ef_pair_ids;
        check_finalize_inputs(r.hits, anchors, untangling, collision, mesh->num_verts);
        const PRPPenetrationEval p = prp_eval_penetration_v2(r.hits, face_areas, edge_areas, vert_areas,
                                                             mesh->sa_vert_mass, face_normals, edge_normals,
                                                             vert_normals);
        r.volume = p.volume;
        r.depth = p.depth;
        r.objective = p.objective;
        r.area = p.area;
        r.cost = p.cost;
        r.hit_count = uint32_t(r.hits.size());
        // The lambda lets the coverage routine read hits by index without building another list.
        const PrpAnchorCoverage cov = prp_anchor_coverage(
            r.hits.size(), [&](size_t i) -> const HitInfo& { return r.hits[i]; }, anchors,
            collision->narrow_phase_list_ef, untangling->ef_pair_mesh_index, mesh->num_verts);
        r.covered_anchor_count = cov.covered;
        r.boundary_anchor_count = cov.anchors;
        r.coverage = cov.coverage;
        // The stored results are complete at this point, so the debug setting changes the log and
        // statistics but not the response.
        if (!params.prp_debug) continue;
        tavra::log_info(
            "  [Finalize response evaluation] Contour {}: hits {} -> {}, coverage {}/{} ({:.6f}) -> {}/{} ({:.6f}), "
            "depth {:.6e} -> {:.6e}, objective {:.6e} -> {:.6e}, cost {:.6e} -> {:.6e}.",
            c, pre.hits, r.hit_count, pre.covered, r.boundary_anchor_count, pre.coverage,
            r.covered_anchor_count, r.boundary_anchor_count, r.coverage, pre.depth, r.depth, pre.objective,
            r.objective, pre.cost, r.cost);
        auto& u = params.prp_debug_info.uint_stats;
        auto& f = params.prp_debug_info.float_stats;
        // The contour number in the key keeps the entries of different contours apart, for example
        // "prp.c7.finalize.post_hit_count".
        const std::string k = fmt::format("prp.c{}.finalize.", c);
        u[k + "pre_hit_count"] = pre.hits;
        u[k + "post_hit_count"] = r.hit_count;
        u[k + "pre_covered_anchor_count"] = pre.covered;
        u[k + "post_covered_anchor_count"] = r.covered_anchor_count;
        f[k + "pre_contour_coverage"] = pre.coverage;
        f[k + "post_contour_coverage"] = r.coverage;
        f[k + "pre_penetration_depth"] = pre.depth;
        f[k + "post_penetration_depth"] = r.depth;
        f[k + "pre_penetration_objective"] = pre.objective;
        f[k + "post_penetration_objective"] = r.objective;
        f[k + "pre_displacement_cost"] = pre.cost;
        f[k + "post_displacement_cost"] = r.cost;
    }
}

// Visits contours from largest to smallest area, and each one that is still kept suppresses its
// smaller active neighbours. With areas 5, 3, 2 and links 0 to 1 and 1 to 2, contour 0 suppresses
// 1, and contour 2 survives because 1 no longer counts. The result is in ascending index order.
std::vector<uint32_t> prp_select_pre_finalize_contours_to_suppress(const std::vector<std::vector<uint32_t>>& adjacency,
                                                                   const std::vector<float>& areas,
                                                                   const std::vector<uint32_t>& active) {
    const size_t n = adjacency.size();
    if (areas.size() != n)
        fatal("Pre-finalize contour merge area count {} does not match adjacency count {}.", areas.size(), n);
    std::vector<uint8_t> is_active(n, 0), suppressed(n, 0);
    std::vector<uint32_t> candidates;
    for (const uint32_t c : active) {
        if (c >= n) fatal("Active contour {} exceeds pre-finalize merge graph size {}.", c, n);
        if (is_active[c]) fatal("Active contour {} is duplicated in pre-finalize merge selection.", c);
        is_active[c] = 1;
        // A contour without neighbours of its own suppresses nobody, but being active it can still
        // be suppressed by a larger one that lists it.
        if (adjacency[c].empty()) continue;
        // A NaN would break the strict ordering that std::sort requires.
        if (!std::isfinite(areas[c]))
            fatal("Contour {} has non-finite pre-finalize penetration area {} during merge selection.", c, areas[c]);
        candidates.push_back(c);
    }
    // The visiting order: larger area first, equal areas by index.
    const auto before = [&](uint32_t a, uint32_t b) { return areas[a] > areas[b] || (areas[a] == areas[b] && a < b); };
    std::sort(candidates.begin(), candidates.end(), before);
    for (const uint32_t c : candidates) {
        // A suppressed contour has no response left, so it must not remove its neighbours'
        // responses as well.
        if (suppressed[c]) continue;
        for (const uint32_t k : adjacency[c]) {
            if (k >= n) fatal("Contour {} merge adjacency {} exceeds graph size {}.", c, k, n);
            // Only a contour that comes later: c itself keeps its response, and
            // one visited before c was kept or suppressed already.
            if (k != c && is_active[k] && before(c, k)) suppressed[k] = 1;
        }
    }
    std::vector<uint32_t> out;
    for (uint32_t c = 0; c < n; c++)
        if (suppressed[c]) out.push_back(c);
    return out;
}

// The fresh entry has no hits, so the pair builder skips it. The contour number is written back,
// but unlike a no-response result from selection the entry is not marked terminal here.
void prp_clear_suppressed_contour_response(PRPMinContourHitInfo& info, uint32_t contour) {
    info = PRPMinContourHitInfo{};
    info.contour_idx = contour;
}

}  // namespace qlt

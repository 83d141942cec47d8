/*
 * Gathers, for both sides of a contour, the vertices, edges and faces within a given number of
 * hops of the side's boundary, and turns them into the BVH nodes the ray queries may visit. An
 * optional filter then drops elements that lie closer to the other side's boundary than the
 * threshold tau allows, measured by rest distance, by current positions or by a blend of both.
 * Distances are cached in the runtime, so a rebuild at a larger level reuses them. Because of
 * these caches even the predicates modify the runtime, and one runtime must not be processed by
 * two threads at once.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"

#include <algorithm>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

// Keeps the denominator of the normalised difference above zero when a vertex lies on both
// boundaries.
constexpr float side_eps = 1e-6f;

bool finite3(const tavra::float3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

using Distance = PrpRestDistanceSearch::Distance;
// Passed as the bound when the caller needs the exact distance rather than a comparison.
constexpr float no_bound = std::numeric_limits<float>::infinity();

// r_t(v): the dense table where it reaches v, else the runtime's on-demand
// search (which may stop at `bound` with a lower bound), else the sparse
// pairs, else +inf.
Distance rest_boundary_distance(PrpStandardContourRuntime& r, uint32_t t, uint32_t v, float bound) {
    const auto& dense = r.boundary_dists[t];
    if (v < dense.size()) return {dense[v], true};
    if (r.rest_distance_search[t].seeded()) return r.rest_distance_search[t].distance(v, bound);
    // The binary search relies on these pairs being sorted by vertex. A vertex missing from them
    // is reported as infinitely far, and as exact.
    const auto& sparse = r.sparse_boundary_dists[t];
    const auto it = std::lower_bound(sparse.begin(), sparse.end(), v,
                                     [](const std::pair<uint32_t, float>& e, uint32_t x) { return e.first < x; });
    return {it != sparse.end() && it->first == v ? it->second : no_bound, true};
}

// g_t(v), memoised; every newly computed value widens the side's range.
float deformed_boundary_distance(PrpStandardContourRuntime& r, uint32_t t, const SimulationData<std::vector>* sim,
                                 uint32_t v) {
    // Nothing here clears the cache, so its entries are good just as long as the current positions
    // do not change.
    auto& cache = r.deformed_dist_cache[t];
    if (const auto it = cache.find(v); it != cache.end()) return it->second;
    const auto& x = sim->sa_x;
    const uint32_t c = r.contour_idx;
    if (v >= x.size()) fatal("Contour {} candidate vertex {} exceeds current-position array size {}.", c, v, x.size());
    if (!finite3(x[v])) fatal("Contour {} candidate vertex {} has a non-finite current position.", c, v);
    // Tries each boundary vertex, measuring straight through space rather than along the surface.
    // With no boundary vertices the result would stay FLT_MAX and widen the side's range to it;
    // the filter is not applied to such runtimes.
    float best = FLT_MAX;
    for (const uint32_t b : r.boundary_verts[t]) {
        if (b >= x.size()) fatal("Contour {} boundary vertex {} exceeds current-position array size {}.", c, b, x.size());
        if (!finite3(x[b])) fatal("Contour {} boundary vertex {} has a non-finite current position.", c, b);
        best = std::min(best, tavra::length(x[v] - x[b]));
    }
    if (!std::isfinite(best))
        fatal("Contour {} role {} produced a non-finite deformed boundary distance for vertex {}.", c, t, v);
    cache.emplace(v, best);
    // Updated just for newly computed values, which is enough because a cached value has already
    // been counted.
    r.deformed_distance_min[t] = std::min(r.deformed_distance_min[t], best);
    r.deformed_distance_max[t] = std::max(r.deformed_distance_max[t], best);
    return best;
}

// g_t(v), recording v as shortened when it falls below the rest distance. Only
// whether r_t(v) exceeds g_t(v) matters, so the rest search may stop beyond it.
float deformed_against_rest(PrpStandardContourRuntime& r, uint32_t t, const SimulationData<std::vector>* sim,
                            uint32_t v) {
    const float g = deformed_boundary_distance(r, t, sim, v);
    // The bound is the next float above g, not g itself: a search that stops there returns a value
    // still greater than g, so the comparison below comes out the same as with the exact distance.
    const Distance rest = rest_boundary_distance(r, t, v, std::nextafter(g, no_bound));
    if (rest.value > g) r.deformed_shortened[t].insert(v);
    return g;
}

// Blended form: rest and shortened side values mixed by the blend weight.
bool blended_side_test(PrpStandardContourRuntime& r, uint32_t s, const PrpIntrinsicSideSettings& st,
                       const SimulationData<std::vector>* sim, uint32_t v) {
    const uint32_t o = 1 - s;
    const float r_s = rest_boundary_distance(r, s, v, no_bound).value;
    const float r_o = rest_boundary_distance(r, o, v, no_bound).value;
    // The shortened distance is the smaller of rest and current, so a fold that brings the vertex
    // near a boundary counts even if the path along the surface is long. The calls also record
    // which vertices were shortened.
    const float m_o = std::min(r_o, deformed_against_rest(r, o, sim, v));
    const float m_s = std::min(r_s, deformed_against_rest(r, s, sim, v));
    // A non-finite weight rejects the vertex, though the distances above have already been cached
    // and recorded.
    if (!std::isfinite(st.blend_weight)) return false;
    float value;
    if (prp_usable_distance(r_s)) {
        const float phi_m = compute_normalized_phi(m_s, m_o, side_eps);
        // With no usable rest distance to the other side there is no rest coordinate to blend, so
        // the shortened one decides alone.
        if (!prp_usable_distance(r_o)) {
            value = phi_m;
        } else {
            const float phi_r = compute_normalized_phi(r_s, r_o, side_eps);
            if (!prp_usable_distance(m_s) || !prp_usable_distance(m_o)) {
                value = phi_r;
            } else {
                // Weight 0 uses just the shortened coordinate and weight 1 just the rest one. With
                // w = 0.25, phi_m = 0.2 and phi_r = -0.4 the value is 0.15 - 0.1 = 0.05.
                const float w = std::clamp(st.blend_weight, 0.0f, 1.0f);
                value = (1.0f - w) * phi_m + w * phi_r;
            }
        }
    } else {
        // The vertex has no usable rest distance to its own side, but may still qualify through
        // the shortened distance.
        if (!prp_usable_distance(m_s)) return false;
        value = compute_normalized_phi(m_s, m_o, side_eps);
    }
    return value <= st.tau;
}

// Decides once per build whether the filter runs; if not, the candidates are those of the hop
// levels alone.
bool intrinsic_filter_applies(const PrpStandardContourRuntime& r, const PrpIntrinsicSideSettings& st) {
    if (!st.enabled || (!st.rest && !st.deformed)) return false;
    // A side without boundary vertices (a runtime without EF pairs) has no
    // distances to compare against.
    if (r.boundary_verts[0].empty() || r.boundary_verts[1].empty()) return false;
    constexpr uint32_t none = 0xFFFFFFFFu;
    // Distances through space can be compared between different objects, so resolved ids are
    // enough. Rest distances run along the surface, so without the deformed form both sides must
    // share an object and a component. Equality with side 0's resolved component also shows that
    // side 1's is resolved.
    if (st.deformed) return r.object_id[0] != none && r.object_id[1] != none;
    return r.object_id[0] == r.object_id[1] && r.component_id[0] != none && r.component_id[0] == r.component_id[1];
}

// Range as first id and count: {100, 50} covers 100 to 149. Comparing the difference avoids
// overflow of first plus count, and the first test keeps that difference from wrapping.
bool in_range(const tavra::uint2& range, uint32_t id) { return id >= range.x && id - range.x < range.y; }

// Sparse form of side s: grown to level k and, so that the k-ring limit
// answers every question the expansion asks at level k (is k below it, where
// does doubling k stop), on to level 2k; then the vertices of the side's
// object within k and their edges and faces.
void build_sparse_side(PrpStandardContourRuntime& r, uint32_t s, uint32_t k, const MeshData<std::vector>* mesh) {
    // The k + 1 matters for k = 0, where doubling would stay at 0; k = 3 gives level 6. The 64-bit
    // arithmetic keeps large levels from wrapping.
    prp_reach_runtime_hop_level(r, s, std::max<uint64_t>(2 * uint64_t(k), uint64_t(k) + 1), mesh);
    const auto qualifies = [&](uint32_t v) { return r.boundary_hop_distance(s, v) <= k; };
    // The table now reaches beyond k, so entries of the further levels have to be skipped here.
    for (const tavra::uint2& entry : r.sparse_boundary_hops[s])
        if (entry.y <= k && in_range(r.vert_range[s], entry.x)) r.candidate_verts[s].push_back(entry.x);
    // Starting from the accepted vertices misses no element between them, and the work follows the
    // size of the neighbourhood instead of the object. An element is taken when each of its
    // corners is within k hops.
    for (const uint32_t v : r.candidate_verts[s]) {
        for (const uint32_t e : mesh->vert_adj_edges[v]) {
            const tavra::uint2 ev = mesh->sa_edges[e];
            if (in_range(r.edge_range[s], e) && qualifies(ev.x) && qualifies(ev.y)) r.candidate_edges[s].push_back(e);
        }
        for (const uint32_t f : mesh->vert_adj_faces[v]) {
            const tavra::uint3 fv = mesh->sa_faces[f];
            if (in_range(r.face_range[s], f) && qualifies(fv.x) && qualifies(fv.y) && qualifies(fv.z))
                r.candidate_faces[s].push_back(f);
        }
    }
    // An edge is found from both of its ends and a face from up to three corners, so duplicates
    // are removed; std::unique needs the sort first.
    for (auto* list : {&r.candidate_edges[s], &r.candidate_faces[s]}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

// Scans the side's full object lists, so the cost does not depend on k. Each list entry is visited
// once, which is why no duplicates need removing here.
void build_dense_side(PrpStandardContourRuntime& r, uint32_t s, uint32_t k, const MeshData<std::vector>* mesh) {
    const auto qualifies = [&](uint32_t v) { return r.boundary_hop_distance(s, v) <= k; };
    for (const uint32_t v : r.range_verts[s])
        if (qualifies(v)) r.candidate_verts[s].push_back(v);
    for (const uint32_t e : r.range_edges[s]) {
        const tavra::uint2 ev = mesh->sa_edges[e];
        if (qualifies(ev.x) && qualifies(ev.y)) r.candidate_edges[s].push_back(e);
    }
    for (const uint32_t f : r.range_faces[s]) {
        const tavra::uint3 fv = mesh->sa_faces[f];
        if (qualifies(fv.x) && qualifies(fv.y) && qualifies(fv.z)) r.candidate_faces[s].push_back(f);
    }
}

}  // namespace

namespace {

// Edges and faces are tested through their own corners, not through the filtered vertex list, so
// the order of the three removals does not affect the result.
void apply_intrinsic_filter(PrpStandardContourRuntime& r, const MeshData<std::vector>* mesh,
                            const SimulationData<std::vector>* sim, const PrpIntrinsicSideSettings& st) {
    if (st.deformed && !sim) fatal("Deformed boundary distance requires host simulation positions.");
    for (uint32_t s = 0; s < 2; s++) {
        std::erase_if(r.candidate_verts[s],
                      [&](uint32_t v) { return !intrinsic_side_vertex_predicate(r, s, st, sim, v); });
        // Opposite sense to the vertex test: the edge predicate is true when neither end passes,
        // and true means removal. An edge across the dividing line therefore stays while one end
        // passes.
        std::erase_if(r.candidate_edges[s], [&](uint32_t e) {
            return intrinsic_side_edge_predicate(r, s, st, sim, mesh->sa_edges[e]);
        });
        // Same sense as for edges: a face goes when none of its three corners passes.
        std::erase_if(r.candidate_faces[s], [&](uint32_t f) {
            return intrinsic_side_face_predicate(r, s, st, sim, mesh->sa_faces[f]);
        });
    }
}

// The VF rays hit side 1's candidate faces, the EE sweeps its candidate edges
// and the FV rays side 0's candidate faces.
void collect_candidate_target_nodes(PrpStandardContourRuntime& r) {
    const RayCasting::CachedBVH* bvhs[3] = {r.face_bvh_dst, r.edge_bvh_dst, r.face_bvh_src};
    const std::vector<uint32_t>* targets[3] = {&r.candidate_faces[1], &r.candidate_edges[1], &r.candidate_faces[0]};
    for (uint32_t kind = 0; kind < 3; kind++) {
        // Without a hierarchy the node list is cleared, so nodes of an earlier level cannot
        // linger.
        if (bvhs[kind])
            bvhs[kind]->collect_target_nodes(*targets[kind], r.candidate_target_nodes[kind]);
        else
            r.candidate_target_nodes[kind].clear();
    }
}

}  // namespace

// Copies the parameters into a plain value, so one build or one batch of builds works with a
// single set of settings.
PrpIntrinsicSideSettings PrpIntrinsicSideSettings::from(const SceneParams& p) {
    PrpIntrinsicSideSettings s;
    s.enabled = p.PRP_use_intrinsic_contour_side_candidates;
    s.rest = p.PRP_use_rest_geodesic_distance_for_intrinsic_candidates;
    s.deformed = p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates;
    s.blended = p.PRP_use_blended_intrinsic_coordinates;
    s.tau = p.PRP_intrinsic_tau;
    s.blend_weight = p.PRP_intrinsic_blend_weight;
    return s;
}

bool intrinsic_side_vertex_predicate(PrpStandardContourRuntime& r, uint32_t s,
                                     const PrpIntrinsicSideSettings& st, const SimulationData<std::vector>* sim,
                                     uint32_t v) {
    // Blending needs both distance kinds; with one switched off, the separate tests below apply.
    // There a vertex must pass the rest test and the deformed test where both are enabled.
    if (st.blended && st.rest && st.deformed) return blended_side_test(r, s, st, sim, v);
    const uint32_t o = 1 - s;
    if (st.rest) {
        const float r_s = rest_boundary_distance(r, s, v, no_bound).value;
        if (!prp_usable_distance(r_s)) return false;
        // With tau >= 0 every r_o >= r_s passes (the numerator is not
        // positive), so the other side's search may stop at r_s.
        const Distance r_o = rest_boundary_distance(r, o, v, st.tau >= 0.0f ? r_s : no_bound);
        // An inexact r_o is a lower bound from a search that stopped at r_s, so the vertex passes
        // for tau >= 0. With r_s = 0.03 and r_o = 0.01 the ratio is about 0.02 / 0.04 = 0.5, which
        // passes if tau is at least that. The negated comparison also rejects NaN.
        if (r_o.exact && prp_usable_distance(r_o.value) &&
            !((r_s - r_o.value) / (r_s + r_o.value + side_eps) <= st.tau))
            return false;
    }
    if (st.deformed) {
        // Both distances are computed before either is tested, so the caches and shortened sets of
        // both sides are filled for each vertex that gets this far.
        const float g_o = deformed_against_rest(r, o, sim, v);
        const float g_s = deformed_against_rest(r, s, sim, v);
        if (!prp_usable_distance(g_s)) return false;
        // Near its own boundary with nothing usable to compare against, the vertex is kept.
        if (!prp_usable_distance(g_o)) return true;
        return compute_normalized_phi(g_s, g_o, side_eps) <= st.tau;
    }
    return true;
}

// True when neither end passes the vertex test, that is, when the edge is to be removed. If the
// first end passes, the second is not evaluated and its distances may stay uncached.
bool intrinsic_side_edge_predicate(PrpStandardContourRuntime& r, uint32_t s, const PrpIntrinsicSideSettings& st,
                                   const SimulationData<std::vector>* sim, const tavra::uint2& e) {
    return !intrinsic_side_vertex_predicate(r, s, st, sim, e.x) && !intrinsic_side_vertex_predicate(r, s, st, sim, e.y);
}

// True when no corner passes, so a face with a single passing corner is kept.
bool intrinsic_side_face_predicate(PrpStandardContourRuntime& r, uint32_t s, const PrpIntrinsicSideSettings& st,
                                   const SimulationData<std::vector>* sim, const tavra::uint3& f) {
    return !intrinsic_side_vertex_predicate(r, s, st, sim, f.x) &&
           !intrinsic_side_vertex_predicate(r, s, st, sim, f.y) && !intrinsic_side_vertex_predicate(r, s, st, sim, f.z);
}

// Rebuilds from scratch for the given levels: hop candidates first, then the counts, the filter
// and finally the target nodes. The two sides may be at different levels.
void build_standard_candidates_at_level(PrpStandardContourRuntime& r, uint32_t k_src, uint32_t k_dst,
                                        const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim,
                                        const PrpIntrinsicSideSettings& st) {
    const uint32_t level[2] = {k_src, k_dst};
    for (uint32_t s = 0; s < 2; s++) {
        r.candidate_verts[s].clear();
        r.candidate_edges[s].clear();
        r.candidate_faces[s].clear();
        // The sparse path is taken when the side has hop entries but no full vertex list. A side
        // with neither falls through to the dense path, whose vertex scan then finds nothing.
        if (r.range_verts[s].empty() && !r.sparse_boundary_hops[s].empty())
            build_sparse_side(r, s, level[s], mesh);
        else
            build_dense_side(r, s, level[s], mesh);
    }
    const bool applied = intrinsic_filter_applies(r, st);
    r.intrinsic_applied = applied;
    for (uint32_t s = 0; s < 2; s++) {
        // Sizes after the hop test but before the filter, recorded even when the filter does not
        // apply, so they can be compared with the final lists.
        r.vertex_count_before[s] = uint32_t(r.candidate_verts[s].size());
        r.edge_count_before[s] = uint32_t(r.candidate_edges[s].size());
        r.face_count_before[s] = uint32_t(r.candidate_faces[s].size());
    }
    if (applied) apply_intrinsic_filter(r, mesh, sim, st);
    // Has to follow the filter, because the nodes are collected from the lists as they stand now.
    collect_candidate_target_nodes(r);
}

void build_standard_candidates_at_level(PrpStandardContourRuntime& r, uint32_t k_src, uint32_t k_dst,
                                        const MeshData<std::vector>* mesh, const SimulationData<std::vector>* sim) {
    build_standard_candidates_at_level(r, k_src, k_dst, mesh, sim, PrpIntrinsicSideSettings::from(*get_scene_params()));
}

void prp_build_candidates_for_contours(std::vector<PrpStandardContourRuntime>& runtimes,
                                       const std::vector<uint32_t>& contours, const MeshData<std::vector>* mesh,
                                       const SimulationData<std::vector>* sim) {
    if (contours.empty()) return;
    const PrpIntrinsicSideSettings settings = PrpIntrinsicSideSettings::from(*get_scene_params());
    // Checked before the parallel loop starts, so a bad index is reported before any runtime is
    // touched.
    for (const uint32_t c : contours)
        if (c >= runtimes.size()) fatal("PRP candidate build for contour {} beyond {} runtimes.", c, runtimes.size());
    // Each task changes the lists and distance caches of its runtime without a lock, so the
    // contour ids must be distinct.
    const auto build_contour_candidates_task = [&](uint32_t i) {
        PrpStandardContourRuntime& r = runtimes[contours[i]];
        // Uses the levels stored in the runtime, so these must be set to the wanted k before the
        // call.
        build_standard_candidates_at_level(r, r.kring[0], r.kring[1], mesh, sim, settings);
    };
    CpuParallel::parallel_for(0, uint32_t(contours.size()), build_contour_candidates_task, 1);
}

}  // namespace qlt

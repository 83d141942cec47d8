/*
 * Turns the linked hits of one contour into the scores of its result record. Each hit is first
 * mapped to its own penetration term, and the terms are reduced in parallel into sums and one
 * maximum. A second reduction finds how far the hits reach from the boundary on either side, and
 * the anchor coverage comes from the header template. The fill function runs all three and writes
 * their values into a record whose ring limits must already be set, since convergence is judged
 * against them. The functions here keep no state between calls.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"

#include <cmath>

#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using RayCasting::HitInfo;

// Inverse mass with a ceiling, so that a zero mass gives 1e8 rather than a division by zero. A
// mass of 2 gives 0.5.
float clamped_inverse_mass(const std::vector<float>& masses, uint32_t v) {
    const float m = masses[v];
    return m < 1e-8f ? 1e8f : 1.0f / m;
}

// One hit's share of the penetration sums; objective stays 0 until the end.
PRPPenetrationEval hit_penetration_term(const HitInfo& h, const std::vector<float>& face_areas,
                                        const std::vector<float>& edge_areas, const std::vector<float>& vert_areas,
                                        const std::vector<float>& masses, const std::vector<tavra::float3>& face_normals,
                                        const std::vector<tavra::float3>& edge_normals,
                                        const std::vector<tavra::float3>& vert_normals) {
    // The source primitive supplies both area and normal. A type other than 0, 1 or 2 leaves both
    // at zero, so such a hit adds no volume or area, yet its distance still enters depth and cost.
    float area = 0.0f;
    tavra::float3 n{0.0f, 0.0f, 0.0f};
    switch (h.type) {
        case 0: area = vert_areas[h.src_id], n = vert_normals[h.src_id]; break;
        case 1: area = edge_areas[h.src_id], n = edge_normals[h.src_id]; break;
        case 2: area = face_areas[h.src_id], n = face_normals[h.src_id]; break;
        default: break;
    }
    // The absolute value makes the term independent of which way the normal points. A ray that
    // grazes the surface at a right angle to the normal gives no volume, but its area and distance
    // still count.
    const float c = std::abs(h.dir[0] * n.x + h.dir[1] * n.y + h.dir[2] * n.z);
    const float d = h.dist;
    const float w = compute_effective_inverse_mass_weight(h, masses);
    PRPPenetrationEval t;
    t.volume = c * area * d;
    t.depth = d;
    t.area = area;
    // The guard keeps a vanishing weight out of the division; the hit's cost then stays 0. For d =
    // 0.002 and w = 0.5 the cost is 0.005 * 0.005 / 0.5 = 0.00005.
    if (w > 1e-8f) t.cost = (d + prp_cost_offset) * (d + prp_cost_offset) / w;
    return t;
}

// Depth takes the maximum while the other values add up. The objective is not carried over,
// because it can only be formed from the final area and depth.
PRPPenetrationEval combine_penetration(const PRPPenetrationEval& acc, const PRPPenetrationEval& t) {
    PRPPenetrationEval out;
    out.volume = acc.volume + t.volume;
    out.depth = std::max(acc.depth, t.depth);
    out.area = acc.area + t.area;
    out.cost = acc.cost + t.cost;
    return out;
}

}  // namespace

float compute_effective_inverse_mass_weight(const HitInfo& h, const std::vector<float>& masses) {
    // For VF and FV hits the three weights are barycentric on the face and b2 is the remainder.
    // For EE hits b0 belongs to the source edge and b1 to the hit edge, each with its own
    // complement, and b2 is unused. With unit masses, a VF hit at the face centre gives 1 + 3 *
    // 1/9 = 1.33, and an EE hit at both midpoints gives 4 * 0.25 = 1.
    const float b0 = h.weights[0], b1 = h.weights[1], b2 = 1.0f - b0 - b1;
    const auto inv = [&](uint32_t v) { return clamped_inverse_mass(masses, v); };
    switch (h.type) {
        case 0: return inv(h.src_verts[0]) + b0 * b0 * inv(h.dst_verts[0]) + b1 * b1 * inv(h.dst_verts[1]) +
                       b2 * b2 * inv(h.dst_verts[2]);
        case 1: return b0 * b0 * inv(h.src_verts[0]) + (1.0f - b0) * (1.0f - b0) * inv(h.src_verts[1]) +
                       b1 * b1 * inv(h.dst_verts[0]) + (1.0f - b1) * (1.0f - b1) * inv(h.dst_verts[1]);
        case 2: return b0 * b0 * inv(h.src_verts[0]) + b1 * b1 * inv(h.src_verts[1]) + b2 * b2 * inv(h.src_verts[2]) +
                       inv(h.dst_verts[0]);
        default: return 1.0f;
    }
}

PRPPenetrationEval prp_eval_penetration_v2(const std::vector<HitInfo>& hits, const std::vector<float>& face_areas,
                                           const std::vector<float>& edge_areas, const std::vector<float>& vert_areas,
                                           const std::vector<float>& masses,
                                           const std::vector<tavra::float3>& face_normals,
                                           const std::vector<tavra::float3>& edge_normals,
                                           const std::vector<tavra::float3>& vert_normals) {
    if (hits.empty()) return {};
    PRPPenetrationEval sum = CpuParallel::parallel_for_and_reduce(
        0, uint32_t(hits.size()),
        [&](uint32_t i) {
            return hit_penetration_term(hits[i], face_areas, edge_areas, vert_areas, masses, face_normals,
                                        edge_normals, vert_normals);
        },
        combine_penetration, PRPPenetrationEval{});
    // Uses the total area and the overall depth, so it differs from a sum of per-hit products.
    // Areas 1 and 2 with distances 0.1 and 0.2 give 3 * 0.04 = 0.12, not 0.01 + 0.08 = 0.09.
    sum.objective = sum.area * sum.depth * sum.depth;
    return sum;
}

std::array<uint32_t, 2> compute_hit_min_max_frontier_hop(const PrpStandardContourRuntime& runtime,
                                                         const std::vector<HitInfo>& hits) {
    ScopedPRPProfile scope("compute_standard_hit_max_frontier_hop");
    const auto hit_frontier = [&](uint32_t i) {
        const HitInfo& h = hits[i];
        const PrpHitVertexCounts counts = prp_hit_vertex_counts(h.type);
        tavra::uint2 out{0, 0};
        // Raises best to the hop of v on the given side. The unreached marker is skipped so that
        // it can't enter the maximum as if it were a distance.
        const auto take = [&](uint32_t& best, uint32_t side, uint32_t v) {
            const uint32_t hop = runtime.boundary_hop_distance(side, v);
            if (hop != PrpStandardContourRuntime::unreached_hop) best = std::max(best, hop);
        };
        // Sources are looked up on side 0 and hit vertices on side 1 without reading the hit's own
        // side field, so the hits must have been cast from side 0.
        for (uint32_t k = 0; k < counts.src; k++) take(out.x, 0, h.src_verts[k]);
        for (uint32_t k = 0; k < counts.dst; k++) take(out.y, 1, h.dst_verts[k]);
        return out;
    };
    const tavra::uint2 m = CpuParallel::parallel_for_and_reduce(
        0, uint32_t(hits.size()), hit_frontier,
        [](const tavra::uint2& a, const tavra::uint2& b) {
            return tavra::uint2{std::max(a.x, b.x), std::max(a.y, b.y)};
        },
        tavra::uint2{0, 0});
    return {m.x, m.y};
}

void prp_fill_combo_eval_info(PRPMinContourHitInfo& r, const PrpStandardContourRuntime& runtime,
                              const std::vector<HitInfo>& hits, const UntanglingData<std::vector>* untangling,
                              const CollisionData<std::vector>* collision, const MeshData<std::vector>* mesh,
                              const std::vector<float>& face_areas, const std::vector<float>& edge_areas,
                              const std::vector<float>& vert_areas, const std::vector<tavra::float3>& face_normals,
                              const std::vector<tavra::float3>& edge_normals,
                              const std::vector<tavra::float3>& vert_normals) {
    const PRPPenetrationEval p = prp_eval_penetration_v2(hits, face_areas, edge_areas, vert_areas, mesh->sa_vert_mass,
                                                         face_normals, edge_normals, vert_normals);
    r.volume = p.volume;
    r.depth = p.depth;
    r.objective = p.objective;
    r.area = p.area;
    r.cost = p.cost;
    r.hit_count = uint32_t(hits.size());

    // The accessor returns a reference, which spares a copy of each hit. Unlike the hop search
    // below, the coverage test does read the side stored in each hit.
    const PrpAnchorCoverage cov =
        prp_anchor_coverage(hits.size(), [&](size_t i) -> const HitInfo& { return hits[i]; }, runtime.ef_pair_ids,
                            collision->narrow_phase_list_ef, untangling->ef_pair_mesh_index, mesh->num_verts);
    r.covered_anchor_count = cov.covered;
    r.boundary_anchor_count = cov.anchors;
    r.coverage = cov.coverage;

    const auto frontier = compute_hit_min_max_frontier_hop(runtime, hits);
    r.max_frontier_hop_src = frontier[0];
    r.max_frontier_hop_dst = frontier[1];
    // Reaching the ring limit on either side counts as not converged: hops 2 and 3 with limits 3
    // and 3 give false. An empty hit list yields hops of 0, which converge only if both limits are
    // above 0.
    r.frontier_converged = frontier[0] < r.kring_src && frontier[1] < r.kring_dst;
}

}  // namespace qlt

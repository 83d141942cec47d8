#include "Solver/CollisionDetector/untangling/prp/search/prp_cast_requests.h"

#include <algorithm>
#include <cmath>

namespace qlt {

namespace {

using RayCasting::BatchedEdgeRayRequest;
using RayCasting::BatchedVertRayRequest;
using tavra::float3;

float dot3(const float3& a, const float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Axis-aligned box of a kind's target primitives at the current positions,
// padded against rounding: by 1e-5 of its size and, as the device pass's
// prp_widened_box, of its largest coordinate magnitude, so that a cast cut
// at the box keeps the hits on its far side also far from the origin.
struct TargetBox {
    float3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    void add(const float3& p) {
        for (int a = 0; a < 3; a++) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    }
    // The largest coordinate magnitude [m].
    float magnitude() const {
        float m = 0.0f;
        for (int a = 0; a < 3; a++) m = std::max({m, std::abs(lo[a]), std::abs(hi[a])});
        return m;
    }
    void pad() {
        const float far = 1e-5f * magnitude();
        for (int a = 0; a < 3; a++) {
            const float m = 1e-5f * (hi[a] - lo[a]) + far + 1e-6f;
            lo[a] -= m, hi[a] += m;
        }
    }
};

// The largest travel t in [0, limit] at which the segment [p0, p1] moved by
// t d still overlaps the box, or a negative value when it never does (a ray
// from a vertex is the segment p0 = p1). Every target lies in the box, so a
// cast that stops there loses no hit and visits only the part of the
// hierarchy the targets can be in.
float box_exit_travel(const float3& p0, const float3& p1, const float3& d, const TargetBox& box, float limit) {
    float t0 = 0.0f, t1 = limit;
    for (int a = 0; a < 3; a++) {
        const float s_lo = std::min(p0[a], p1[a]), s_hi = std::max(p0[a], p1[a]);
        if (d[a] == 0.0f) {
            if (s_lo > box.hi[a] || s_hi < box.lo[a]) return -1.0f;
            continue;
        }
        float enter = (box.lo[a] - s_hi) / d[a], leave = (box.hi[a] - s_lo) / d[a];
        if (d[a] < 0.0f) enter = (box.hi[a] - s_lo) / d[a], leave = (box.lo[a] - s_hi) / d[a];
        t0 = std::max(t0, enter);
        t1 = std::min(t1, leave);
        if (!(t0 <= t1)) return -1.0f;
    }
    return std::min(limit, t1 * (1.0f + 1e-5f) + 1e-6f);
}

}  // namespace

void prp_append_vertex_ray_requests(std::vector<BatchedVertRayRequest>& out, uint32_t group, const PrpCastLists& l,
                                    const float3& d, bool reversed, const std::vector<float3>& x,
                                    const std::vector<tavra::uint3>& faces) {
    const uint32_t begin = l.targets->front(), count = l.targets->back() - l.targets->front() + 1;
    TargetBox box;
    for (const uint32_t f : *l.targets)
        for (const uint32_t v : {faces[f].x, faces[f].y, faces[f].z}) box.add(x[v]);
    box.pad();
    const uint32_t mode = reversed ? 1u : 0u;
    const float3 cast = reversed ? -d : d;
    for (const uint32_t v : *l.sources) {
        const float max_dist = box_exit_travel(x[v], x[v], cast, box, 1.0f);
        out.push_back(BatchedVertRayRequest{group, v, d, mode, begin, count, max_dist, l.hops, l.max_hop, l.targets,
                                            l.nodes});
    }
}

void prp_append_edge_sweep_requests(std::vector<BatchedEdgeRayRequest>& out, uint32_t group, const PrpCastLists& l,
                                    const float3& d, const std::vector<float3>& x,
                                    const std::vector<tavra::uint2>& edges) {
    const uint32_t begin = l.targets->front(), count = l.targets->back() - l.targets->front() + 1;
    TargetBox box;
    float p_min = INFINITY, p_max = -INFINITY;
    for (const uint32_t e : *l.targets)
        for (const uint32_t v : {edges[e].x, edges[e].y}) {
            const float p = dot3(x[v], d);
            p_min = std::min(p_min, p), p_max = std::max(p_max, p);
            box.add(x[v]);
        }
    const float targets_magnitude = box.magnitude();
    box.pad();
    const float dd = dot3(d, d);
    const float d_sum = std::abs(d.x) + std::abs(d.y) + std::abs(d.z);
    for (const uint32_t e : *l.sources) {
        const float3 p0 = x[edges[e].x], p1 = x[edges[e].y];
        float max_dist = 1.0f;
        if (dd > 1e-12f) {
            // The projections round by some 1e-7 of |x| |d|_1 each: 1e-5 of
            // it keeps a target at the sweep's end also far from the origin.
            const float m = std::max({targets_magnitude, std::abs(p0.x), std::abs(p0.y), std::abs(p0.z),
                                      std::abs(p1.x), std::abs(p1.y), std::abs(p1.z)});
            max_dist = (p_max - std::min(dot3(p0, d), dot3(p1, d))) / dd + 1e-5f + 1e-5f * m * d_sum / dd;
            if (!(max_dist > 0.0f)) max_dist = 0.0f;  // negative or undefined
            max_dist = std::min(max_dist, 1.0f);
        }
        // A source that never reaches the targets' box casts nothing.
        if (max_dist > 0.0f) max_dist = box_exit_travel(p0, p1, d, box, max_dist);
        out.push_back(
            BatchedEdgeRayRequest{group, e, d, begin, count, max_dist, p_min, l.hops, l.max_hop, l.targets, l.nodes});
    }
}

}  // namespace qlt

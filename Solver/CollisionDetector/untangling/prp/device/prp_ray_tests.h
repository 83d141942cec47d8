#pragma once
// The test functions of the device ray casts and the exact filter: the
// segment-triangle and swept edge-edge hit tests, the node culls of the two
// traversals, the target range test and the sorted-row membership test.
// Minima and maxima are selects on strict comparisons (a < b ? a : b), so
// infinities and NaNs from zero direction components fall as the IEEE
// comparisons decide; nothing here is built with fast-math assumptions.
#include <array>
#include <cstdint>

#include "Solver/CollisionDetector/geometry/line_intersection.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/core/math.h"

namespace qlt {

using PrpNodeBox = std::array<tavra::float4, 2>;  // LBVH sa_node_aabb: min in [0].xyz, max in [1].xyz

// An edge and a direction this close to parallel span no sweep plane.
inline constexpr float prp_sweep_plane_min_length_squared = 1e-20f;

inline float prp_min_scalar(float a, float b) { return a < b ? a : b; }
inline float prp_max_scalar(float a, float b) { return a > b ? a : b; }
inline tavra::float3 prp_min3(const tavra::float3& a, const tavra::float3& b) {
    return {prp_min_scalar(a.x, b.x), prp_min_scalar(a.y, b.y), prp_min_scalar(a.z, b.z)};
}
inline tavra::float3 prp_max3(const tavra::float3& a, const tavra::float3& b) {
    return {prp_max_scalar(a.x, b.x), prp_max_scalar(a.y, b.y), prp_max_scalar(a.z, b.z)};
}
// Boxes overlap, boundaries included.
inline bool prp_boxes_overlap(const tavra::float3& a_min, const tavra::float3& a_max, const tavra::float3& b_min,
                              const tavra::float3& b_max) {
    return a_max.x >= b_min.x && a_max.y >= b_min.y && a_max.z >= b_min.z && a_min.x <= b_max.x &&
           a_min.y <= b_max.y && a_min.z <= b_max.z;
}

// The segment origin -> end against the triangle (a, b, c): (weight of b,
// weight of c, fraction t of the segment, 1) on a hit, (0, 0, 0, 0) otherwise.
inline tavra::float4 prp_segment_triangle_hit(const tavra::float3& origin, const tavra::float3& end,
                                              const tavra::float3& a, const tavra::float3& b, const tavra::float3& c) {
    tavra::float3 bary{0.0f, 0.0f, 0.0f};
    float t = 0.0f;
    if (!distance::LineIntersection(origin, end, a, b, c, bary, t)) return {0.0f, 0.0f, 0.0f, 0.0f};
    return {bary.y, bary.z, t, 1.0f};
}

// Slab test without margin of origin + t dir (inv_dir its inverse) against a
// node box: entered no later than t_max and not left before max(t_near, t_min).
inline bool prp_ray_box_hit(const tavra::float3& origin, const tavra::float3& inv_dir, const PrpNodeBox& box,
                            float t_min, float t_max) {
    float t_near = 0.0f, t_far = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float t1 = (box[0][k] - origin[k]) * inv_dir[k];
        const float t2 = (box[1][k] - origin[k]) * inv_dir[k];
        const float near = t1 < t2 ? t1 : t2, far = t1 > t2 ? t1 : t2;
        t_near = k == 0 ? near : prp_max_scalar(t_near, near);
        t_far = k == 0 ? far : prp_min_scalar(t_far, far);
    }
    return t_near <= t_max && t_far >= prp_max_scalar(t_near, t_min);
}

// A task's target box before any target is added to it: empty, so that every
// point extends it.
inline constexpr float prp_float_max = 3.4028235e38f;
inline PrpNodeBox prp_empty_box() {
    return {tavra::float4{prp_float_max, prp_float_max, prp_float_max, 0.0f},
            tavra::float4{-prp_float_max, -prp_float_max, -prp_float_max, 0.0f}};
}

// A target box widened by 1e-5 of its largest coordinate magnitude (and 1e-30),
// so that the rounding of the slab and sweep tests never culls a point of a
// target that the exact tests hit: the box is only ever used to prune, never
// to decide a hit.
inline PrpNodeBox prp_widened_box(const PrpNodeBox& box) {
    float m = 0.0f;
    for (int k = 0; k < 3; ++k)
        m = prp_max_scalar(m, prp_max_scalar(tavra::abs(box[0][k]), tavra::abs(box[1][k])));
    const float pad = 1e-5f * m + 1e-30f;
    return {tavra::float4{box[0].x - pad, box[0].y - pad, box[0].z - pad, 0.0f},
            tavra::float4{box[1].x + pad, box[1].y + pad, box[1].z + pad, 0.0f}};
}

// The box [lo, hi] cut down to the box; some lo above its hi when they do not meet.
inline void prp_clip_to_box(tavra::float3& lo, tavra::float3& hi, const PrpNodeBox& box) {
    lo = prp_max3(lo, box[0].xyz());
    hi = prp_min3(hi, box[1].xyz());
}
inline bool prp_box_is_empty(const tavra::float3& lo, const tavra::float3& hi) {
    return !(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z);
}

// The part [lo, hi] of origin + t dir, t in [0, t_max], that lies in the box
// (bounds included); lo > hi when the ray misses it. An axis the direction
// does not move along only tests the origin against its slab, so no 0 * inf
// enters; an empty box is missed by every ray.
struct PrpRaySpan {
    float lo, hi;
};
inline PrpRaySpan prp_ray_box_span(const tavra::float3& origin, const tavra::float3& dir, const PrpNodeBox& box,
                                   float t_max) {
    if (prp_box_is_empty(box[0].xyz(), box[1].xyz())) return {1.0f, 0.0f};
    PrpRaySpan s{0.0f, t_max};
    for (int k = 0; k < 3; ++k) {
        if (dir[k] == 0.0f) {
            if (!(origin[k] >= box[0][k] && origin[k] <= box[1][k])) return {1.0f, 0.0f};
            continue;
        }
        const float t1 = (box[0][k] - origin[k]) / dir[k], t2 = (box[1][k] - origin[k]) / dir[k];
        s.lo = prp_max_scalar(s.lo, prp_min_scalar(t1, t2));
        s.hi = prp_min_scalar(s.hi, prp_max_scalar(t1, t2));
    }
    return s;
}

// begin <= value < begin + count, the sum in 32-bit arithmetic.
inline bool prp_index_in_range(uint32_t value, uint32_t begin, uint32_t count) {
    return value >= begin && value < begin + count;
}

// Whether key occurs in row `row` of a CSR pair: ids[prefix[row] ..
// prefix[row + 1]), sorted ascending, searched by bisection.
template <typename Prefix, typename Ids>
inline bool prp_sorted_row_contains(const Prefix& prefix, const Ids& ids, uint32_t row, uint32_t key) {
    uint32_t lo = prp_at(prefix, row), hi = prp_at(prefix, size_t(row) + 1);
    while (lo < hi) {
        const uint32_t mid = (lo + hi) >> 1;
        const uint32_t v = prp_at(ids, mid);
        if (v < key)
            lo = mid + 1;
        else if (v == key)
            return true;
        else
            hi = mid;
    }
    return false;
}

// The segment q0-q1 against the parallelogram that p0-p1 sweeps along dir
// from 0 to d: p0 + s (p1 - p0) + t dir = q0 + u (q1 - q0) with t in [0, d]
// and s, u in [0, 1], bounds included. (t, s, u, 1) on a hit, zero otherwise;
// t is in lengths of dir. A target whose box misses [box_min, box_max], or one
// parallel to the swept plane (|det| <= 1e-10), never hits.
inline tavra::float4 prp_edge_edge_sweep_hit(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& q0,
                                             const tavra::float3& q1, const tavra::float3& box_min,
                                             const tavra::float3& box_max, const tavra::float3& dir, float d) {
    const tavra::float4 miss{0.0f, 0.0f, 0.0f, 0.0f};
    if (!prp_boxes_overlap(box_min, box_max, prp_min3(q0, q1), prp_max3(q0, q1))) return miss;
    const tavra::float3 a = p1 - p0, b = q1 - q0, c = q0 - p0;
    const tavra::float3 axb = tavra::cross(a, b);
    const float det = -tavra::dot(dir, axb);
    if (!(tavra::abs(det) > 1e-10f)) return miss;
    const float inv = 1.0f / det;
    const float t = -tavra::dot(c, axb) * inv;
    const float s = -tavra::dot(dir, tavra::cross(c, b)) * inv;
    const float u = tavra::dot(dir, tavra::cross(a, c)) * inv;
    if (u >= 0.0f && u <= 1.0f && s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= d) return {t, s, u, 1.0f};
    return miss;
}

// The largest coordinate magnitude of a point [m].
inline float prp_magnitude(const tavra::float3& p) {
    return prp_max_scalar(tavra::abs(p.x), prp_max_scalar(tavra::abs(p.y), tavra::abs(p.z)));
}

// How far, in lengths of dir, the edge p0-p1 sweeps to pass every target
// end, whose largest projection on dir is hi and largest coordinate
// magnitude `targets_magnitude`: 1e-5 past hi and, since each projection
// rounds by some 1e-7 of |x| |dir|_1, 1e-5 of that besides, so that a target
// at the sweep's end stays in reach also far from the origin. In [0, 1]; 1
// for a zero direction.
inline float prp_edge_sweep_length(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& dir,
                                   float hi, float targets_magnitude) {
    const float q = tavra::dot(dir, dir);
    if (q <= 1e-12f) return 1.0f;
    const float s = prp_min_scalar(tavra::dot(p0, dir), tavra::dot(p1, dir));
    const float m = prp_max_scalar(targets_magnitude, prp_max_scalar(prp_magnitude(p0), prp_magnitude(p1)));
    const float d_sum = tavra::abs(dir.x) + tavra::abs(dir.y) + tavra::abs(dir.z);
    const float length = (hi - s) / q + 1e-5f + 1e-5f * m * d_sum / q;
    return prp_min_scalar(prp_max_scalar(length, 0.0f), 1.0f);
}

// What the EE traversal computes once per request to cull nodes: the swept
// box, the sweep plane through p0 spanned by the edge and the direction (when
// they are not parallel), the projection interval along dir and the culls'
// margins. Node centres and projections round by some 1e-7 of the
// coordinates' magnitude, so the margins take 1e-5 of the swept box's largest
// coordinate magnitude besides 1e-6: the nodes of every target stay in reach
// also far from the origin. They only prune; the hit test decides.
struct PrpEdgeSweep {
    tavra::float3 swept_min, swept_max;
    tavra::float3 plane_normal;  // unit, or zero without a plane
    float plane_offset;
    bool has_plane;
    float proj_lower, proj_upper;
    float proj_margin, plane_margin;  // [lengths of dir times m], [m]
};
inline PrpEdgeSweep prp_edge_sweep(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& dir, float d,
                                   float proj_floor) {
    PrpEdgeSweep w;
    const tavra::float3 q0 = p0 + dir * d, q1 = p1 + dir * d;
    w.swept_min = prp_min3(prp_min3(p0, p1), prp_min3(q0, q1));
    w.swept_max = prp_max3(prp_max3(p0, p1), prp_max3(q0, q1));
    const tavra::float3 n = tavra::cross(p1 - p0, dir);
    w.has_plane = tavra::dot(n, n) >= prp_sweep_plane_min_length_squared;
    w.plane_normal = w.has_plane ? tavra::normalize(n) : tavra::float3{0.0f, 0.0f, 0.0f};
    w.plane_offset = w.has_plane ? tavra::dot(w.plane_normal, p0) : 0.0f;
    const float s0 = tavra::dot(p0, dir), s1 = tavra::dot(p1, dir);
    w.proj_lower = prp_max_scalar(prp_min_scalar(s0, s1), proj_floor - 1e-5f);
    w.proj_upper = prp_max_scalar(s0, s1) + d * tavra::dot(dir, dir);
    float magnitude = 0.0f;
    for (int k = 0; k < 3; ++k)
        magnitude = prp_max_scalar(magnitude, prp_max_scalar(tavra::abs(w.swept_min[k]), tavra::abs(w.swept_max[k])));
    w.plane_margin = 1e-6f + 1e-5f * magnitude;
    w.proj_margin = 1e-6f + 1e-5f * magnitude * (tavra::abs(dir.x) + tavra::abs(dir.y) + tavra::abs(dir.z));
    return w;
}

// Whether a node box can hold a target the sweep meets: it overlaps the swept
// box, its projection on dir meets the interval within proj_margin, and it
// straddles the sweep plane within its half-extent along the normal plus
// plane_margin.
inline bool prp_swept_edge_box_cull(const tavra::float3& swept_min, const tavra::float3& swept_max,
                                    const tavra::float3& plane_normal, float plane_offset, bool has_plane,
                                    float proj_lower, float proj_upper, float proj_margin, float plane_margin,
                                    const tavra::float3& dir, const PrpNodeBox& node_box) {
    const tavra::float3 lo = node_box[0].xyz(), hi = node_box[1].xyz();
    if (!prp_boxes_overlap(swept_min, swept_max, lo, hi)) return false;
    const tavra::float3 centre = (lo + hi) * 0.5f, half = (hi - lo) * 0.5f;
    const float pc = tavra::dot(centre, dir);
    const float radius = half.x * tavra::abs(dir.x) + half.y * tavra::abs(dir.y) + half.z * tavra::abs(dir.z);
    if (!(pc - radius <= proj_upper + proj_margin && pc + radius >= proj_lower - proj_margin)) return false;
    if (!has_plane) return true;
    const tavra::float3& n = plane_normal;
    const float dist = tavra::dot(n, centre) - plane_offset;
    const float r = half.x * tavra::abs(n.x) + half.y * tavra::abs(n.y) + half.z * tavra::abs(n.z) + plane_margin;
    return tavra::abs(dist) <= r;
}

}  // namespace qlt

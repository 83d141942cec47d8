/*
 * Casts vertex rays against faces, and edges swept along a direction against other edges, by
 * walking a cached BVH, and returns the hits sorted into the groups the requests name. The two
 * public methods at the end choose at compile time whether to count, then hand a per-request body
 * to run_batched. That body checks its indices, builds a pruning test for node boxes and lets
 * walk_targets call an exact test for every accepted primitive. The tree, positions, requests and
 * filter lists are read by parallel tasks without locks, so they must not change until the call
 * returns. Each task writes only its own block, and a serial merge then joins the blocks in
 * request order.
 */
#include "Solver/CollisionDetector/geometry/ray_casting.h"

#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/geometry/line_intersection.h"
#include "tavra/core/logging.h"
#include "tavra/fiber/parallel.h"

namespace qlt::RayCasting {

namespace {

using tavra::float3;

constexpr uint32_t requests_per_block = 32;
// Compared with the tree's prim_kind before a cast. With kind 1 the primitive ids are used as
// indices into faces, with kind 2 as indices into target_edges, so a tree of one kind cannot serve
// the other cast.
constexpr uint32_t vert_kind = 1;
constexpr uint32_t edge_kind = 2;

// Per-request counters; summed into the caller's record in request order.
struct Counters {
    // Counts nodes that pass the allowed_nodes mask, before their box is tested, so nodes whose
    // box is then missed are included.
    uint64_t node_visits = 0;
    // Counted before the target filter, so target_rejects and hop_rejects are both parts of this
    // number.
    uint64_t primitive_tests = 0;
    uint64_t target_rejects = 0;
    uint64_t hop_rejects = 0;
    uint64_t hit_count = 0;
    // Adds to the record instead of overwriting it, so one record passed to several casts
    // accumulates their totals.
    void add_to(BatchedRaycastStats& s) const {
        s.node_visits += node_visits;
        s.primitive_tests += primitive_tests;
        s.target_rejects += target_rejects;
        s.hop_rejects += hop_rejects;
        s.hit_count += hit_count;
    }
};

// What one block of requests produces: its hits in request order, and how many
// belong to each request.
struct BlockOutput {
    // One flat list for the whole block. It can only be split by request through hit_counts, so
    // the two must stay in step.
    std::vector<HitInfo> hits;
    uint32_t hit_counts[requests_per_block] = {};
    Counters counters[requests_per_block];
};

// Each body owns a traversal stack that starts with room for 64 nodes and grows
// only when a traversal needs more.
class NodeStack {
public:
    // One stack serves all requests of a block in turn, so its storage is reused.
    NodeStack() { items_.reserve(64); }
    // Leaves node 0, the root, as the only entry, whatever an earlier walk left behind; the
    // capacity is kept.
    void reset() { items_.assign(1, 0u); }
    bool empty() const { return items_.empty(); }
    // The stack must not be empty, since back() of an empty vector is undefined; walk_targets
    // tests empty() first.
    uint32_t pop() {
        const uint32_t n = items_.back();
        items_.pop_back();
        return n;
    }
    void push(uint32_t n) { items_.push_back(n); }

private:
    std::vector<uint32_t> items_;
};

// Takes an id that is in the range and, when a list is given, also in the list. Begin 10 with
// count 5 takes ids 10 to 14; a count of 0 takes nothing, and a count of invalid_id lifts the
// range but not the list.
bool target_accepted(uint32_t id, uint32_t begin, uint32_t count, const std::vector<uint32_t>* allowed) {
    if (count == 0) return false;
    if (count != invalid_id && (id < begin || id >= begin + count)) return false;  // 32-bit sum
    if (allowed) {
        // The binary search needs the list in ascending order; in an unsorted one it can miss ids
        // that are present.
        const auto it = std::lower_bound(allowed->begin(), allowed->end(), id);
        if (it == allowed->end() || *it != id) return false;
    }
    return true;
}

// The request's limit, or a negative value when nothing is cast.
float request_limit(float max_dist, float max_distance, uint32_t target_count) {
    if (max_dist < 0.0f) return -1.0f;
    // The smaller of the request's own limit and the shared one: 5 against 2 gives 2. A NaN
    // max_dist fails the comparison and so takes max_distance.
    const float limit = max_dist <= max_distance ? max_dist : max_distance;
    // A limit of exactly zero also casts nothing, so callers only have to test for a negative
    // result.
    if (limit <= 0.0f || target_count == 0) return -1.0f;
    return limit;
}

// Slab test of a node box against o + t d, t in [0, limit]. A component of inv is
// infinite on an axis parallel to the ray; fmin/fmax drop the NaN of 0 * inf.
bool slab_overlaps(const CachedBVH::BVHNode& node, const float3& o, const float3& inv, float limit) {
    float near = -INFINITY, far = INFINITY;
    for (int k = 0; k < 3; k++) {
        // Ray parameters at the two planes of this axis. A negative direction swaps their order,
        // which is why the smaller and the larger are picked below: a box from 2 to 4 seen from 0
        // gives 2 and 4 for inv = 1, but -2 and -4 for inv = -1.
        const float a = (node.box_min[k] - o[k]) * inv[k];
        const float b = (node.box_max[k] - o[k]) * inv[k];
        near = std::fmax(near, std::fmin(a, b));
        far = std::fmin(far, std::fmax(a, b));
    }
    // The first part rejects a box wholly behind the origin, the second one that starts beyond the
    // limit. An origin inside the box gives a negative near and passes.
    return far >= std::fmax(near, 0.0f) && near <= limit;
}

// Mode 0 records the vertex as source and the face as destination; otherwise the roles are
// swapped. The swapped ray was cast along -req.dir, so the stored req.dir leads from source to
// destination in both cases.
void make_vert_hit(HitInfo& h, const BatchedVertRayRequest& req, uint32_t face, const tavra::uint3& fv,
                   const float3& bary, float dist) {
    const bool vf = req.mode == 0;
    h.type = vf ? 0 : 2;
    h.group_idx = req.group_idx;
    h.side = 0;
    // The vertex side fills one slot and marks the other two with invalid_id.
    const uint32_t vert_slots[3] = {req.src_vertex, invalid_id, invalid_id};
    const uint32_t face_slots[3] = {fv.x, fv.y, fv.z};
    h.src_id = vf ? req.src_vertex : face;
    h.dst_id = vf ? face : req.src_vertex;
    std::copy_n(vf ? vert_slots : face_slots, 3, h.src_verts);
    std::copy_n(vf ? face_slots : vert_slots, 3, h.dst_verts);
    // These are weights of the face's first two corners, whichever side the face is on. The third
    // is what remains to 1: 0.2 and 0.3 leave 0.5.
    h.weights[0] = bary.x;
    h.weights[1] = bary.y;
    h.dir[0] = req.dir.x;
    h.dir[1] = req.dir.y;
    h.dir[2] = req.dir.z;
    h.dist = dist;
}

// Depth-first walk of the cached BVH: visit(primitive) for every primitive of
// the leaves whose boxes pass overlaps(node) that the request takes as a
// target, with the node, primitive and target counters.
template <bool with_stats, typename Request, typename Overlaps, typename Visit>
void walk_targets(const CachedBVH& bvh, const Request& req, NodeStack& stack, Counters& cnt, Overlaps&& overlaps,
                  Visit&& visit) {
    stack.reset();
    // One bit per node, 64 to a word: node 70 is bit 6 of word 1. A clear bit cuts off everything
    // below the node, so each ancestor of a wanted leaf needs its bit set too. A null pointer
    // turns the mask off.
    const std::vector<uint64_t>* allowed_nodes = req.allowed_nodes;
    while (!stack.empty()) {
        const uint32_t index = stack.pop();
        // A subtree without an accepted target gives nothing.
        if (allowed_nodes && !(((*allowed_nodes)[index / 64] >> (index % 64)) & 1u)) continue;
        const CachedBVH::BVHNode& node = bvh.nodes[index];
        if constexpr (with_stats) cnt.node_visits++;
        if (!overlaps(node)) continue;
        if (!node.is_leaf()) {
            // Either child may be absent. The right one is pushed last and so is walked first,
            // which fixes the order of the hits within a request.
            if (node.left != invalid_id) stack.push(node.left);
            if (node.right != invalid_id) stack.push(node.right);
            continue;
        }
        for (uint32_t k = 0; k < node.count; k++) {
            // A leaf owns a run of prim_ids starting at first; the value found there, not the
            // position, is the primitive's id.
            const uint32_t primitive = bvh.prim_ids[node.first + k];
            if constexpr (with_stats) cnt.primitive_tests++;
            if (!target_accepted(primitive, req.target_begin, req.target_count, req.allowed_targets)) {
                if constexpr (with_stats) cnt.target_rejects++;
                continue;
            }
            visit(primitive);
        }
    }
}

// Casts one vertex ray and appends every accepted hit, not just the nearest. Hits come in the
// order of the tree walk, not by distance.
template <bool with_stats>
void ray_cast_vert_request(const CachedBVH& bvh, uint32_t i, const BatchedVertRayRequest& req,
                           const std::vector<tavra::uint3>& faces, uint32_t group_count, float max_distance,
                           NodeStack& stack, std::vector<HitInfo>& hits, Counters& cnt) {
    const std::vector<float3>& P = *bvh.positions;
    const size_t vcount = P.size();
    // run_batched indexes its groups by this value even for a request without hits, so the check
    // has to stay ahead of the early return for a negative limit.
    if (req.group_idx >= group_count)
        tavra::fatal("Batched vertex ray request {} has group_idx {} out of range {}.", i, req.group_idx,
                     group_count);
    if (req.src_vertex >= vcount)
        tavra::fatal("Batched vertex ray request {} has source vertex {} out of range {}.", i, req.src_vertex,
                     vcount);
    // Any mode other than 0 casts backwards along the request's direction.
    const float3 d = req.mode == 0 ? req.dir : -req.dir;
    const float limit = request_limit(req.max_dist, max_distance, req.target_count);
    if (limit < 0.0f) return;
    const float3 o = P[req.src_vertex];
    // The ray becomes a segment of limit times d, so the t found below is a fraction of it: with
    // limit 2, t = 0.25 is stored as a distance of 0.5, in units of d.
    const float3 q = o + limit * d;
    const float3 inv{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
    const bool hop_filter = req.hop_dist && req.max_hop != invalid_id;

    walk_targets<with_stats>(
        bvh, req, stack, cnt, [&](const CachedBVH::BVHNode& node) { return slab_overlaps(node, o, inv, limit); },
        [&](uint32_t f) {
            if (f >= faces.size())
                tavra::fatal("Batched vertex ray request {} reached target face {} out of range {}.", i, f,
                             faces.size());
            const tavra::uint3 fv = faces[f];
            if (fv.x >= vcount || fv.y >= vcount || fv.z >= vcount)
                tavra::fatal("Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) out of "
                             "range {}.",
                             i, f, fv.x, fv.y, fv.z, vcount);
            if (hop_filter) {
                const std::vector<uint32_t>& hop = *req.hop_dist;
                if (fv.x >= hop.size() || fv.y >= hop.size() || fv.z >= hop.size())
                    tavra::fatal("Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) out "
                                 "of hop-distance range {}.",
                                 i, f, fv.x, fv.y, fv.z, hop.size());
                // One corner too far is enough to drop the face: with max_hop 3, corners at 2, 3
                // and 4 are rejected.
                if (hop[fv.x] > req.max_hop || hop[fv.y] > req.max_hop || hop[fv.z] > req.max_hop) {
                    if constexpr (with_stats) cnt.hop_rejects++;
                    return;
                }
            }
            // A face with the source vertex as a corner contains the ray's origin and would touch
            // it at distance zero, so it is never a target.
            if (fv.x == req.src_vertex || fv.y == req.src_vertex || fv.z == req.src_vertex) return;
            float3 bary{0.0f, 0.0f, 0.0f};
            float t = 0.0f;
            if (!distance::LineIntersection(o, q, P[fv.x], P[fv.y], P[fv.z], bary, t)) return;
            if (!(t >= 0.0f && t <= 1.0f)) return;
            // A mode above 1 stores no record, although the hit is still counted below.
            if (req.mode <= 1) make_vert_hit(hits.emplace_back(), req, f, fv, bary, t * limit);
            if constexpr (with_stats) cnt.hit_count++;
        });
}

// Does a node box lie within reach of the edge p0-p1 swept along d? The
// margins only prune: node centres and projections round by some 1e-7 of the
// coordinates' magnitude, so they take 1e-5 of it besides 1e-6, which keeps
// the nodes of every target also far from the origin.
struct EdgeSweep {
    float3 d;
    float3 lo, hi;      // swept box
    float proj_lo, proj_hi;  // projection interval on d
    float proj_margin, plane_margin;
    // False when the edge is too short or too nearly parallel to d to span a plane; the plane
    // tests are then skipped and the others still apply.
    bool plane_on;
    float3 n;           // unit normal of the sweep plane
    // Offset of the plane: a point x lies on it when dot(n, x) equals c0.
    float c0;

    bool overlaps(const CachedBVH::BVHNode& node) const {
        // Cheapest test first: plain box against box, where touching boxes pass.
        if (node.box_min.x > hi.x || node.box_max.x < lo.x || node.box_min.y > hi.y || node.box_max.y < lo.y ||
            node.box_min.z > hi.z || node.box_max.z < lo.z)
            return false;
        const float3 c = (node.box_min + node.box_max) * 0.5f;
        const float3 r = (node.box_max - node.box_min) * 0.5f;
        const float cd = tavra::dot(c, d);
        // Half the length of the box's shadow on d. Half extents (1, 2, 0) with d = (0.6, 0.8, 0)
        // give 0.6 + 1.6 = 2.2, so the box covers cd - 2.2 to cd + 2.2.
        const float rad = tavra::abs(d.x) * r.x + tavra::abs(d.y) * r.y + tavra::abs(d.z) * r.z;
        if (!(cd + rad >= proj_lo - proj_margin) || !(cd - rad <= proj_hi + proj_margin)) return false;
        if (plane_on) {
            // The same half width, now along the plane's normal: the box reaches the plane when
            // its centre is no farther from it than this, plus the margin.
            const float rn = r.x * tavra::abs(n.x) + r.y * tavra::abs(n.y) + r.z * tavra::abs(n.z);
            if (!(tavra::abs(tavra::dot(c, n) - c0) <= rn + plane_margin)) return false;
        }
        return true;
    }
};

// Sweeps one source edge along d and appends every target edge it meets within the limit. The node
// tests work on the swept parallelogram, the edge test solves for the meeting point.
template <bool with_stats>
void ray_cast_edge_request(const CachedBVH& bvh, uint32_t i, const BatchedEdgeRayRequest& req,
                           const std::vector<tavra::uint2>& source_edges, const std::vector<tavra::uint2>& target_edges,
                           uint32_t group_count, float max_distance, NodeStack& stack, std::vector<HitInfo>& hits,
                           Counters& cnt) {
    const std::vector<float3>& P = *bvh.positions;
    const size_t vcount = P.size();
    // As for vertex rays, the merge relies on this index even when nothing is cast, so it is
    // checked before the limit.
    if (req.group_idx >= group_count)
        tavra::fatal("Batched edge ray request {} has group_idx {} out of range {}.", i, req.group_idx,
                     group_count);
    if (req.src_edge >= source_edges.size())
        tavra::fatal("Batched edge ray request {} has source edge {} out of range {}.", i, req.src_edge,
                     source_edges.size());
    const tavra::uint2 se = source_edges[req.src_edge];
    if (se.x >= vcount || se.y >= vcount)
        tavra::fatal("Batched edge ray request {} reached source edge {} with vertex ids ({}, {}) out of range {}.",
                     i, req.src_edge, se.x, se.y, vcount);
    const float3 d = req.dir;
    const float limit = request_limit(req.max_dist, max_distance, req.target_count);
    if (limit < 0.0f) return;
    const float3 p0 = P[se.x], p1 = P[se.y];
    const float3 e = p1 - p0;

    EdgeSweep sw;
    sw.d = d;
    CachedBVH::compute_swept_aabb(p0, p1, d, limit, sw.lo, sw.hi);
    // Normal of the parallelogram the edge sweeps out. Its length is the sine of the angle between
    // e and d times both lengths, so it vanishes for a zero-length edge or a sweep along the edge
    // itself.
    const float3 n = tavra::cross(e, d);
    const float n_len = tavra::length(n);
    sw.plane_on = n_len >= 1e-10f;
    sw.n = sw.plane_on ? n / n_len : float3{0.0f, 0.0f, 0.0f};
    sw.c0 = sw.plane_on ? tavra::dot(sw.n, p0) : 0.0f;
    float magnitude = 0.0f;  // the swept box's largest coordinate magnitude [m]
    for (int k = 0; k < 3; k++) magnitude = std::max({magnitude, std::abs(sw.lo[k]), std::abs(sw.hi[k])});
    // With coordinates up to 100 this gives 0.000001 + 0.001, so the relative part soon outweighs
    // the fixed one.
    sw.plane_margin = 1e-6f + 1e-5f * magnitude;
    // A projection sums the coordinates scaled by the components of d, so its margin grows with
    // the sum of their sizes.
    sw.proj_margin = 1e-6f + 1e-5f * magnitude * (tavra::abs(d.x) + tavra::abs(d.y) + tavra::abs(d.z));
    const float s0 = tavra::dot(p0, d), s1 = tavra::dot(p1, d);
    // min_proj can only raise the lower end: ends projecting to 2 and 3 with min_proj 2.5 start
    // the interval at 2.49999. It acts on node boxes; the edge test below does not look at it.
    sw.proj_lo = std::max(req.min_proj - 1e-5f, std::min(s0, s1));
    // Moving a point by limit times d raises its projection by limit times dot(d, d), which equals
    // the limit only for a unit d.
    sw.proj_hi = std::max(s0, s1) + limit * tavra::dot(d, d);
    const bool hop_filter = req.hop_dist && req.max_hop != invalid_id;

    walk_targets<with_stats>(
        bvh, req, stack, cnt, [&](const CachedBVH::BVHNode& node) { return sw.overlaps(node); },
        [&](uint32_t g) {
            if (g >= target_edges.size())
                tavra::fatal("Batched edge ray request {} reached target edge {} out of range {}.", i, g,
                             target_edges.size());
            const tavra::uint2 te = target_edges[g];
            if (te.x >= vcount || te.y >= vcount)
                tavra::fatal("Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out of "
                             "range {}.",
                             i, g, te.x, te.y, vcount);
            if (hop_filter) {
                const std::vector<uint32_t>& hop = *req.hop_dist;
                if (te.x >= hop.size() || te.y >= hop.size())
                    tavra::fatal("Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out of "
                                 "hop-distance range {}.",
                                 i, g, te.x, te.y, hop.size());
                if (hop[te.x] > req.max_hop || hop[te.y] > req.max_hop) {
                    if constexpr (with_stats) cnt.hop_rejects++;
                    return;
                }
            }
            // Edges with a common vertex already meet there before any motion, so they are not
            // targets of each other.
            if (se.x == te.x || se.x == te.y || se.y == te.x || se.y == te.y) return;
            const float3 q0 = P[te.x], q1 = P[te.y];
            if (sw.plane_on) {
                // Heights over the plane from differences to p0, which round
                // with the reach, not with the distance from the origin.
                const float h0 = tavra::dot(sw.n, q0 - p0), h1 = tavra::dot(sw.n, q1 - p0);
                // Both ends clearly on one side cannot cross the plane: heights 0.2 and 0.1 stop
                // here, 0.2 and -0.1 go on. The tolerance leaves edges lying almost in the plane
                // to the solve.
                if ((h0 > 1e-6f && h1 > 1e-6f) || (h0 < -1e-6f && h1 < -1e-6f)) return;
            }
            // p0 + s e + tau d = q0 + r f, by Cramer's rule on the columns (e, d, -f).
            const float3 f = q1 - q0;
            const float3 m = tavra::cross(e, f);
            // Zero when the two edges are parallel, or when the target edge is parallel to the
            // sweep plane; neither has a single meeting point. The negated comparison below also
            // drops a NaN.
            const float den = tavra::dot(m, d);
            if (!(tavra::abs(den) >= 1e-10f)) return;
            const float inv = 1.0f / den;
            const float3 w = q0 - p0;
            // Taking the dot product with m removes the e and f terms and leaves tau. For p0 at
            // the origin, e = (1, 0, 0), d = (0, 0, 1), q0 = (0.25, -1, 3) and f = (0, 2, 0), m is
            // (0, 0, 2) and den is 2, so tau = 6 / 2 = 3, s = 0.5 / 2 = 0.25 and r = 1 / 2 = 0.5.
            const float tau = tavra::dot(m, w) * inv;
            const float s = tavra::dot(tavra::cross(w, f), d) * inv;
            const float r = -tavra::dot(tavra::cross(e, w), d) * inv;
            // The ranges are closed, so meeting exactly at an end point counts, unlike a ray
            // through a face's edge. A NaN in any of the three is a miss.
            if (!(tau >= 0.0f && tau <= limit && s >= 0.0f && s <= 1.0f && r >= 0.0f && r <= 1.0f)) return;
            HitInfo& h = hits.emplace_back();
            h.type = 1;
            h.group_idx = req.group_idx;
            h.side = 0;
            h.src_id = req.src_edge;
            h.dst_id = g;
            h.src_verts[0] = se.x;
            h.src_verts[1] = se.y;
            h.src_verts[2] = invalid_id;
            h.dst_verts[0] = te.x;
            h.dst_verts[1] = te.y;
            h.dst_verts[2] = invalid_id;
            // Weights of the first end of each edge; the second end has the rest. With s = 0.25
            // the source's first vertex weighs 0.75.
            h.weights[0] = 1.0f - s;
            h.weights[1] = 1.0f - r;
            h.dir[0] = d.x;
            h.dir[1] = d.y;
            h.dir[2] = d.z;
            // Measured in multiples of d, so it is a length only when d is a unit vector.
            h.dist = tau;
            if constexpr (with_stats) cnt.hit_count++;
        });
}

// Runs body(i, stack, hits, counters) for every request in blocks of 32 on the
// fiber loop, then merges the hits into their groups in request order, so the
// result does not depend on scheduling.
template <typename Request, typename Body>
std::vector<std::vector<HitInfo>> run_batched(const std::vector<Request>& requests, uint32_t group_count,
                                              BatchedRaycastStats* stats, const Body& body) {
    const size_t n = requests.size();
    // Rounds up so that a partly filled last block is kept: 70 requests give 101 / 32 = 3 blocks,
    // of 32, 32 and 6.
    const size_t block_count = (n + requests_per_block - 1) / requests_per_block;
    // Sized before the loop starts, so tasks write to separate elements and nothing moves while
    // they run.
    std::vector<BlockOutput> blocks(block_count);
    tavra::fiber::parallel(block_count, [&](size_t b) {
        BlockOutput& out = blocks[b];
        NodeStack stack;
        const size_t first = b * requests_per_block;
        const size_t last = std::min(n, first + requests_per_block);
        for (size_t i = first; i < last; i++) {
            const size_t before = out.hits.size();
            body(static_cast<uint32_t>(i), stack, out.hits, out.counters[i - first]);
            // The body only appends, so the growth of the list is this request's share.
            out.hit_counts[i - first] = static_cast<uint32_t>(out.hits.size() - before);
        }
    });
    // There is one list for each group, empty for those without hits, so callers can index the
    // result by any valid group.
    std::vector<std::vector<HitInfo>> groups(group_count);
    // Counts all requests, including those whose limit lets them cast nothing.
    if (stats) stats->request_count += n;
    for (size_t b = 0; b < block_count; b++) {
        const BlockOutput& out = blocks[b];
        size_t pos = 0;
        const size_t first = b * requests_per_block;
        const size_t last = std::min(n, first + requests_per_block);
        for (size_t i = first; i < last; i++) {
            if (stats) out.counters[i - first].add_to(*stats);
            const uint32_t cnt = out.hit_counts[i - first];
            // The bodies have checked every group index before casting.
            std::vector<HitInfo>& group = groups[requests[i].group_idx];
            group.insert(group.end(), out.hits.begin() + pos, out.hits.begin() + pos + cnt);
            // Must advance for every request, or later ones would take the wrong hits: counts 2
            // and 3 own positions 0 to 1 and 2 to 4.
            pos += cnt;
        }
    }
    return groups;
}

}  // namespace

std::vector<std::vector<HitInfo>> CachedBVH::ray_cast_from_verts_batched(const std::vector<BatchedVertRayRequest>& requests,
                                                                         const std::vector<tavra::uint3>& faces,
                                                                         uint32_t group_count, float max_distance,
                                                                         BatchedRaycastStats* stats) const {
    // A tree of the wrong kind is treated like an empty one: every group comes back empty, the
    // request indices are not checked and stats is left as it was.
    if (nodes.empty() || requests.empty() || prim_kind != vert_kind)
        return std::vector<std::vector<HitInfo>>(group_count);
    if (!positions) tavra::fatal("Batched vertex raycast BVH has null vertex-position storage.");
    // The argument's type carries the choice, so the body is built once with counting and once
    // without, and a cast without stats pays nothing for the counters.
    auto cast = [&](auto with_stats) {
        return run_batched(requests, group_count, stats,
                           [&](uint32_t i, NodeStack& stack, std::vector<HitInfo>& hits, Counters& cnt) {
                               ray_cast_vert_request<decltype(with_stats)::value>(
                                   *this, i, requests[i], faces, group_count, max_distance, stack, hits, cnt);
                           });
    };
    return stats ? cast(std::true_type{}) : cast(std::false_type{});
}

// Source edges and tree targets may come from different lists, but both name vertices in the same
// positions array, which is what makes the shared-vertex test meaningful.
std::vector<std::vector<HitInfo>> CachedBVH::ray_cast_from_edges_batched(const std::vector<BatchedEdgeRayRequest>& requests,
                                                                         const std::vector<tavra::uint2>& source_edges,
                                                                         const std::vector<tavra::uint2>& target_edges,
                                                                         uint32_t group_count, float max_distance,
                                                                         BatchedRaycastStats* stats) const {
    if (nodes.empty() || requests.empty() || prim_kind != edge_kind)
        return std::vector<std::vector<HitInfo>>(group_count);
    // The bodies dereference positions without a test of their own, so this has to come before any
    // block runs.
    if (!positions) tavra::fatal("Batched edge raycast BVH has null vertex-position storage.");
    auto cast = [&](auto with_stats) {
        return run_batched(requests, group_count, stats,
                           [&](uint32_t i, NodeStack& stack, std::vector<HitInfo>& hits, Counters& cnt) {
                               ray_cast_edge_request<decltype(with_stats)::value>(*this, i, requests[i], source_edges,
                                                                                  target_edges, group_count,
                                                                                  max_distance, stack, hits, cnt);
                           });
    };
    return stats ? cast(std::true_type{}) : cast(std::false_type{});
}

}  // namespace qlt::RayCasting

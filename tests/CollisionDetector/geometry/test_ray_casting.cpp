/*
 * Compares batched vertex-ray and edge-sweep casts with brute-force expectations, then pins single
 * cases by hand and the fatal messages for bad indices. The random tests build a Scene, put a
 * shuffled part of its primitives in a CachedBVH, cast requests with mixed filters, and pass the
 * hits to check_groups with an oracle that applies the same filters without walking the tree. The
 * verdict between must and must-not leaves borderline crossings free to go either way. Requests
 * hold pointers to their target, node and hop lists, so those lists have to outlive the cast, and
 * target lists have to be sorted.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tests/CollisionDetector/geometry/geometry_oracles.h"
#include "tavra/core/math.h"
#include "tavra/fiber/parallel.h"

namespace qlt {
namespace {

using RayCasting::BatchedEdgeRayRequest;
using RayCasting::BatchedRaycastStats;
using RayCasting::BatchedVertRayRequest;
using RayCasting::CachedBVH;
using RayCasting::HitInfo;
using RayCasting::invalid_id;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using test::edge_oracle;
using test::Expected;
using test::to_d;
using test::Vec3d;
using test::Verdict;
using test::vert_oracle;

// A wavy sheet of 8 x 8 vertices with its faces and unique edges, and 40 loose
// vertices above and below it joined by 30 random edges.
struct Scene {
    // Indices 0 to 63 are the sheet and 64 to 103 the loose vertices. The same numbers are written
    // out in the index arithmetic and the loose distribution below, so a change of grid size has
    // to touch them together.
    std::vector<float3> P;
    std::vector<uint3> faces;
    std::vector<uint2> edges;  // sheet edges first, then the loose ones
    uint32_t sheet_verts = 64, sheet_edges = 0;
    std::vector<uint32_t> hop;  // per vertex

    // One seed gives one scene for a given standard library. The distributions, unlike mt19937
    // itself, may differ between libraries, and an added draw shifts the values of those after it.
    explicit Scene(uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) {
                // Grid points are 1/7, about 0.143, apart and the jitter stays within 0.02, so
                // neighbours keep a gap of at least about 0.1 and no face collapses or flips.
                const float x = i / 7.0f + 0.02f * u(rng), y = j / 7.0f + 0.02f * u(rng);
                P.push_back({x, y, 0.15f * std::sin(4 * x) * std::cos(3 * y)});
            }
        std::set<std::pair<uint32_t, uint32_t>> unique;
        auto add_edge = [&](uint32_t a, uint32_t b) {
            // The key is the sorted pair, because neighbouring quads name a shared side in
            // opposite directions: the quad at 0 adds (1, 9), the one at 1 adds (9, 1). The stored
            // edge keeps the direction seen first.
            if (unique.insert({std::min(a, b), std::max(a, b)}).second) edges.push_back({a, b});
        };
        for (uint32_t j = 0; j < 7; j++)
            for (uint32_t i = 0; i < 7; i++) {
                // Both faces share the diagonal from v to v + 9 and wind the same way; v = 0 gives
                // (0, 1, 9) and (0, 9, 8).
                const uint32_t v = j * 8 + i;
                faces.push_back({v, v + 1, v + 9});
                faces.push_back({v, v + 9, v + 8});
                add_edge(v, v + 1), add_edge(v + 1, v + 9), add_edge(v + 9, v), add_edge(v + 9, v + 8),
                    add_edge(v + 8, v);
            }
        // Has to be taken before the loose edges are appended. It comes to 161: 56 edges along
        // each grid direction and 49 diagonals.
        sheet_edges = static_cast<uint32_t>(edges.size());
        for (int k = 0; k < 40; k++) P.push_back({0.6f * u(rng) + 0.5f, 0.6f * u(rng) + 0.5f, 0.5f * u(rng)});
        std::uniform_int_distribution<uint32_t> loose(64, 103);
        for (int k = 0; k < 30; k++) {
            const uint32_t a = loose(rng), b = loose(rng);
            // Two equal draws would give an edge of zero length, so the second end moves to the
            // next id, wrapping from 103 to 64. A pair may still repeat here, which is harmless
            // because hits are told apart by edge index.
            edges.push_back({a, a == b ? (a == 103 ? 64u : a + 1) : b});
        }
        std::uniform_int_distribution<uint32_t> h(0, 5);
        for (size_t v = 0; v < P.size(); v++) hop.push_back(h(rng));
    }
};

// Tree ids: every primitive but every k-th, shuffled.
std::vector<uint32_t> tree_ids(uint32_t n, uint32_t k, std::mt19937& rng) {
    // For n = 98 and k = 7 the ids 3, 10, ..., 94 stay out and 84 remain. The gaps let a test
    // notice a hit on a primitive the tree does not hold, and the shuffle makes a position in the
    // list differ from the id stored there.
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < n; i++)
        if (i % k != 3) ids.push_back(i);
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
}

// The filter rule as the oracles apply it: a count of 0 accepts nothing, invalid_id accepts every
// id whatever begin says, and otherwise id must lie in [begin, begin + count). The sum is taken in
// 64 bits so that it cannot wrap. A null list means no further limit, while an empty one refuses
// everything.
bool accepted(uint32_t id, uint32_t begin, uint32_t count, const std::vector<uint32_t>* allowed) {
    if (count == 0) return false;
    if (count != invalid_id && (id < begin || uint64_t{id} >= uint64_t{begin} + count)) return false;
    return !allowed || std::binary_search(allowed->begin(), allowed->end(), id);
}

// Keeps about a third of the ids. Walking upwards leaves them sorted, which the binary search in
// accepted relies on.
std::vector<uint32_t> random_sorted_subset(uint32_t n, std::mt19937& rng) {
    std::vector<uint32_t> s;
    for (uint32_t i = 0; i < n; i++)
        if (rng() % 3 == 0) s.push_back(i);
    return s;
}

// Checks the hits of every group against the oracle, request by request: must-hits
// found, nothing outside must or may, records filled as the hit types say, hits of
// one group in request order. request_of maps a hit to its request.
void check_groups(const std::vector<std::vector<HitInfo>>& groups, size_t request_count,
                  const std::function<uint32_t(const HitInfo&)>& request_of,
                  const std::function<Expected(uint32_t request, uint32_t prim)>& oracle,
                  const std::function<uint32_t(const HitInfo&)>& prim_of,
                  const std::function<std::vector<uint32_t>(uint32_t request)>& candidates,
                  const std::function<void(const HitInfo&, uint32_t request)>& check_record, size_t& must_total) {
    // Counts hits per (request, primitive), which serves both the duplicate check and the search
    // for missed hits at the end.
    std::map<std::pair<uint32_t, uint32_t>, int> found;
    for (uint32_t g = 0; g < groups.size(); g++) {
        // Restarts with each group, since the order is promised within a group and not across
        // groups.
        uint32_t last_request = 0;
        for (const HitInfo& h : groups[g]) {
            const uint32_t r = request_of(h);
            // A hit that request_of cannot place comes back as invalid_id and stops here, before r
            // is used as an index. ASSERT leaves just this function; the calling test goes on.
            ASSERT_LT(r, request_count);
            ASSERT_EQ(h.group_idx, g);
            EXPECT_GE(r, last_request) << "hits of group " << g << " out of request order";
            last_request = r;
            check_record(h, r);
            const uint32_t prim = prim_of(h);
            found[{r, prim}]++;
            const Expected x = oracle(r, prim);
            EXPECT_NE(x.verdict, Verdict::MustNot) << "request " << r << " primitive " << prim;
            // Weights and distance are compared for clear hits alone; for a borderline one the
            // oracle's verdict does not demand a hit, so its numbers are not held against the
            // record.
            if (x.verdict == Verdict::Must) {
                EXPECT_NEAR(h.weights[0], x.w0, 1e-4) << r << " " << prim;
                EXPECT_NEAR(h.weights[1], x.w1, 1e-4) << r << " " << prim;
                EXPECT_NEAR(h.dist, x.dist, 1e-4) << r << " " << prim;
            }
        }
    }
    for (const auto& [key, count] : found) EXPECT_EQ(count, 1) << "duplicate hit " << key.first << " " << key.second;
    // The loop over hits cannot see what is absent, so this pass asks the oracle about every
    // candidate of every request. must_total lets the caller insist that enough clear hits existed
    // for the comparison to mean something.
    for (uint32_t r = 0; r < request_count; r++)
        for (uint32_t prim : candidates(r))
            if (oracle(r, prim).verdict == Verdict::Must) {
                must_total++;
                EXPECT_TRUE(found.count({r, prim})) << "missed: request " << r << " primitive " << prim;
            }
}

TEST(RayCasting, VertexRaysMatchBruteForceWithEveryFilter) {
    const Scene sc(21);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::vector<uint32_t> ids = tree_ids(static_cast<uint32_t>(sc.faces.size()), 7, rng);
    CachedBVH bvh;
    bvh.build(ids, sc.P, sc.faces);
    const std::set<uint32_t> in_tree(ids.begin(), ids.end());
    std::vector<std::vector<uint32_t>> allowed_lists;
    for (int k = 0; k < 4; k++) allowed_lists.push_back(random_sorted_subset(uint32_t(sc.faces.size()), rng));

    const uint32_t group_count = 5;
    const float max_distance = 1.0f;
    std::vector<BatchedVertRayRequest> reqs;
    // Every request has its own direction, which its hits carry: the direction names the request.
    std::map<std::array<float, 3>, uint32_t> request_by_dir;
    // The first 104 requests use each vertex once as source; the others draw from the 40 loose
    // vertices. The filter choices below depend on v modulo 8, 3 and 5, so their combinations
    // repeat after 120 requests and all of them occur.
    for (uint32_t v = 0; v < 464; v++) {
        BatchedVertRayRequest r;
        // Neighbouring requests land in different groups (0, 3, 1, 4, 2, ...), so the order within
        // a group has to survive the regrouping.
        r.group_idx = (v * 3) % group_count;
        r.src_vertex = v < sc.P.size() ? v : sc.sheet_verts + rng() % (uint32_t(sc.P.size()) - sc.sheet_verts);
        // Lengths run from 0.5 to 2. Distances count multiples of dir, not units of length: with a
        // dir of length 2, a face one unit away along it is at distance 0.5.
        const float scale = 0.5f + 1.5f * (u(rng) * 0.5f + 0.5f);
        // Mostly towards the sheet, along dir or, for mode 1, along -dir.
        const float towards = sc.P[r.src_vertex].z > 0 ? -1.0f : 1.0f;
        // About three quarters of the rays go towards the sheet. Odd requests have mode 1 and are
        // cast along -dir, hence the second sign change.
        const float sign = (u(rng) > -0.5f ? towards : -towards) * (v % 2 ? -1.0f : 1.0f);
        r.dir = float3{0.3f * u(rng), 0.3f * u(rng), sign} * scale;
        ASSERT_TRUE(request_by_dir.emplace(std::array<float, 3>{r.dir.x, r.dir.y, r.dir.z}, v).second);
        r.mode = v % 2;
        // -1 and 0 must yield no hits, and 5 is cut down to max_distance, which is 1.
        const float dists[] = {-1.0f, 0.0f, 0.3f, 0.8f, 5.0f};
        r.max_dist = dists[rng() % 5];
        switch (v % 4) {
            case 0: r.target_count = invalid_id; break;
            // Accepts faces 20 to 69.
            case 1: r.target_begin = 20, r.target_count = 50; break;
            case 2: r.target_count = v % 8 == 2 ? 0 : 60; break;
            default: r.target_begin = 10, r.target_count = invalid_id; break;  // all faces, begin ignored
        }
        if (v % 3 == 0) r.allowed_targets = &allowed_lists[v % 4];
        if (v % 5 < 2) {
            r.hop_dist = &sc.hop;
            // With invalid_id the hop table is present but sets no limit, so such requests must
            // behave as if they had no table.
            r.max_hop = v % 5 == 0 ? 3 : invalid_id;
        }
        reqs.push_back(r);
    }

    BatchedRaycastStats stats{};
    stats.hit_count = 1000;  // counters are added to, never reset
    const auto groups = bvh.ray_cast_from_verts_batched(reqs, sc.faces, group_count, max_distance, &stats);
    ASSERT_EQ(groups.size(), group_count);

    auto limit_of = [&](const BatchedVertRayRequest& r) {
        // A max_dist of 0.3 stays 0.3, 5 becomes 1, and a negative one or a target count of 0
        // gives -1, which the oracle takes as nothing to hit.
        return r.max_dist < 0 || r.target_count == 0 ? -1.0f : std::min(r.max_dist, max_distance);
    };
    auto oracle = [&](uint32_t i, uint32_t f) -> Expected {
        const BatchedVertRayRequest& r = reqs[i];
        const float limit = limit_of(r);
        const uint3 fv = sc.faces[f];
        // A face that contains the source vertex never counts, or a ray would hit the faces it
        // starts from.
        if (limit <= 0 || !in_tree.count(f) || !accepted(f, r.target_begin, r.target_count, r.allowed_targets) ||
            fv.x == r.src_vertex || fv.y == r.src_vertex || fv.z == r.src_vertex)
            return {Verdict::MustNot, 0, 0, 0};
        // The farthest corner decides: hops 1, 2, 4 are refused under max_hop 3.
        if (r.hop_dist && r.max_hop != invalid_id &&
            std::max({sc.hop[fv.x], sc.hop[fv.y], sc.hop[fv.z]}) > r.max_hop)
            return {Verdict::MustNot, 0, 0, 0};
        const Vec3d o = to_d(sc.P[r.src_vertex]);
        const Vec3d d = to_d(r.mode == 0 ? r.dir : -r.dir);
        return vert_oracle(o, o + double(limit) * d, to_d(sc.P[fv.x]), to_d(sc.P[fv.y]), to_d(sc.P[fv.z]), limit);
    };
    auto request_of = [&](const HitInfo& h) {
        // An exact float lookup works because a hit must carry the request's dir unchanged; a dir
        // that had been negated or normalised would not be found.
        const auto it = request_by_dir.find({h.dir[0], h.dir[1], h.dir[2]});
        return it == request_by_dir.end() ? invalid_id : it->second;
    };
    // Type 0 has the vertex as source and the face as destination; type 2 has them the other way
    // round.
    auto face_of = [](const HitInfo& h) { return h.type == 0 ? h.dst_id : h.src_id; };
    size_t must = 0, recorded = 0;
    // The candidates are all faces in the tree, with no filter applied, so a request whose filters
    // are wrongly strict shows up as missed hits.
    check_groups(
        groups, reqs.size(), request_of, oracle, face_of,
        [&](uint32_t) { return std::vector<uint32_t>(ids); },
        [&](const HitInfo& h, uint32_t i) {
            const BatchedVertRayRequest& r = reqs[i];
            recorded++;
            EXPECT_EQ(h.type, r.mode == 0 ? 0 : 2);
            EXPECT_EQ(h.side, 0);
            const uint3 fv = sc.faces[face_of(h)];
            const uint32_t* vert_slots = h.type == 0 ? h.src_verts : h.dst_verts;
            const uint32_t* face_slots = h.type == 0 ? h.dst_verts : h.src_verts;
            EXPECT_EQ(vert_slots[0], r.src_vertex);
            EXPECT_EQ(vert_slots[1], invalid_id);
            EXPECT_EQ(vert_slots[2], invalid_id);
            EXPECT_EQ(face_slots[0], fv.x);
            EXPECT_EQ(face_slots[1], fv.y);
            EXPECT_EQ(face_slots[2], fv.z);
            EXPECT_EQ(h.dir[0], r.dir.x);  // unreversed, also for FV
            EXPECT_EQ(h.dir[2], r.dir.z);
            EXPECT_GE(h.dist, 0.0f);
            EXPECT_LE(h.dist, limit_of(r));
        },
        must);
    // Guards against a scene or filter mix in which hardly anything is hit and the comparison
    // would pass without testing much.
    EXPECT_GT(must, 25u);
    EXPECT_EQ(stats.request_count, reqs.size());
    EXPECT_EQ(stats.hit_count, 1000 + recorded);
    EXPECT_GT(stats.target_rejects, 0u);
    EXPECT_GT(stats.hop_rejects, 0u);
    // A primitive test ends in at most one of these three outcomes; the remainder are plain
    // geometric misses, hence no equality.
    EXPECT_GE(stats.primitive_tests, stats.target_rejects + stats.hop_rejects + recorded);
    // Allows up to eight primitive tests per visited node.
    EXPECT_GE(stats.node_visits, stats.primitive_tests / 8);

    // The result depends neither on the statistics nor on how requests spread over tasks.
    std::vector<std::vector<HitInfo>> serial;
    {
        tavra::fiber::TaskLimit one(1);
        serial = bvh.ray_cast_from_verts_batched(reqs, sc.faces, group_count, max_distance, nullptr);
    }
    for (uint32_t g = 0; g < group_count; g++) {
        ASSERT_EQ(serial[g].size(), groups[g].size());
        // Bytes are compared, not values within a tolerance, so order, ids and the exact float
        // bits have to agree between the two runs.
        EXPECT_EQ(std::memcmp(serial[g].data(), groups[g].data(), groups[g].size() * sizeof(HitInfo)), 0);
    }
}

TEST(RayCasting, EdgeSweepsMatchBruteForceWithEveryFilter) {
    const Scene sc(33);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Only sheet edges go into the tree. The loose edges serve as sources, and they are still
    // requested below because the loop runs over all edges.
    const std::vector<uint32_t> ids = tree_ids(sc.sheet_edges, 5, rng);
    CachedBVH bvh;
    bvh.build(ids, sc.P, sc.edges);
    const std::set<uint32_t> in_tree(ids.begin(), ids.end());
    std::vector<std::vector<uint32_t>> allowed_lists;
    for (int k = 0; k < 3; k++) allowed_lists.push_back(random_sorted_subset(sc.sheet_edges, rng));

    const uint32_t group_count = 4;
    const float max_distance = 1.0f;
    std::vector<BatchedEdgeRayRequest> reqs;
    for (uint32_t e = 0; e < sc.edges.size(); e++) {  // one request per source edge
        BatchedEdgeRayRequest r;
        r.group_idx = e % group_count;
        r.src_edge = e;
        const float scale = 0.5f + 1.5f * (u(rng) * 0.5f + 0.5f);
        r.dir = float3{0.4f * u(rng), 0.4f * u(rng), u(rng) > 0 ? 1.0f : -1.0f} * scale;
        if (e % 23 == 0) r.dir = sc.P[sc.edges[e].y] - sc.P[sc.edges[e].x];  // along the edge: nothing
        const float dists[] = {-1.0f, 0.4f, 0.9f, 5.0f};
        r.max_dist = dists[rng() % 4];
        // Edges 30 to 119 are accepted in case 1. The default case alternates between a count of
        // 0, for e = 2, 8, 14, ..., and a count of 120.
        switch (e % 3) {
            case 0: r.target_count = invalid_id; break;
            case 1: r.target_begin = 30, r.target_count = 90; break;
            default: r.target_count = e % 6 == 2 ? 0 : 120; break;
        }
        if (e % 4 == 0) r.allowed_targets = &allowed_lists[e % 3];
        if (e % 5 < 2) {
            r.hop_dist = &sc.hop;
            r.max_hop = e % 5 == 0 ? 3 : invalid_id;
        }
        // The caller's bound: the smallest projection of any target vertex on dir.
        r.min_proj = 1e30f;
        // The 64 sheet vertices are enough because every edge in the tree joins two of them. A
        // bound above some target's true projection would no longer be a lower bound, and hits on
        // that target could be lost.
        for (uint32_t v = 0; v < sc.sheet_verts; v++) r.min_proj = std::min(r.min_proj, tavra::dot(sc.P[v], r.dir));
        reqs.push_back(r);
    }

    BatchedRaycastStats stats{};
    const auto groups = bvh.ray_cast_from_edges_batched(reqs, sc.edges, sc.edges, group_count, max_distance, &stats);
    ASSERT_EQ(groups.size(), group_count);
    auto limit_of = [&](const BatchedEdgeRayRequest& r) {
        return r.max_dist < 0 || r.target_count == 0 ? -1.0f : std::min(r.max_dist, max_distance);
    };
    auto oracle = [&](uint32_t i, uint32_t g) -> Expected {
        const BatchedEdgeRayRequest& r = reqs[i];
        const float limit = limit_of(r);
        const uint2 se = sc.edges[r.src_edge], te = sc.edges[g];
        // Edges that share an endpoint touch before any motion, so such pairs are excluded
        // whatever the sweep does.
        if (limit <= 0 || !in_tree.count(g) || !accepted(g, r.target_begin, r.target_count, r.allowed_targets) ||
            se.x == te.x || se.x == te.y || se.y == te.x || se.y == te.y)
            return {Verdict::MustNot, 0, 0, 0};
        if (r.hop_dist && r.max_hop != invalid_id && std::max(sc.hop[te.x], sc.hop[te.y]) > r.max_hop)
            return {Verdict::MustNot, 0, 0, 0};
        return edge_oracle(to_d(sc.P[se.x]), to_d(sc.P[se.y]), to_d(sc.P[te.x]), to_d(sc.P[te.y]), to_d(r.dir),
                           limit);
    };
    size_t must = 0, recorded = 0;
    // Request e has source edge e, so the src_id of a hit is the request index and no lookup by
    // direction is needed as it is for vertices.
    check_groups(
        groups, reqs.size(), [](const HitInfo& h) { return h.src_id; }, oracle,
        [](const HitInfo& h) { return h.dst_id; }, [&](uint32_t) { return std::vector<uint32_t>(ids); },
        [&](const HitInfo& h, uint32_t i) {
            recorded++;
            const uint2 se = sc.edges[i], te = sc.edges[h.dst_id];
            EXPECT_EQ(h.type, 1);
            EXPECT_EQ(h.side, 0);
            EXPECT_EQ(h.src_verts[0], se.x);
            EXPECT_EQ(h.src_verts[1], se.y);
            EXPECT_EQ(h.src_verts[2], invalid_id);
            EXPECT_EQ(h.dst_verts[0], te.x);
            EXPECT_EQ(h.dst_verts[1], te.y);
            EXPECT_EQ(h.dst_verts[2], invalid_id);
            EXPECT_EQ(h.dir[1], reqs[i].dir.y);
            EXPECT_NE(i % 23, 0u) << "an edge swept along itself touches nothing";
            // The touching points agree: p0 + s e + dist d = q0 + r f.
            const float s = 1 - h.weights[0], r = 1 - h.weights[1];
            // weights[0] belongs to the first end of the source edge and weights[1] to that of the
            // target, so the lerp parameters are their complements. Rebuilding both points checks
            // weights and distance together, including for borderline hits that the oracle does
            // not compare.
            const float3 a = tavra::lerp(sc.P[se.x], sc.P[se.y], s) + h.dist * reqs[i].dir;
            const float3 b = tavra::lerp(sc.P[te.x], sc.P[te.y], r);
            EXPECT_LT(tavra::length(a - b), 1e-4f);
        },
        must);
    EXPECT_GT(must, 30u);
    EXPECT_EQ(stats.request_count, reqs.size());
    EXPECT_EQ(stats.hit_count, recorded);
    EXPECT_GT(stats.target_rejects, 0u);
    EXPECT_GT(stats.hop_rejects, 0u);
}

// Two triangles in the plane z = 0 and vertices above them, for cases by hand.
// The bits of every node whose subtree holds a listed target, by a walk over
// each subtree.
std::vector<uint64_t> target_nodes_oracle(const CachedBVH& bvh, const std::vector<uint32_t>& targets) {
    // One bit per node in 64-bit words, rounded up: 64 nodes need one word, 65 need two.
    std::vector<uint64_t> out((bvh.nodes.size() + 63) / 64, 0);
    std::function<bool(uint32_t)> holds = [&](uint32_t i) {
        const auto& n = bvh.nodes[i];
        if (n.is_leaf())
            return std::any_of(bvh.prim_ids.begin() + n.first, bvh.prim_ids.begin() + n.first + n.count,
                               [&](uint32_t id) { return std::binary_search(targets.begin(), targets.end(), id); });
        const bool l = holds(n.left), r = holds(n.right);  // both subtrees, for their own entries
        return l || r;
    };
    // holds records nothing itself, so it is asked anew for every node as a root. This costs
    // repeated walks but keeps the expectation independent of how marks would be passed up the
    // tree. Node 70 owns bit 6 of word 1.
    for (uint32_t i = 0; i < bvh.nodes.size(); i++)
        if (holds(i)) out[i / 64] |= uint64_t(1) << (i % 64);
    return out;
}

// Casts that skip the nodes without a listed target find the same hits, in
// the same order, as casts that walk the whole tree.
TEST(RayCasting, SkippingNodesWithoutTargetsChangesNoHit) {
    const Scene sc(5);
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    CachedBVH faces, edges;
    faces.build(tree_ids(uint32_t(sc.faces.size()), 9, rng), sc.P, sc.faces);
    edges.build(tree_ids(sc.sheet_edges, 6, rng), sc.P, sc.edges);
    for (int trial = 0; trial < 4; trial++) {
        SCOPED_TRACE(trial);
        // Down to a handful of targets, and one beyond every listed id.
        std::vector<uint32_t> face_targets = random_sorted_subset(uint32_t(sc.faces.size()), rng);
        std::vector<uint32_t> edge_targets = random_sorted_subset(sc.sheet_edges, rng);
        // Each trial halves the lists again, down to an eighth. Cutting the tail keeps them
        // sorted.
        face_targets.resize(face_targets.size() >> trial);
        edge_targets.resize(edge_targets.size() >> trial);
        // This id, 168, is a loose edge the tree does not hold. It is larger than the others, so
        // appending it keeps the order, and it must mark no node.
        edge_targets.push_back(sc.sheet_edges + 7);
        std::vector<uint64_t> face_nodes, edge_nodes;
        faces.collect_target_nodes(face_targets, face_nodes);
        edges.collect_target_nodes(edge_targets, edge_nodes);
        EXPECT_EQ(face_nodes, target_nodes_oracle(faces, face_targets));
        EXPECT_EQ(edge_nodes, target_nodes_oracle(edges, edge_targets));
        size_t marked = 0;
        for (const uint64_t w : face_nodes) marked += size_t(__builtin_popcountll(w));
        // Some nodes marked and some not: otherwise the pruned cast would skip everything or
        // nothing and the comparison below would prove little.
        EXPECT_GT(marked, 0u);
        EXPECT_LT(marked, faces.nodes.size());

        std::vector<BatchedVertRayRequest> vert_full, vert_pruned;
        for (uint32_t v = 0; v < sc.P.size(); v++) {
            BatchedVertRayRequest r;
            r.group_idx = v % 3;
            r.src_vertex = v;
            r.dir = float3{0.4f * u(rng), 0.4f * u(rng), sc.P[v].z > 0 ? -1.0f : 1.0f};
            r.mode = v % 2;
            // Mode 1 casts along -dir, so turning dir round keeps the actual ray pointing at the
            // sheet.
            if (r.mode) r.dir = -r.dir;
            r.max_dist = 2.0f;
            r.target_count = invalid_id;
            r.allowed_targets = &face_targets;
            vert_full.push_back(r);
            // The two requests differ in nothing but this mask. The exact target list stays set
            // because a marked node may also hold unlisted primitives.
            r.allowed_nodes = &face_nodes;
            vert_pruned.push_back(r);
        }
        std::vector<BatchedEdgeRayRequest> edge_full, edge_pruned;
        for (uint32_t e = 0; e < sc.edges.size(); e++) {
            BatchedEdgeRayRequest r;
            r.group_idx = e % 3;
            r.src_edge = e;
            r.dir = float3{u(rng), u(rng), 0.3f * u(rng)};
            r.max_dist = 1.0f;
            // A loose but valid lower bound: coordinates stay near or below 1 in size and dir has
            // components of at most 1, so projections stay far above -10.
            r.min_proj = -10.0f;
            r.target_count = invalid_id;
            r.allowed_targets = &edge_targets;
            edge_full.push_back(r);
            r.allowed_nodes = &edge_nodes;
            edge_pruned.push_back(r);
        }
        // The ASSERTs need a function returning void, and a failure leaves just this lambda, not
        // the test.
        const auto same = [](const std::vector<std::vector<HitInfo>>& a, const std::vector<std::vector<HitInfo>>& b) {
            ASSERT_EQ(a.size(), b.size());
            for (size_t g = 0; g < a.size(); g++) {
                ASSERT_EQ(a[g].size(), b[g].size()) << "group " << g;
                if (!a[g].empty())  // an empty group's data() may be null, which memcmp must not see
                    EXPECT_EQ(std::memcmp(a[g].data(), b[g].data(), a[g].size() * sizeof(HitInfo)), 0) << "group " << g;
            }
        };
        const auto vf = faces.ray_cast_from_verts_batched(vert_full, sc.faces, 3, 1.0f, nullptr);
        same(vf, faces.ray_cast_from_verts_batched(vert_pruned, sc.faces, 3, 1.0f, nullptr));
        const auto ee = edges.ray_cast_from_edges_batched(edge_full, sc.edges, sc.edges, 3, 1.0f, nullptr);
        same(ee, edges.ray_cast_from_edges_batched(edge_pruned, sc.edges, sc.edges, 3, 1.0f, nullptr));
        // Two empty results would also be equal, so the first trial, with the longest target
        // lists, has to produce real hits.
        if (trial == 0) EXPECT_GT(vf[0].size() + vf[1].size() + ee[0].size() + ee[1].size(), 10u) << "casts that hit";
    }
}

struct Small {
    std::vector<float3> P{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},   // 0-3: the quad
                          {0.25f, 0.25f, 1}, {0.5f, 0, 1}, {0, 0, 2},  // 4-6: above
                          {0.25f, 0.25f, 0}};                          // 7: on face 0
    std::vector<uint3> faces{{0, 1, 2}, {1, 3, 2}};
    CachedBVH bvh;
    Small() { bvh.build({0, 1}, P, faces); }

    // Takes the request by value to force group 0, then returns the one group there is.
    std::vector<HitInfo> cast(BatchedVertRayRequest r, float max_distance = 1.0f, BatchedRaycastStats* st = nullptr) {
        r.group_idx = 0;
        return bvh.ray_cast_from_verts_batched({r}, faces, 1, max_distance, st)[0];
    }
};

// The target range is opened explicitly here; cases narrow it or add filters afterwards.
BatchedVertRayRequest down_from(uint32_t v, float max_dist = 1.0f) {
    BatchedVertRayRequest r;
    r.src_vertex = v;
    r.dir = {0, 0, -1};
    r.target_count = invalid_id;
    r.max_dist = max_dist;
    return r;
}

TEST(RayCasting, VertexRayCasesByHand) {
    Small s;
    // Straight down onto face 0.
    auto hits = s.cast(down_from(4));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].dst_id, 0u);
    EXPECT_FLOAT_EQ(hits[0].dist, 1.0f);
    // The hit point (0.25, 0.25) is 0.5 of corner 0 plus 0.25 of each other corner; the third
    // weight is implied by the sum of 1.
    EXPECT_FLOAT_EQ(hits[0].weights[0], 0.5f);
    EXPECT_FLOAT_EQ(hits[0].weights[1], 0.25f);

    // max_dist 5 under max_distance 1: a face 2 below is out of reach; 2.5 reaches it.
    EXPECT_TRUE(s.cast(down_from(6, 5.0f)).empty());
    EXPECT_TRUE(s.cast(down_from(6, 5.0f), 2.5f).empty());  // through vertex 0: not an interior hit
    BatchedVertRayRequest slanted = down_from(6, 5.0f);
    slanted.dir = {0.1f, 0.1f, -1};
    EXPECT_TRUE(s.cast(slanted).empty());
    ASSERT_EQ(s.cast(slanted, 2.5f).size(), 1u);
    // The ray from (0, 0, 2) reaches (0.2, 0.2, 0) after two multiples of dir, so dist is 2
    // although the path is about 2.02 long.
    EXPECT_FLOAT_EQ(s.cast(slanted, 2.5f)[0].dist, 2.0f);

    // Through edge 0-1 of face 0 at (0.5, 0): not an interior crossing of either face.
    EXPECT_TRUE(s.cast(down_from(5)).empty());

    // Starting on face 0's plane inside it: a hit at distance 0 (vertex 7 is not one of its corners).
    BatchedVertRayRequest on_face = down_from(7);
    hits = s.cast(on_face);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].dist, 0.0f);

    // A face that has the source vertex is skipped even when the ray grazes it.
    BatchedVertRayRequest own = down_from(0);
    // Lies in the plane of the quad and stops at (0.5, 0.4) for distance 1. There x + y is 0.9, so
    // it does not get as far as face 1, which lacks vertex 0 and would not be excluded by the
    // corner rule.
    own.dir = {0.5f, 0.4f, 0.0f};
    EXPECT_TRUE(s.cast(own).empty());

    // Mode 1 casts along -dir and records face-vertex hits with the unreversed dir.
    BatchedVertRayRequest up = down_from(4);
    up.dir = {0, 0, 1};
    up.mode = 1;
    hits = s.cast(up);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].type, 2);
    EXPECT_EQ(hits[0].src_id, 0u);
    EXPECT_EQ(hits[0].dst_id, 4u);
    EXPECT_EQ(hits[0].dir[2], 1.0f);
    // The face is the source in this type, so the source slots hold corners 0, 1, 2 and the
    // destination has the single vertex 4.
    EXPECT_EQ(hits[0].src_verts[1], 1u);
    EXPECT_EQ(hits[0].dst_verts[1], invalid_id);

    // Another mode casts along -dir, counts its hits and records none.
    BatchedRaycastStats st{};
    up.mode = 2;
    EXPECT_TRUE(s.cast(up, 1.0f, &st).empty());
    EXPECT_EQ(st.hit_count, 1u);

    // A negative max_dist casts nothing: only the request is counted.
    st = {};
    EXPECT_TRUE(s.cast(down_from(4, -1.0f), 1.0f, &st).empty());
    EXPECT_EQ(st.request_count, 1u);
    EXPECT_EQ(st.node_visits, 0u);

    // All faces but an empty allowed list: nothing; no list: everything in range.
    const std::vector<uint32_t> none;
    BatchedVertRayRequest listed = down_from(4);
    listed.allowed_targets = &none;
    EXPECT_TRUE(s.cast(listed).empty());
    listed.allowed_targets = nullptr;
    EXPECT_EQ(s.cast(listed).size(), 1u);
    // Narrows the range to face 1, while the ray goes through face 0.
    listed.target_begin = 1, listed.target_count = 1;
    EXPECT_TRUE(s.cast(listed).empty());

    // Hop distances 3, 3, 4 on face 0: refused under max_hop 3, accepted under 4
    // (face 1 is refused by both, for its vertex of hop 9).
    const std::vector<uint32_t> hop{3, 3, 4, 9, 0, 0, 0, 0};
    BatchedVertRayRequest hopped = down_from(4);
    hopped.hop_dist = &hop;
    hopped.max_hop = 3;
    st = {};
    EXPECT_TRUE(s.cast(hopped, 1.0f, &st).empty());
    // Face 1 is counted although the ray misses it: its bounding box covers the whole quad, so it
    // is reached, and its hop limit refuses it before geometry matters.
    EXPECT_EQ(st.hop_rejects, 2u);
    hopped.max_hop = 4;
    st = {};
    EXPECT_EQ(s.cast(hopped, 1.0f, &st).size(), 1u);
    EXPECT_EQ(st.hop_rejects, 1u);
}

TEST(RayCasting, EdgeSweepCasesByHand) {
    // Target edges 0: (0,0,0)-(1,0,0); 1: (0,0,0)-(0,0,1) shares vertex 0 with source edge 2.
    const std::vector<float3> P{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0.5f, -0.5f, 1}, {0.5f, 0.5f, 1}};
    const std::vector<uint2> edges{{0, 1}, {0, 2}, {3, 4}, {0, 4}};
    CachedBVH bvh;
    // Edges 0 and 1 are the targets; 2 and 3 are in the list but not in the tree, and act as
    // sources.
    bvh.build({0, 1}, P, edges);
    // src is an index into edges, not a vertex: 2 means the edge from vertex 3 to 4, and 3 the
    // edge from vertex 0 to 4. The huge negative min_proj is below every projection, so it cannot
    // rule out a target.
    auto sweep = [&](uint32_t src, float3 dir) {
        BatchedEdgeRayRequest r;
        r.src_edge = src;
        r.dir = dir;
        r.target_count = invalid_id;
        r.max_dist = 2.0f;
        r.min_proj = -1e30f;
        return bvh.ray_cast_from_edges_batched({r}, edges, edges, 1, 2.0f, nullptr)[0];
    };
    // Edge 3-4 falling onto edge 0-1 meets it at its middle after travelling 1.
    auto hits = sweep(2, {0, 0, -1});
    ASSERT_EQ(hits.size(), 1u);
    // Target edge 1 stands at x = 0 while the source stays at x = 0.5, so it is passed by.
    EXPECT_EQ(hits[0].dst_id, 0u);
    EXPECT_FLOAT_EQ(hits[0].dist, 1.0f);
    EXPECT_FLOAT_EQ(hits[0].weights[0], 0.5f);
    EXPECT_FLOAT_EQ(hits[0].weights[1], 0.5f);
    // Swept along itself: no plane, no hits.
    EXPECT_TRUE(sweep(2, {0, 1, 0}).empty());
    // Edge 0-4 shares vertex 0 with both targets: never touching.
    EXPECT_TRUE(sweep(3, {0, 0, -1}).empty());
}

TEST(RayCasting, NothingToCastGivesEmptyGroups) {
    Small s;
    BatchedRaycastStats st{};
    CachedBVH empty;
    empty.build({}, s.P, s.faces);
    const std::vector<BatchedVertRayRequest> reqs{down_from(4)};
    // The three casts lack, in turn, primitives, requests and edges. All of them run before the
    // loop body, adding to the same statistics.
    for (const auto& groups : {empty.ray_cast_from_verts_batched(reqs, s.faces, 3, 1.0f, &st),
                               s.bvh.ray_cast_from_verts_batched({}, s.faces, 3, 1.0f, &st),
                               s.bvh.ray_cast_from_edges_batched({BatchedEdgeRayRequest{}}, {}, {}, 3, 1.0f, &st)}) {
        ASSERT_EQ(groups.size(), 3u);
        for (const auto& g : groups) EXPECT_TRUE(g.empty());
    }
    // Requests given to an empty tree are not even counted, unlike those with a negative max_dist,
    // which still add to request_count.
    EXPECT_EQ(st.request_count, 0u);
    EXPECT_EQ(st.node_visits, 0u);
}

// EXPECT_DEATH reads its second argument as a regular expression, so the punctuation in a message
// has to be escaped: (0, 1, 99) becomes \(0, 1, 99\). In the replacement, $& stands for the
// matched character.
std::string exact(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(RayCastingDeathTest, RangeFailuresAreFatal) {
    Small s;
    std::vector<uint3> bad_faces = s.faces;
    bad_faces[0] = {0, 1, 99};
    // The tree still holds face 1, so a cast with this list finds an id beyond its end.
    const std::vector<uint3> short_faces{s.faces[0]};
    // Covers vertices 0 and 1 but not 2, which face 0 uses. Requests store its address, so it has
    // to live until the cases have run.
    const std::vector<uint32_t> short_hop{0, 0};
    // A request that casts nothing goes first, so the messages must name request 1 and not merely
    // the start of the batch. The closure copies the request and the face list because it runs
    // later.
    auto vert = [&](BatchedVertRayRequest r, const std::vector<uint3>& faces, uint32_t groups = 2) {
        return [=, &s] { s.bvh.ray_cast_from_verts_batched({down_from(6, -1.0f), r}, faces, groups, 1.0f, nullptr); };
    };
    BatchedVertRayRequest far_group = down_from(4);
    far_group.group_idx = 2;
    BatchedVertRayRequest hopped = down_from(4);
    hopped.hop_dist = &short_hop;
    hopped.max_hop = 1;
    // Works on a copy so that s.bvh keeps its positions for the other cases.
    CachedBVH no_positions = s.bvh;
    no_positions.positions = nullptr;

    const std::vector<float3> EP{{0, 0, 0}, {1, 0, 0}, {0.5f, -0.5f, 1}, {0.5f, 0.5f, 1}};
    const std::vector<uint2> edges{{0, 1}, {2, 3}};
    CachedBVH ebvh;
    // Built from valid edges; the faulty lists below are passed at cast time, so the cast itself
    // has to notice them.
    ebvh.build({0}, EP, edges);
    BatchedEdgeRayRequest er;
    er.src_edge = 1;
    er.dir = {0, 0, -1};
    er.target_count = invalid_id;
    er.max_dist = 2.0f;
    er.min_proj = -1e30f;
    // A null b selects ebvh. The lists are copied into the closure, but the tree is held by
    // pointer and must outlive it.
    auto edge = [&](BatchedEdgeRayRequest r, std::vector<uint2> src, std::vector<uint2> dst, const CachedBVH* b = nullptr) {
        const CachedBVH* tree = b ? b : &ebvh;
        return [=] { tree->ray_cast_from_edges_batched({r}, src, dst, 1, 2.0f, nullptr); };
    };
    BatchedEdgeRayRequest e_group = er, e_src = er, e_hop = er;
    e_group.group_idx = 1;
    e_src.src_edge = 5;
    const std::vector<uint32_t> tiny_hop{0};
    e_hop.hop_dist = &tiny_hop;
    e_hop.max_hop = 1;
    CachedBVH e_no_positions = ebvh;
    e_no_positions.positions = nullptr;
    const std::vector<uint2> bad_src{{0, 1}, {2, 9}};
    const std::vector<uint2> bad_dst{{0, 8}, {2, 3}};
    const std::vector<uint2> short_dst{};

    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { no_positions.ray_cast_from_verts_batched({down_from(4)}, s.faces, 1, 1.0f, nullptr); },
         "Batched vertex raycast BVH has null vertex-position storage."},
        {vert(far_group, s.faces), "Batched vertex ray request 1 has group_idx 2 out of range 2."},
        {vert(down_from(12), s.faces), "Batched vertex ray request 1 has source vertex 12 out of range 8."},
        {vert(down_from(4), short_faces), "Batched vertex ray request 1 reached target face 1 out of range 1."},
        {vert(down_from(4), bad_faces),
         "Batched vertex ray request 1 reached face 0 with vertex ids (0, 1, 99) out of range 8."},
        {vert(hopped, s.faces),
         "Batched vertex ray request 1 reached face 0 with vertex ids (0, 1, 2) out of hop-distance range 2."},
        {edge(er, edges, edges, &e_no_positions), "Batched edge raycast BVH has null vertex-position storage."},
        {edge(e_group, edges, edges), "Batched edge ray request 0 has group_idx 1 out of range 1."},
        {edge(e_src, edges, edges), "Batched edge ray request 0 has source edge 5 out of range 2."},
        {edge(er, bad_src, edges),
         "Batched edge ray request 0 reached source edge 1 with vertex ids (2, 9) out of range 4."},
        {edge(er, edges, short_dst), "Batched edge ray request 0 reached target edge 0 out of range 0."},
        {edge(er, edges, bad_dst),
         "Batched edge ray request 0 reached target edge 0 with vertex ids (0, 8) out of range 4."},
        {edge(e_hop, edges, edges),
         "Batched edge ray request 0 reached target edge 0 with vertex ids (0, 1) out of hop-distance range 1."},
    };
    // Each death runs in a child process, so a fatal case does not end the loop.
    for (const auto& [run, message] : cases) EXPECT_DEATH(run(), exact(message)) << message;
}

}  // namespace
}  // namespace qlt

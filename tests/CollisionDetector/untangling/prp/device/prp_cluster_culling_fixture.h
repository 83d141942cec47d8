/*
 * Builds a seeded random batch of hits, runs the culling kernels over it and computes the same
 * outcome serially for comparison. prp_culling_batch fills the inputs, prp_run_culling passes them
 * through the kernels on the binder's path, and prp_culling_oracle derives components, winners and
 * flags from the same batch. The kernel steps share the root lists, indexed by hit, and the task
 * lists, so their order is fixed: statistics, dense numbers, coverage, keys, selection, flags.
 * Vertex data of a task is laid out by side, 0 for source and 1 for target, at (2 * t + side) * nv
 * + v.
 */
#pragma once
// The cluster culling of one batch on either path: root records, dense
// numbers, coverage, the five selection passes, the per-task statistics and
// the flag rewrite, in the driver's order, over a random batch on a shared
// scene whose components are those of the host adjacency; and the host
// oracle of the whole chain, written from the rules, not from the kernels.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_selection.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"

namespace qlt::prp_kernel_test {

// H is the number of hits and doubles as the "no root" value, since roots are hit indices below H.
// W is the number of 32-bit words in one component's coverage block, D the capacity for dense
// component numbers.
struct PrpCullingBatch {
    MeshData<std::vector> mesh;
    uint32_t n = 0, H = 0, nv = 0, W = 0, D = 0;
    PrpHitLists hits;
    std::vector<uint32_t> flags, parent, contours, vert_adj_contours, hops, limits, ef_prefix;
    std::vector<float> geoms;
    std::vector<tavra::uint3> ef_edges, ef_faces;
};

// The random draws share one generator, so adding, removing or reordering a draw changes
// everything generated after it for the same seed.
inline PrpCullingBatch prp_culling_batch(MeshData<std::vector> mesh, uint32_t n, uint32_t per_task, uint32_t seed) {
    std::mt19937 rng(seed);
    PrpCullingBatch b;
    b.mesh = std::move(mesh);
    b.n = n;
    b.nv = b.mesh.num_verts;
    // One bit per side and vertex, rounded up to whole words: 25 vertices need 50 bits, so (50 +
    // 31) >> 5 = 2 words.
    b.W = (2 * b.nv + 31) >> 5;
    b.D = std::max(2048u, 64 * n);
    b.hits = prp_random_hits(b.mesh, n, per_task, seed);
    b.H = b.hits.count();
    b.parent = prp_oracle_components(b.mesh, b.hits);
    // About one hit in six starts unflagged. The components come from all hits, so an unflagged
    // hit can still be the root of flagged ones.
    for (uint32_t i = 0; i < b.H; ++i) b.flags.push_back(rng() % 6u ? 1u : 0u);
    // Contour 10 + t per task; each vertex lists each side key with
    // probability 3/4, sorted.
    std::vector<std::vector<uint32_t>> keys(b.nv);
    for (uint32_t t = 0; t < n; ++t) b.contours.push_back(10 + t);
    for (uint32_t v = 0; v < b.nv; ++v)
        for (uint32_t t = 0; t < n; ++t)
            for (uint32_t s = 0; s < 2; ++s)
                if (rng() % 4u) keys[v].push_back(2 * (10 + t) + s);
    // Tasks and sides are visited in ascending order, so the keys 2 * contour + side are already
    // sorted within a vertex. The offsets sit at the front of the same array as the keys and index
    // into that whole array.
    build_csr_offsets(b.vert_adj_contours, keys);
    for (uint32_t e = 0; e < 2 * n * b.nv; ++e) {
        // One entry in ten is the unreached marker; the others are 0 to 7 hops, which fall on both
        // sides of the small limits below.
        b.hops.push_back(rng() % 10u ? rng() % 8u : 0xFFFFFFFFu);
        b.geoms.push_back(float(rng() % 1000u) * 1e-3f);
    }
    // Task 0 has the no-limit marker, so even unreached vertices pass there; task 1 gets limit 5,
    // task 2 limit 4.
    for (uint32_t t = 0; t < n; ++t) b.limits.push_back(t == 0 ? 0xFFFFFFFFu : 6u - t);
    b.ef_prefix.push_back(0);
    for (uint32_t t = 0; t < n; ++t) {
        const uint32_t pairs = t == n - 1 ? 0 : 4 + rng() % 6u;  // the last task has no EF pair
        for (uint32_t k = 0; k < pairs; ++k) {
            const tavra::uint2 e = b.mesh.sa_edges[rng() % b.mesh.num_edges];
            const tavra::uint3 f = b.mesh.sa_faces[rng() % b.mesh.num_faces];
            // The third component is the side the edge belongs to; the face of the pair is on the
            // other side.
            b.ef_edges.push_back({e.x, e.y, rng() % 2u});
            b.ef_faces.push_back(f);
        }
        b.ef_prefix.push_back(uint32_t(b.ef_edges.size()));
    }
    return b;
}

// What the chain leaves.
struct PrpCullingLists {
    // Root lists have H entries and are indexed by the root's hit index, not by its dense number;
    // root_dense maps one to the other.
    std::vector<uint32_t> root_task, root_hits, root_kept, root_attached, root_coverage, root_key, root_key_high,
        root_dense, valid_count{0}, mask, error{0};
    std::vector<float> root_geom;
    std::vector<uint32_t> selected_roots, selected_coverage, selected_hits, selected_keys, selected_key_highs,
        component_count, largest_hits, best;  // best: the five accumulators, n each
    std::vector<float> selected_geom;
    std::vector<uint32_t> flags;
};

// The coverage runs in chunks of mask_roots dense numbers over one mask of
// that many blocks, cleared before each chunk, as the driver runs it; 0: one
// chunk of all D.
template <typename Binder>
PrpCullingLists prp_run_culling(PrpKernelDevice& d, Binder& bind, const PrpCullingBatch& b, uint32_t D,
                                uint32_t keep_all = 0, uint32_t mask_roots = 0) {
    constexpr bool host = Binder::host;
    const uint32_t H = b.H, n = b.n;
    PrpCullingLists l;
    for (auto* v : {&l.root_task, &l.root_hits, &l.root_kept, &l.root_attached, &l.root_coverage, &l.root_key,
                    &l.root_key_high, &l.root_dense})
        v->assign(H, 0xABCDu);
    l.root_geom.assign(H, -7.0f);
    for (auto* v : {&l.selected_roots, &l.selected_coverage, &l.selected_hits, &l.selected_keys, &l.selected_key_highs,
                    &l.component_count, &l.largest_hits})
        v->assign(n, 0xABCDu);
    l.selected_geom.assign(n, -7.0f);
    l.best.resize(5 * n);
    // Start values for the folds: 0 for the two that are maximised, all ones for the two key
    // halves and H for the root, which are minimised. No kernel resets these, so they must be set
    // here.
    for (uint32_t t = 0; t < n; ++t)
        l.best[t] = 0, l.best[n + t] = 0, l.best[2 * n + t] = ~0u, l.best[3 * n + t] = ~0u, l.best[4 * n + t] = H;
    // The last step rewrites the flags in place, so it works on a copy and the batch can be run
    // again on another path.
    l.flags = b.flags;
    const auto& m = b.mesh;
    // The thread count matters only for the dispatch; the host twin takes its range from the
    // record.
    const auto run = [&](auto host_twin, const auto& shader, const auto& args, uint32_t threads) {
        if constexpr (host)
            host_twin(args);
        else
            d.stream << shader(args).dispatch(threads);
    };
    const auto& s = d.shaders;
    const typename Binder::template record<PrpRootStatsResetArguments> reset{
        bind(l.root_task), bind(l.root_hits), bind(l.root_kept), bind(l.root_attached), bind(l.root_coverage),
        bind(l.root_key), bind(l.root_key_high), bind(l.root_geom), bind(l.root_dense), H};
    run([](const auto& a) { host_root_stats_reset(a); }, s.shader_root_stats_reset, reset, H);
    const typename Binder::template record<PrpTaskSelectionResetKernelArguments> selection_reset{
        bind(l.selected_roots), bind(l.selected_coverage), bind(l.selected_hits), bind(l.selected_keys),
        bind(l.selected_key_highs), bind(l.component_count), bind(l.largest_hits), bind(l.selected_geom), n, H};
    run([](const auto& a) { host_task_selection_reset(a); }, s.shader_task_selection_reset, selection_reset,
        (n + 255) & ~255u);
    const typename Binder::template record<PrpRootStatsKernelArguments> stats{
        bind(b.hits.ids), bind(b.hits.tasks), bind(std::as_const(l.flags)), bind(b.parent), bind(m.sa_faces),
        bind(m.sa_edges), bind(b.vert_adj_contours), bind(b.contours), bind(b.hops), bind(b.geoms), bind(b.limits),
        bind(l.root_task), bind(l.root_hits), bind(l.root_kept), bind(l.root_attached), bind(l.root_key_high),
        bind(l.root_geom), bind(l.error), H, b.nv, 1u};
    run([](const auto& a) { host_root_stats(a); }, s.shader_root_stats, stats, H);
    const typename Binder::template record<PrpRootDenseIdArguments> dense{
        bind(std::as_const(l.root_hits)), bind(std::as_const(l.root_attached)), bind(l.root_dense),
        bind(l.valid_count), bind(l.error), H, D};
    run([](const auto& a) { host_root_dense_id(a); }, s.shader_root_dense_id, dense, H);
    bind.sync();  // the valid count bounds the chunks
    // With mask_roots 3 and 7 valid roots the chunks begin at 0, 3 and 6 and hold 3, 3 and 1
    // roots. Without valid roots the loop is skipped and the coverage stays as the reset left it.
    const uint32_t chunk = mask_roots ? mask_roots : D, valid = std::min(l.valid_count[0], D);
    l.mask.assign(size_t(chunk) * b.W, 0u);
    for (uint32_t begin = 0; begin < valid; begin += chunk) {
        const uint32_t roots = std::min(chunk, valid - begin);
        std::fill(l.mask.begin(), l.mask.end(), 0u);
        const typename Binder::template record<PrpCoverageMaskKernelArguments> mask{
            bind(b.hits.ids), bind(b.hits.tasks), bind(std::as_const(l.flags)), bind(b.parent), bind(m.sa_faces),
            bind(m.sa_edges), bind(b.hops), bind(b.limits), bind(std::as_const(l.root_dense)),
            bind(l.mask, 0, size_t(roots) * b.W), H, b.nv, b.W, begin, roots, 1u};
        run([](const auto& a) { host_coverage_mask(a); }, s.shader_coverage_mask, mask, H);
        const typename Binder::template record<PrpRootCoverageCountArguments> coverage{
            bind(std::as_const(l.root_task)), bind(std::as_const(l.root_hits)), bind(std::as_const(l.root_attached)),
            bind(std::as_const(l.root_dense)), bind(b.ef_prefix), bind(b.ef_edges), bind(b.ef_faces),
            bind(std::as_const(l.mask)), bind(l.root_coverage), b.nv, b.W, begin, roots, H};
        run([](const auto& a) { host_root_coverage_count(a); }, s.shader_root_coverage_count, coverage, H);
        bind.sync();  // the next chunk's mask is cleared on the host
    }
    // The high key half must be final before this step, because the low half only counts among
    // hits that share the smallest high half.
    const typename Binder::template record<PrpRootCanonicalKeyArguments> key{
        bind(b.hits.ids), bind(std::as_const(l.flags)), bind(b.parent), bind(l.root_key),
        bind(std::as_const(l.root_key_high)), bind(l.error), H};
    run([](const auto& a) { host_root_canonical_key(a); }, s.shader_root_canonical_key, key, H);
    // The passes follow the oracle's rank: coverage, kept hits, the two key halves, root. A later
    // criterion only breaks ties among the winners so far, so the passes cannot be swapped or
    // merged.
    for (uint32_t pass = 0; pass < 5; ++pass) {
        const typename Binder::template record<PrpComponentSelectionKernelArguments> select{
            bind(std::as_const(l.root_task)), bind(std::as_const(l.root_hits)), bind(std::as_const(l.root_attached)),
            bind(std::as_const(l.root_coverage)), bind(std::as_const(l.root_kept)), bind(std::as_const(l.root_key)),
            bind(std::as_const(l.root_key_high)), bind(l.best, 0, n), bind(l.best, n, n), bind(l.best, 2 * n, n),
            bind(l.best, 3 * n, n), bind(l.best, 4 * n, n), bind(l.component_count), bind(l.largest_hits), pass, H};
        run([](const auto& a) { host_component_selection(a); }, s.shader_component_selection, select, H);
    }
    const typename Binder::template record<PrpTaskComponentStatsKernelArguments> task_stats{
        bind(l.best, 0, n), bind(l.best, n, n), bind(l.best, 2 * n, n), bind(l.best, 3 * n, n),
        bind(l.best, 4 * n, n), bind(std::as_const(l.root_geom)), bind(l.selected_roots), bind(l.selected_coverage),
        bind(l.selected_hits), bind(l.selected_keys), bind(l.selected_key_highs), bind(l.selected_geom), n, H};
    run([](const auto& a) { host_task_component_stats(a); }, s.shader_task_component_stats, task_stats,
        (n + 255) & ~255u);
    // This has to come last: the statistics, mask and key steps read the same flags that it
    // overwrites.
    const typename Binder::template record<PrpFlagSelectedHitsArguments> flag{
        bind(b.hits.ids), bind(b.hits.tasks), bind(b.parent), bind(m.sa_faces), bind(m.sa_edges), bind(b.hops),
        bind(b.limits), bind(std::as_const(l.selected_roots)), bind(l.flags), H, b.nv, keep_all, 1u};
    run([](const auto& a) { host_flag_selected_hits(a); }, s.shader_flag_selected_hits, flag, H);
    bind.sync();
    return l;
}

// The chain by its rules, serially.
struct PrpCullingOracle {
    struct Component {
        uint32_t task = 0, hits = 0, kept = 0, coverage = 0;
        bool attached = false;
        uint64_t key = ~uint64_t{0};
        float geom = 0.0f;
        std::set<std::pair<uint32_t, uint32_t>> touched;  // (side, vertex)
    };
    std::map<uint32_t, Component> components;  // by root, every root of a flagged hit
    std::vector<uint32_t> selected;            // per task, H when none
    std::vector<uint32_t> flags;
};

// Hits are gathered into components first, then coverage picks one root per task, then the flags
// are rewritten.
inline PrpCullingOracle prp_culling_oracle(const PrpCullingBatch& b) {
    PrpCullingOracle o;
    const auto& m = b.mesh;
    const auto lists = [&](uint32_t v, uint32_t key) {
        return std::find(b.vert_adj_contours.begin() + b.vert_adj_contours[v],
                         b.vert_adj_contours.begin() + b.vert_adj_contours[v + 1], key) !=
               b.vert_adj_contours.begin() + b.vert_adj_contours[v + 1];
    };
    // Types 0, 1 and 2 are vertex-face, edge-edge and face-vertex. The comma joins both
    // assignments under one if, so source and target are set together.
    const auto vertices = [&](const tavra::uint2& id, std::vector<uint32_t>& src, std::vector<uint32_t>& dst) {
        const uint32_t type = prp_id_type(id), a = prp_id_source(id), c = prp_id_target(id);
        if (type == 0) src = {a}, dst = {m.sa_faces[c].x, m.sa_faces[c].y, m.sa_faces[c].z};
        if (type == 1) src = {m.sa_edges[a].x, m.sa_edges[a].y}, dst = {m.sa_edges[c].x, m.sa_edges[c].y};
        if (type == 2) src = {m.sa_faces[a].x, m.sa_faces[a].y, m.sa_faces[a].z}, dst = {c};
    };
    // The nearest target vertex decides: with limit 5, hops of 7, 5 and unreached give 5, and the
    // hit is inside.
    const auto inside = [&](uint32_t t, const std::vector<uint32_t>& dst) {
        uint32_t best = 0xFFFFFFFFu;
        for (uint32_t v : dst) best = std::min(best, b.hops[(2 * t + 1) * b.nv + v]);
        return b.limits[t] == 0xFFFFFFFFu || best <= b.limits[t];
    };
    for (uint32_t i = 0; i < b.H; ++i) {
        if (!b.flags[i]) continue;
        const tavra::uint2 id = b.hits.ids[i];
        const uint32_t t = b.hits.tasks[i], c = b.contours[t];
        PrpCullingOracle::Component& k = o.components[b.parent[i]];
        std::vector<uint32_t> src, dst;
        vertices(id, src, dst);
        k.task = t;
        k.hits++;
        // Orders hits by type, then source, then target. Type 2, source 5, target 7 gives
        // 0x8000000280000007; the source's lowest bit falls into the low 32-bit half.
        const uint64_t key = uint64_t(prp_id_type(id)) << 62 | uint64_t(prp_id_source(id)) << 31 | prp_id_target(id);
        k.key = std::min(k.key, key);
        bool attached = true;
        for (uint32_t v : src) attached &= lists(v, 2 * c);
        for (uint32_t v : dst) attached &= lists(v, 2 * c + 1);
        // One flagged hit whose vertices all list their side's key attaches the whole component.
        k.attached |= attached;
        // A hit beyond the limit has already counted towards hits, key and attachment; only kept,
        // geom and the touched vertices leave it out.
        if (!inside(t, dst)) continue;
        k.kept++;
        for (uint32_t v : dst) k.geom = std::max(k.geom, b.geoms[(2 * t + 1) * b.nv + v]);
        for (uint32_t v : src) k.touched.insert({0, v});
        for (uint32_t v : dst) k.touched.insert({1, v});
    }
    o.selected.assign(b.n, b.H);
    for (auto& [root, k] : o.components) {
        if (!k.attached) continue;
        for (uint32_t p = b.ef_prefix[k.task]; p < b.ef_prefix[k.task + 1]; ++p) {
            const tavra::uint3 e = b.ef_edges[p], f = b.ef_faces[p];
            const bool edge_side = k.touched.count({e.z, e.x}) || k.touched.count({e.z, e.y});
            // Inside this loop o is the face's side and hides the oracle of the same name. A pair
            // counts once if a vertex of its edge and a vertex of its face are touched, each on
            // its own side.
            const uint32_t o = e.z ^ 1u;
            const bool face_side = k.touched.count({o, f.x}) || k.touched.count({o, f.y}) || k.touched.count({o, f.z});
            k.coverage += edge_side && face_side;
        }
        uint32_t& sel = o.selected[k.task];
        const auto rank = [&](uint32_t r) {
            const PrpCullingOracle::Component& c = o.components.at(r);
            // The smallest tuple wins, so the counts are negated, after widening to signed so that
            // they cannot wrap. At equal coverage 3, kept 4 gives (-3, -4) and beats kept 2 with
            // (-3, -2).
            return std::make_tuple(-int64_t(c.coverage), -int64_t(c.kept), c.key, r);
        };
        if (sel == b.H || rank(root) < rank(sel)) sel = root;
    }
    o.flags = b.flags;
    for (uint32_t i = 0; i < b.H; ++i) {
        if (!o.flags[i]) continue;
        std::vector<uint32_t> src, dst;
        vertices(b.hits.ids[i], src, dst);
        const uint32_t t = b.hits.tasks[i];
        // A task without an attached component has H selected, which no parent equals, so all its
        // flags are cleared.
        o.flags[i] = o.selected[t] == b.parent[i] && inside(t, dst);
    }
    return o;
}

}  // namespace qlt::prp_kernel_test

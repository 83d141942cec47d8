#pragma once
// Hit sets, the keyed CSR build and the union-find iterations shared by the
// device PRP kernel tests, run on either path through a binder
// (prp_kernel_paths.h), with the host oracles they are checked against.
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh.h"
#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "Solver/CollisionDetector/untangling/prp/prp_hit_adjacency.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_buffer_utils.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_kernel_paths.h"

namespace qlt::prp_kernel_test {

// Compact hits of a batch: tasks' hits contiguous, in task order.
struct PrpHitLists {
    std::vector<tavra::uint2> ids;  // (type << 30 | source, target)
    std::vector<tavra::float4> attrs;
    std::vector<uint32_t> tasks;
    std::vector<tavra::uint2> ranges;  // per task: (first, count)
    uint32_t count() const { return uint32_t(ids.size()); }
};

inline uint32_t prp_id_type(const tavra::uint2& id) { return id.x >> 30; }
inline uint32_t prp_id_source(const tavra::uint2& id) { return id.x & 0x3FFFFFFFu; }
inline uint32_t prp_id_target(const tavra::uint2& id) { return id.y & 0x3FFFFFFFu; }

// per_task random hits of the three types for each of `tasks` tasks, with
// primitives from a small window of the mesh so that many of them touch.
inline PrpHitLists prp_random_hits(const MeshData<std::vector>& mesh, uint32_t tasks, uint32_t per_task,
                                   uint32_t seed) {
    std::mt19937 rng(seed);
    PrpHitLists h;
    for (uint32_t t = 0; t < tasks; ++t) {
        h.ranges.push_back({h.count(), per_task});
        for (uint32_t k = 0; k < per_task; ++k) {
            const uint32_t type = rng() % 3u;
            const uint32_t s = type == 0 ? rng() % mesh.num_verts : type == 1 ? rng() % mesh.num_edges
                                                                               : rng() % mesh.num_faces;
            const uint32_t d = type == 0 ? rng() % mesh.num_faces : type == 1 ? rng() % mesh.num_edges
                                                                               : rng() % mesh.num_verts;
            h.ids.push_back({type << 30 | s, d});
            h.attrs.push_back({0.25f, 0.25f, float(rng() % 1000u) * 1e-3f, 0.0f});
            h.tasks.push_back(t);
        }
    }
    return h;
}

// Key of a hit by the section map vertex i, edge nv + i, face nv + ne + i.
inline uint32_t prp_oracle_key(const MeshData<std::vector>& mesh, uint32_t task, const tavra::uint2& id) {
    const uint32_t E = mesh.num_verts + mesh.num_edges + mesh.num_faces;
    const uint32_t type = prp_id_type(id), s = prp_id_source(id);
    const uint32_t unified = type == 0 ? s : type == 1 ? mesh.num_verts + s : mesh.num_verts + mesh.num_edges + s;
    return task * E + unified;
}

// The driver's hash capacity: max(1024, 2 H) raised to a multiple of 256.
inline uint32_t prp_hash_capacity(uint32_t H) { return (std::max(1024u, 2 * std::max(H, 1u)) + 255u) & ~255u; }

// The keyed CSR lists of one build; the four counters share one list.
struct PrpKeyedCsrLists {
    uint32_t C = 0, T = 0;
    std::vector<uint32_t> keys, counts, prefix, fill, data, touched_rows, touched_counts, touched_prefix;
    std::vector<uint32_t> counters;  // touched rows, overflow, entries, fill failures
    uint32_t touched() const { return counters[0]; }
    uint32_t overflow() const { return counters[1]; }
    uint32_t entries() const { return counters[2]; }
    uint32_t fill_failures() const { return counters[3]; }
};

// The driver's sequence: keys emptied and counts cleared over C slots, count,
// gather, block scan of the touched counts, scatter, fill cursors cleared,
// fill; the row kernels over T = H rounded up to 256.
template <typename Binder>
PrpKeyedCsrLists prp_build_keyed_csr(PrpKernelDevice& d, Binder& bind, const PrpHitLists& hits, uint32_t nv,
                                     uint32_t ne, uint32_t E, uint32_t C) {
    PrpKeyedCsrLists l;
    const uint32_t H = hits.count();
    l.C = C;
    l.T = (std::max(H, 1u) + 255u) & ~255u;
    l.keys.assign(C, 0x12345678u);
    l.counts.assign(C, 77u);
    l.prefix.assign(C, 0u);
    l.fill.assign(C, 55u);
    l.data.assign(std::max(H, 1u), 0xEEEEEEEEu);
    l.touched_rows.assign(l.T, 0u);
    l.touched_counts.assign(l.T, 0u);
    l.touched_prefix.assign(l.T, 0u);
    l.counters.assign(4, 0u);
    const typename Binder::template record<PrpKeyedCsrCountKernelArguments> count{
        bind(hits.ids), bind(hits.tasks), bind(l.keys), bind(l.counts), bind(l.touched_rows),
        bind(l.counters, 0, 1), bind(l.counters, 1, 1), nv, ne, E, C, H, prp_keyed_csr_hashed_mode};
    const auto touched = bind(l.counters, 0, 1);
    const auto entries = bind(l.counters, 2, 1);
    if constexpr (Binder::host) {
        host_fill_uint(count.hash_keys, prp_keyed_csr_empty);
        host_clear_uint(count.slot_counts);
        host_keyed_csr_count(count);
        host_keyed_csr_gather_touched_counts(l.counts, l.touched_rows, l.touched_counts, touched, l.T);
        host_block_exclusive_scan_uint(l.touched_counts, l.touched_prefix, entries, 0);
        host_keyed_csr_scatter_touched_prefix(l.prefix, l.touched_rows, l.touched_prefix, touched, l.T);
        host_keyed_csr_clear_touched_fill_counts(l.fill, l.touched_rows, touched, l.T);
    } else {
        const auto& s = d.shaders;
        d.stream << s.shader_fill_uint(count.hash_keys, prp_keyed_csr_empty).dispatch(C)
                 << s.shader_clear_uint(count.slot_counts).dispatch(C) << s.shader_keyed_csr_count(count).dispatch(l.T)
                 << s.shader_keyed_csr_gather_touched_counts(bind(l.counts), bind(l.touched_rows),
                                                            bind(l.touched_counts), touched, l.T)
                        .dispatch(l.T)
                 << s.shader_block_exclusive_scan_uint(bind(l.touched_counts), bind(l.touched_prefix), entries, 0)
                        .dispatch(l.T)
                 << s.shader_keyed_csr_scatter_touched_prefix(bind(l.prefix), bind(l.touched_rows),
                                                             bind(l.touched_prefix), touched, l.T)
                        .dispatch(l.T)
                 << s.shader_keyed_csr_clear_touched_fill_counts(bind(l.fill), bind(l.touched_rows), touched, l.T)
                        .dispatch(l.T);
    }
    const typename Binder::template record<PrpKeyedCsrFillKernelArguments> fill{
        bind(hits.ids), bind(hits.tasks), bind(std::as_const(l.keys)), bind(std::as_const(l.prefix)), bind(l.fill),
        bind(l.data), bind(l.counters, 3, 1), nv, ne, E, C, H, prp_keyed_csr_hashed_mode};
    run_prp_kernel(
        d, bind, [](const auto& a) { host_keyed_csr_fill(a); }, d.shaders.shader_keyed_csr_fill, fill, l.T);
    return l;
}

struct PrpUnionLists {
    std::vector<uint32_t> parent, changed{0}, converged{0};
};

// Parent init, then `iterations` iterations of the direct union, the parent
// pass and the convergence check; then the final parent pass.
template <typename Binder>
inline PrpUnionLists prp_direct_union_iterations(PrpKernelDevice& d, Binder& bind, const MeshData<std::vector>& mesh,
                                          const PrpHitLists& hits, const PrpKeyedCsrLists& csr, uint32_t iterations) {
    constexpr bool host = Binder::host;
    const uint32_t H = hits.count();
    PrpUnionLists u;
    u.parent.assign(H, 0xEEEEEEEEu);
    const auto parent = bind(u.parent);
    const auto changed = bind(u.changed);
    const auto converged = bind(u.converged);
    const typename Binder::template record<PrpDirectUnionKernelArguments> a{
        bind(csr.counts), bind(csr.prefix), bind(csr.data), bind(csr.keys), bind(hits.ids), bind(hits.attrs),
        bind(hits.tasks), parent, changed, converged, bind(mesh.sa_faces), bind(mesh.sa_edges),
        bind(mesh.sa_face_edges), bind(mesh.sa_vert_adj_verts_csr), bind(mesh.sa_vert_adj_faces_csr),
        bind(mesh.sa_vert_adj_edges_csr), bind(mesh.sa_edge_adj_faces_csr), bind(mesh.sa_edge_adj_edges_csr),
        mesh.num_verts, mesh.num_edges, mesh.num_verts + mesh.num_edges + mesh.num_faces, csr.C, H};
    const auto pass = [&] {
        if constexpr (host)
            host_cc_parent_pass(parent, converged, H);
        else
            d.stream << d.shaders.shader_cc_parent_pass(parent, converged, H).dispatch(H);
    };
    if constexpr (host)
        host_cc_parent_init(parent, H);
    else
        d.stream << d.shaders.shader_cc_parent_init(parent, H).dispatch(H);
    for (uint32_t it = 0; it < iterations; ++it) {
        if constexpr (host) {
            host_direct_union(a);
            pass();
            host_cc_convergence_check(changed, converged);
        } else {
            d.stream << d.shaders.shader_direct_union(a).dispatch(csr.T);
            pass();
            d.stream << d.shaders.shader_cc_convergence_check(changed, converged).dispatch(1);
        }
    }
    pass();
    bind.sync();
    return u;
}


// Union-find roots of each task's hits under the host adjacency rules
// (find_adjacent_hits): entry i is the smallest hit index of i's component.
inline std::vector<uint32_t> prp_oracle_components(const MeshData<std::vector>& mesh, const PrpHitLists& hits) {
    std::vector<uint32_t> root(hits.count());
    std::iota(root.begin(), root.end(), 0u);
    auto find = [&](uint32_t x) {
        while (root[x] != x) x = root[x];
        return x;
    };
    for (const tavra::uint2 range : hits.ranges) {
        std::vector<RayCasting::HitInfo> task_hits(range.y);
        std::vector<std::vector<uint32_t>> vb(mesh.num_verts), eb(mesh.num_edges), fb(mesh.num_faces);
        for (uint32_t k = 0; k < range.y; ++k) {
            const tavra::uint2 id = hits.ids[range.x + k];
            RayCasting::HitInfo& h = task_hits[k];
            h.type = int32_t(prp_id_type(id));
            h.src_id = prp_id_source(id);
            h.dst_id = prp_id_target(id);
            (h.type == 0 ? vb : h.type == 1 ? eb : fb)[h.src_id].push_back(k);
        }
        for (uint32_t k = 0; k < range.y; ++k)
            for (uint32_t o : find_adjacent_hits(task_hits, k, &mesh, vb, eb, fb, 1, 0, nullptr, 0)) {
                const uint32_t a = find(range.x + k), b = find(range.x + o);
                if (a != b) root[std::max(a, b)] = std::min(a, b);
            }
    }
    for (uint32_t i = 0; i < hits.count(); ++i) root[i] = find(i);
    return root;
}

// The face and the edge tree of a scene at the given positions, built on the
// device by the broad phase, and their buffers on the host.
struct PrpTreeLists {
    std::vector<PrpNodeBox> boxes;
    std::vector<tavra::uint2> children;
    std::vector<uint32_t> primitive, healthy;
};
struct PrpSceneTrees {
    PrpTreeLists faces, edges;
};
inline PrpSceneTrees prp_scene_trees(PrpKernelDevice& d, const MeshData<std::vector>& mesh,
                                     const std::vector<tavra::float3>& x) {
    AsyncCompiler compiler{d.device};
    const auto positions = d.upload(x);
    const auto faces = d.upload(mesh.sa_faces);
    const auto edges = d.upload(mesh.sa_edges);
    const auto thickness = d.upload(std::vector<float>(x.size(), 0.0f));
    PrpSceneTrees trees;
    for (LBVHTreeType type : {LBVHTreeType::Face, LBVHTreeType::Edge}) {
        const bool face = type == LBVHTreeType::Face;
        LbvhDeviceData data;
        data.allocate(d.device, face ? mesh.num_faces : mesh.num_edges, type);
        d.stream << data.sa_num_leaves.copy_from(std::span(&data.num_leaves, 1));
        LBVH tree;
        tree.lbvh_data = &data;
        tree.compile(compiler);
        if (face) {
            tree.reduce_face_tree_aabb(d.stream, positions.view(), faces.view());
            tree.construct_tree(d.stream);
            tree.update_face_tree_leave_aabb(d.stream, thickness.view(), positions.view(), positions.view(),
                                             faces.view());
        } else {
            tree.reduce_edge_tree_aabb(d.stream, positions.view(), edges.view());
            tree.construct_tree(d.stream);
            tree.update_edge_tree_leave_aabb(d.stream, thickness.view(), positions.view(), positions.view(),
                                             edges.view());
        }
        tree.refit(d.stream);
        PrpTreeLists& l = face ? trees.faces : trees.edges;
        l.boxes.resize(data.num_nodes);
        l.children.resize(data.num_nodes);
        l.primitive.resize(data.num_nodes);
        l.healthy.resize(1);
        d.stream << data.sa_node_aabb.copy_to(l.boxes) << data.sa_children.copy_to(l.children)
                 << data.sa_node_primitive.copy_to(l.primitive) << data.sa_is_healthy.copy_to(l.healthy)
                 << tavra::compute::synchronize();
    }
    return trees;
}

}  // namespace qlt::prp_kernel_test

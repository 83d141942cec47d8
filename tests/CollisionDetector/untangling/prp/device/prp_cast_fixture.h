#pragma once
// Ray requests and candidate tables of a two-task batch on a shared scene,
// the tasks' target boxes and the three scatter traversals in the driver's
// order (VF, EE, FV into one set of per-task blocks) on either path, and the brute-force casts over every
// face and edge they are checked against.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_scatter_traversal.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"

namespace qlt::prp_kernel_test {

struct PrpCastBatch {
    MeshData<std::vector> mesh;
    std::vector<tavra::float3> x;
    PrpSceneTrees trees;
    uint32_t n = 2;
    float L = 1.0f;
    std::vector<tavra::float3> dirs;
    std::vector<uint32_t> vf_ids, vf_tasks, fv_ids, fv_tasks, ee_ids, ee_tasks;
    std::vector<float> ee_dist, proj_min;
    std::vector<tavra::uint2> dst_face_range, src_face_range, dst_edge_range;
    std::vector<uint32_t> dst_face_prefix, dst_face_ids, src_face_prefix, src_face_ids, dst_edge_prefix, dst_edge_ids;
};

// Rows of ids in [begin, begin + count) that pass keep(task, id), ascending.
template <typename Keep>
inline void prp_rows(uint32_t n, uint32_t total, Keep&& keep, std::vector<uint32_t>& prefix,
                     std::vector<uint32_t>& ids) {
    prefix = {0};
    for (uint32_t t = 0; t < n; ++t) {
        for (uint32_t e = 0; e < total; ++e)
            if (keep(t, e)) ids.push_back(e);
        prefix.push_back(uint32_t(ids.size()));
    }
}

// Which elements a task may hit besides its range: (batch, task, id) -> keep,
// for the destination faces, source faces and destination edges.
using PrpRowKeep = std::function<bool(const PrpCastBatch&, uint32_t, uint32_t)>;
struct PrpTaskRows {
    PrpRowKeep dst_faces = [](const PrpCastBatch&, uint32_t t, uint32_t f) { return t == 0 || f % 2 == 0; };
    PrpRowKeep src_faces = [](const PrpCastBatch&, uint32_t t, uint32_t f) { return t == 0 || f % 3 != 0; };
    PrpRowKeep dst_edges = [](const PrpCastBatch&, uint32_t t, uint32_t e) { return t == 0 || e % 2 == 1; };
};

// By default task 0 may hit every element; task 1 only the elements of a
// range and of its rows (every other or every third entry), so that both
// filters cull.
inline PrpCastBatch prp_cast_batch(PrpKernelDevice& d, MeshData<std::vector> mesh, const PrpTaskRows& rows = {}) {
    PrpCastBatch b;
    b.mesh = std::move(mesh);
    b.x = b.mesh.sa_rest_x;
    b.trees = prp_scene_trees(d, b.mesh, b.x);
    const uint32_t V = b.mesh.num_verts, F = b.mesh.num_faces, E = b.mesh.num_edges;
    b.dirs = {{0.05f, -0.6f, 0.02f}, {0.1f, 0.45f, -0.2f}};
    for (uint32_t t = 0; t < b.n; ++t) {
        for (uint32_t v = 0; v < V; ++v) b.vf_ids.push_back(v), b.vf_tasks.push_back(t);
        for (uint32_t v = 0; v < V; ++v) b.fv_ids.push_back(v), b.fv_tasks.push_back(t);
        for (uint32_t e = 0; e < E; ++e) {
            b.ee_ids.push_back(e), b.ee_tasks.push_back(t);
            b.ee_dist.push_back(-0.1f + 1.4f * float(e % 13u) / 12.0f);  // some clamped at 0, some at L
        }
    }
    b.dst_face_range = {{0, F}, {F / 4, F / 2}};
    b.src_face_range = {{0, F}, {F / 3, F / 2}};
    b.dst_edge_range = {{0, E}, {E / 4, E / 2}};
    prp_rows(b.n, F, [&](uint32_t t, uint32_t f) { return rows.dst_faces(b, t, f); }, b.dst_face_prefix,
             b.dst_face_ids);
    prp_rows(b.n, F, [&](uint32_t t, uint32_t f) { return rows.src_faces(b, t, f); }, b.src_face_prefix,
             b.src_face_ids);
    prp_rows(b.n, E, [&](uint32_t t, uint32_t e) { return rows.dst_edges(b, t, e); }, b.dst_edge_prefix,
             b.dst_edge_ids);
    for (uint32_t t = 0; t < b.n; ++t) {
        float lowest = 1e30f;
        for (uint32_t k = b.dst_edge_prefix[t]; k < b.dst_edge_prefix[t + 1]; ++k)
            for (uint32_t v : {b.mesh.sa_edges[b.dst_edge_ids[k]].x, b.mesh.sa_edges[b.dst_edge_ids[k]].y})
                lowest = std::min(lowest, tavra::dot(b.x[v], b.dirs[t]));
        b.proj_min.push_back(lowest);
    }
    return b;
}

// The boxes of each task's ray targets on the binder's path (the device path
// resets them with its kernel first, the host twin does both).
template <typename Binder>
void prp_task_boxes(PrpKernelDevice& d, Binder& bind, const PrpCastBatch& b, std::vector<PrpNodeBox>& boxes) {
    const uint32_t count = b.n * prp_task_box_kinds;
    boxes.assign(count, PrpNodeBox{});
    const typename Binder::template record<PrpTaskRayBoxKernelArguments> a{
        bind(b.x),         bind(b.mesh.sa_faces),   bind(b.mesh.sa_edges),     bind(b.dst_face_prefix),
        bind(b.dst_face_ids), bind(b.dst_edge_prefix), bind(b.dst_edge_ids),   bind(b.src_face_prefix),
        bind(b.src_face_ids), bind(boxes),           b.n};
    if constexpr (!Binder::host) d.stream << d.shaders.shader_reset_task_ray_boxes(a.task_boxes, count).dispatch(count);
    run_prp_kernel(
        d, bind, [](const auto& args) { host_task_ray_boxes(args); }, d.shaders.shader_task_ray_boxes, a,
        prp_task_box_thread_count(a));
}

// The raw hit slots of one cast.
struct PrpCastLists {
    uint32_t C = 0;
    std::vector<PrpNodeBox> boxes;  // the tasks' target boxes the traversals clip to
    std::vector<uint32_t> counts;
    std::vector<tavra::uint2> ids;
    std::vector<tavra::float4> attrs;
    std::vector<uint32_t> tasks;
};

using PrpRawHit = std::tuple<uint32_t, uint32_t, uint32_t, float, float, float, float>;  // task, ids, attrs

// The stored hits of each task, sorted.
inline std::vector<PrpRawHit> prp_stored_hits(const PrpCastLists& l) {
    std::vector<PrpRawHit> out;
    for (uint32_t t = 0; t < l.counts.size(); ++t)
        for (uint32_t j = 0; j < std::min(l.counts[t], l.C); ++j) {
            const size_t s = size_t(t) * l.C + j;
            out.emplace_back(l.tasks[s], l.ids[s].x, l.ids[s].y, l.attrs[s].x, l.attrs[s].y, l.attrs[s].z,
                             l.attrs[s].w);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// VF, EE and FV into the same blocks of C slots per task, as the driver casts.
template <typename Binder>
PrpCastLists prp_cast(PrpKernelDevice& d, Binder& bind, const PrpCastBatch& b, uint32_t C,
                      const PrpTreeLists* face_tree = nullptr) {
    PrpCastLists l;
    l.C = C;
    l.counts.assign(b.n, 0u);
    l.ids.assign(size_t(b.n) * C, {});
    l.attrs.assign(size_t(b.n) * C, {});
    l.tasks.assign(size_t(b.n) * C, 0xEEEEEEEEu);
    const PrpTreeLists& ft = face_tree ? *face_tree : b.trees.faces;
    const PrpTreeLists& et = b.trees.edges;
    prp_task_boxes(d, bind, b, l.boxes);
    const auto vertex_cast = [&](const std::vector<uint32_t>& ids, const std::vector<uint32_t>& tasks,
                                 const std::vector<tavra::uint2>& range, const std::vector<uint32_t>& prefix,
                                 const std::vector<uint32_t>& rows) {
        return typename Binder::template record<PrpTraversalKernelArguments>{
            bind(b.x), bind(b.mesh.sa_faces), bind(ft.boxes), bind(ft.children), bind(ft.primitive), bind(ft.healthy),
            bind(ids), bind(tasks), bind(range), bind(prefix), bind(rows), bind(b.dirs), bind(l.boxes), b.L, bind(l.counts),
            bind(l.ids), bind(l.attrs), bind(l.tasks), C, uint32_t(ids.size())};
    };
    const auto vf = vertex_cast(b.vf_ids, b.vf_tasks, b.dst_face_range, b.dst_face_prefix, b.dst_face_ids);
    run_prp_kernel(
        d, bind, [](const auto& a) { host_vf_scatter_traversal(a); }, d.shaders.shader_vf_scatter_traversal, vf,
        vf.request_count);
    const typename Binder::template record<PrpEdgeTraversalKernelArguments> ee{
        bind(b.x), bind(b.mesh.sa_edges), bind(et.boxes), bind(et.children), bind(et.primitive), bind(et.healthy),
        bind(b.ee_ids), bind(b.ee_dist), bind(b.ee_tasks), bind(b.dst_edge_range), bind(b.proj_min),
        bind(b.dst_edge_prefix), bind(b.dst_edge_ids), bind(b.dirs), bind(l.boxes), b.L, bind(l.counts), bind(l.ids), bind(l.attrs),
        bind(l.tasks), C, uint32_t(b.ee_ids.size())};
    run_prp_kernel(
        d, bind, [](const auto& a) { host_ee_scatter_traversal(a); }, d.shaders.shader_ee_scatter_traversal, ee,
        ee.request_count);
    const auto fv = vertex_cast(b.fv_ids, b.fv_tasks, b.src_face_range, b.src_face_prefix, b.src_face_ids);
    run_prp_kernel(
        d, bind, [](const auto& a) { host_fv_scatter_traversal(a); }, d.shaders.shader_fv_scatter_traversal, fv,
        fv.request_count);
    return l;
}

// Every request against every face or edge, with the kernels' filters and
// hit tests but no tree: what a complete traversal stores.
inline std::vector<PrpRawHit> prp_brute_force_hits(const PrpCastBatch& b) {
    std::vector<PrpRawHit> out;
    const auto& m = b.mesh;
    const auto in_row = [](const std::vector<uint32_t>& prefix, const std::vector<uint32_t>& ids, uint32_t t,
                           uint32_t e) {
        return std::binary_search(ids.begin() + prefix[t], ids.begin() + prefix[t + 1], e);
    };
    for (int reversed = 0; reversed < 2; ++reversed) {
        const auto& req = reversed ? b.fv_ids : b.vf_ids;
        const auto& tasks = reversed ? b.fv_tasks : b.vf_tasks;
        const auto& range = reversed ? b.src_face_range : b.dst_face_range;
        for (size_t i = 0; i < req.size(); ++i) {
            const uint32_t v = req[i], t = tasks[i];
            const tavra::float3 dir = reversed ? -b.dirs[t] : b.dirs[t];
            for (uint32_t f = 0; f < m.num_faces; ++f) {
                if (f < range[t].x || f >= range[t].x + range[t].y) continue;
                if (!(reversed ? in_row(b.src_face_prefix, b.src_face_ids, t, f)
                               : in_row(b.dst_face_prefix, b.dst_face_ids, t, f)))
                    continue;
                const tavra::uint3 c = m.sa_faces[f];
                if (c.x == v || c.y == v || c.z == v) continue;
                const tavra::float4 r =
                    prp_segment_triangle_hit(b.x[v], b.x[v] + dir * b.L, b.x[c.x], b.x[c.y], b.x[c.z]);
                if (!(r.w > 0.5f && r.z >= 0.0f)) continue;
                out.emplace_back(t, reversed ? f + 0x80000000u : v, reversed ? v : f, r.x, r.y, r.z * b.L, 0.0f);
            }
        }
    }
    for (size_t i = 0; i < b.ee_ids.size(); ++i) {
        const uint32_t src = b.ee_ids[i], t = b.ee_tasks[i];
        const float dist = std::clamp(b.ee_dist[i], 0.0f, b.L);
        if (dist <= 0.0f) continue;
        const tavra::uint2 e = m.sa_edges[src];
        const PrpEdgeSweep w = prp_edge_sweep(b.x[e.x], b.x[e.y], b.dirs[t], dist, b.proj_min[t]);
        for (uint32_t g = 0; g < m.num_edges; ++g) {
            if (g < b.dst_edge_range[t].x || g >= b.dst_edge_range[t].x + b.dst_edge_range[t].y) continue;
            if (!in_row(b.dst_edge_prefix, b.dst_edge_ids, t, g)) continue;
            const tavra::uint2 f = m.sa_edges[g];
            if (e.x == f.x || e.x == f.y || e.y == f.x || e.y == f.y) continue;
            const tavra::float4 r = prp_edge_edge_sweep_hit(b.x[e.x], b.x[e.y], b.x[f.x], b.x[f.y], w.swept_min,
                                                            w.swept_max, b.dirs[t], dist);
            if (r.w > 0.5f) out.emplace_back(t, src + 0x40000000u, g, r.y, r.z, r.x, 0.0f);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qlt::prp_kernel_test

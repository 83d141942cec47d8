// The device PRP kernel families on one chunk of 32 tasks over a cloth of
// about 1e5 vertices folded through itself: rays per second of the VF, EE and
// FV scatter traversals beside the host ray caster casting the same requests
// against the same targets (goal: within 1.5x of it), then on the chunk's
// exact-filtered hits the keyed CSR build, the union-find iterations to
// convergence against the fixed count P the driver runs, and the clear of the
// coverage mask (D x W words) beside a memset of the same bytes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "CollisionDetector/untangling/untangling_scenes.h"
#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "bench_timer.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float3;
using tavra::float4;
using tavra::uint2;
using tavra::uint3;
using tavra::compute::Buffer;

namespace {

// Builds one cloth scene and drives the kernels through it in the order the data needs. Host lists
// of casting vertices, edges and targets are uploaded and cast by both sides; the device leaves
// raw hits in fixed per-task slots, the exact filter packs them into one compact list of H hits,
// and the keyed table and the union-find run over that list. Each stage reads what the one before
// left in its buffers, so the stages cannot be reordered. The task count sets the row count of the
// per-task arrays and target lists.
constexpr uint32_t tasks = 32;

template <typename T>
std::vector<T> download(PrpKernelDevice& d, const Buffer<T>& b, size_t n) {
    // Zero elements give an empty vector without touching the stream, which happens for the
    // union-find roots when no hit survives the filter.
    std::vector<T> host(n);
    if (n) d.stream << b.view(0, n).copy_to(host);
    return host;
}

// The side n also fixes how the mesh is divided: vertex ids below n * n count as the lower half
// and the rest as the upper half, so the scene must number its vertices that way.
void run(uint32_t n) {
    PrpKernelDevice d;
    const MeshData<std::vector> mesh = untangling_scenes::cloth_folded_through_itself(n);
    const uint32_t V = mesh.num_verts, F = mesh.num_faces, E = mesh.num_edges;
    const std::vector<float3>& x = mesh.sa_rest_x;
    const PrpSceneTrees trees = prp_scene_trees(d, mesh, x);

    // The flat lower half (vertices below n * n) and the upper half folded
    // over it; upper vertices cast VF rays and upper edges sweep towards the
    // lower half, lower vertices cast FV rays back at the upper half.
    const uint32_t split = n * n;
    // Faces with corners in both halves, as along the fold, enter neither list and are never
    // targets. Ids are appended in ascending order, which leaves each list sorted.
    std::vector<uint32_t> lower_faces, upper_faces, lower_edges;
    for (uint32_t f = 0; f < F; ++f) {
        const uint3 c = mesh.sa_faces[f];
        if (c.x < split && c.y < split && c.z < split) lower_faces.push_back(f);
        if (c.x >= split && c.y >= split && c.z >= split) upper_faces.push_back(f);
    }
    // An edge that joins the two halves is left out here, just as it is left out of the casting
    // edges below.
    for (uint32_t e = 0; e < E; ++e)
        if (mesh.sa_edges[e].x < split && mesh.sa_edges[e].y < split) lower_edges.push_back(e);
    // Each task gets its own direction: 0.5 downwards plus a sideways part of length 0.02 that
    // turns with the task index. Task 0 gets (0, -0.5, 0.02).
    std::vector<float3> dirs;
    for (uint32_t t = 0; t < tasks; ++t)
        dirs.push_back({0.02f * std::sin(float(t)), -0.5f, 0.02f * std::cos(float(t))});
    // The ids and tasks arrays of one kind run in parallel, entry i describing one ray. Taking the
    // id modulo 32 spreads neighbouring vertices over different tasks: vertices 64, 65 and 66 go
    // to tasks 0, 1 and 2.
    std::vector<uint32_t> vf_ids, vf_tasks, fv_ids, fv_tasks, ee_ids, ee_tasks;
    std::vector<float> ee_dist;
    for (uint32_t v = 0; v < V; ++v) {
        (v >= split ? vf_ids : fv_ids).push_back(v);
        (v >= split ? vf_tasks : fv_tasks).push_back(v % tasks);
    }
    // The comma expression keeps three pushes under one condition, so id, task and cast distance
    // stay aligned.
    for (uint32_t e = 0; e < E; ++e)
        if (mesh.sa_edges[e].x >= split && mesh.sa_edges[e].y >= split)
            ee_ids.push_back(e), ee_tasks.push_back(e % tasks), ee_dist.push_back(1.0f);
    // Every task may hit all of the other half: rows of the sorted lists.
    std::vector<uint32_t> dst_face_prefix, dst_face_ids, src_face_prefix, src_face_ids, dst_edge_prefix,
        dst_edge_ids;
    // Writes the same list once per task in CSR form, with tasks + 1 prefix entries so that row t
    // spans prefix[t] to prefix[t + 1]. A list of 3 ids gives prefixes 0, 3, 6 up to 96 and 96 ids
    // in total.
    const auto rows = [](const std::vector<uint32_t>& list, std::vector<uint32_t>& prefix,
                         std::vector<uint32_t>& ids) {
        for (uint32_t t = 0; t <= tasks; ++t) prefix.push_back(uint32_t(t * list.size()));
        for (uint32_t t = 0; t < tasks; ++t) ids.insert(ids.end(), list.begin(), list.end());
    };
    rows(lower_faces, dst_face_prefix, dst_face_ids);
    rows(upper_faces, src_face_prefix, src_face_ids);
    rows(lower_edges, dst_edge_prefix, dst_edge_ids);
    // Per task, the smallest projection of a lower edge's end point on the task's direction. The
    // start value 1e30 loses to any real projection and stays only if there are no lower edges.
    // The device and host edge casts both take this bound.
    std::vector<float> proj_min(tasks, 1e30f);
    for (uint32_t t = 0; t < tasks; ++t)
        for (uint32_t e : lower_edges)
            for (uint32_t v : {mesh.sa_edges[e].x, mesh.sa_edges[e].y})
                proj_min[t] = std::min(proj_min[t], tavra::dot(x[v], dirs[t]));
    // Every task is given the full range of faces and of edges, so the target lists do the
    // narrowing to one half.
    const std::vector<uint2> face_range(tasks, uint2{0, F}), edge_range(tasks, uint2{0, E});

    // Device buffers of the chunk.
    const Buffer<float3> b_x = d.upload(x), b_dirs = d.upload(dirs);
    const Buffer<uint3> b_faces = d.upload(mesh.sa_faces);
    const Buffer<uint2> b_edges = d.upload(mesh.sa_edges);
    // In the short names the first letter is the tree, f for faces and e for edges, and the second
    // its array: b boxes, c children, p primitive, h healthy.
    const Buffer<PrpNodeBox> fb = d.upload(trees.faces.boxes), eb = d.upload(trees.edges.boxes);
    const Buffer<uint2> fc = d.upload(trees.faces.children), ec = d.upload(trees.edges.children);
    const Buffer<uint32_t> fp = d.upload(trees.faces.primitive), fh = d.upload(trees.faces.healthy);
    const Buffer<uint32_t> ep = d.upload(trees.edges.primitive), eh = d.upload(trees.edges.healthy);
    const Buffer<uint32_t> b_vf = d.upload(vf_ids), b_vft = d.upload(vf_tasks);
    const Buffer<uint32_t> b_fv = d.upload(fv_ids), b_fvt = d.upload(fv_tasks);
    const Buffer<uint32_t> b_ee = d.upload(ee_ids), b_eet = d.upload(ee_tasks);
    const Buffer<float> b_eed = d.upload(ee_dist), b_proj = d.upload(proj_min);
    const Buffer<uint2> b_frange = d.upload(face_range), b_erange = d.upload(edge_range);
    // Here d or s stands for the destination or source lists, f or e for faces or edges, and the
    // last letter for prefix or ids. VF and EE casts take the d lists, FV casts the s lists.
    const Buffer<uint32_t> b_dfp = d.upload(dst_face_prefix), b_dfi = d.upload(dst_face_ids);
    const Buffer<uint32_t> b_sfp = d.upload(src_face_prefix), b_sfi = d.upload(src_face_ids);
    const Buffer<uint32_t> b_dep = d.upload(dst_edge_prefix), b_dei = d.upload(dst_edge_ids);
    // Rounds the task count up to a multiple of 256: 32 gives 287 & ~255 = 256. Only the first 32
    // counters belong to tasks, and the read-backs stop there.
    const uint32_t R = (tasks + 255) & ~255u;
    auto b_counts = d.device.create_buffer<uint32_t>(R);
    // The tasks' target boxes, which the traversals clip their rays to.
    auto b_boxes = d.device.create_buffer<PrpNodeBox>(size_t(tasks) * prp_task_box_kinds);
    {
        const PrpTaskRayBoxKernelArguments<PrpDeviceView> a{b_x,   b_faces, b_edges, b_dfp, b_dfi, b_dep,
                                                            b_dei, b_sfp,   b_sfi,   b_boxes, tasks};
        // The boxes are reset before the kernel that computes them from the target lists; a new
        // buffer holds no usable start value. Both must come before the first cast, which reads
        // the boxes.
        d.stream << d.shaders.shader_reset_task_ray_boxes(b_boxes.view(), tasks * prp_task_box_kinds)
                        .dispatch(tasks * prp_task_box_kinds)
                 << d.shaders.shader_task_ray_boxes(a).dispatch(prp_task_box_thread_count(a));
    }

    // Host caster references: one hierarchy per target list, casting the same
    // requests with the same target lists.
    RayCasting::CachedBVH lower_bvh, upper_bvh, edge_bvh;
    // The host hierarchies hold only the faces or edges of one half, while the device trees cover
    // the whole mesh and rely on the per-task lists.
    lower_bvh.build(lower_faces, x, mesh.sa_faces);
    upper_bvh.build(upper_faces, x, mesh.sa_faces);
    edge_bvh.build(lower_edges, x, mesh.sa_edges);
    std::vector<RayCasting::BatchedVertRayRequest> vf_requests, fv_requests;
    std::vector<RayCasting::BatchedEdgeRayRequest> ee_requests;
    // Requests store the address of the target list, so lower_faces, upper_faces and lower_edges
    // must stay alive and unchanged until the host casts are done.
    for (size_t i = 0; i < vf_ids.size(); ++i)
        vf_requests.push_back({vf_tasks[i], vf_ids[i], dirs[vf_tasks[i]], 0, 0, 0xFFFFFFFFu, 1.0f, nullptr,
                               RayCasting::invalid_id, &lower_faces});
    for (size_t i = 0; i < fv_ids.size(); ++i)
        fv_requests.push_back({fv_tasks[i], fv_ids[i], dirs[fv_tasks[i]], 1, 0, 0xFFFFFFFFu, 1.0f, nullptr,
                               RayCasting::invalid_id, &upper_faces});
    for (size_t i = 0; i < ee_ids.size(); ++i)
        ee_requests.push_back({ee_tasks[i], ee_ids[i], dirs[ee_tasks[i]], 0, 0xFFFFFFFFu, 1.0f,
                               proj_min[ee_tasks[i]], nullptr, RayCasting::invalid_id, &lower_edges});
    // Index 0 is VF, 1 is EE and 2 is FV, here and in the device arrays, the request counts and
    // the printed names. Each repetition overwrites its entry, so the count is that of one cast
    // and not a sum over repetitions.
    size_t host_hits[3] = {};
    const auto count_hits = [](const std::vector<std::vector<RayCasting::HitInfo>>& groups) {
        size_t s = 0;
        for (const auto& g : groups) s += g.size();
        return s;
    };
    const double t_host[3] = {
        best_seconds(3,
                     [&] {
                         host_hits[0] = count_hits(
                             lower_bvh.ray_cast_from_verts_batched(vf_requests, mesh.sa_faces, tasks, 1.0f, nullptr));
                     }),
        best_seconds(3,
                     [&] {
                         host_hits[1] = count_hits(edge_bvh.ray_cast_from_edges_batched(
                             ee_requests, mesh.sa_edges, mesh.sa_edges, tasks, 1.0f, nullptr));
                     }),
        best_seconds(3,
                     [&] {
                         host_hits[2] = count_hits(
                             upper_bvh.ray_cast_from_verts_batched(fv_requests, mesh.sa_faces, tasks, 1.0f, nullptr));
                     }),
    };

    // Device casts: a first pass sizes the slots, the timed passes store all.
    uint32_t C = 1024;
    Buffer<uint2> raw_ids;
    Buffer<float4> raw_attrs;
    Buffer<uint32_t> raw_tasks;
    // Captures the raw buffers and C by reference and builds the arguments anew at each call, so a
    // cast after the sizing loop has replaced the buffers uses the new ones.
    const auto vertex_args = [&](const Buffer<uint32_t>& ids, const Buffer<uint32_t>& ts,
                                 const Buffer<uint32_t>& prefix, const Buffer<uint32_t>& rows_ids, uint32_t count) {
        return PrpTraversalKernelArguments<PrpDeviceView>{
            b_x, b_faces, fb, fc, fp, fh, ids, ts, b_frange, prefix, rows_ids, b_dirs, b_boxes, 1.0f,
            b_counts.view(0, R), raw_ids, raw_attrs, raw_tasks, C, count};
    };
    // The kinds share one counter and one slot range per task, so hits of several kinds in one
    // call pile up in the same rows. The caller has to clear the counters first.
    const auto cast = [&](int kinds) {  // bit 0 VF, bit 1 EE, bit 2 FV
        const auto& s = d.shaders;
        const uint32_t n_vf = uint32_t(vf_ids.size()), n_ee = uint32_t(ee_ids.size()), n_fv = uint32_t(fv_ids.size());
        if (kinds & 1)
            d.stream << s.shader_vf_scatter_traversal(vertex_args(b_vf, b_vft, b_dfp, b_dfi, n_vf)).dispatch(n_vf);
        if (kinds & 2)
            d.stream << s.shader_ee_scatter_traversal(PrpEdgeTraversalKernelArguments<PrpDeviceView>{
                                                          b_x, b_edges, eb, ec, ep, eh, b_ee, b_eed, b_eet, b_erange,
                                                          b_proj, b_dep, b_dei, b_dirs, b_boxes, 1.0f, b_counts.view(0, R),
                                                          raw_ids, raw_attrs, raw_tasks, C, n_ee})
                            .dispatch(n_ee);
        if (kinds & 4)
            d.stream << s.shader_fv_scatter_traversal(vertex_args(b_fv, b_fvt, b_sfp, b_sfi, n_fv)).dispatch(n_fv);
    };
    // Grows the slots until the fullest task fits. A counter above C means that task found more
    // hits than it has room for, so C becomes the next multiple of 256, 1500 hits giving 1536, and
    // the cast is repeated into new buffers. All three kinds are cast together because the filter
    // later needs them side by side in the same slots.
    for (;;) {
        raw_ids = d.device.create_buffer<uint2>(size_t(C) * tasks);
        raw_attrs = d.device.create_buffer<float4>(size_t(C) * tasks);
        raw_tasks = d.device.create_buffer<uint32_t>(size_t(C) * tasks);
        d.stream << d.shaders.shader_clear_uint(b_counts.view()).dispatch(R);
        cast(7);
        const std::vector<uint32_t> counts = download(d, b_counts, tasks);
        const uint32_t m = *std::max_element(counts.begin(), counts.end());
        if (m <= C) break;
        C = (m + 255) & ~255u;
    }
    size_t device_hits[3] = {};
    double t_device[3];
    for (int k = 0; k < 3; ++k) {
        // The counter clear lies inside the timed part, since without it a repetition would append
        // to the hits of the last one. It also leaves the counters holding one cast's hits for the
        // read-back.
        t_device[k] = best_seconds(3, [&] {
            d.stream << d.shaders.shader_clear_uint(b_counts.view()).dispatch(R);
            cast(1 << k);
        });
        const std::vector<uint32_t> counts = download(d, b_counts, tasks);
        device_hits[k] = std::accumulate(counts.begin(), counts.end(), size_t{0});
    }
    fmt::print("{} vertices, {} faces, {} edges; {} tasks, {} slots per task\n", V, F, E, tasks, C);
    const char* kinds[3] = {"VF", "EE", "FV"};
    const size_t requests[3] = {vf_ids.size(), ee_ids.size(), fv_ids.size()};
    for (int k = 0; k < 3; ++k)
        fmt::print("  {} traversal {:8} rays {:8.2f} ms {:6.2f} Mrays/s ({} hits); host caster {:8.2f} ms {:6.2f} "
                   "Mrays/s ({} hits): {:.2f}x the host time\n",
                   kinds[k], requests[k], t_device[k] * 1e3, requests[k] / t_device[k] * 1e-6, device_hits[k],
                   t_host[k] * 1e3, requests[k] / t_host[k] * 1e-6, host_hits[k], t_device[k] / t_host[k]);

    // The chunk's hits through the exact filter into compact hits.
    d.stream << d.shaders.shader_clear_uint(b_counts.view()).dispatch(R);
    cast(7);
    const std::vector<uint32_t> raw_counts = download(d, b_counts, tasks);
    // Offsets are the exclusive running sum of the raw counts: counts 3, 5, 2 give offsets 0, 3, 8
    // and a total of 10. Entries past the last task stay zero.
    std::vector<uint32_t> raw_offsets(R, 0u), valid_counters(R, 0u), type_counters(4, 0u), overflow{0};
    for (uint32_t t = 1; t < tasks; ++t) raw_offsets[t] = raw_offsets[t - 1] + raw_counts[t - 1];
    const uint32_t raw_total = raw_offsets[tasks - 1] + raw_counts[tasks - 1];
    const Buffer<uint32_t> b_offsets = d.upload(raw_offsets), b_valid = d.upload(valid_counters);
    const Buffer<uint32_t> b_types = d.upload(type_counters), b_overflow = d.upload(overflow);
    // The filter can only drop hits, so the raw total is enough room for its output before the
    // valid count is known.
    const Buffer<uint2> out_ids = d.device.create_buffer<uint2>(raw_total);
    const Buffer<float4> out_attrs = d.device.create_buffer<float4>(raw_total);
    const Buffer<uint32_t> out_tasks = d.device.create_buffer<uint32_t>(raw_total);
    const auto filter = [&](uint32_t mode, uint32_t threads, uint32_t capacity) {
        return PrpExactFilterKernelArguments<PrpDeviceView>{
            raw_ids, raw_attrs, b_counts.view(0, R), b_offsets, b_dfp, b_dfi, b_dep, b_dei, b_sfp, b_sfi, b_valid,
            b_types, b_overflow, out_ids, out_attrs, out_tasks, C, tasks, threads, capacity, mode};
    };
    // The first pass only counts the valid hits per task, with one thread per slot and an output
    // capacity of 0.
    d.stream << d.shaders.shader_indexed_exact_filter(filter(prp_exact_count_pass, C * tasks, 0))
                    .dispatch(C * tasks);
    std::vector<uint32_t> valid = download(d, b_valid, tasks);
    // Turns the valid counts into each task's first output position, while H ends as the total and
    // M as the largest task. Counts 2, 0, 3 give cursors 0, 2, 2 with H = 5 and M = 3.
    std::vector<uint32_t> cursors(R, 0u);
    uint32_t H = 0, M = 0;
    for (uint32_t t = 0; t < tasks; ++t) {
        cursors[t] = H;
        H += valid[t];
        M = std::max(M, valid[t]);
    }
    // The counter buffer is reused: the cursors replace the counts before the scatter pass, which
    // would otherwise start from the counts themselves.
    d.stream << b_valid.copy_from(cursors)
             << d.shaders.shader_indexed_exact_filter(filter(prp_exact_scatter_pass, raw_total, H)).dispatch(raw_total);

    // Keyed CSR over the compact hits, in the driver's order.
    const uint32_t T = (std::max(H, 1u) + 255u) & ~255u, Cap = prp_hash_capacity(H), EL = V + E + F;
    const auto table = [&](size_t count) { return d.device.create_buffer<uint32_t>(count); };
    // The first four tables have one entry per hash slot, while rows_t, counts_t and prefix_t have
    // one per touched slot. The lower bound of 1 avoids an empty data buffer when there are no
    // hits.
    const Buffer<uint32_t> keys = table(Cap), slot_counts = table(Cap), prefix = table(Cap), fill = table(Cap);
    const Buffer<uint32_t> data = table(std::max(H, 1u)), counters = table(4);
    const Buffer<uint32_t> rows_t = table(T), counts_t = table(T), prefix_t = table(T);
    const auto& s = d.shaders;
    // Counts go into hash slots first, then the touched slots are gathered into a dense array so
    // that the scan runs over T entries and not over the whole table. The sums are scattered back
    // to their slots before the fill pass places the hits. Keys and counts are reset in full at
    // each repetition, but prefix and fill only at touched slots, so their other entries mean
    // nothing.
    const double t_csr = best_seconds(3, [&] {
        d.stream << s.shader_fill_uint(keys.view(), prp_keyed_csr_empty).dispatch(Cap)
                 << s.shader_clear_uint(slot_counts.view()).dispatch(Cap)
                 << s.shader_clear_uint(counters.view()).dispatch(4)
                 << s.shader_keyed_csr_count(PrpKeyedCsrCountKernelArguments<PrpDeviceView>{
                        out_ids, out_tasks, keys, slot_counts, rows_t, counters.view(0, 1), counters.view(1, 1), V, E,
                        EL, Cap, H, prp_keyed_csr_hashed_mode}).dispatch(T)
                 << s.shader_keyed_csr_gather_touched_counts(slot_counts, rows_t, counts_t, counters.view(0, 1), T)
                        .dispatch(T)
                 << s.shader_block_exclusive_scan_uint(counts_t, prefix_t, counters.view(2, 1), 0).dispatch(T)
                 << s.shader_keyed_csr_scatter_touched_prefix(prefix, rows_t, prefix_t, counters.view(0, 1), T)
                        .dispatch(T)
                 << s.shader_keyed_csr_clear_touched_fill_counts(fill, rows_t, counters.view(0, 1), T).dispatch(T)
                 << s.shader_keyed_csr_fill(PrpKeyedCsrFillKernelArguments<PrpDeviceView>{
                        out_ids, out_tasks, keys, prefix, fill, data, counters.view(3, 1), V, E, EL, Cap, H,
                        prp_keyed_csr_hashed_mode}).dispatch(T);
    });
    // Counter 0 holds the touched rows, 1 the overflow and 3 the fill failures; counter 2 is
    // handed to the scan and is not printed.
    const std::vector<uint32_t> health = download(d, counters, 4);

    // Union-find iterations until one changes nothing, read back after each.
    const Buffer<uint3> b_face_edges = d.upload(mesh.sa_face_edges);
    const Buffer<uint32_t> vv = d.upload(mesh.sa_vert_adj_verts_csr), vf = d.upload(mesh.sa_vert_adj_faces_csr);
    const Buffer<uint32_t> ve = d.upload(mesh.sa_vert_adj_edges_csr), ef = d.upload(mesh.sa_edge_adj_faces_csr);
    const Buffer<uint32_t> ee = d.upload(mesh.sa_edge_adj_edges_csr);
    const Buffer<uint32_t> parent = d.device.create_buffer<uint32_t>(std::max(H, 1u));
    // The convergence check takes both flags, but the host reads back only the second, and a
    // non-zero value ends the loop.
    const Buffer<uint32_t> flags = d.device.create_buffer<uint32_t>(2);
    const PrpDirectUnionKernelArguments<PrpDeviceView> direct{
        slot_counts, prefix, data, keys, out_ids, out_attrs, out_tasks, parent, flags.view(0, 1), flags.view(1, 1),
        b_faces, b_edges, b_face_edges, vv, vf, ve, ef, ee, V, E, EL, Cap, H};
    uint32_t iterations = 0;
    // Starting from 0 forces at least one iteration. The limit of 1000 ends the loop if the flag
    // never rises, in which case the printed count is 1000. The measured time includes a read-back
    // per iteration.
    std::vector<uint32_t> converged{0};
    const auto t0 = Clock::now();
    d.stream << s.shader_cc_parent_init(parent, H).dispatch(H) << s.shader_clear_uint(flags.view()).dispatch(2);
    while (!converged[0] && iterations < 1000) {
        d.stream << s.shader_direct_union(direct).dispatch(T)
                 << s.shader_cc_parent_pass(parent, flags.view(1, 1), H).dispatch(H)
                 << s.shader_cc_convergence_check(flags.view(0, 1), flags.view(1, 1)).dispatch(1)
                 << flags.view(1, 1).copy_to(converged);
        ++iterations;
    }
    const double t_union = std::chrono::duration<double>(Clock::now() - t0).count();
    // The fixed count grows with the logarithm of the largest task but never falls below 20. M =
    // 1000 gives 10 + 2 = 12 and so 20; M = 300000 gives 19 + 2 = 21. The inner bound of 1 keeps
    // the logarithm defined when there are no hits.
    const uint32_t P = std::max(20u, uint32_t(std::ceil(std::log2(double(std::max(M, 1u))))) + 2u);
    const std::vector<uint32_t> roots = download(d, parent, H);
    size_t components = 0;
    // A hit that is its own parent is the root of its tree, so counting such hits counts the
    // components.
    for (uint32_t i = 0; i < H; ++i) components += roots[i] == i;

    // The coverage-mask clear over D x W words beside a memset of its bytes.
    const uint32_t W = (2 * V + 31) >> 5, D = std::max(2048u, 64 * tasks);
    const Buffer<uint32_t> mask = d.device.create_buffer<uint32_t>(size_t(D) * W);
    const double t_clear =
        best_seconds(3, [&] { d.stream << s.shader_clear_uint(mask.view()).dispatch(size_t(D) * W); });
    // Writes the same buffer through its host pointer, after the kernel has already touched its
    // memory, so the memset does not pay for first use.
    const double t_memset = best_seconds(3, [&] { std::memset(mask.data(), 0, mask.size_bytes()); });

    fmt::print("  exact filter: {} raw hits, {} valid; largest task {}\n", raw_total, H, M);
    fmt::print("  keyed CSR build {:8.2f} ms over {} hits ({} rows, overflow {}, fill failures {})\n", t_csr * 1e3, H,
               health[0], health[1], health[3]);
    fmt::print("  union-find: converged after {} iterations (the last without change), P = {}; {:.2f} ms, {} "
               "components\n",
               iterations, P, t_union * 1e3, components);
    fmt::print("  coverage-mask clear {:8.2f} ms over {} x {} words ({:.0f} MB); memset of the same bytes {:8.2f} ms\n",
               t_clear * 1e3, D, W, mask.size_bytes() / 1048576.0, t_memset * 1e3);
}

}  // namespace

int main() {
    tavra::log_level_warning();
    // A side of 224 puts 224 * 224 = 50176 vertices in the lower half.
    run(224);
    return 0;
}

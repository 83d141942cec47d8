/*
 * Brings the outcome of the device steps back to the host, checks it and turns the kept hits into
 * scored records. The kept hits are first compacted on the device, so the read-back is sized by
 * their count and not by the raw hit count. They are then split by task, rebuilt as full hit
 * infos, sorted and scored, with tasks running in parallel. The health words and the compaction
 * counter share prp_total_counts, in slots n + 3 to n + 6 for a batch of n tasks, so n must be the
 * same task count throughout a batch. Queued copies write into host memory, which has to stay in
 * place until the stream is synchronized.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_host_evaluation.h"

#include <algorithm>
#include <string>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_boundary_hops.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using tavra::compute::Buffer;
using tavra::compute::BufferView;

// Per task: the ids and attributes of its kept hits, in compaction order.
struct TaskHits {
    // ids[t][i] and attrs[t][i] belong to the same hit, so the two lists must be filled and
    // ordered together.
    std::vector<std::vector<tavra::uint2>> ids;
    std::vector<std::vector<tavra::float4>> attrs;
};

// Counts first, then reserves and distributes, so no list reallocates while it fills. The order
// within a task is that of the input: tasks {1, 0, 1} with n = 2 give counts {1, 2}, and task 1
// receives hits 0 and 2.
TaskHits group_by_task(uint32_t n, const std::vector<tavra::uint2>& ids, const std::vector<tavra::float4>& attrs,
                       const std::vector<uint32_t>& tasks) {
    ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.group_valid_by_task");
    TaskHits out;
    out.ids.resize(n);
    out.attrs.resize(n);
    std::vector<uint32_t> count(n, 0);
    for (const uint32_t t : tasks) {
        // Checking in the counting pass lets the distribution below index by task id without a
        // second test.
        if (t >= n) tavra::fatal("Compacted PRP hit has invalid task id {} for {} active contours.", t, n);
        count[t]++;
    }
    for (uint32_t t = 0; t < n; t++) {
        out.ids[t].reserve(count[t]);
        out.attrs[t].reserve(count[t]);
    }
    for (size_t k = 0; k < tasks.size(); k++) {
        out.ids[tasks[k]].push_back(ids[k]);
        out.attrs[tasks[k]].push_back(attrs[k]);
    }
    return out;
}

}  // namespace

// Queues a per-task summary of the H hits and returns without waiting. The caller must keep
// summaries alive and unresized until the stream is synchronized.
void dispatch_device_summary(const PrpBatchEvalContext& context, uint32_t n, uint32_t H,
                             std::vector<PRPDeviceComboSummary>& summaries) {
    ScopedPRPProfile scope("evaluate_batched_combos.device_summary");
    const PrpBatchDeviceInputs& in = context.device;
    const PrpBatchMeshViews& m = context.mesh_views;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    // Comes before the argument list, because the views below have to refer to the buffer at its
    // final size.
    ensure_buffer_capacity(in.capacity, d.prp_batch_combo_summary, n, "prp_batch_combo_summary");
    const PrpComboSummaryKernelArguments<PrpDeviceView> a{d.prp_runtime_uint2_indices.view(0, H),
                                                          d.prp_runtime_hit_attrs.view(0, H),
                                                          d.prp_batch_compact_task_id.view(0, H),
                                                          d.prp_runtime_flags.view(0, H),
                                                          d.prp_batch_combo_dirs.view(0, n),
                                                          d.prp_batch_task_boundary_hop_dense.view(),
                                                          in.faces,
                                                          in.edges,
                                                          in.positions,
                                                          m.vert_areas,
                                                          m.edge_areas,
                                                          m.face_areas,
                                                          m.vert_masses,
                                                          m.vert_normals,
                                                          m.edge_normals,
                                                          m.face_normals,
                                                          d.prp_batch_combo_summary.view(0, n),
                                                          context.scatter.num_verts,
                                                          H};
    // The list needs its n entries before the copy is queued, since the copy writes straight into
    // its storage. On the stream the reset precedes the summary kernel, so values of an earlier
    // batch do not enter this one.
    summaries.assign(n, PRPDeviceComboSummary{});
    *in.stream << in.shaders->shader_reset_combo_summary(d.prp_batch_combo_summary.view(0, n), n).dispatch(n)
               << in.shaders->shader_combo_summary(a).dispatch(H)
               << d.prp_batch_combo_summary.view(0, n).copy_to(summaries);
}

// Gathers six single words with one synchronization instead of waiting for each. The first three
// lie behind the task counts of this batch, so a wrong n would read other counters.
PrpDeviceHealth prp_read_device_health(const PrpBatchEvalContext& context, uint32_t n) {
    PrpDeviceBuffers<Buffer>& d = *context.device.buffers;
    PrpDeviceHealth h;
    *context.device.stream << d.prp_total_counts.view(n + 4, 1).copy_to(std::span(&h.hash_overflow, 1))
                           << d.prp_total_counts.view(n + 5, 1).copy_to(std::span(&h.csr_entries, 1))
                           << d.prp_total_counts.view(n + 6, 1).copy_to(std::span(&h.fill_failures, 1))
                           << d.prp_runtime_valid_root_count.view(0, 1).copy_to(std::span(&h.valid_roots, 1))
                           << d.prp_runtime_cc_changed.view(0, 1).copy_to(std::span(&h.selection_error, 1))
                           << d.prp_runtime_cc_converged.view(0, 1).copy_to(std::span(&h.converged, 1));
    // The copies target the local h, so they must finish before it is returned. This also
    // completes work queued earlier on the same stream, such as the debug summary.
    context.device.stream->synchronize();
    return h;
}

// Stops on the first failure found, with the selection error ahead of the convergence test. The
// overflow word comes from the scatter result and not from the health words; n serves the message
// alone.
void prp_check_selection_health(const PrpDeviceHealth& h, const PrpClusterCsr& csr, const PrpClusterSelection& sel,
                                const PrpScatterResult& scatter, uint32_t n) {
    if (h.selection_error != 0)
        tavra::fatal(
            "GPU PRP device cluster selection failed: coverage dense mask or valid root count overflow or invalid "
            "component parent (hits={}, valid_roots={}, max_dense_roots={})",
            csr.hits, h.valid_roots, sel.dense_roots);
    // The sense is reversed here: zero means failure, while the other flags report failure by a
    // nonzero value.
    if (h.converged == 0) tavra::fatal("Cluster culling failed to converge after {} iterations.", csr.iterations);
    if (scatter.overflow != 0)
        tavra::fatal("GPU indexed exact filter wrote past compact hit capacity {} for {} active contours.", csr.hits,
                     n);
}

void prp_check_keyed_csr_health(const PrpDeviceHealth& h, const PrpClusterCsr& csr) {
    if (h.hash_overflow != 0)
        tavra::fatal("GPU PRP keyed primitive CSR hash overflow: hits={}, hash_capacity={}", csr.hits,
                     csr.hash_capacity);
    // As many entries as hits is still valid, the case where no two hits share an entry: with 10
    // hits, 10 entries pass and 11 are fatal.
    if (h.csr_entries > csr.hits)
        tavra::fatal("GPU PRP keyed primitive CSR count exceeded raw hit count: entries={}, raw_hits={}",
                     h.csr_entries, csr.hits);
    if (h.fill_failures != 0)
        tavra::fatal("GPU PRP keyed primitive CSR fill lookup failed: hits={}, hash_capacity={}", csr.hits,
                     csr.hash_capacity);
}

// Replaces the earlier value under the key, and does nothing unless prp_debug is set.
void set_scene_stat(std::string_view key, uint32_t value) {
    SceneParams& p = *get_scene_params();
    if (p.prp_debug) p.prp_debug_info.uint_stats[std::string(key)] = value;
}

// Adds to the value under the key. It does not test prp_debug itself, so the caller has to, as
// prp_host_evaluation does.
void prp_add_saturating_stat(std::string_view key, uint64_t value) {
    uint32_t& v = get_scene_params()->prp_debug_info.uint_stats[std::string(key)];
    // The sum is formed in 64 bits and then capped: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, where
    // 32-bit arithmetic would wrap to 0x10.
    v = uint32_t(std::min<uint64_t>(uint64_t(v) + value, 0xFFFFFFFFu));
}

// Adds up the hit counts of all tasks and takes the largest depth. These statistics are
// overwritten on each call, so they describe the latest recorded batch, unlike the host_eval sums,
// which accumulate.
void prp_record_summary_statistics(const std::vector<PRPDeviceComboSummary>& summaries) {
    uint64_t kept = 0, vf = 0, ee = 0, fv = 0;
    // Starting from zero means that an empty list, or one with negative depths alone, reports a
    // depth of 0.
    float depth = 0.0f;
    for (const PRPDeviceComboSummary& s : summaries) {
        kept += s.m0.x, vf += s.m0.y, ee += s.m0.z, fv += s.m0.w;
        depth = std::max(depth, s.m1.y);
    }
    // Sums past 32 bits hold at 0xFFFFFFFF, as the host-evaluation sums do.
    const auto held = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    set_scene_stat("prp.gpu.shadow_eval.valid_hit_count", held(kept));
    set_scene_stat("prp.gpu.shadow_eval.vf_hit_count", held(vf));
    set_scene_stat("prp.gpu.shadow_eval.ee_hit_count", held(ee));
    set_scene_stat("prp.gpu.shadow_eval.fv_hit_count", held(fv));
    SceneParams& p = *get_scene_params();
    if (p.prp_debug) p.prp_debug_info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"] = depth;
}

// Unpacks a device hit into the host form. The high bits of id.x hold the type and its low bits
// the source index; the low bits of id.y hold the destination index. The vertices are looked up in
// the mesh, so the host mesh must be numbered like the device one.
RayCasting::HitInfo prp_rebuild_hit_info(const tavra::uint2& id, const tavra::float4& a, const tavra::float3& dir,
                                         const MeshData<std::vector>& mesh) {
    constexpr uint32_t none = RayCasting::invalid_id;
    // A type field above 2 is read as 2. The indices are masked before use, since the type bits
    // left in id.x would push it far outside the mesh lists.
    const uint32_t type = std::min(id.x >> prp_hit_type_shift, 2u), s = id.x & prp_hit_index_mask,
                   d = id.y & prp_hit_index_mask;
    RayCasting::HitInfo h{};
    h.type = int32_t(type);
    h.group_idx = 0;
    h.side = 0;
    h.src_id = s;
    h.dst_id = d;
    const auto face = [&](uint32_t f, uint32_t* out) {
        const tavra::uint3 c = mesh.sa_faces[f];
        out[0] = c.x, out[1] = c.y, out[2] = c.z;
    };
    // Unused vertex slots hold invalid_id, so a point fills one slot, an edge two and a face
    // three.
    const auto point = [&](uint32_t v, uint32_t* out) { out[0] = v, out[1] = none, out[2] = none; };
    if (type == prp_hit_type_ee) {
        const tavra::uint2 es = mesh.sa_edges[s], ed = mesh.sa_edges[d];
        h.src_verts[0] = es.x, h.src_verts[1] = es.y, h.src_verts[2] = none;
        h.dst_verts[0] = ed.x, h.dst_verts[1] = ed.y, h.dst_verts[2] = none;
        // Here the two weights are independent, one from each attribute: a.x = 0.25 and a.y = 0.6
        // give 0.75 and 0.4.
        h.weights[0] = 1.0f - a.x;
        h.weights[1] = 1.0f - a.y;
    } else {
        if (type == prp_hit_type_vf) {
            point(s, h.src_verts);
            face(d, h.dst_verts);
        } else {
            // Reached for whatever is neither an edge pair nor a vertex against a face, so the
            // source is the face and the destination the point.
            face(s, h.src_verts);
            point(d, h.dst_verts);
        }
        // Two weights describe the face point, and the third is what remains to 1, which is a.y:
        // a.x = 0.2 and a.y = 0.3 give 0.5 and 0.2, leaving 0.3.
        h.weights[0] = 1.0f - a.x - a.y;
        h.weights[1] = a.x;
    }
    h.dir[0] = dir.x, h.dir[1] = dir.y, h.dir[2] = dir.z;
    h.dist = a.z;
    return h;
}

// Compacts the H raw hits to the V kept ones, reads those back and scores them task by task into
// result. It relies on the flags left by the cluster selection and on H being at least 1, which
// evaluate_batched_combos ensures by returning early when there are no hits.
void prp_host_evaluation(const PrpBatchEvalContext& context, std::vector<PrpStandardContourRuntime>& runtimes,
                         const PrpBatchRayCounts& counts, uint32_t combo, bool kring,
                         std::vector<PRPMinContourHitInfo>& result) {
    ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation");
    const PrpBatchDeviceInputs& in = context.device;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    tavra::compute::Stream& stream = *in.stream;
    const uint32_t n = counts.task_count, H = counts.prefix_total;
    // Written by a queued copy, so its value counts only after the synchronize below.
    uint32_t V = 0;
    {
        ScopedPRPProfile s("evaluate_batched_combos.host_evaluation.compact_valid_hits");
        const uint32_t h1 = std::max(H, 1u);
        ensure_buffer_capacity(in.capacity, d.prp_batch_uint2_indices, h1, "prp_batch_uint2_indices");
        ensure_buffer_capacity(in.capacity, d.prp_batch_hit_attrs, h1, "prp_batch_hit_attrs");
        ensure_buffer_capacity(in.capacity, d.prp_batch_hit_combo_id, h1, "prp_batch_hit_combo_id");
        const BufferView<uint32_t> counter = d.prp_total_counts.view(n + 3, 1);
        const PrpCompactValidHitsKernelArguments<PrpDeviceView> a{
            d.prp_runtime_uint2_indices.view(0, H), d.prp_runtime_hit_attrs.view(0, H),
            d.prp_batch_compact_task_id.view(0, H), d.prp_runtime_flags.view(0, H),
            d.prp_batch_uint2_indices.view(0, H),   d.prp_batch_hit_attrs.view(0, H),
            d.prp_batch_hit_combo_id.view(0, H),    counter,
            H};
        // The counter is cleared on the stream ahead of the compaction, which would otherwise go
        // on from an old count. Its final value is the number of kept hits.
        stream << in.shaders->shader_clear_uint(counter).dispatch(1)
               << in.shaders->shader_compact_valid_hits(a).dispatch(H) << counter.copy_to(std::span(&V, 1));
        stream.synchronize();
    }
    std::vector<tavra::uint2> ids(V);
    std::vector<tavra::float4> attrs(V);
    std::vector<uint32_t> tasks(V);
    // With nothing kept there is nothing to read, but the function goes on, because the tasks
    // still need their records.
    if (V != 0) {
        ScopedPRPProfile s("evaluate_batched_combos.host_evaluation.readback_valid_buffers");
        stream << d.prp_batch_uint2_indices.view(0, V).copy_to(ids) << d.prp_batch_hit_attrs.view(0, V).copy_to(attrs)
               << d.prp_batch_hit_combo_id.view(0, V).copy_to(tasks);
        // The three lists are read on the host right after this, so the copies have to be
        // complete.
        stream.synchronize();
    }
    if (get_scene_params()->prp_debug) {
        prp_add_saturating_stat("prp.gpu.host_eval.raw_hit_count", H);
        prp_add_saturating_stat("prp.gpu.host_eval.valid_hit_count", V);
    }
    const TaskHits grouped = group_by_task(n, ids, attrs, tasks);
    const MeshData<std::vector>& mesh = *context.mesh;
    // Writes only to the runtime and record of its own contour and reads the grouped hits, which
    // is what lets tasks run in parallel. This depends on the contours of a chunk being distinct.
    const auto host_evaluate_task = [&](uint32_t t) {
        const uint32_t c = counts.task_contours[t];
        PrpStandardContourRuntime& r = runtimes[c];
        PRPMinContourHitInfo& record = result[c];
        prp_init_task_record(record, r, combo, kring, counts.raw_counts[t]);
        const std::vector<tavra::uint2>& tid = grouped.ids[t];
        // The record is already initialised at this point, so a task whose hits were all culled
        // still reports its raw hit count.
        if (tid.empty()) return;
        std::vector<RayCasting::HitInfo> hits(tid.size());
        {
            ScopedPRPProfile s("evaluate_batched_combos.host_evaluation.reconstruct_hitinfo");
            const tavra::float3 dir = record.sep_dir;
            // Each index writes its own element, so the rebuild needs no locking and the result
            // does not depend on how the range is divided.
            CpuParallel::parallel_for(
                0, uint32_t(hits.size()),
                [&](uint32_t i) { hits[i] = prp_rebuild_hit_info(tid[i], grouped.attrs[t][i], dir, mesh); }, 256);
            // The compaction order follows the device's atomics: one order for every run.
            sort_hits_canonical(hits);
        }
        {
            ScopedPRPProfile s("evaluate_batched_combos.host_evaluation.ensure_sparse_hop");
            // Extends the hop tables of this runtime to cover the hits at hand. It has to precede
            // the scoring, which is given the same runtime and hits.
            prp_ensure_sparse_boundary_hops_for_hits(r.sparse_boundary_hops, r.sparse_frontier, r.sparse_level,
                                                     r.sparse_exhausted, r.max_boundary_hop, r.boundary_hops,
                                                     r.object_id, &mesh, hits);
        }
        prp_fill_combo_eval_info(record, r, hits, context.untangling, context.collision, &mesh, mesh.sa_face_area,
                                 mesh.sa_edge_area, mesh.sa_vert_area, *context.face_normals, *context.edge_normals,
                                 *context.vert_normals);
        ScopedPRPProfile s("evaluate_batched_combos.host_evaluation.store_hit_list");
        // The move comes last because the scoring above still reads hits; afterwards the record
        // owns the sorted list.
        record.hits = std::move(hits);
    };
    // Covers all n tasks, including those without hits, so that each listed contour ends up with
    // an initialised record.
    CpuParallel::parallel_for(0, n, host_evaluate_task, 1);
}

}  // namespace qlt

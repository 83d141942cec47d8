/*
 * Casts the rays of a batch of tasks on the GPU and counts the hits that pass the exact filter,
 * retrying with larger slot arrays when a task overflows. The entry point checks the combo against
 * its tasks and uploads the directions. It computes the task boxes once, then loops over casting,
 * counting and the overflow test until the raw counts fit. The steps share the batch buffers and
 * the counter buffer prp_total_counts, whose regions are addressed through the padded task count
 * R. Work is queued on one stream, and the host results become readable only after a
 * synchronisation inside the counting step.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_ray_casting.h"

#include <algorithm>
#include <string>

#include "Solver/CollisionDetector/untangling/prp/device/prp_scatter_traversal.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

namespace {

using tavra::compute::Buffer;
using tavra::compute::BufferView;

// The grow-only buffers often hold more elements than a batch uses, so kernels and copies are
// bound to the leading n elements and ignore what earlier batches left behind them.
template <typename T>
BufferView<T> first(const Buffer<T>& b, size_t n) {
    return b.view(0, n);
}

// Only queues the clear: it takes effect in stream order, before kernels queued later, and the
// host does not wait for it.
void clear(const PrpBatchDeviceInputs& in, const Buffer<uint32_t>& b, uint32_t offset, uint32_t count) {
    *in.stream << in.shaders->shader_clear_uint(b.view(offset, count)).dispatch(count);
}

// Reports of the traversals since the last call: hits were lost when any.
unsigned long long take_traversal_reports(const tavra::compute::Device& device, uint32_t task_count) {
    // Sums the reports over the six messages, so one cast can add both stack and budget reports.
    // Lost hits are logged and counted but do not stop the batch.
    unsigned long long total = 0;
    for (const char* message : {prp_vf_stack_overflow, prp_ee_stack_overflow, prp_fv_stack_overflow,
                                prp_vf_budget_exceeded, prp_ee_budget_exceeded, prp_fv_budget_exceeded}) {
        const unsigned long long n = device.take_report_count(message);
        if (n) tavra::log_warning("GPU PRP ray casting dropped hits for {} tasks: \"{}\" {} times.", task_count,
                                  message, n);
        total += n;
    }
    return total;
}

// Queues up to three traversals that append to the same per-task counters and hit slots. The
// counters must therefore be cleared before this call and not between the traversals, or one kind
// of hit would overwrite another.
void cast_rays(const PrpBatchDeviceInputs& in, const PrpPackUploadState& rq, uint32_t R,
               uint32_t capacity) {
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    const DevicePRPPrecomputeShaders& s = *in.shaders;
    const BufferView<uint32_t> counts = first(d.prp_runtime_count, R);
    const auto n_vf = uint32_t(rq.vf_src_ids.size()), n_ee = uint32_t(rq.ee_src_ids.size()),
               n_fv = uint32_t(rq.fv_dst_ids.size());
    // VF and FV both cast vertices against the face tree, so they share this argument list. They
    // differ in the request ids and in the rows of admissible faces: destination faces for VF,
    // source faces for FV.
    const auto vertex_args = [&](const Buffer<uint32_t>& ids, const Buffer<uint32_t>& tasks,
                                 const Buffer<tavra::uint2>& range, const Buffer<uint32_t>& prefix,
                                 const Buffer<uint32_t>& rows, uint32_t request_count) {
        return PrpTraversalKernelArguments<PrpDeviceView>{
            in.positions, in.faces, in.face_tree.node_boxes, in.face_tree.children, in.face_tree.node_primitive,
            in.face_tree.is_healthy, ids.view(), tasks.view(), range.view(), prefix.view(), rows.view(),
            d.prp_batch_combo_dirs.view(), d.prp_batch_task_ray_boxes.view(), 1.0f, counts, d.prp_batch_uint2_indices.view(), d.prp_batch_hit_attrs.view(),
            d.prp_batch_hit_combo_id.view(), capacity, request_count};
    };
    // A kind without requests is skipped entirely, which leaves the shared counters as the other
    // kinds set them.
    if (n_vf > 0) {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.raycast_VF");
        *in.stream << s.shader_vf_scatter_traversal(vertex_args(d.prp_batch_vf_request_src_ids,
                                                                 d.prp_batch_vf_request_task_id,
                                                                 d.prp_batch_task_target_face_range,
                                                                 d.prp_batch_task_dst_face_prefix,
                                                                 d.prp_batch_task_dst_face_ids, n_vf))
                          .dispatch(n_vf);
    }
    if (n_ee > 0) {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.raycast_EE");
        // The edge kernel walks the edge tree and takes two inputs the vertex kernels lack: a
        // maximum ray distance per request and a projection minimum per task. The hit outputs are
        // the same buffers as for VF and FV.
        const PrpEdgeTraversalKernelArguments<PrpDeviceView> a{in.positions,
                                                               in.edges,
                                                               in.edge_tree.node_boxes,
                                                               in.edge_tree.children,
                                                               in.edge_tree.node_primitive,
                                                               in.edge_tree.is_healthy,
                                                               d.prp_batch_ee_request_src_ids.view(),
                                                               d.prp_batch_ee_request_ray_max_dist.view(),
                                                               d.prp_batch_ee_request_task_id.view(),
                                                               d.prp_batch_task_target_edge_range.view(),
                                                               d.prp_batch_task_target_edge_proj_min.view(),
                                                               d.prp_batch_task_dst_edge_prefix.view(),
                                                               d.prp_batch_task_dst_edge_ids.view(),
                                                               d.prp_batch_combo_dirs.view(),
                                                               d.prp_batch_task_ray_boxes.view(),
                                                               1.0f,
                                                               counts,
                                                               d.prp_batch_uint2_indices.view(),
                                                               d.prp_batch_hit_attrs.view(),
                                                               d.prp_batch_hit_combo_id.view(),
                                                               capacity,
                                                               n_ee};
        *in.stream << s.shader_ee_scatter_traversal(a).dispatch(n_ee);
    }
    if (n_fv > 0) {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.raycast_FV");
        *in.stream << s.shader_fv_scatter_traversal(vertex_args(d.prp_batch_fv_request_dst_ids,
                                                                 d.prp_batch_fv_request_task_id,
                                                                 d.prp_batch_task_source_face_range,
                                                                 d.prp_batch_task_src_face_prefix,
                                                                 d.prp_batch_task_src_face_ids, n_fv))
                          .dispatch(n_fv);
    }
}

// The boxes of the tasks' ray targets over the current positions, which every
// cast of the batch clips its rays to.
void compute_task_ray_boxes(const PrpBatchDeviceInputs& in, uint32_t n) {
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    // The product is formed in 64 bits and checked before it is narrowed, so a large task count
    // ends in a fatal error instead of a wrapped, too small buffer.
    const uint32_t boxes = prp_checked_element_count(uint64_t(n) * prp_task_box_kinds, "task ray boxes");
    ensure_buffer_capacity(in.capacity, d.prp_batch_task_ray_boxes, boxes, "prp_batch_task_ray_boxes");
    // The reset has to precede the box kernel, because the buffer is reused between batches and
    // would otherwise still hold the boxes of earlier tasks.
    ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.task_ray_boxes");
    *in.stream << in.shaders->shader_reset_task_ray_boxes(d.prp_batch_task_ray_boxes.view(), boxes).dispatch(boxes);
    // The boxes are gathered through the same destination face, destination edge and source face
    // rows that the traversals use, so those tables must be uploaded before this step.
    const PrpTaskRayBoxKernelArguments<PrpDeviceView> a{
        in.positions,
        in.faces,
        in.edges,
        d.prp_batch_task_dst_face_prefix.view(),
        d.prp_batch_task_dst_face_ids.view(),
        d.prp_batch_task_dst_edge_prefix.view(),
        d.prp_batch_task_dst_edge_ids.view(),
        d.prp_batch_task_src_face_prefix.view(),
        d.prp_batch_task_src_face_ids.view(),
        d.prp_batch_task_ray_boxes.view(),
        n};
    *in.stream << in.shaders->shader_task_ray_boxes(a).dispatch(prp_task_box_thread_count(a));
}

// Raw prefix, exact count pass and their read-back into out.
void count_valid_hits(const PrpBatchDeviceInputs& in, PrpBatchRayCounts& out, uint32_t slots) {
    // Works in two stages with a synchronisation after each: the raw total has to reach the host
    // first because it sets the thread count of the exact pass. The second wait completes the
    // copies into out.
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    const DevicePRPPrecomputeShaders& s = *in.shaders;
    const uint32_t n = out.task_count, R = out.padded_tasks, capacity = out.capacity;
    // The scans run over the R padded tasks. The padding behind the n real tasks was cleared
    // before the cast, so it adds nothing to the totals.
    clear(in, d.prp_runtime_prefix, 0, R);
    clear(in, d.prp_total_counts, 2 * R + 6, 1);
    *in.stream << s.shader_block_exclusive_scan_uint(first(d.prp_runtime_count, R), first(d.prp_runtime_prefix, R),
                                                     d.prp_total_counts.view(2 * R + 6, 1), 0u)
                      .dispatch(R);
    *in.stream << d.prp_total_counts.view(2 * R + 6, 1).copy_to(std::span(&out.raw_total, 1));
    // The raw total bounds the count pass: thread i past it (or past the
    // slots) stands for no stored hit, so only min(raw total, slots) threads
    // are dispatched instead of one per slot.
    in.stream->synchronize();
    // When a task overflows, the raw total can exceed the slots. With 2 tasks of capacity 4 and
    // raw counts 10 and 1, the total is 11 but 8 threads are dispatched; the caller then sees 10 >
    // 4 and casts again.
    const uint32_t threads = std::min(out.raw_total, slots);
    ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.indexed_exact_count");
    // The valid counts, the four type totals and the overflow flag are reset for each attempt,
    // otherwise a retry would add to the numbers of the cast it replaces.
    clear(in, d.prp_total_counts, 0, R);
    clear(in, d.prp_total_counts, 2 * R, 4);
    clear(in, d.prp_total_counts, 2 * R + 5, 1);
    // The count pass gets a compact capacity of 0, since the compact buffers are given their full
    // size only after the number of valid hits is known.
    const PrpExactFilterKernelArguments<PrpDeviceView> a =
        prp_exact_filter_arguments(d, R, capacity, n, threads, 0u, prp_exact_count_pass);
    // Without raw hits the dispatch is skipped, and the counters cleared above already are the
    // correct result.
    if (threads > 0) *in.stream << s.shader_indexed_exact_filter(a).dispatch(threads);
    clear(in, d.prp_total_counts, 2 * R + 4, 1);
    *in.stream << s.shader_block_exclusive_scan_uint(first(d.prp_total_counts, R), d.prp_total_counts.view(R, R),
                                                     d.prp_total_counts.view(2 * R + 4, 1), 0u)
                      .dispatch(R);
    *in.stream << first(d.prp_runtime_count, n).copy_to(out.raw_counts)
               << first(d.prp_total_counts, n).copy_to(out.valid_counts)
               << d.prp_total_counts.view(R, n).copy_to(out.valid_offsets)
               << d.prp_total_counts.view(2 * R, 4).copy_to(out.type_counts)
               << d.prp_total_counts.view(2 * R + 4, 1).copy_to(std::span(&out.prefix_total, 1));
    // The copies above write into host memory owned by out, so none of its counts may be read
    // before this wait.
    in.stream->synchronize();
}

// Called just before the fatal error at the largest capacity, to name the contours responsible.
// Tasks whose hits fit are passed over, and the task index is mapped back to its contour through
// task_contours.
void warn_overflowed_tasks(const PrpBatchRayCounts& out, const std::vector<PrpStandardContourRuntime>& runtimes,
                           uint32_t combo) {
    for (uint32_t t = 0; t < out.task_count; t++) {
        if (out.raw_counts[t] <= prp_max_task_ray_capacity) continue;
        const PrpStandardContourRuntime& r = runtimes[out.task_contours[t]];
        tavra::log_warning(
            "GPU PRP ray capacity: contour {}, combo {}, k {}/{}, diameter {}/{}, hits {}, stored candidate-valid "
            "hits {}, candidate V {}/{}, E {}/{}, F {}/{}.",
            r.contour_idx, combo, r.kring[0], r.kring[1], r.kring_limit[0], r.kring_limit[1], out.raw_counts[t],
            out.valid_counts[t], r.candidate_verts[0].size(), r.candidate_verts[1].size(), r.candidate_edges[0].size(),
            r.candidate_edges[1].size(), r.candidate_faces[0].size(), r.candidate_faces[1].size());
    }
}

}  // namespace

// Both passes of the exact filter take their bindings from here, so they agree on the counter
// layout. R and capacity must be those of the last cast: with R = 256 the type totals are at 512
// to 515 and the overflow flag is at 517.
PrpExactFilterKernelArguments<PrpDeviceView> prp_exact_filter_arguments(const PrpDeviceBuffers<Buffer>& d,
                                                                        uint32_t R, uint32_t capacity, uint32_t n,
                                                                        uint32_t thread_limit,
                                                                        uint32_t compact_capacity, uint32_t mode) {
    return {d.prp_batch_uint2_indices.view(),
            d.prp_batch_hit_attrs.view(),
            first(d.prp_runtime_count, R),
            first(d.prp_runtime_prefix, R),
            d.prp_batch_task_dst_face_prefix.view(),
            d.prp_batch_task_dst_face_ids.view(),
            d.prp_batch_task_dst_edge_prefix.view(),
            d.prp_batch_task_dst_edge_ids.view(),
            d.prp_batch_task_src_face_prefix.view(),
            d.prp_batch_task_src_face_ids.view(),
            first(d.prp_total_counts, R),
            d.prp_total_counts.view(2 * R, 4),
            d.prp_total_counts.view(2 * R + 5, 1),
            d.prp_runtime_uint2_indices.view(),
            d.prp_runtime_hit_attrs.view(),
            d.prp_batch_compact_task_id.view(),
            capacity,
            n,
            thread_limit,
            compact_capacity,
            mode};
}

// Validates and lists the tasks, sizes the counters, then casts until no task overflows. On return
// the raw hits of the last cast are still in the batch buffers, and out.capacity is the slot count
// per task needed to address them.
PrpBatchRayCounts prp_cast_batch_rays(const PrpBatchDeviceInputs& in, const PrpPackUploadState& rq,
                                      const std::vector<PrpStandardContourRuntime>& runtimes,
                                      const std::vector<uint32_t>& active, uint32_t combo, bool kring) {
    PrpBatchRayCounts out;
    for (const uint32_t c : active) {
        const PrpStandardContourRuntime& r = runtimes[c];
        // The binary search requires combo_ids in ascending order. The range test covers an id
        // that is listed but has no direction stored.
        if (!std::binary_search(r.combo_ids.begin(), r.combo_ids.end(), combo) || combo >= r.combo_dirs.size())
            tavra::fatal("Combo idx {} is not active for contour {}", combo, c);
        // A combo beyond the end of combo_terminal counts as not converged, so a short or empty
        // list is accepted here.
        if (kring && combo < r.combo_terminal.size() && r.combo_terminal[combo] != 0)
            tavra::fatal("Combo idx {} is already converged for contour {}", combo, c);
        // Task t is the position in active, and both lists grow together, so the same index finds
        // a task's contour and its direction.
        out.task_contours.push_back(c);
        out.task_dirs.push_back(r.combo_dirs[combo]);
    }
    const auto n = uint32_t(active.size());
    out.task_count = n;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    ensure_buffer_capacity(in.capacity, d.prp_batch_combo_dirs, std::max(n, 1u), "prp_batch_combo_dirs");
    // An empty chunk returns with zero counts and empty lists, before a division of slots or a
    // maximum over tasks is needed; the direction buffer still holds at least one element.
    if (n == 0) return out;
    *in.stream << first(d.prp_batch_combo_dirs, n).copy_from(out.task_dirs);

    // Rounds up to a multiple of 256: 1 and 256 tasks both give 256, while 257 give 512.
    const uint32_t R = (n + 255u) & ~255u;
    out.padded_tasks = R;
    // The request is computed in 64 bits. For R = 256 it is 1800 elements, of which this step uses
    // indices up to 2R + 6 = 518.
    ensure_buffer_capacity(in.capacity, d.prp_total_counts, std::max<uint64_t>(7ull * R + 8, 100), "prp_total_counts");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_count, R, "prp_runtime_count");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_prefix, R, "prp_runtime_prefix");

    // Adds up the VF, EE and FV requests of each task, because the three kinds share the slots of
    // that task and the first capacity is estimated from their sum.
    std::vector<uint32_t> requests(n, 0);
    count_requests_per_task(n, requests, rq.vf_task_ids);
    count_requests_per_task(n, requests, rq.ee_task_ids);
    count_requests_per_task(n, requests, rq.fv_task_ids);
    uint32_t capacity = in.first_capacity ? in.first_capacity : prp_first_ray_capacity(requests);
    // These lists are the targets of the device copies, so they need their n elements before the
    // first count.
    out.raw_counts.resize(n);
    out.valid_counts.resize(n);
    out.valid_offsets.resize(n);
    SceneParams& params = *get_scene_params();
    auto& stats = params.prp_debug_info.uint_stats;
    // Sized once per batch: the exact count pass binds them before any hit is valid.
    ensure_buffer_capacity(in.capacity, d.prp_runtime_uint2_indices, 1, "prp_runtime_uint2_indices");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_hit_attrs, 1, "prp_runtime_hit_attrs");
    ensure_buffer_capacity(in.capacity, d.prp_batch_compact_task_id, 1, "prp_batch_compact_task_id");
    // The boxes depend on positions and task rows but not on the capacity, so one computation
    // serves all attempts.
    compute_task_ray_boxes(in, n);
    for (uint32_t attempt = 0;; attempt++) {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting_single_traversal_" + std::to_string(attempt));
        out.capacity = capacity;
        out.attempts = attempt + 1;
        // Checked again for each attempt as the capacity grows: 5,000,000 slots for 1,000 tasks
        // would be 5,000,000,000 elements, which is past the 32-bit limit and fatal.
        const uint32_t slots = prp_checked_element_count(uint64_t(capacity) * n, "raw hit slots");
        // Growing these buffers discards the hits of the previous attempt, which is acceptable
        // because the whole cast is repeated.
        ensure_buffer_capacity(in.capacity, d.prp_batch_uint2_indices, slots, "prp_batch_uint2_indices");
        ensure_buffer_capacity(in.capacity, d.prp_batch_hit_attrs, slots, "prp_batch_hit_attrs");
        ensure_buffer_capacity(in.capacity, d.prp_batch_hit_combo_id, slots, "prp_batch_hit_combo_id");
        // Clears all R counters rather than n, since the prefix sum also reads the padding.
        clear(in, d.prp_runtime_count, 0, R);
        cast_rays(in, rq, R, capacity);
        // Reports accumulate over the attempts, so the sum can include losses of casts whose hits
        // were thrown away.
        out.dropped_traversal_reports += take_traversal_reports(*in.capacity.device, n);
        count_valid_hits(in, out, slots);
        if (!prp_ray_capacity_overflowed(out.raw_counts, capacity)) break;
        stats["prp_ray_retry_count"] += 1;
        // At the largest capacity a further cast could not gain room, so the overflowing tasks are
        // logged and the batch ends.
        if (capacity == prp_max_task_ray_capacity) {
            warn_overflowed_tasks(out, runtimes, combo);
            tavra::fatal("GPU PRP raycast capacity overflow at max per-task capacity {} for {} active tasks.",
                         prp_max_task_ray_capacity, n);
        }
        // The raw counts go on past the capacity, so the largest one tells how much room the next
        // cast needs.
        capacity = prp_next_ray_capacity(capacity, *std::max_element(out.raw_counts.begin(), out.raw_counts.end()));
    }
    // The two totals come from the same count pass by different routes, the type counters and the
    // scan over the tasks. A difference means the offsets cannot be trusted for the compaction.
    if (out.type_counts[3] != out.prefix_total)
        tavra::fatal("GPU indexed exact filter total mismatch: type total {} vs prefix total {}.", out.type_counts[3],
                     out.prefix_total);
    // No task overflows at this point, so the raw total is the number of stored hits, and each of
    // them is expected to pass the exact filter.
    if (out.type_counts[3] != out.raw_total)
        tavra::fatal("GPU PRP stored hits outside the exact candidate domain: {} stored, {} valid.", out.raw_total,
                     out.type_counts[3]);
    stats["prp_ray_max_task_hits"] =
        std::max(stats["prp_ray_max_task_hits"], *std::max_element(out.raw_counts.begin(), out.raw_counts.end()));
    stats["prp_ray_max_task_capacity"] = std::max(stats["prp_ray_max_task_capacity"], out.capacity);
    // Room for the valid hits is made only now that their number is final. With none, the
    // one-element minimum from above is enough for the bindings.
    if (out.prefix_total > 0) {
        ensure_buffer_capacity(in.capacity, d.prp_runtime_uint2_indices, out.prefix_total, "prp_runtime_uint2_indices");
        ensure_buffer_capacity(in.capacity, d.prp_runtime_hit_attrs, out.prefix_total, "prp_runtime_hit_attrs");
        ensure_buffer_capacity(in.capacity, d.prp_batch_compact_task_id, out.prefix_total, "prp_batch_compact_task_id");
    }
    return out;
}

}  // namespace qlt

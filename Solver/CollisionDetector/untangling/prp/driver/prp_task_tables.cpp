/*
 * Turns a list of contours into batched evaluations, at most one chunk of tasks at a time. Each
 * chunk is validated, its signature compared with the one whose tables are on the device, the
 * candidate tables repacked only on a difference, and the direction tables recomputed regardless.
 * The request lists left in the shared state by the static step fix the order that the dynamic
 * step must follow. The evaluation callback then runs on the uploaded tables, and its records are
 * copied out by contour.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_task_tables.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_order.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_ray_tests.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "tavra/core/math.h"

namespace qlt {

namespace {

// FNV-1a over the list's 32-bit words (not its bytes: one multiply per id).
uint64_t list_content_hash(const std::vector<uint32_t>& list) {
    // The multiplication wraps modulo 2^64, and since each id is mixed into the running state, the
    // order of the ids affects the hash as well as their values.
    uint64_t h = ef_order::fnv_initial_state;
    for (const uint32_t id : list) h = (h ^ id) * ef_order::fnv_prime;
    return h;
}

// list's ids, with task as each request's task.
void append_requests(std::vector<uint32_t>& ids, std::vector<uint32_t>& tasks, const std::vector<uint32_t>& list,
                     uint32_t task) {
    // Both vectors grow by the same amount, so entry k of ids and entry k of tasks describe one
    // request.
    ids.insert(ids.end(), list.begin(), list.end());
    tasks.insert(tasks.end(), list.size(), task);
}

// Concatenates list to ids and its new end to prefix.
void append_row(std::vector<uint32_t>& prefix, std::vector<uint32_t>& ids, const std::vector<uint32_t>& list) {
    // The prefix must already start with 0. Row i then lies at prefix[i] .. prefix[i + 1] - 1:
    // lists of 3, 0 and 2 ids give 0, 3, 3, 5, where the repeated 3 marks the empty row.
    ids.insert(ids.end(), list.begin(), list.end());
    prefix.push_back(prp_checked_element_count(ids.size(), "task table row"));
}

// Checked before any table is indexed with the chunk's contours or the combo.
void check_chunk_indices(const std::vector<uint32_t>& chunk, const std::vector<PrpStandardContourRuntime>& runtimes,
                         uint32_t contour_count, size_t timing_slots, uint32_t combo) {
    // The evaluator uses a chunk entry c to index both the runtimes and the result records, so it
    // has to be below both sizes.
    for (const uint32_t c : chunk) {
        if (c >= runtimes.size() || c >= contour_count)
            tavra::fatal("GPU PRP chunk names contour {} of {} runtimes and {} contours.", c, runtimes.size(),
                         contour_count);
        const PrpStandardContourRuntime& rt = runtimes[c];
        if (combo >= rt.combo_dirs.size())
            tavra::fatal("GPU PRP chunk names combo {} of contour {} with {} combos.", combo, c, rt.combo_dirs.size());
        // The timing slot is chosen by the runtime's own contour_idx, which is a separate value
        // from c and needs its own bound.
        if (rt.contour_idx >= timing_slots)
            tavra::fatal("GPU PRP contour {} has contour index {} of {} timing slots.", c, rt.contour_idx,
                         timing_slots);
    }
}

}  // namespace

// The returned pointers refer to vectors inside rt, so they hold only while that runtime lives and
// its lists are not replaced. The signature and both packing steps select through this function,
// which keeps them on the same lists for a given flag.
PrpTaskCandidateLists prp_task_candidate_lists(const PrpStandardContourRuntime& rt, bool kring) {
    if (kring)
        return {{&rt.candidate_verts[0], &rt.candidate_verts[1]},
                {&rt.candidate_edges[0], &rt.candidate_edges[1]},
                {&rt.candidate_faces[0], &rt.candidate_faces[1]}};
    return {{&rt.range_verts[0], &rt.range_verts[1]},
            {&rt.range_edges[0], &rt.range_edges[1]},
            {&rt.range_faces[0], &rt.range_faces[1]}};
}

// Always adds four words, so signatures of chunks with equal task counts line up word by word. The
// leading length tells an empty list from one that really holds the id 0xFFFFFFFF.
void append_vector_signature(std::vector<uint64_t>& signature, const std::vector<uint32_t>& list) {
    signature.push_back(list.size());
    signature.push_back(list.empty() ? 0xFFFFFFFFu : list.front());
    signature.push_back(list.empty() ? 0xFFFFFFFFu : list.back());
    signature.push_back(list_content_hash(list));
}

void prp_chunk_signature(std::vector<uint64_t>& signature, const std::vector<PrpStandardContourRuntime>& runtimes,
                         const uint32_t* chunk, uint32_t m, bool kring) {
    signature.clear();
    // Per task there are 4 scalar words and 6 lists of 4 words, hence 28; a chunk of 32 tasks
    // takes 2 + 28 * 32 = 898 words.
    signature.reserve(2 + 28 * size_t(m));
    signature.push_back(kring ? 1 : 0);
    signature.push_back(m);
    for (uint32_t i = 0; i < m; i++) {
        const PrpStandardContourRuntime& rt = runtimes[chunk[i]];
        // The chunk entry and its position are part of the signature because request task ids are
        // positions in the chunk: the same contours in another order need new tables.
        signature.push_back(chunk[i]);
        signature.push_back(rt.contour_idx);
        signature.push_back(rt.kring[0]);
        signature.push_back(rt.kring[1]);
        const PrpTaskCandidateLists l = prp_task_candidate_lists(rt, kring);
        for (const std::vector<uint32_t>* list : {l.verts[0], l.edges[0], l.faces[0], l.verts[1], l.edges[1], l.faces[1]})
            append_vector_signature(signature, *list);
    }
}

// The list need not be sorted. The range is a hull that may cover ids absent from the list: {7, 3,
// 5} gives (3, 5), that is ids 3 to 7, including 4 and 6.
tavra::uint2 prp_list_range(const std::vector<uint32_t>& list, uint32_t empty_begin) {
    if (list.empty()) return {empty_begin, 0};
    const auto [lo, hi] = std::minmax_element(list.begin(), list.end());
    return {*lo, *hi + 1 - *lo};
}

// Compares each entry with those before it. The quadratic cost stays small because the evaluator
// passes at most 32 entries, which is 496 comparisons.
void prp_check_distinct_chunk_contours(const std::vector<uint32_t>& chunk) {
    for (size_t i = 1; i < chunk.size(); i++)
        if (std::find(chunk.begin(), chunk.begin() + i, chunk[i]) != chunk.begin() + i)
            tavra::fatal("GPU PRP chunk holds contour {} twice.", chunk[i]);
}

// Only adds to counters: the caller provides at least task_count entries and zeroes them, unless
// it wants to accumulate over several request lists.
void count_requests_per_task(uint32_t task_count, std::vector<uint32_t>& counters,
                             const std::vector<uint32_t>& request_task_ids) {
    for (const uint32_t id : request_task_ids) {
        // The id is an index into counters, so it is checked before the increment.
        if (id >= task_count)
            tavra::fatal("GPU PRP request task id {} out of range for {} active tasks.", id, task_count);
        counters[id] += 1;
    }
}

// Expects state.next_signature to hold this chunk's signature already, because it is adopted at
// the end. The request lists stay in the state after the upload, as the dynamic step sizes its own
// table by them.
void prp_upload_static_tables(PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
                              const uint32_t* chunk, uint32_t m, bool kring, const PrpTablePackingContext& context) {
    ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.static");
    // These lists outlive a chunk; without clearing, the requests of the previous chunk would stay
    // in front and carry task ids of the wrong chunk.
    for (std::vector<uint32_t>* list : {&state.vf_src_ids, &state.vf_task_ids, &state.ee_src_ids, &state.ee_task_ids,
                                        &state.fv_dst_ids, &state.fv_task_ids})
        list->clear();
    // The per-task tables live only until they are uploaded: the device copy is the one kept.
    std::vector<uint32_t> contour_idx;
    std::vector<tavra::uint2> target_face_range, target_edge_range, source_face_range;
    // The leading 0 gives each prefix m + 1 entries, so the last row has an end too.
    std::vector<uint32_t> src_face_prefix{0}, src_face_ids, dst_face_prefix{0}, dst_face_ids, dst_edge_prefix{0},
        dst_edge_ids;
    contour_idx.reserve(m);
    for (uint32_t i = 0; i < m; i++) {
        const PrpStandardContourRuntime& rt = runtimes[chunk[i]];
        const PrpTaskCandidateLists l = prp_task_candidate_lists(rt, kring);
        contour_idx.push_back(rt.contour_idx);
        // An empty candidate list yields a zero-length range placed at the start of the object's
        // own range.
        target_face_range.push_back(prp_list_range(*l.faces[1], rt.face_range[1].x));
        target_edge_range.push_back(prp_list_range(*l.edges[1], rt.edge_range[1].x));
        source_face_range.push_back(prp_list_range(*l.faces[0], rt.face_range[0].x));
        append_row(src_face_prefix, src_face_ids, *l.faces[0]);
        append_row(dst_face_prefix, dst_face_ids, *l.faces[1]);
        append_row(dst_edge_prefix, dst_edge_ids, *l.edges[1]);
        // The task is the position i in the chunk, not the contour id chunk[i]. VF and EE requests
        // start from side 0, FV requests from the vertices of side 1.
        append_requests(state.vf_src_ids, state.vf_task_ids, *l.verts[0], i);
        append_requests(state.ee_src_ids, state.ee_task_ids, *l.edges[0], i);
        append_requests(state.fv_dst_ids, state.fv_task_ids, *l.verts[1], i);
    }
    const PrpUploadContext& up = context.upload;
    PrpDeviceBuffers<tavra::compute::Buffer>& d = *context.device;
    resize_and_upload(up, d.prp_batch_task_contour_idx, contour_idx, "prp_batch_task_contour_idx");
    resize_and_upload(up, d.prp_batch_task_target_face_range, target_face_range, "prp_batch_task_target_face_range");
    resize_and_upload(up, d.prp_batch_task_target_edge_range, target_edge_range, "prp_batch_task_target_edge_range");
    resize_and_upload(up, d.prp_batch_task_source_face_range, source_face_range, "prp_batch_task_source_face_range");
    resize_and_upload(up, d.prp_batch_task_src_face_prefix, src_face_prefix, "prp_batch_task_src_face_prefix");
    resize_and_upload(up, d.prp_batch_task_src_face_ids, src_face_ids, "prp_batch_task_src_face_ids");
    resize_and_upload(up, d.prp_batch_task_dst_face_prefix, dst_face_prefix, "prp_batch_task_dst_face_prefix");
    resize_and_upload(up, d.prp_batch_task_dst_face_ids, dst_face_ids, "prp_batch_task_dst_face_ids");
    resize_and_upload(up, d.prp_batch_task_dst_edge_prefix, dst_edge_prefix, "prp_batch_task_dst_edge_prefix");
    resize_and_upload(up, d.prp_batch_task_dst_edge_ids, dst_edge_ids, "prp_batch_task_dst_edge_ids");
    resize_and_upload(up, d.prp_batch_vf_request_src_ids, state.vf_src_ids, "prp_batch_vf_request_src_ids");
    resize_and_upload(up, d.prp_batch_vf_request_task_id, state.vf_task_ids, "prp_batch_vf_request_task_id");
    resize_and_upload(up, d.prp_batch_ee_request_src_ids, state.ee_src_ids, "prp_batch_ee_request_src_ids");
    resize_and_upload(up, d.prp_batch_ee_request_task_id, state.ee_task_ids, "prp_batch_ee_request_task_id");
    resize_and_upload(up, d.prp_batch_fv_request_dst_ids, state.fv_dst_ids, "prp_batch_fv_request_dst_ids");
    resize_and_upload(up, d.prp_batch_fv_request_task_id, state.fv_task_ids, "prp_batch_fv_request_task_id");
    state.signature_valid = true;
    // Swapping keeps the allocations of both vectors; the old signature left in next_signature is
    // cleared when the next one is built.
    state.signature.swap(state.next_signature);
    ++state.static_upload_count;
}

// Must follow the static step, or a signature match, for the same chunk: entry k of
// ee_ray_max_dist belongs to EE request k. That holds because tasks and source edges are walked
// here in the same order in which the static step appended them.
void prp_upload_dynamic_tables(PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
                               const uint32_t* chunk, uint32_t m, uint32_t combo, bool kring,
                               const PrpTablePackingContext& context) {
    state.target_edge_proj_min.clear();
    state.target_edge_proj_min.reserve(m);
    state.ee_ray_max_dist.clear();
    state.ee_ray_max_dist.reserve(state.ee_src_ids.size());
    ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.dynamic");
    const std::vector<tavra::uint2>& edges = context.mesh->sa_edges;
    const std::vector<tavra::float3>& x = context.sim->sa_x;
    for (uint32_t i = 0; i < m; i++) {
        const PrpStandardContourRuntime& rt = runtimes[chunk[i]];
        const PrpTaskCandidateLists l = prp_task_candidate_lists(rt, kring);
        const tavra::float3 d = rt.combo_dirs[combo];
        // The bounds start inverted so that the first target edge sets both. Targets whose
        // endpoints project to 2, 5 and 3 along d end with lo = 2 and hi = 5.
        float hi = -3.4028235e38f, lo = 3.4028235e38f, targets_magnitude = 0.0f;
        for (const uint32_t e : *l.edges[1]) {
            const tavra::float3 a = x[edges[e].x], b = x[edges[e].y];
            const float pa = tavra::dot(a, d), pb = tavra::dot(b, d);
            hi = std::max(hi, std::max(pa, pb));
            lo = std::min(lo, std::min(pa, pb));
            targets_magnitude = std::max({targets_magnitude, prp_magnitude(a), prp_magnitude(b)});
        }
        // Without target edges the inverted starting bounds would survive and reach the upload and
        // the sweep lengths as huge values.
        if (l.edges[1]->empty()) hi = lo = 0.0f;
        state.target_edge_proj_min.push_back(lo);
        // Each source edge gets its own length, derived from the far end hi of all targets of its
        // task.
        for (const uint32_t e : *l.edges[0])
            state.ee_ray_max_dist.push_back(
                prp_edge_sweep_length(x[edges[e].x], x[edges[e].y], d, hi, targets_magnitude));
    }
    PrpDeviceBuffers<tavra::compute::Buffer>& dev = *context.device;
    resize_and_upload(context.upload, dev.prp_batch_task_target_edge_proj_min, state.target_edge_proj_min,
                      "prp_batch_task_target_edge_proj_min");
    resize_and_upload(context.upload, dev.prp_batch_ee_request_ray_max_dist, state.ee_ray_max_dist,
                      "prp_batch_ee_request_ray_max_dist");
}

// A contour that is not listed keeps a default-constructed record. One that appears in two
// different chunks is not rejected: the later record replaces the earlier one, and both times are
// added.
std::vector<PRPMinContourHitInfo> update_runtime_candidates_pack_upload(
    uint32_t contour_count, PrpPackUploadState& state, const std::vector<PrpStandardContourRuntime>& runtimes,
    const PrpTablePackingContext& context, std::vector<double>& raycast_ms, const std::vector<uint32_t>& contours,
    uint32_t combo, bool kring, const PrpBatchedComboEvaluation& evaluate) {
    std::vector<PRPMinContourHitInfo> result(contour_count);
    std::vector<uint32_t> chunk;
    // 70 contours are cut into chunks of 32, 32 and 6.
    for (size_t begin = 0; begin < contours.size(); begin += prp_chunk_task_count) {
        const uint32_t m = uint32_t(std::min<size_t>(prp_chunk_task_count, contours.size() - begin));
        chunk.assign(contours.begin() + begin, contours.begin() + begin + m);
        // Has to come before the signature, which already dereferences runtimes[chunk[i]].
        check_chunk_indices(chunk, runtimes, contour_count, raycast_ms.size(), combo);
        prp_check_distinct_chunk_contours(chunk);
        {
            ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload");
            prp_chunk_signature(state.next_signature, runtimes, chunk.data(), m, kring);
            // Calls that change only the combo leave the signature as it is, so the candidate
            // tables are reused and just the direction tables are sent again.
            if (!state.signature_valid || state.next_signature != state.signature)
                prp_upload_static_tables(state, runtimes, chunk.data(), m, kring, context);
            prp_upload_dynamic_tables(state, runtimes, chunk.data(), m, combo, kring, context);
        }
        // The clock covers the evaluation only, not the packing and uploading above.
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<PRPMinContourHitInfo> evaluated = evaluate(chunk, combo, kring);
        const auto t1 = std::chrono::steady_clock::now();
        // Checked before evaluated is indexed by contour below.
        if (evaluated.size() != contour_count)
            tavra::fatal("GPU PRP chunk evaluation returned {} records for {} contours.", evaluated.size(),
                         contour_count);
        const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-6;
        for (const uint32_t c : chunk) {
            // The full chunk time goes to each contour, undivided: a chunk of 32 taking 2 ms adds
            // 2 ms to 32 slots, so the sum over the slots exceeds the wall time.
            raycast_ms[runtimes[c].contour_idx] += ms;
            // Moving out is possible because the contours of a chunk are distinct; a repeated one
            // would read a record already moved from.
            result[c] = std::move(evaluated[c]);
        }
    }
    return result;
}

}  // namespace qlt

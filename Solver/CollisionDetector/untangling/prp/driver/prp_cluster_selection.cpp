/*
 * Turns the labelled hits of a batch into one selected component per task, leaving only that
 * component's hits flagged. Sizes come first, from the task and vertex counts; then per-root
 * statistics and dense numbers are computed on the device, and one read-back of the valid count
 * decides whether to number again. That count also sets how many coverage chunks are recorded, all
 * over one reused mask. Coverage, kept hits and canonical keys then feed the per-task selection
 * passes. Everything goes through one stream, and the order of submission is what makes each
 * kernel see the finished output of the one before.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_selection.h"

#include <algorithm>

namespace qlt {

namespace {

using tavra::compute::Buffer;
using tavra::compute::BufferView;

// The product is formed in 64 bits, so a mask of more than 2^32 words is caught instead of
// wrapping to a small number. The culling never uses a chunk larger than mask_roots, so the one
// check made on mask_roots and W covers every chunk.
void check_mask_size(uint32_t D, uint32_t W) {
    if (uint64_t(D) * W > prp_device_element_limit)
        tavra::fatal("GPU PRP coverage dense mask exceeds uint range: roots={}, stride={}", D, W);
}

}  // namespace

// A hint of zero stands for the default; any other value is taken as given, though the mask hint
// still has to pass the size check. Only the three sizes are set here, and the counters keep their
// zeros for the culling to fill in.
PrpClusterSelection prp_cluster_selection_sizes(uint32_t task_count, uint32_t num_verts, uint32_t dense_roots_hint,
                                                uint32_t mask_roots_hint) {
    PrpClusterSelection out;
    // Two bits per vertex, one for each side, rounded up to whole words: 100 vertices give (200 +
    // 31) >> 5 = 7 words. The sum is 64-bit because doubling a large vertex count could pass 32
    // bits. Zero vertices give zero words, which the code below has to allow for.
    out.words_per_root = uint32_t((2 * uint64_t(num_verts) + 31) >> 5);
    // The floor of 2048 holds up to 32 tasks; above that the count grows, so 100 tasks get 6400
    // numbers. Too low a value costs only a second numbering, not a lost component.
    out.dense_roots = dense_roots_hint ? dense_roots_hint
                                       : uint32_t(std::max<uint64_t>(2048, 64 * uint64_t(task_count)));
    // With 7 words per root the budget of 16777216 words holds 2396745 masks. The inner max avoids
    // a division by zero when there are no vertices, and the outer one keeps at least one mask per
    // chunk when a single mask is larger than the whole budget.
    out.mask_roots = mask_roots_hint ? mask_roots_hint
                                     : uint32_t(std::max<uint64_t>(
                                           1, prp_coverage_mask_word_budget / std::max(out.words_per_root, 1u)));
    check_mask_size(out.mask_roots, out.words_per_root);
    return out;
}

// Expects prp_build_csr_for_cluster_culling to have run, as it reads the union-find parents, and
// expects the compact hits, their task ids and their flags to hold H entries. The flags are both
// input and output: on entry they mark the kept hits, at the end only those of the selected
// components.
PrpClusterSelection prp_cluster_culling(const PrpBatchEvalContext& context, const PrpBatchRayCounts& counts,
                                        const PrpClusterCsr& csr) {
    const PrpBatchDeviceInputs& in = context.device;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    const DevicePRPPrecomputeShaders& s = *in.shaders;
    tavra::compute::Stream& stream = *in.stream;
    // n counts the real tasks and R the padded ones. The per-task views below span n entries while
    // their kernels are dispatched over R, which is why n is passed to those kernels as well.
    const uint32_t n = counts.task_count, R = counts.padded_tasks, H = csr.hits, nv = context.scatter.num_verts;
    PrpClusterSelection out = prp_cluster_selection_sizes(n, nv, context.hints.dense_roots, context.hints.mask_roots);
    const uint32_t W = out.words_per_root;
    const PrpCapacityContext& cap = in.capacity;
    // A component is named by the index of its root hit, so every per-root array needs H entries
    // even when there are few components. They stay sparse; the dense numbers exist so that the
    // much larger coverage masks need not be.
    ensure_buffer_capacity(cap, d.prp_runtime_root_task_idx, H, "prp_runtime_root_task_idx");
    ensure_buffer_capacity(cap, d.prp_runtime_root_hit_count, H, "prp_runtime_root_hit_count");
    ensure_buffer_capacity(cap, d.prp_runtime_root_kept_hit_count, H, "prp_runtime_root_kept_hit_count");
    ensure_buffer_capacity(cap, d.prp_runtime_root_boundary_attached, H, "prp_runtime_root_boundary_attached");
    ensure_buffer_capacity(cap, d.prp_runtime_root_coverage_count, H, "prp_runtime_root_coverage_count");
    ensure_buffer_capacity(cap, d.prp_runtime_root_canonical_key, H, "prp_runtime_root_canonical_key");
    ensure_buffer_capacity(cap, d.prp_runtime_root_canonical_key_high, H, "prp_runtime_root_canonical_key_high");
    ensure_buffer_capacity(cap, d.prp_runtime_root_max_kept_tgt_geom, H, "prp_runtime_root_max_kept_tgt_geom");
    ensure_buffer_capacity(cap, d.prp_runtime_root_dense_id, H, "prp_runtime_root_dense_id");
    ensure_buffer_capacity(cap, d.prp_runtime_valid_root_count, 1, "prp_runtime_valid_root_count");
    // From here on the arrays hold one entry per task rather than per root.
    ensure_buffer_capacity(cap, d.prp_batch_selected_roots, n, "prp_batch_selected_roots");
    ensure_buffer_capacity(cap, d.prp_batch_selected_boundary_counts, n, "prp_batch_selected_boundary_counts");
    ensure_buffer_capacity(cap, d.prp_batch_selected_hit_counts, n, "prp_batch_selected_hit_counts");
    ensure_buffer_capacity(cap, d.prp_batch_selected_keys, n, "prp_batch_selected_keys");
    ensure_buffer_capacity(cap, d.prp_batch_selected_key_highs, n, "prp_batch_selected_key_highs");
    ensure_buffer_capacity(cap, d.prp_batch_task_component_count, n, "prp_batch_task_component_count");
    ensure_buffer_capacity(cap, d.prp_batch_task_largest_component_hits, n, "prp_batch_task_largest_component_hits");
    ensure_buffer_capacity(cap, d.prp_batch_task_max_kept_tgt_geom, n, "prp_batch_task_max_kept_tgt_geom");

    // The union-find's change flag is reused as the error flag of the kernels below. It is cleared
    // in the numbering loop and not afterwards, so whatever the last numbering or the canonical
    // key pass reports is still there for the later read-back.
    const BufferView<uint32_t> parent = d.prp_runtime_cc_parent.view(0, H), flags = d.prp_runtime_flags.view(0, H),
                               error = d.prp_runtime_cc_changed.view(0, 1),
                               valid = d.prp_runtime_valid_root_count.view(0, 1);
    const BufferView<const tavra::uint2> ids = d.prp_runtime_uint2_indices.view(0, H);
    const BufferView<const uint32_t> tasks = d.prp_batch_compact_task_id.view(0, H);
    // Shorthands for the two index spaces: a root view is indexed by root hit, a task view by
    // task.
    const auto root = [&](auto& b) { return b.view(0, H); };
    const auto task = [&](auto& b) { return b.view(0, n); };
    const PrpRootStatsResetArguments<PrpDeviceView> reset{
        root(d.prp_runtime_root_task_idx),          root(d.prp_runtime_root_hit_count),
        root(d.prp_runtime_root_kept_hit_count),    root(d.prp_runtime_root_boundary_attached),
        root(d.prp_runtime_root_coverage_count),    root(d.prp_runtime_root_canonical_key),
        root(d.prp_runtime_root_canonical_key_high), root(d.prp_runtime_root_max_kept_tgt_geom),
        root(d.prp_runtime_root_dense_id),          H};
    const PrpTaskSelectionResetKernelArguments<PrpDeviceView> selection_reset{
        task(d.prp_batch_selected_roots),       task(d.prp_batch_selected_boundary_counts),
        task(d.prp_batch_selected_hit_counts),  task(d.prp_batch_selected_keys),
        task(d.prp_batch_selected_key_highs),   task(d.prp_batch_task_component_count),
        task(d.prp_batch_task_largest_component_hits), task(d.prp_batch_task_max_kept_tgt_geom),
        n,                                      H};
    const PrpRootStatsKernelArguments<PrpDeviceView> stats{ids,
                                                          tasks,
                                                          flags,
                                                          parent,
                                                          in.faces,
                                                          in.edges,
                                                          d.prp_vert_adj_contours_csr.view(),
                                                          task(d.prp_batch_task_contour_idx),
                                                          d.prp_batch_task_boundary_hop_dense.view(),
                                                          d.prp_batch_task_boundary_geom_dense.view(),
                                                          task(d.prp_batch_task_locality_max_hop),
                                                          root(d.prp_runtime_root_task_idx),
                                                          root(d.prp_runtime_root_hit_count),
                                                          root(d.prp_runtime_root_kept_hit_count),
                                                          root(d.prp_runtime_root_boundary_attached),
                                                          root(d.prp_runtime_root_canonical_key_high),
                                                          root(d.prp_runtime_root_max_kept_tgt_geom),
                                                          error,
                                                          H,
                                                          nv,
                                                          1u};
    // The final compression: a no-op when the union-find converged.
    stream << s.shader_cc_parent_pass(parent, d.prp_runtime_cc_converged.view(0, 1), H).dispatch(H);
    // Runs once when the dense numbers suffice. With 2048 numbers and 3000 valid components, the
    // second round is given 3000; the hits have not changed, so it counts 3000 again and leaves
    // the loop.
    for (;;) {
        out.numberings++;
        const PrpRootDenseIdArguments<PrpDeviceView> dense{root(d.prp_runtime_root_hit_count),
                                                           root(d.prp_runtime_root_boundary_attached),
                                                           root(d.prp_runtime_root_dense_id),
                                                           valid,
                                                           error,
                                                           H,
                                                           out.dense_roots};
        // The whole sequence is repeated in a renumbering, because the reset covers the statistics
        // as well as the dense ids. Clearing both one-element counters here keeps a second round
        // from starting at the first one's values. The statistics must precede the numbering,
        // which decides validity from the hit counts and boundary attachments.
        stream << s.shader_root_stats_reset(reset).dispatch(H)
               << s.shader_task_selection_reset(selection_reset).dispatch(R) << s.shader_clear_uint(error).dispatch(1)
               << s.shader_clear_uint(valid).dispatch(1) << s.shader_root_stats(stats).dispatch(H)
               << s.shader_root_dense_id(dense).dispatch(H);
        // The host needs this count for the branch below and for the number of chunks, so the
        // stream has to be waited for before out.valid_roots is read.
        stream << valid.copy_to(std::span(&out.valid_roots, 1));
        stream.synchronize();
        if (out.valid_roots <= out.dense_roots) break;
        // More valid components than dense numbers: number them again with room for all.
        out.dense_roots = out.valid_roots;
    }
    // One mask of `chunk` blocks serves every chunk in turn: the clear of a
    // chunk follows the count of the one before it in stream order.
    const uint32_t chunk = std::min(out.mask_roots, std::max(out.valid_roots, 1u));
    // The mask is sized for a full chunk, and the last chunk uses only a front part of it. Since
    // chunk is at least 1 even without valid components, the step of the loop below is never zero.
    ensure_buffer_capacity(cap, d.prp_runtime_coverage_dense_mask, std::max<uint64_t>(uint64_t(chunk) * W, 1),
                           "prp_runtime_coverage_dense_mask");
    // Five valid components with two per chunk run as begin 0, 2 and 4 with 2, 2 and 1 roots. Each
    // chunk dispatches over all H hits again, so a smaller mask is paid for with more passes.
    for (uint32_t begin = 0; begin < out.valid_roots; begin += chunk) {
        const uint32_t roots = std::min(chunk, out.valid_roots - begin), words = roots * W;
        const BufferView<uint32_t> mask = d.prp_runtime_coverage_dense_mask.view(0, words);
        // begin and roots give the window of dense numbers this chunk handles. Blocks are relative
        // to the window: dense number 4 in a chunk that begins at 4 uses block 0.
        const PrpCoverageMaskKernelArguments<PrpDeviceView> coverage_mask{ids,
                                                                          tasks,
                                                                          flags,
                                                                          parent,
                                                                          in.faces,
                                                                          in.edges,
                                                                          d.prp_batch_task_boundary_hop_dense.view(),
                                                                          task(d.prp_batch_task_locality_max_hop),
                                                                          root(d.prp_runtime_root_dense_id),
                                                                          mask,
                                                                          H,
                                                                          nv,
                                                                          W,
                                                                          begin,
                                                                          roots,
                                                                          1u};
        // Counts the task's EF pairs against the finished mask and stores the result per root. The
        // counts outlive the chunk while the mask does not, so this has to be submitted before the
        // next chunk's clear.
        const PrpRootCoverageCountArguments<PrpDeviceView> coverage{root(d.prp_runtime_root_task_idx),
                                                                    root(d.prp_runtime_root_hit_count),
                                                                    root(d.prp_runtime_root_boundary_attached),
                                                                    root(d.prp_runtime_root_dense_id),
                                                                    d.prp_batch_task_ef_prefix.view(),
                                                                    d.prp_batch_task_ef_edges.view(),
                                                                    d.prp_batch_task_ef_faces.view(),
                                                                    mask,
                                                                    root(d.prp_runtime_root_coverage_count),
                                                                    nv,
                                                                    W,
                                                                    begin,
                                                                    roots,
                                                                    H};
        // Without vertices W is zero and there is nothing to clear.
        if (words > 0) stream << s.shader_clear_uint(mask).dispatch(words);
        stream << s.shader_coverage_mask(coverage_mask).dispatch(H)
               << s.shader_root_coverage_count(coverage).dispatch(H);
        out.mask_chunks++;
    }
    // The numbering loop resets the key arrays, so the keys are computed once, after its last
    // round and before the selection passes that compare them.
    const PrpRootCanonicalKeyArguments<PrpDeviceView> key{ids,
                                                          flags,
                                                          parent,
                                                          root(d.prp_runtime_root_canonical_key),
                                                          root(d.prp_runtime_root_canonical_key_high),
                                                          error,
                                                          H};
    stream << s.shader_root_canonical_key(key).dispatch(H);
    // Five consecutive blocks of n entries: with n = 3 and R = 4 they begin at 15, 18, 21, 24 and
    // 27. The buffer is not grown here, so it must already hold 2R + 7 + 5n entries. Starting past
    // 2R + 6 keeps these fills off the table counters at n + 1 and n + 4 to n + 6, which are
    // checked only after the selection.
    const auto region = [&](uint32_t k) { return d.prp_total_counts.view(2 * R + 7 + k * n, n); };
    // Each start value loses to any real candidate: zero where the largest wins, all ones for the
    // two key words where the smallest wins, and H for the root, since hit indices end at H - 1.
    stream << s.shader_clear_uint(region(0)).dispatch(n) << s.shader_clear_uint(region(1)).dispatch(n)
           << s.shader_fill_uint(region(2), 0xFFFFFFFFu).dispatch(n)
           << s.shader_fill_uint(region(3), 0xFFFFFFFFu).dispatch(n) << s.shader_fill_uint(region(4), H).dispatch(n);
    // One criterion is settled per pass, over all roots, before the next pass breaks the remaining
    // ties, so the passes cannot be merged or reordered. Among components with coverage and kept
    // hits of (12, 5), (12, 7) and (9, 20), the first criterion drops the third and the second
    // picks (12, 7).
    for (uint32_t pass = 0; pass < 5; pass++) {
        const PrpComponentSelectionKernelArguments<PrpDeviceView> select{root(d.prp_runtime_root_task_idx),
                                                                         root(d.prp_runtime_root_hit_count),
                                                                         root(d.prp_runtime_root_boundary_attached),
                                                                         root(d.prp_runtime_root_coverage_count),
                                                                         root(d.prp_runtime_root_kept_hit_count),
                                                                         root(d.prp_runtime_root_canonical_key),
                                                                         root(d.prp_runtime_root_canonical_key_high),
                                                                         region(0),
                                                                         region(1),
                                                                         region(2),
                                                                         region(3),
                                                                         region(4),
                                                                         task(d.prp_batch_task_component_count),
                                                                         task(d.prp_batch_task_largest_component_hits),
                                                                         pass,
                                                                         H};
        stream << s.shader_component_selection(select).dispatch(H);
    }
    // Copies the outcome from the accumulators into the per-task result arrays, together with the
    // selected root's largest target-side distance.
    const PrpTaskComponentStatsKernelArguments<PrpDeviceView> task_stats{region(0),
                                                                         region(1),
                                                                         region(2),
                                                                         region(3),
                                                                         region(4),
                                                                         root(d.prp_runtime_root_max_kept_tgt_geom),
                                                                         task(d.prp_batch_selected_roots),
                                                                         task(d.prp_batch_selected_boundary_counts),
                                                                         task(d.prp_batch_selected_hit_counts),
                                                                         task(d.prp_batch_selected_keys),
                                                                         task(d.prp_batch_selected_key_highs),
                                                                         task(d.prp_batch_task_max_kept_tgt_geom),
                                                                         n,
                                                                         H};
    const PrpFlagSelectedHitsArguments<PrpDeviceView> flag{ids,
                                                           tasks,
                                                           parent,
                                                           in.faces,
                                                           in.edges,
                                                           d.prp_batch_task_boundary_hop_dense.view(),
                                                           task(d.prp_batch_task_locality_max_hop),
                                                           task(d.prp_batch_selected_roots),
                                                           flags,
                                                           H,
                                                           nv,
                                                           0u,
                                                           1u};
    // The order matters twice: flagging needs the selected roots the first kernel writes, and it
    // overwrites the flags that the statistics, masks and keys were built from, so it has to come
    // last.
    stream << s.shader_task_component_stats(task_stats).dispatch(R) << s.shader_flag_selected_hits(flag).dispatch(H);
    return out;
}

}  // namespace qlt

/*
 * Evaluates one combo for a chunk of contours by chaining the device steps and ending in host
 * scoring. Each step reads buffers or counts left by the one before, so the order is fixed: cast,
 * scatter, keyed table, culling, health checks, host evaluation. Device errors are fatal before
 * any hit is scored. The evaluator at the end wraps this chain so that packing and upload happen
 * ahead of it for each chunk.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_evaluation.h"

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_host_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

void prp_init_task_record(PRPMinContourHitInfo& record, const PrpStandardContourRuntime& runtime, uint32_t combo,
                          bool kring, uint32_t unculled) {
    record.contour_idx = runtime.contour_idx;
    record.combo_idx = combo;
    record.sep_dir = runtime.combo_dirs[combo];
    // The padding is cleared so the stored direction does not carry over whatever the fourth
    // component held.
    record.sep_dir.padding = 0.0f;
    record.kring_src = kring ? runtime.kring[0] : RayCasting::invalid_id;
    record.kring_dst = kring ? runtime.kring[1] : RayCasting::invalid_id;
    // The flag is set here but not cleared, so the record has to arrive in its default state.
    if (!kring) record.full_mesh_evaluated = true;
    record.unculled = unculled;
}

std::vector<PRPMinContourHitInfo> evaluate_batched_combos(const PrpBatchEvalContext& context,
                                                          std::vector<PrpStandardContourRuntime>& runtimes,
                                                          const std::vector<uint32_t>& active, uint32_t combo,
                                                          bool kring) {
    ScopedPRPProfile root("evaluate_batched_combos");
    std::vector<PRPMinContourHitInfo> result(context.contour_count);
    // Each contour indexes both the runtimes and the result, so it must be in range for both
    // before the cast.
    for (const uint32_t c : active)
        if (c >= runtimes.size() || c >= context.contour_count)
            tavra::fatal("GPU PRP batch names contour {} of {} runtimes and {} contours.", c, runtimes.size(),
                         context.contour_count);
    // Host evaluation writes result[c] and runtimes[c] from parallel tasks; a contour listed twice
    // would put two threads on the same record.
    prp_check_distinct_chunk_contours(active);
    const PrpBatchRayCounts counts =
        prp_cast_batch_rays(context.device, *context.pack_state, runtimes, active, combo, kring);
    if (counts.task_count == 0) return result;
    // Takes the increments when the caller passed no counters, which spares a null test at each
    // one.
    PrpBatchEvalCounters unused;
    PrpBatchEvalCounters& tally = context.counters ? *context.counters : unused;
    tally.batches++;
    tally.ray_attempts += counts.attempts;
    // Without hits the later steps are skipped, but the listed contours still need their contour,
    // combo, direction and count filled in.
    if (counts.prefix_total == 0) {
        for (uint32_t t = 0; t < counts.task_count; t++)
            prp_init_task_record(result[counts.task_contours[t]], runtimes[counts.task_contours[t]], combo, kring,
                                 counts.raw_counts[t]);
        return result;
    }
    const PrpScatterResult scatter =
        prp_scatter_exact_hits(context.device, counts, runtimes, context.scatter, *context.boundary_cache);
    const PrpClusterCsr csr = prp_build_csr_for_cluster_culling(context, counts, scatter);
    tally.table_builds += csr.table_builds;
    tally.union_iterations += csr.iterations;
    // Declared outside the scope because the keyed table check reads it after the culling timers
    // have stopped.
    PrpDeviceHealth health;
    {
        const bool debug = get_scene_params()->prp_debug;
        ScopedPRPProfile culling("evaluate_batched_combos.cluster_culling");
        ScopedPRPProfile selection_scope("evaluate_batched_combos.cluster_culling.device_selection");
        const PrpClusterSelection selection = prp_cluster_culling(context, counts, csr);
        tally.numberings += selection.numberings;
        tally.mask_chunks += selection.mask_chunks;
        std::vector<PRPDeviceComboSummary> summaries;
        // This only queues the copy into summaries; the synchronize in prp_read_device_health
        // completes it, so the statistics are recorded after that call.
        if (debug) dispatch_device_summary(context, counts.task_count, csr.hits, summaries);
        health = prp_read_device_health(context, counts.task_count);
        prp_check_selection_health(health, csr, selection, scatter, counts.task_count);
        if (debug) prp_record_summary_statistics(summaries);
    }
    prp_check_keyed_csr_health(health, csr);
    prp_host_evaluation(context, runtimes, counts, combo, kring, result);
    return result;
}

PrpComboEvaluator prp_device_combo_evaluator(const PrpBatchEvalContext& context,
                                             std::vector<PrpStandardContourRuntime>& runtimes) {
    return [&context, &runtimes](const std::vector<uint32_t>& contours, uint32_t combo, bool kring) {
        // Binds the context and runtimes, leaving the packer to supply the tasks of each chunk
        // once their tables are uploaded.
        const PrpBatchedComboEvaluation chunk = [&](const std::vector<uint32_t>& tasks, uint32_t c, bool k) {
            return evaluate_batched_combos(context, runtimes, tasks, c, k);
        };
        return update_runtime_candidates_pack_upload(context.contour_count, *context.pack_state, runtimes,
                                                     context.packing, *context.contour_raycast_ms, contours, combo,
                                                     kring, chunk);
    };
}

}  // namespace qlt

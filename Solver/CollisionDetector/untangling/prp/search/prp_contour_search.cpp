/*
 * Works through the active contours of one pass in fixed-size batches and leaves a selected
 * response per contour in the pass lists. For each batch the runtimes are initialised in parallel,
 * directions are evaluated and optimised, the best results are selected, merge data is captured
 * and the hits are finalised, in that order, because each step reads what the previous one wrote.
 * The runtimes are then reset, while the lists, the merge data and the hierarchies live on across
 * batches. Suppression of neighbouring contours comes last, since it compares contours that may
 * have been in different batches.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_direction_optimization.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_selection.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

// The lists are sized for every contour, not just the processed ones, so a contour index is valid
// in each of them; the debug records are the exception and stay empty without debug.
PrpPassLists::PrpPassLists(const UntanglingData<std::vector>& untangling, bool debug) {
    const size_t n = untangling.intersection_contours.size();
    constexpr std::array<uint32_t, 2> unresolved{0xFFFFFFFFu, 0xFFFFFFFFu};
    contour_results.resize(n);
    contour_raycast_ms.assign(n, 0.0);
    contour_pair_counts.resize(n);
    // Taken from the contour sizes up front; a later zero comes from suppression or from a contour
    // that was empty to begin with.
    for (size_t c = 0; c < n; c++) contour_pair_counts[c] = uint32_t(untangling.intersection_contours[c].size());
    contour_object_ids.assign(n, unresolved);
    contour_component_ids.assign(n, unresolved);
    if (debug) contour_debug_infos.resize(n);
}

// Needs the scene parameters and non-null input pointers, as the mesh, the boundary keys and the
// normals are dereferenced here. The lists must have been built from the same untangling data,
// because their length serves as the contour count.
void find_contours_hits_batched(const PrpContourSearchInputs& in, PrpPassLists& lists, PrpPassHierarchies& hierarchies) {
    ScopedPRPProfile scope("find_contours_hits_batched");
    const SceneParams& params = *get_scene_params();
    const MeshData<std::vector>& mesh = *in.mesh;
    const uint32_t n = uint32_t(lists.contour_results.size());

    // Optional so that construction can be timed in its own scope while the object outlives it;
    // the evaluation context keeps a pointer to the contents until the last batch is done.
    std::optional<PrpHitBuckets> buckets;
    {
        ScopedPRPProfile s("init_shared_adjacency_buckets");
        buckets.emplace(mesh);
    }
    // One slot per contour, so contour indices need no remapping, but just the current batch's
    // slots are filled. Memory therefore follows the batch size rather than the contour count.
    std::vector<PrpStandardContourRuntime> runtimes(n);
    // Indexed by contour and filled batch by batch, so neither vector may be cleared before the
    // suppression at the end.
    std::vector<std::vector<uint32_t>> merge_adjacency(n);
    std::vector<float> merge_areas(n, 0.0f);
    std::vector<uint32_t> active;
    // The active indices are ascending and start at 0. Contours past the limit are never evaluated
    // and keep their initial entries in the lists.
    for (uint32_t c = 0; c < n && c < params.untangling_process_contours_count; c++) active.push_back(c);
    const uint32_t A = uint32_t(active.size());
    const uint32_t B = params.PRP_cpu_contour_batch_size;
    if (B == 0) fatal("PRP_cpu_contour_batch_size must be positive.");
    // Rounds up: 10 contours in batches of 4 give 9 / 4 + 1 = 3. The test for A == 0 is needed
    // because A - 1 would wrap around in unsigned arithmetic.
    const uint32_t batches = A == 0 ? 0 : (A - 1) / B + 1;
    tavra::log_info("  CPU PRP contour evaluation: {} contours, {} batches (up to {} contours/batch).", A, batches, B);
    if (batches == 0) {
        // Counts of this pass even when no batch runs, never the last one's.
        auto& u = get_scene_params()->prp_debug_info.uint_stats;
        u["prp_response_contour_count"] = 0;
        u["prp_no_response_contour_count"] = 0;
    }

    // The mesh centroid of every contour's global direction, once per pass.
    const PrpMeshCentroid centroid = prp_mesh_weighted_centroid(in.sim, in.mesh);
    PrpRuntimeSetupContext setup;
    setup.collision = in.collision;
    setup.untangling = in.untangling;
    setup.mesh = in.mesh;
    setup.sim = in.sim;
    // Captures the centroid and the inputs by reference, so the setup must not outlive this call.
    setup.directions = [&](const std::vector<tavra::float3>& points, const std::vector<float>& weights,
                           const std::array<std::vector<uint32_t>, 2>& boundary) {
        return get_raycasting_direction(points, weights, boundary, in.sim, in.mesh, centroid);
    };
    // The setup gets the lists' own identity vectors; the object ids are read again below when the
    // merge data is captured.
    setup.contour_object_ids = &lists.contour_object_ids;
    setup.contour_component_ids = &lists.contour_component_ids;
    setup.hierarchies = &hierarchies;
    // Tables of what the k-ring levels reach rather than of every vertex per
    // contour; the separations only feed the debug statistics.
    setup.table_form = in.dense_boundary_tables ? PrpBoundaryTableForm::dense
                       : params.prp_debug      ? PrpBoundaryTableForm::sparse_with_separations
                                               : PrpBoundaryTableForm::sparse;

    // Holds pointers into this frame and into the lists, among them the timing vector, so none of
    // these may be moved or resized while batches run.
    const PrpEvaluationContext context{n,
                                       in.mesh,
                                       in.sim,
                                       in.untangling,
                                       in.collision,
                                       in.vert_boundary_keys,
                                       &*buckets,
                                       in.face_normals,
                                       in.edge_normals,
                                       in.vert_normals,
                                       &lists.contour_raycast_ms};
    const PrpCandidateBuilder build = prp_host_candidate_builder(context, runtimes);
    const PrpComboEvaluator evaluate = prp_host_combo_evaluator(context, runtimes);
    // Gives the direction optimiser a way to re-run the evaluation for a few runtimes without
    // knowing the context.
    const PrpDirectionEvaluation reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                                  const std::vector<uint32_t>& ids) {
        evaluate_directions_callback(context, rts, ids);
    };

    uint32_t max_src_expansion = 0, max_dst_expansion = 0, unfinished = 0;
    std::vector<uint32_t> batch;
    for (uint32_t b = 0, first = 0; b < batches; b++, first += B) {
        // The minimum shortens the last batch: 10 contours in batches of 4 run as 0-3, 4-7 and
        // 8-9.
        batch.assign(active.begin() + first, active.begin() + std::min(A, first + B));
        {
            ScopedPRPProfile s("build_standard_runtime");
            // Bytes rather than std::vector<bool>, whose packed bits would make neighbouring tasks
            // write to the same memory.
            std::vector<uint8_t> needs_hierarchies(batch.size(), 0);
            // Each task writes its own flag and its own runtime. Building the hierarchies is
            // postponed to the serial loop below, as they go into storage shared by the contours.
            const auto build_standard_runtime = [&](uint32_t i) {
                needs_hierarchies[i] = prp_initialize_standard_runtime(setup, runtimes[batch[i]], batch[i]);
            };
            CpuParallel::parallel_for(0, uint32_t(batch.size()), build_standard_runtime, 1);
            // In contour order, each build on all cores.
            for (size_t i = 0; i < batch.size(); i++)
                if (needs_hierarchies[i]) prp_attach_runtime_hierarchies(hierarchies, mesh, *in.sim, runtimes[batch[i]]);
        }
        {
            ScopedPRPProfile s("batched_direction_standard");
            evaluate_current_runtime_directions_template(runtimes, batch, true, build, evaluate);
            for (const uint32_t c : batch) {
                const PrpStandardContourRuntime& r = runtimes[c];
                // Expansion statistics for the log. Unset levels are skipped and the >= test keeps
                // the unsigned difference from wrapping; a side that went from level 2 to level 5
                // counts as 3.
                constexpr uint32_t unset = PrpStandardContourRuntime::no_kring_limit;
                if (r.initial_kring[0] != unset && r.kring[0] != unset && r.kring[0] >= r.initial_kring[0])
                    max_src_expansion = std::max(max_src_expansion, r.kring[0] - r.initial_kring[0]);
                if (r.initial_kring[1] != unset && r.kring[1] != unset && r.kring[1] >= r.initial_kring[1])
                    max_dst_expansion = std::max(max_dst_expansion, r.kring[1] - r.initial_kring[1]);
                unfinished += !r.expansion_finished;
            }
            // Has to come before the selection, so that the refined directions take part in
            // choosing the contour's result.
            prp_optimize_runtime_directions(runtimes, batch, in.mesh, in.sim, params.PRP_direction_optimization_iterations,
                                            reevaluate);
            {
                ScopedPRPProfile t("batched_direction_standard.select_runtime_best_results");
                // The last argument is false for the first batch and true for later ones.
                select_runtime_best_results(lists.contour_results, lists.contour_debug_infos, runtimes, batch, b != 0);
            }
            {
                ScopedPRPProfile t("batched_direction_standard.capture_pre_finalize_contour_merge");
                // Must run before the finalisation below re-scores the hits, since the merge data
                // describes the results as selected.
                prp_capture_pre_finalize_contour_merge_data(merge_adjacency, merge_areas, lists.contour_results, batch,
                                                            *in.vert_boundary_keys, lists.contour_object_ids);
            }
            {
                ScopedPRPProfile t("batched_direction_standard.finalize_selected_best_hit_infos");
                // Still needs the batch's runtimes, so it has to stay ahead of their reset.
                prp_finalize_selected_best_hit_infos(lists.contour_results, runtimes, batch, in.untangling,
                                                     in.collision, in.mesh, mesh.sa_face_area, mesh.sa_edge_area,
                                                     mesh.sa_vert_area, *in.face_normals, *in.edge_normals,
                                                     *in.vert_normals);
            }
        }
        // Frees the batch's tables, lists and combo results.
        for (const uint32_t c : batch) runtimes[c] = PrpStandardContourRuntime{};
    }
    tavra::log_info(
        "  CPU PRP batches complete: {}/{}, {} contours; [Adaptive Krings] max expansion src {}/dst {}, {} unfinished.",
        batches, batches, A, max_src_expansion, max_dst_expansion, unfinished);
    // The call inside the log statement does the suppression itself, so it must be kept even if
    // the message goes. It needs the merge data of every batch.
    tavra::log_info("  Suppressed contours: {}",
                    prp_suppress_adjacent_contours(lists, merge_adjacency, merge_areas, active));
}

// Selection finishes before anything is cleared, so clearing one contour cannot change the
// decision about another.
std::vector<uint32_t> prp_suppress_adjacent_contours(PrpPassLists& lists,
                                                     const std::vector<std::vector<uint32_t>>& merge_adjacency,
                                                     const std::vector<float>& merge_areas,
                                                     const std::vector<uint32_t>& active) {
    ScopedPRPProfile s("suppress_adjacent_contours");
    std::vector<uint32_t> suppressed = prp_select_pre_finalize_contours_to_suppress(merge_adjacency, merge_areas, active);
    for (const uint32_t c : suppressed) {
        // Zeroing the pair count and the time along with the result keeps the three lists
        // consistent for a suppressed contour.
        lists.contour_pair_counts[c] = 0;
        lists.contour_raycast_ms[c] = 0.0;
        prp_clear_suppressed_contour_response(lists.contour_results[c], c);
    }
    return suppressed;
}

}  // namespace qlt

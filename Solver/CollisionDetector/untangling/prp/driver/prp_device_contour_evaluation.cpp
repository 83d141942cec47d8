#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_contour_evaluation.h"

#include <algorithm>
#include <optional>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_task_tables.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_selection.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_direction_optimization.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_runtime_setup.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using EdgeIntersection = PrpStandardContourRuntime::EdgeIntersection;

bool edge_intersection_less(const EdgeIntersection& a, const EdgeIntersection& b) {
    if (a.edge != b.edge) return a.edge < b.edge;
    if (a.key != b.key) return a.key < b.key;
    return a.t < b.t;
}

// What the evaluation of one chunk reads on the host, for the whole step.
struct ChunkEvaluation {
    PrpPassHierarchies hierarchies;
    PrpHitBuckets buckets;
    PrpEvaluationContext context;

    ChunkEvaluation(const PrpDeviceContourEvaluationInputs& in, uint32_t contour_count) : buckets(*in.mesh) {
        // The packing adds each chunk's time to its contours, so the
        // evaluation adds none of its own.
        context = {contour_count,       in.mesh,      in.sim,           in.untangling,    in.collision,
                   in.vert_boundary_keys, &buckets,   in.face_normals,  in.edge_normals,  in.vert_normals,
                   nullptr};
    }
};

}  // namespace

void build_standard_runtime(PrpStandardContourRuntime& rt, uint32_t c, const PrpDeviceContourEvaluationInputs& in,
                            const PrpRaycastingDirections& directions, size_t identity_count) {
    const std::vector<uint32_t>& pairs = in.untangling->intersection_contours[c];
    if (pairs.empty()) {
        rt.contour_idx = c;
        rt.ef_pair_ids.clear();
        return;
    }
    if (c >= identity_count) fatal("Contour {} identity is missing from GPU PRP setup.", c);
    if (!prp_initialize_runtime_identity_and_geometry(rt, c, pairs, in.collision, in.untangling, in.mesh, directions,
                                                      nullptr, nullptr, nullptr))
        return;
    const MeshData<std::vector>& mesh = *in.mesh;
    const auto& ef = in.collision->narrow_phase_list_ef;
    const auto& keys = in.collision->narrow_phase_list_ef_indices;
    const auto& contour_of = in.untangling->ef_pair_contour_index;
    rt.edge_pair_entries.clear();
    rt.face_pair_entries.clear();
    rt.edge_pair_entries.reserve(pairs.size());
    rt.face_pair_entries.reserve(pairs.size());
    for (const uint32_t p : pairs) {
        const tavra::uint2 ef_key = keys[p];
        if (ef_key.x >= mesh.num_edges || ef_key.y >= mesh.num_faces)
            fatal("EF pair {} of contour {} names edge {} and face {} of a mesh with {} edges and {} faces.", p, c,
                  ef_key.x, ef_key.y, mesh.num_edges, mesh.num_faces);
        const auto& w = ef[p].weights;
        rt.edge_pair_entries.push_back({ef_key.x, contour_of[p], w[0]});
        rt.face_pair_entries.push_back({ef_key.y, contour_of[p], tavra::float3{w[1], w[2], (1.0f - w[1]) - w[2]}});
    }
    std::sort(rt.edge_pair_entries.begin(), rt.edge_pair_entries.end(), edge_intersection_less);
}

void device_find_contours_hits_batched(const PrpDeviceContourEvaluationInputs& in, const std::vector<uint32_t>& active,
                                       PrpPassLists& lists, uint32_t& stage) {
    ScopedPRPProfile scope("find_contours_hits_batched");
    tavra::log_info("  GPU PRP contour evaluation: global batched source elements across contours.");
    const SceneParams& params = *get_scene_params();
    const uint32_t n = uint32_t(lists.contour_results.size());
    std::vector<PrpStandardContourRuntime> runtimes(n);
    std::vector<std::vector<uint32_t>> merge_adjacency(n);
    std::vector<float> merge_areas(n, 0.0f);
    std::fill(lists.contour_raycast_ms.begin(), lists.contour_raycast_ms.end(), 0.0);

    const PrpMeshCentroid centroid = prp_mesh_weighted_centroid(in.sim, in.mesh);
    const PrpRaycastingDirections directions = [&](const std::vector<tavra::float3>& points,
                                                   const std::vector<float>& weights,
                                                   const std::array<std::vector<uint32_t>, 2>& boundary) {
        return get_raycasting_direction(points, weights, boundary, in.sim, in.mesh, centroid);
    };
    const size_t identity_count = std::min(lists.contour_object_ids.size(), lists.contour_component_ids.size());

    const PrpUploadContext upload{&in.capacity, in.stream};
    const PrpTablePackingContext packing{upload, in.buffers, in.mesh, in.sim};
    PrpPackUploadState pack_state;
    std::optional<ChunkEvaluation> chunk_evaluation;
    if (!active.empty()) chunk_evaluation.emplace(in, n);
    // The candidate builder and the evaluator over a runtime list: the step's
    // own, or the one the direction optimiser hands over.
    const auto builder = [&](std::vector<PrpStandardContourRuntime>& rts) -> PrpCandidateBuilder {
        return [&in, &rts](const std::vector<uint32_t>& ids) {
            ScopedPRPProfile s("evaluate_current_runtime_directions.build_candidates");
            prp_build_candidates_for_contours(rts, ids, in.mesh, in.sim);
        };
    };
    const auto evaluator = [&](std::vector<PrpStandardContourRuntime>& rts) -> PrpComboEvaluator {
        return [&, &rts](const std::vector<uint32_t>& ids, uint32_t combo, bool kring) {
            const PrpBatchedComboEvaluation evaluate_chunk = [&](const std::vector<uint32_t>& chunk, uint32_t k,
                                                                 bool ring) {
                return evaluate_batched_contours_of_single_combo(chunk_evaluation->context, rts, chunk, k, ring);
            };
            return update_runtime_candidates_pack_upload(n, pack_state, rts, packing, lists.contour_raycast_ms, ids,
                                                         combo, kring, evaluate_chunk);
        };
    };
    const PrpDirectionEvaluation reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                                  const std::vector<uint32_t>& ids) {
        ScopedPRPProfile s("evaluate_current_runtime_directions");
        evaluate_current_runtime_directions_template(rts, ids, false, builder(rts), evaluator(rts));
    };

    std::vector<uint32_t> batch;
    for (size_t first = 0; first < active.size(); first += prp_chunk_task_count) {
        batch.assign(active.begin() + first,
                     active.begin() + std::min(active.size(), first + size_t(prp_chunk_task_count)));
        {
            ScopedPRPProfile s("build_standard_runtime");
            const auto build_standard_runtime_task = [&](uint32_t i) {
                PrpStandardContourRuntime& rt = runtimes[batch[i]];
                build_standard_runtime(rt, batch[i], in, directions, identity_count);
                if (!rt.combo_dirs.empty())
                    prp_attach_runtime_hierarchies(chunk_evaluation->hierarchies, *in.mesh, *in.sim, rt);
            };
            CpuParallel::parallel_for(0, uint32_t(batch.size()), build_standard_runtime_task, 1);
        }
        {
            ScopedPRPProfile s("evaluate_current_runtime_directions");
            evaluate_current_runtime_directions_template(runtimes, batch, true, builder(runtimes), evaluator(runtimes));
        }
        prp_optimize_runtime_directions(runtimes, batch, in.mesh, in.sim, params.PRP_direction_optimization_iterations,
                                        reevaluate);
        select_runtime_best_results(lists.contour_results, lists.contour_debug_infos, runtimes, batch, first != 0);
        {
            ScopedPRPProfile s("select_runtime_best_results.capture_pre_finalize_contour_merge");
            prp_capture_pre_finalize_contour_merge_data(merge_adjacency, merge_areas, lists.contour_results, batch,
                                                        *in.vert_boundary_keys, lists.contour_object_ids);
        }
        prp_finalize_selected_best_hit_infos(lists.contour_results, runtimes, batch, in.untangling, in.collision,
                                             in.mesh, in.mesh->sa_face_area, in.mesh->sa_edge_area,
                                             in.mesh->sa_vert_area, *in.face_normals, *in.edge_normals,
                                             *in.vert_normals);
        {
            // The selected results hold copies of their hits: the batch's
            // runtimes go with every combo's hit list.
            ScopedPRPProfile s("select_runtime_best_results.release_unselected_hit_lists");
            for (const uint32_t c : batch) runtimes[c] = PrpStandardContourRuntime{};
        }
    }
    if (active.empty()) {
        // Counts of this pass even when no contour is evaluated, never the last pass's.
        auto& u = get_scene_params()->prp_debug_info.uint_stats;
        u["prp_response_contour_count"] = 0;
        u["prp_no_response_contour_count"] = 0;
    }

    stage = std::max(stage, 4u);
    const std::vector<uint32_t> suppressed =
        prp_suppress_adjacent_contours(lists, merge_adjacency, merge_areas, active);
    for (const uint32_t c : suppressed) tavra::log_info("  Suppressed contour: {}", c);
    if (!suppressed.empty()) stage = std::max(stage, 5u);
}

}  // namespace qlt

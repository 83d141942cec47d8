/*
 * Runs the search of one device PRP pass over the active contours and leaves each one's selected
 * response in the pass lists. Each batch goes through a fixed order: runtimes are set up in
 * parallel, evaluated on the device, refined by the direction optimiser, reduced to a best result,
 * recorded for merging, and finalized. Runtimes, merge data and results are all indexed by contour
 * id, not by position in the batch. One device context serves the whole call, so both the first
 * evaluation and the optimiser's callbacks reuse its caches. Suppression of adjacent contours runs
 * after the last batch, because it compares results across batches.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_contour_evaluation.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_selection.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_direction_optimization.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_expansion.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using EdgeIntersection = PrpStandardContourRuntime::EdgeIntersection;

// Compares key and t as well as edge because std::sort is not stable: entries that tie on the edge
// alone would otherwise come out in an unspecified order.
bool edge_intersection_less(const EdgeIntersection& a, const EdgeIntersection& b) {
    if (a.edge != b.edge) return a.edge < b.edge;
    if (a.key != b.key) return a.key < b.key;
    return a.t < b.t;
}

// The views of a broad-phase tree the traversals walk.
PrpTreeViews tree_views(const LbvhData<tavra::compute::Buffer>& tree) {
    return {tree.sa_node_aabb.view(), tree.sa_children.view(), tree.sa_node_primitive.view(),
            tree.sa_is_healthy.view()};
}

// The device evaluator's context over the pass's records, for the whole
// step: its packing state and boundary-table cache carry over from the main
// evaluation into every re-evaluation of the direction optimiser.
struct DeviceEvaluation {
    PrpPackUploadState pack_state;
    PrpBoundaryTableCache boundary_cache;
    PrpBatchEvalContext context;

    // The context keeps the addresses of boundary_cache, pack_state, raycast_ms and in.capacity.
    // The object must therefore stay where it was constructed, since a copy's context would still
    // point at the source's members, and the inputs and the timing vector must outlive it.
    DeviceEvaluation(const PrpDeviceContourEvaluationInputs& in, uint32_t contour_count,
                     std::vector<double>& raycast_ms) {
        const MeshData<tavra::compute::Buffer>& md = *in.mesh_device;
        const UntanglingData<tavra::compute::Buffer>& ud = *in.untangling_device;
        const MeshData<std::vector>& mesh = *in.mesh;
        PrpBatchDeviceInputs& d = context.device;
        d.capacity = in.capacity;
        d.stream = in.stream;
        d.buffers = in.buffers;
        d.shaders = in.shaders;
        d.positions = in.sim_device->sa_x.view();
        d.faces = md.sa_faces.view();
        d.edges = md.sa_edges.view();
        d.face_tree = tree_views(*in.lbvh_face);
        d.edge_tree = tree_views(*in.lbvh_edge);
        context.mesh_views = {md.sa_face_edges.view(),        md.sa_vert_adj_verts_csr.view(),
                              md.sa_vert_adj_faces_csr.view(), md.sa_vert_adj_edges_csr.view(),
                              md.sa_edge_adj_faces_csr.view(), md.sa_edge_adj_edges_csr.view(),
                              md.sa_face_mesh_id.view(),       md.sa_vert_mesh_id.view(),
                              md.sa_vert_material_type.view(), md.sa_vert_area.view(),
                              md.sa_edge_area.view(),          md.sa_face_area.view(),
                              md.sa_vert_mass.view(),          ud.face_normals.view(),
                              ud.edge_normals.view(),          ud.vert_normals.view()};
        context.contour_count = contour_count;
        // The scatter step reads the host EF pair list together with ef_pair_mesh_index, both
        // indexed by EF pair id, so the two have to describe the same set of pairs.
        context.scatter = {mesh.num_verts, mesh.num_edges, mesh.num_faces, &in.collision->narrow_phase_list_ef,
                           &in.untangling->ef_pair_mesh_index};
        context.boundary_cache = &boundary_cache;
        context.pack_state = &pack_state;
        context.packing = {PrpUploadContext{&in.capacity, in.stream}, in.buffers, in.mesh, in.sim};
        context.mesh = in.mesh;
        context.untangling = in.untangling;
        context.collision = in.collision;
        context.face_normals = in.face_normals;
        context.edge_normals = in.edge_normals;
        context.vert_normals = in.vert_normals;
        context.contour_raycast_ms = &raycast_ms;
    }
};

}  // namespace

// Each early return leaves a partly filled runtime: fields that were not reached keep what the
// caller passed in. The batched pass hands over default-constructed runtimes, so nothing stale
// shows up there.
void build_standard_runtime(PrpStandardContourRuntime& rt, uint32_t c, const PrpDeviceContourEvaluationInputs& in,
                            const PrpRaycastingDirections& directions, size_t identity_count) {
    const std::vector<uint32_t>& pairs = in.untangling->intersection_contours[c];
    // Tested before the identity check, so an empty contour returns quietly even when its index is
    // not below identity_count.
    if (pairs.empty()) {
        rt.contour_idx = c;
        rt.ef_pair_ids.clear();
        return;
    }
    if (c >= identity_count) fatal("Contour {} identity is missing from GPU PRP setup.", c);
    const MeshData<std::vector>& mesh = *in.mesh;
    const auto& ef = in.collision->narrow_phase_list_ef;
    const auto& keys = in.collision->narrow_phase_list_ef_indices;
    const auto& contour_of = in.untangling->ef_pair_contour_index;
    // Every pair is checked before the initialisation receives the list, so an edge or face index
    // outside the mesh stops the pass before any geometry is gathered from it.
    for (const uint32_t p : pairs)
        if (keys[p].x >= mesh.num_edges || keys[p].y >= mesh.num_faces)
            fatal("EF pair {} of contour {} names edge {} and face {} of a mesh with {} edges and {} faces.", p, c,
                  keys[p].x, keys[p].y, mesh.num_edges, mesh.num_faces);
    // When the initialisation returns false, neither intersection list is cleared or filled.
    if (!prp_initialize_runtime_identity_and_geometry(rt, c, pairs, in.collision, in.untangling, in.mesh, directions,
                                                      nullptr, nullptr, nullptr))
        return;
    rt.edge_pair_entries.clear();
    rt.face_pair_entries.clear();
    rt.edge_pair_entries.reserve(pairs.size());
    rt.face_pair_entries.reserve(pairs.size());
    for (const uint32_t p : pairs) {
        // The first weight is the position along the edge; the other two are face weights, and the
        // third face weight is the remainder to 1. Weights {0.4, 0.5, 0.25} give t = 0.4 on the
        // edge and (0.5, 0.25, 0.25) on the face.
        const auto& w = ef[p].weights;
        rt.edge_pair_entries.push_back({keys[p].x, contour_of[p], w[0]});
        rt.face_pair_entries.push_back({keys[p].y, contour_of[p], tavra::float3{w[1], w[2], (1.0f - w[1]) - w[2]}});
    }
    // Only the edge list is sorted, which puts the entries of one edge next to each other; the
    // face list stays in the order of the contour's pairs.
    std::sort(rt.edge_pair_entries.begin(), rt.edge_pair_entries.end(), edge_intersection_less);
}

void device_find_contours_hits_batched(const PrpDeviceContourEvaluationInputs& in, const std::vector<uint32_t>& active,
                                       PrpPassLists& lists, uint32_t& stage) {
    ScopedPRPProfile scope("find_contours_hits_batched");
    tavra::log_info("  GPU PRP contour evaluation: global batched source elements across contours.");
    const SceneParams& params = *get_scene_params();
    // Sizes every per-contour array here, so each id in active must be below the length of
    // contour_results.
    const uint32_t n = uint32_t(lists.contour_results.size());
    std::vector<PrpStandardContourRuntime> runtimes(n);
    std::vector<std::vector<uint32_t>> merge_adjacency(n);
    std::vector<float> merge_areas(n, 0.0f);
    // Contours that are not active keep 0 here instead of a time from earlier use of the lists.
    std::fill(lists.contour_raycast_ms.begin(), lists.contour_raycast_ms.end(), 0.0);

    // Computed once and captured by the directions callback, so all contours of the pass measure
    // against the same centroid.
    const PrpMeshCentroid centroid = prp_mesh_weighted_centroid(in.sim, in.mesh);
    const PrpRaycastingDirections directions = [&](const std::vector<tavra::float3>& points,
                                                   const std::vector<float>& weights,
                                                   const std::array<std::vector<uint32_t>, 2>& boundary) {
        return get_raycasting_direction(points, weights, boundary, in.sim, in.mesh, centroid);
    };
    // A contour needs both identities, so the shorter list sets the limit: with 5 object entries
    // and 4 component entries, a non-empty contour 4 is fatal.
    const size_t identity_count = std::min(lists.contour_object_ids.size(), lists.contour_component_ids.size());

    const DeviceEvaluation device(in, n, lists.contour_raycast_ms);
    // The candidate builder and the evaluator over a runtime list: the step's
    // own, or the one the direction optimiser hands over.
    const auto builder = [&](std::vector<PrpStandardContourRuntime>& rts) -> PrpCandidateBuilder {
        // Captures the runtime list by reference, so the list must outlive the returned builder.
        return [&in, &rts](const std::vector<uint32_t>& ids) {
            ScopedPRPProfile s("evaluate_current_runtime_directions.build_candidates");
            prp_build_candidates_for_contours(rts, ids, in.mesh, in.sim);
        };
    };
    const auto evaluator = [&](std::vector<PrpStandardContourRuntime>& rts) {
        return prp_device_combo_evaluator(device.context, rts);
    };
    // Makes a new builder and evaluator for whichever list the optimiser passes, since that list
    // need not be the step's own runtimes; the device context behind them stays the same.
    const PrpDirectionEvaluation reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                                  const std::vector<uint32_t>& ids) {
        ScopedPRPProfile s("evaluate_current_runtime_directions");
        evaluate_current_runtime_directions_template(rts, ids, false, builder(rts), evaluator(rts));
    };

    std::vector<uint32_t> batch;
    // The last batch may be short: with a chunk of 4 and 10 active contours, the batches hold 4, 4
    // and 2.
    for (size_t first = 0; first < active.size(); first += prp_chunk_task_count) {
        batch.assign(active.begin() + first,
                     active.begin() + std::min(active.size(), first + size_t(prp_chunk_task_count)));
        {
            ScopedPRPProfile s("build_standard_runtime");
            // Each task writes only the runtime of its own contour, so the parallel loop needs no
            // lock as long as active holds no contour twice.
            const auto build_standard_runtime_task = [&](uint32_t i) {
                build_standard_runtime(runtimes[batch[i]], batch[i], in, directions, identity_count);
            };
            CpuParallel::parallel_for(0, uint32_t(batch.size()), build_standard_runtime_task, 1);
        }
        {
            ScopedPRPProfile s("evaluate_current_runtime_directions");
            evaluate_current_runtime_directions_template(runtimes, batch, true, builder(runtimes), evaluator(runtimes));
        }
        // Has to come between evaluation and selection: it starts from the evaluated directions,
        // and its changes count only if the selection below still sees them.
        prp_optimize_runtime_directions(runtimes, batch, in.mesh, in.sim, params.PRP_direction_optimization_iterations,
                                        reevaluate);
        // The last argument is false for the first batch and true for later ones, which tells the
        // selection whether the pass is already under way.
        select_runtime_best_results(lists.contour_results, lists.contour_debug_infos, runtimes, batch, first != 0);
        {
            ScopedPRPProfile s("select_runtime_best_results.capture_pre_finalize_contour_merge");
            // Taken before the finalize step re-scores the hits, so the merge data reflects the
            // results as selected. Both arrays live outside the loop because the suppression needs
            // the entries of every batch.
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

    // Raised with max, so a higher stage from the caller is never lowered. The pipeline passes 2,
    // which becomes 4 here and 5 if a contour is suppressed.
    stage = std::max(stage, 4u);
    const std::vector<uint32_t> suppressed =
        prp_suppress_adjacent_contours(lists, merge_adjacency, merge_areas, active);
    for (const uint32_t c : suppressed) tavra::log_info("  Suppressed contour: {}", c);
    if (!suppressed.empty()) stage = std::max(stage, 5u);
}

}  // namespace qlt

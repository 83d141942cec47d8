/*
 * Carries out the parts of a pass that lie around the search. Before it, every contour gets a type
 * and a closed flag for each mesh side; after it, the results are logged, copied into the debug
 * maps, hashed and turned into response pairs. The contour index is the common key of
 * contour_infos, the results and the per-contour lists, so these must line up. The state passes
 * through the untangling data: classification fills contour_infos, which the fingerprint and the
 * debug export read, and the constraint step refills the response pair lists before uploading
 * them.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_pass_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/prp_debug_statistics.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_region_lists.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_pairs.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

uint32_t prp_classify_contours(const CollisionData<std::vector>& collision, UntanglingData<std::vector>& u,
                               const MeshData<std::vector>& mesh, uint32_t ef_count) {
    ScopedPRPProfile scope("classify_contours");
    // One byte per pair, because the parallel tasks write neighbouring elements at the same time.
    // A vector<bool> packs its flags into shared words, and those writes would race.
    std::vector<uint8_t> pair_boundary_edge_flags(ef_count, 0);
    const auto classify_contours_task = [&](uint32_t i) {
        const uint32_t e = collision.narrow_phase_list_ef_indices[i].x;
        // An edge with no face at all counts as a boundary edge too.
        pair_boundary_edge_flags[i] = mesh.edge_adj_faces[e].size() <= 1 ? 1 : 0;
    };
    // All flags must be ready before the contour loop, which reads them by pair index and not by
    // contour.
    CpuParallel::parallel_for(0, ef_count, classify_contours_task);
    uint32_t classified = 0;
    for (uint32_t c = 0; c < u.intersection_contours.size(); c++) {
        const std::vector<uint32_t>& pairs = u.intersection_contours[c];
        ContourInfo& info = u.contour_infos[c];
        // Besides returning the type, the call is handed this contour's loop_pair_boundary_flags,
        // which the P3 fingerprint hashes later.
        info.type = ContourType(classify_contour_type(collision.narrow_phase_list_ef, u.ef_pair_mesh_index,
                                                      u.ef_pair_adj_pairs_ext, pair_boundary_edge_flags,
                                                      info.loop_pair_boundary_flags, pairs, c));
        // Each side is judged by its own pairs only. Neighbour counts of 2, 2, 2 on side 0 make it
        // closed, while 2, 2, 1 leave it open, since the pair with a single neighbour is an end of
        // the chain.
        for (uint32_t s = 0; s < 2; s++) {
            // closed starts out true, so any is needed to keep a side without pairs from being
            // reported as closed.
            bool any = false, closed = true;
            for (const uint32_t p : pairs) {
                if (u.ef_pair_mesh_index[p] != s) continue;
                any = true;
                // Loop vertex pairs are exempt from the test, and only a count of exactly 1 opens
                // the side; a pair with no neighbours does not.
                if (!prp_is_loop_vertex_pair(collision.narrow_phase_list_ef[p]) && u.ef_pair_adj_pairs_ext[p].size() == 1)
                    closed = false;
            }
            info.mesh_closed[s] = any && closed;
        }
        // The comparison adds 1 for a classified contour and 0 for an Undefined one.
        classified += info.type != ContourType::Undefined;
    }
    return classified;
}

void prp_log_classification_fingerprint(const UntanglingData<std::vector>& u, uint32_t classified) {
    // The order of these words defines the hash, so moving a line changes the value for the same
    // data. The flag list feeds its own length, which keeps the flags of one contour apart from
    // the next one's.
    PrpFingerprint p3;
    p3.word(classified);
    for (const ContourInfo& info : u.contour_infos) {
        p3.word(int32_t(info.type));
        p3.word(uint32_t(info.mesh_closed[0]));
        p3.word(uint32_t(info.mesh_closed[1]));
        p3.list(info.loop_pair_boundary_flags);
    }
    prp_log_stage_fingerprint("P3_classify", p3.value());
}

void prp_write_pass_statistics(SceneParams& p, const MeshData<std::vector>& mesh, uint32_t ef_count, uint32_t n,
                               uint32_t classified, uint32_t loop_pairs) {
    auto& u = p.prp_debug_info.uint_stats;
    u["num_verts"] = mesh.num_verts;
    u["num_edges"] = mesh.num_edges;
    u["num_faces"] = mesh.num_faces;
    u["num_pairs"] = ef_count;
    u["num_contours"] = n;
    u["classified_contour_count"] = classified;
    u["num_loop_pairs"] = loop_pairs;
    // Repeats three of the counts above under second keys; both keys of a pair must get the same
    // value.
    u["contour_count"] = n;
    u["ef_pair_count"] = ef_count;
    u["loop_vertex_count"] = loop_pairs;
    // Also true for a pass without contours, where both counts are 0.
    p.prp_debug_info.bool_stats["all_contours_classifiable_into_7_types"] = classified == n;
    // Maps that are not emptied per pass keep older keys: these say which pass wrote the current ones.
    u["prp_pass_frame"] = p.current_frame;
    u["prp_pass_newton_iteration"] = p.current_nonlinear_iter;
}

std::vector<uint32_t> prp_active_contours(uint32_t contour_count, uint32_t process_count) {
    std::vector<uint32_t> active;
    // Yields the first min(contour_count, process_count) indices in ascending order: 5 contours
    // with a limit of 3 give 0, 1, 2, and 2 contours with a limit of 10 give 0, 1.
    for (uint32_t c = 0; c < contour_count && c < process_count; c++) active.push_back(c);
    return active;
}

namespace {

void log_pass_summary(const std::vector<PRPMinContourHitInfo>& results, const std::vector<uint32_t>& active,
                      std::string_view path, double search_ms) {
    tavra::log_info("End of ray-casting for all contours.");
    std::vector<uint32_t> rays;
    std::vector<std::string> objectives, costs, depths;
    for (const uint32_t c : active) {
        // results must hold an entry for every active index; there is no bounds check.
        const PRPMinContourHitInfo& r = results[c];
        rays.push_back(r.hit_count);
        // Logs the normalised objective, not the raw objective field that the fingerprints hash.
        objectives.push_back(fmt::format("{:.2e}", prp_normalized_objective(r)));
        costs.push_back(fmt::format("{:.2e}", r.cost));
        depths.push_back(fmt::format("{:.2e}", r.depth));
    }
    tavra::log_info("  Active contours = {}", active);
    tavra::log_info("  => Ray Count = {}", rays);
    tavra::log_info("  => Response Objectives = {}", fmt::join(objectives, ", "));
    tavra::log_info("  => Displacement Costs = {}", fmt::join(costs, ", "));
    tavra::log_info("  => Penetration Depths = {}", fmt::join(depths, ", "));
    tavra::log_info("  {} Total ray-casting time for all contours: {:.2f} ms", path, search_ms);
}

void export_pass_debug(SceneParams& params, const PrpPassLists& lists, const UntanglingData<std::vector>& u,
                       const std::vector<uint32_t>& active) {
    auto& maps = params.prp_debug_info;
    for (const uint32_t c : active) {
        // The debug records may be fewer than the contours, in which case the record is skipped.
        // The other per-contour lists read below have no such check and must cover every active
        // contour.
        if (c < lists.contour_debug_infos.size()) {
            const SceneParams::PRPDebugInfo& own = lists.contour_debug_infos[c];
            // Assignment replaces a key that is already present, so of two records with the same
            // key the later contour's value stays.
            for (const auto& [key, value] : own.bool_stats) maps.bool_stats[key] = value;
            for (const auto& [key, value] : own.uint_stats) maps.uint_stats[key] = value;
            for (const auto& [key, value] : own.float_stats) maps.float_stats[key] = value;
        }
        // Written after the contour's own record, so the evaluation summary wins where both use a
        // key.
        prp_write_contour_eval_debug(c, lists.contour_results[c], float(lists.contour_raycast_ms[c]),
                                     lists.contour_pair_counts[c], lists.contour_object_ids[c],
                                     lists.contour_component_ids[c], u.contour_infos[c].type);
    }
}

void log_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results) {
    // Covers all results, not just the active contours, so the hashes also depend on the entries
    // of contours that were not evaluated.
    const PrpResultFingerprints f = prp_result_fingerprints(results);
    prp_log_stage_fingerprint("P4a_eval_scalars", f.scalars);
    // Pairs each hash with its name by position; both arrays have 14 entries.
    for (size_t k = 0; k < f.fields.size(); k++)
        tavra::log_info("[DET] P4f_{} {:016x}", prp_result_fingerprint_fields[k], f.fields[k]);
    prp_log_stage_fingerprint("P4b_eval_hitlists", f.hit_lists);
    prp_log_stage_fingerprint("P4c_canonical_hitsets", f.canonical_hit_sets);
}

}  // namespace

void prp_report_pass_results(SceneParams& params, const PrpPassLists& lists, const UntanglingData<std::vector>& u,
                             const std::vector<uint32_t>& active, std::string_view path, double search_ms) {
    // This check is the prp_debug test that prp_write_contour_eval_debug leaves to its callers.
    if (params.prp_debug) export_pass_debug(params, lists, u, active);
    log_pass_summary(lists.contour_results, active, path, search_ms);
    if (params.prp_debug) log_result_fingerprints(lists.contour_results);
}

void prp_construct_constraints(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                               CollisionData<tavra::compute::Buffer>* collision_device,
                               CollisionData<std::vector>* collision, UntanglingData<std::vector>* untangling,
                               const MeshData<std::vector>* mesh, const std::vector<PRPMinContourHitInfo>& results,
                               const std::vector<tavra::float3>& face_normals,
                               const std::vector<tavra::float3>& edge_normals,
                               const std::vector<tavra::float3>& vert_normals, bool debug) {
    UntanglingData<std::vector>& u = *untangling;
    // Both lists are emptied together, so that no response pair of an earlier pass is uploaded or
    // reaches the region lists again.
    u.target_point_template_pairs.clear();
    u.target_point_template_pairs_indices.clear();
    {
        ScopedPRPProfile s("construct_constraints");
        make_response_from_min_hitinfo(u.target_point_template_pairs, u.target_point_template_pairs_indices, mesh,
                                       face_normals, edge_normals, vert_normals, results);
        // Hashes the pairs as they were built, before the upload.
        if (debug) prp_log_stage_fingerprint("P5_response_pairs", prp_response_pairs_fingerprint(u));
        upload_response_pairs_to_gpu(device, stream, untangling, collision, collision_device);
    }
    // Reads the same pair lists, so it must follow their construction. It runs after the inner
    // scope has closed, so its time counts only towards the scopes around it.
    host_apply_untangling_constraint(u.target_point_template_pairs, u.target_point_template_pairs_indices,
                                     collision->narrow_phase_list_ef_indices, mesh, untangling);
}

}  // namespace qlt

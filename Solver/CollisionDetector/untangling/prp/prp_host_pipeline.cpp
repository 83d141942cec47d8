#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "Solver/CollisionDetector/untangling/prp/prp_debug_statistics.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_region_lists.h"
#include "Solver/CollisionDetector/untangling/prp/response/prp_response_pairs.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using RayCasting::HitInfo;

// The contour classes, their loop-vertex boundary bytes and mesh_closed.
uint32_t classify_contours(const CollisionData<std::vector>& collision, UntanglingData<std::vector>& u,
                           const MeshData<std::vector>& mesh, uint32_t ef_count) {
    ScopedPRPProfile scope("classify_contours");
    std::vector<uint8_t> pair_boundary_edge_flags(ef_count, 0);
    const auto classify_contours_task = [&](uint32_t i) {
        const uint32_t e = collision.narrow_phase_list_ef_indices[i].x;
        pair_boundary_edge_flags[i] = mesh.edge_adj_faces[e].size() <= 1 ? 1 : 0;
    };
    CpuParallel::parallel_for(0, ef_count, classify_contours_task);
    uint32_t classified = 0;
    for (uint32_t c = 0; c < u.intersection_contours.size(); c++) {
        const std::vector<uint32_t>& pairs = u.intersection_contours[c];
        ContourInfo& info = u.contour_infos[c];
        info.type = ContourType(classify_contour_type(collision.narrow_phase_list_ef, u.ef_pair_mesh_index,
                                                      u.ef_pair_adj_pairs_ext, pair_boundary_edge_flags,
                                                      info.loop_pair_boundary_flags, pairs, c));
        for (uint32_t s = 0; s < 2; s++) {
            bool any = false, closed = true;
            for (const uint32_t p : pairs) {
                if (u.ef_pair_mesh_index[p] != s) continue;
                any = true;
                if (!prp_is_loop_vertex_pair(collision.narrow_phase_list_ef[p]) && u.ef_pair_adj_pairs_ext[p].size() == 1)
                    closed = false;
            }
            info.mesh_closed[s] = any && closed;
        }
        classified += info.type != ContourType::Undefined;
    }
    return classified;
}

void write_pass_statistics(SceneParams& p, const MeshData<std::vector>& mesh, uint32_t ef_count, uint32_t n,
                           uint32_t classified, uint32_t loop_pairs) {
    auto& u = p.prp_debug_info.uint_stats;
    u["num_verts"] = mesh.num_verts;
    u["num_edges"] = mesh.num_edges;
    u["num_faces"] = mesh.num_faces;
    u["num_pairs"] = ef_count;
    u["num_contours"] = n;
    u["classified_contour_count"] = classified;
    u["num_loop_pairs"] = loop_pairs;
    u["contour_count"] = n;
    u["ef_pair_count"] = ef_count;
    u["loop_vertex_count"] = loop_pairs;
    p.prp_debug_info.bool_stats["all_contours_classifiable_into_7_types"] = classified == n;
    // Maps that are not emptied per pass keep older keys: these say which pass wrote the current ones.
    u["prp_pass_frame"] = p.current_frame;
    u["prp_pass_newton_iteration"] = p.current_nonlinear_iter;
}

// The summary of the active contours' results, then the search time.
void log_summary(const std::vector<PRPMinContourHitInfo>& results, uint32_t process_count, double search_ms) {
    std::vector<uint32_t> active, rays;
    std::vector<std::string> objectives, costs, depths;
    for (uint32_t j = 0; j < results.size() && j < process_count; j++) {
        const PRPMinContourHitInfo& r = results[j];
        active.push_back(j);
        rays.push_back(r.hit_count);
        objectives.push_back(fmt::format("{:.2e}", prp_normalized_objective(r)));
        costs.push_back(fmt::format("{:.2e}", r.cost));
        depths.push_back(fmt::format("{:.2e}", r.depth));
    }
    tavra::log_info("  Active contours = {}", active);
    tavra::log_info("  => Ray Count = {}", rays);
    tavra::log_info("  => Response Objectives = {}", fmt::join(objectives, ", "));
    tavra::log_info("  => Displacement Costs = {}", fmt::join(costs, ", "));
    tavra::log_info("  => Penetration Depths = {}", fmt::join(depths, ", "));
    tavra::log_info("  CPU Total ray-casting time for all contours: {:.2f} ms", search_ms);
}

// One field of the evaluation row, in its fingerprint form.
void feed_result_field(PrpFingerprint& f, const PRPMinContourHitInfo& r, size_t field) {
    switch (field) {
        case 0: f.word(r.contour_idx); break;
        case 1: f.word(r.combo_idx); break;
        case 2: f.bytes(r.sep_dir); break;
        case 3: f.bytes(r.depth); break;
        case 4: f.bytes(r.volume); break;
        case 5: f.bytes(r.objective); break;
        case 6: f.bytes(r.area); break;
        case 7: f.bytes(r.cost); break;
        case 8: f.word(r.hit_count); break;
        case 9: f.word(r.unculled); break;
        case 10: f.word(r.kring_src); break;
        case 11: f.word(r.kring_dst); break;
        case 12: f.word(uint32_t(r.eligible)); break;
        default: f.word(uint32_t(r.terminal)); break;
    }
}

}  // namespace

void PrpFingerprint::add(const void* data, size_t n) { h = ef_order::fnv1a(h, data, n); }

PrpResultFingerprints prp_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results) {
    PrpFingerprint scalars, hit_lists, canonical;
    std::array<PrpFingerprint, 14> fields;
    std::vector<HitInfo> sorted;
    for (const PRPMinContourHitInfo& r : results) {
        for (size_t k = 0; k < fields.size(); k++) {
            feed_result_field(scalars, r, k);
            feed_result_field(fields[k], r, k);
        }
        hit_lists.list(r.hits);
        sorted = r.hits;
        sort_hits_canonical(sorted);
        canonical.list(sorted);
    }
    PrpResultFingerprints out;
    out.scalars = scalars.value();
    for (size_t k = 0; k < fields.size(); k++) out.fields[k] = fields[k].value();
    out.hit_lists = hit_lists.value();
    out.canonical_hit_sets = canonical.value();
    return out;
}

void host_resolve_intersections_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                    CollisionData<tavra::compute::Buffer>* collision_device,
                                    CollisionData<std::vector>* collision, UntanglingData<std::vector>* untangling,
                                    MeshData<std::vector>* mesh, SimulationData<std::vector>* sim) {
    reset_prp_profile_stats();
    {
        ScopedPRPProfile total("total");
        SceneParams& params = *get_scene_params();
        const bool debug = params.prp_debug;
        if (debug) {
            params.prp_debug_info.bool_stats.clear();
            params.prp_debug_info.uint_stats.clear();
            params.prp_debug_info.float_stats.clear();
        }
        UntanglingData<std::vector>& u = *untangling;
        const uint32_t ef_count = collision->narrow_phase_collision_count[1];
        std::vector<tavra::float3> face_normals(mesh->num_faces), edge_normals(mesh->num_edges),
            vert_normals(mesh->num_verts);
        prp_compute_host_normals(mesh, sim, face_normals, edge_normals, vert_normals);
        {
            ScopedPRPProfile s("build_intersection_contours");
            intersection_contour_construction_from_ext_adjacent(untangling, collision);
        }
        const uint32_t n = uint32_t(u.intersection_contours.size());
        if (debug) prp_log_stage_fingerprint("P2_contours", prp_contours_fingerprint(u, ef_count));
        u.contour_infos.resize(n);
        const uint32_t classified = classify_contours(*collision, u, *mesh, ef_count);
        if (debug) {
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
        const uint32_t loop_pairs = uint32_t(u.loop_vertex_pairs.size());
        tavra::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", ef_count, n,
                        classified, loop_pairs);
        if (debug || params.collect_iteration_debug)
            write_pass_statistics(params, *mesh, ef_count, n, classified, loop_pairs);
        u.target_point_template_pairs.clear();
        u.target_point_template_pairs_indices.clear();

        PrpPassHierarchies hierarchies;
        std::vector<std::vector<uint32_t>> vert_boundary_keys;
        prp_build_vertex_boundary_flags(collision, untangling, mesh, vert_boundary_keys);
        PrpPassLists lists(u, debug && n > 0);
        const PrpContourSearchInputs inputs{collision,           untangling,    mesh,          sim,
                                            &vert_boundary_keys, &face_normals, &edge_normals, &vert_normals};
        const auto t0 = std::chrono::steady_clock::now();
        find_contours_hits_batched(inputs, lists, hierarchies);
        const double search_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        if (debug) {
            auto& maps = params.prp_debug_info;
            for (uint32_t j = 0; j < n && j < params.untangling_process_contours_count; j++) {
                if (j < lists.contour_debug_infos.size()) {
                    const SceneParams::PRPDebugInfo& own = lists.contour_debug_infos[j];
                    for (const auto& [key, value] : own.bool_stats) maps.bool_stats[key] = value;
                    for (const auto& [key, value] : own.uint_stats) maps.uint_stats[key] = value;
                    for (const auto& [key, value] : own.float_stats) maps.float_stats[key] = value;
                }
                prp_write_contour_eval_debug(j, lists.contour_results[j], float(lists.contour_raycast_ms[j]),
                                             lists.contour_pair_counts[j], lists.contour_object_ids[j],
                                             lists.contour_component_ids[j], u.contour_infos[j].type);
            }
        }
        tavra::log_info("End of ray-casting for all contours.");
        log_summary(lists.contour_results, params.untangling_process_contours_count, search_ms);
        if (debug) {
            const PrpResultFingerprints f = prp_result_fingerprints(lists.contour_results);
            prp_log_stage_fingerprint("P4a_eval_scalars", f.scalars);
            for (size_t k = 0; k < f.fields.size(); k++)
                tavra::log_info("[DET] P4f_{} {:016x}", prp_result_fingerprint_fields[k], f.fields[k]);
            prp_log_stage_fingerprint("P4b_eval_hitlists", f.hit_lists);
            prp_log_stage_fingerprint("P4c_canonical_hitsets", f.canonical_hit_sets);
        }
        {
            ScopedPRPProfile s("construct_constraints");
            make_response_from_min_hitinfo(u.target_point_template_pairs, u.target_point_template_pairs_indices, mesh,
                                           face_normals, edge_normals, vert_normals, lists.contour_results);
            if (debug) prp_log_stage_fingerprint("P5_response_pairs", prp_response_pairs_fingerprint(u));
            upload_response_pairs_to_gpu(device, stream, untangling, collision, collision_device);
        }
        host_apply_untangling_constraint(u.target_point_template_pairs, u.target_point_template_pairs_indices,
                                         collision->narrow_phase_list_ef_indices, mesh, untangling);
    }
    dump_prp_profile_stats_to_json(prp_profile_file_path(prp_profile_cpu_stem));
}

}  // namespace qlt

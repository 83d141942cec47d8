/*
 * Stores evaluation results of PRP contours as named debug values, split into bool, uint and float
 * maps whose keys start with "prp.c", the contour index and a dot. One function records a single
 * result per contour directly in the scene's debug info. The other writes the candidate filtering
 * and every combo of a runtime into the record it is given, and only while prp_debug is on. Values
 * are assigned by key, so writing a contour again replaces equal keys but does not remove keys
 * that the new call leaves out.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_debug_statistics.h"

#include <fmt/format.h>

#include <algorithm>

namespace qlt {

namespace {

using Info = SceneParams::PRPDebugInfo;

// Stores the flag in both maps, as a bool and as 0 or 1, so that it can also be read among the
// counters.
void set_flag(Info& info, const std::string& key, bool value) {
    info.bool_stats[key] = value;
    info.uint_stats[key] = value ? 1u : 0u;
}

// The two evaluation blocks of one combo ("eval." and "opt_eval.").
void write_combo_block(Info& info, const std::string& b, const PRPMinContourHitInfo& rec, bool present) {
    set_flag(info, b + "present", present);
    // Tests presence first, so a record that is not present reports no valid hits whatever it
    // contains.
    set_flag(info, b + "has_valid_hits", present && prp_has_valid_hits(rec));
    // An absent block consists of the two flags above; its other keys are not written as zeros.
    if (!present) return;
    auto& u = info.uint_stats;
    auto& f = info.float_stats;
    auto& bo = info.bool_stats;
    u[b + "hit_count"] = rec.hit_count;
    u[b + "unculled_hit_count"] = rec.unculled;
    u[b + "opt_iter_count"] = rec.opt_iter_count;
    u[b + "opt_accepted_count"] = rec.opt_accepted_count;
    set_flag(info, b + "self_collision_flipped", rec.self_collision_flipped);
    f[b + "penetration_depth"] = rec.depth;
    f[b + "penetration_volume"] = rec.volume;
    // The objective is stored under two keys, here and in the next line, and both must stay equal.
    f[b + "penetration_objective"] = rec.objective;
    f[b + "response_objective"] = rec.objective;
    f[b + "displacement_cost"] = rec.cost;
    u[b + "covered_anchor_count"] = rec.covered_anchor_count;
    u[b + "boundary_anchor_count"] = rec.boundary_anchor_count;
    // These four go to the bool map alone, unlike the flags written with set_flag.
    bo[b + "response_eligible"] = rec.eligible;
    bo[b + "frontier_converged"] = rec.frontier_converged;
    bo[b + "full_mesh_evaluated"] = rec.full_mesh_evaluated;
    bo[b + "full_contour_coverage"] = prp_has_full_coverage(rec);
    u[b + "expansion_level_count"] = rec.expansion_level_count;
    u[b + "evaluated_kring_src"] = rec.kring_src;
    u[b + "evaluated_kring_dst"] = rec.kring_dst;
    u[b + "max_frontier_hop_src"] = rec.max_frontier_hop_src;
    u[b + "max_frontier_hop_dst"] = rec.max_frontier_hop_dst;
    f[b + "best_direction.x"] = rec.sep_dir.x;
    f[b + "best_direction.y"] = rec.sep_dir.y;
    f[b + "best_direction.z"] = rec.sep_dir.z;
}

}  // namespace

// Changes s in place and returns it so that the caller can append: "7" becomes "prp.c7", and
// adding a dot gives "prp.c7.".
std::string& prp_contour_key_prefix(std::string& s) {
    s.insert(0, "prp.c");
    return s;
}

void prp_write_contour_eval_debug(uint32_t contour, const PRPMinContourHitInfo& r, float raycast_ms,
                                  uint32_t contour_ef_pair_count, const std::array<uint32_t, 2>& object_ids,
                                  const std::array<uint32_t, 2>& component_ids, ContourType contour_type) {
    // Always targets the scene's own record and does not look at prp_debug, unlike
    // export_runtime_combo_debug.
    Info& info = get_scene_params()->prp_debug_info;
    auto& u = info.uint_stats;
    auto& f = info.float_stats;
    std::string p = std::to_string(contour);
    prp_contour_key_prefix(p) += '.';
    u[p + "eval.best_combo"] = r.combo_idx;
    u[p + "eval.hit_count"] = r.hit_count;
    u[p + "eval.unculled_hit_count"] = r.unculled;
    f[p + "eval.penetration_depth"] = r.depth;
    f[p + "eval.penetration_volume"] = r.volume;
    f[p + "eval.penetration_objective"] = r.objective;
    f[p + "eval.response_objective"] = r.objective;
    f[p + "eval.coverage"] = r.coverage;
    u[p + "eval.covered_anchor_count"] = r.covered_anchor_count;
    u[p + "eval.boundary_anchor_count"] = r.boundary_anchor_count;
    f[p + "eval.raycast_ms"] = raycast_ms;
    f[p + "eval.displacement_cost"] = r.cost;
    u[p + "meta.contour_ef_pair_count"] = contour_ef_pair_count;
    u[p + "meta.object_id0"] = object_ids[0];
    u[p + "meta.object_id1"] = object_ids[1];
    // Two sides without a component label would compare equal, so 0xFFFFFFFF is excluded. Objects
    // (2, 2) with components (5, 5) count as self-intersection, with components (5, 6) they do
    // not.
    info.bool_stats[p + "meta.is_self_intersection"] =
        object_ids[0] == object_ids[1] && component_ids[0] != 0xFFFFFFFFu && component_ids[0] == component_ids[1];
    u[p + "contour_type"] = uint32_t(contour_type);
    f[p + "opt.best_direction.x"] = r.sep_dir.x;
    f[p + "opt.best_direction.y"] = r.sep_dir.y;
    f[p + "opt.best_direction.z"] = r.sep_dir.z;
}

void export_runtime_combo_debug(const PrpStandardContourRuntime& r, Info& info) {
    const SceneParams& params = *get_scene_params();
    // The switch and the settings below come from the scene parameters, even when info is some
    // other record.
    if (!params.prp_debug) return;
    auto& u = info.uint_stats;
    auto& f = info.float_stats;
    auto& bo = info.bool_stats;
    std::string p = std::to_string(r.contour_idx);
    prp_contour_key_prefix(p) += '.';
    // The loop at the end indexes combo_results and combo_present up to this count, so both must
    // still be as long as combo_dirs, as prp_initialize_runtime_combo_state leaves them.
    const uint32_t combos = uint32_t(r.combo_dirs.size());
    u[p + "combo_count"] = combos;

    const std::string in = p + "intrinsic_contour_side_candidates.";
    bo[in + "use_rest_geodesic_distance"] = params.PRP_use_rest_geodesic_distance_for_intrinsic_candidates;
    bo[in + "use_blended_coordinates"] = params.PRP_use_blended_intrinsic_coordinates;
    f[in + "blend_weight"] = params.PRP_intrinsic_blend_weight;
    set_flag(info, in + "enabled", params.PRP_use_intrinsic_contour_side_candidates);
    set_flag(info, in + "applied", r.intrinsic_applied);
    set_flag(info, in + "use_deformed_boundary_distance",
             params.PRP_use_deformed_boundary_distance_for_intrinsic_candidates);
    // Merges the two sides into the smaller minimum and the larger maximum. A side that reached
    // nothing holds 0, which makes the merged minimum 0 as well.
    f[in + "min_boundary_separation"] = std::min(r.min_boundary_separation[0], r.min_boundary_separation[1]);
    f[in + "max_boundary_separation"] = std::max(r.max_boundary_separation[0], r.max_boundary_separation[1]);
    for (uint32_t s = 0; s < 2; s++) {
        const std::string role = fmt::format("{}role{}.", in, s);
        const uint32_t queries = uint32_t(r.deformed_dist_cache[s].size());
        const uint32_t shortened = uint32_t(r.deformed_shortened[s].size());
        u[role + "vertex_count_before"] = r.vertex_count_before[s];
        u[role + "edge_count_before"] = r.edge_count_before[s];
        u[role + "face_count_before"] = r.face_count_before[s];
        // The counts after filtering are the list sizes at the moment of the call, so the export
        // has to run once the candidate lists are final.
        u[role + "vertex_count_after"] = uint32_t(r.candidate_verts[s].size());
        u[role + "edge_count_after"] = uint32_t(r.candidate_edges[s].size());
        u[role + "face_count_after"] = uint32_t(r.candidate_faces[s].size());
        u[role + "deformed_distance_query_count"] = queries;
        u[role + "deformed_distance_shortened_count"] = shortened;
        // Three shortened distances out of 12 queries give 0.25. With no queries the ratio,
        // minimum and maximum are all written as 0, which avoids dividing by zero and ignores
        // whatever extremes the runtime holds.
        f[role + "deformed_distance_shortened_ratio"] = queries == 0 ? 0.0f : float(shortened) / float(queries);
        f[role + "deformed_distance_min"] = queries == 0 ? 0.0f : r.deformed_distance_min[s];
        f[role + "deformed_distance_max"] = queries == 0 ? 0.0f : r.deformed_distance_max[s];
    }
    for (uint32_t k = 0; k < combos; k++) {
        const std::string c = fmt::format("{}combo{}.", p, k);
        const PRPMinContourHitInfo& rec = r.combo_results[k];
        set_flag(info, c + "opt_selected", rec.opt_iter_count != 0);
        u[c + "opt_iter_count"] = rec.opt_iter_count;
        u[c + "opt_accepted_count"] = rec.opt_accepted_count;
        // A combo beyond the end of objective_pruned counts as not pruned.
        set_flag(info, c + "objective_pruned", k < r.objective_pruned.size() && r.objective_pruned[k] != 0);
        // Both blocks are written from the same record and differ only in when they are present. A
        // combo with 5 optimisation iterations and none accepted has opt_selected true but
        // opt_eval.present false.
        write_combo_block(info, c + "eval.", rec, r.combo_present[k] != 0);
        write_combo_block(info, c + "opt_eval.", rec, rec.opt_accepted_count != 0);
    }
}

}  // namespace qlt

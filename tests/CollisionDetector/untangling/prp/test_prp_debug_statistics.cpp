// PRP debug statistics: the evaluation summary keys of one contour, the
// runtime and combo export with its present / absent blocks and its zero
// statistics for sides without queries, and the key prefix.
#include <gtest/gtest.h>

#include <set>

#include "Solver/CollisionDetector/untangling/prp/prp_debug_statistics.h"

namespace qlt {
namespace {

// The member initialiser builds a fresh SceneParams before the constructor body registers it
// through set_scene_params_ptr. The calls under test take no params argument, so a test must
// create this object first and keep it alive while it calls them and reads live.params.
struct DebugParams {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    DebugParams() { set_scene_params_ptr(params); }
};

// The key names below prefix, without it, in one map.
template <typename Map>
std::set<std::string> names_under(const Map& map, const std::string& prefix) {
    std::set<std::string> out;
    // With start position 0, rfind can match only at index 0, which makes this a starts-with test.
    // For the prefix "prp.c3.combo0.eval." the key "prp.c3.combo0.eval.present" yields "present",
    // while "prp.c3.combo0.opt_eval.present" is skipped.
    for (const auto& [key, value] : map)
        if (key.rfind(prefix, 0) == 0) out.insert(key.substr(prefix.size()));
    return out;
}

TEST(PrpDebugStatistics, ContourEvaluationSummary) {
    DebugParams live;
    PRPMinContourHitInfo r;
    // The hit counts differ from each other, and so do depth, volume and objective, so a value
    // written under a neighbouring key fails its check.
    r.combo_idx = 4, r.hit_count = 7, r.unculled = 9, r.depth = 0.5f, r.volume = 0.25f, r.objective = 0.125f;
    r.coverage = 0.75f, r.covered_anchor_count = 3, r.boundary_anchor_count = 4, r.cost = 2.0f;
    r.sep_dir = tavra::float3{0.0f, 0.6f, 0.8f};
    // The two object ids are equal and so are the two component ids, which is the case that must
    // count as a self-intersection.
    prp_write_contour_eval_debug(12, r, 1.5f, 4, {2, 2}, {5, 5}, ContourType::BLI);
    // These are references into the live record, so they also show the keys that the later calls
    // for contours 3 and 4 add.
    const auto& m = live.params->prp_debug_info;
    const auto& u = m.uint_stats;
    const auto& f = m.float_stats;
    EXPECT_EQ(u.at("prp.c12.eval.best_combo"), 4u);
    EXPECT_EQ(u.at("prp.c12.eval.hit_count"), 7u);
    EXPECT_EQ(u.at("prp.c12.eval.unculled_hit_count"), 9u);
    EXPECT_EQ(f.at("prp.c12.eval.penetration_depth"), 0.5f);
    EXPECT_EQ(f.at("prp.c12.eval.penetration_volume"), 0.25f);
    EXPECT_EQ(f.at("prp.c12.eval.penetration_objective"), 0.125f);
    // The response objective repeats r.objective, so both keys carry 0.125.
    EXPECT_EQ(f.at("prp.c12.eval.response_objective"), 0.125f);
    EXPECT_EQ(f.at("prp.c12.eval.coverage"), 0.75f);
    EXPECT_EQ(u.at("prp.c12.eval.covered_anchor_count"), 3u);
    EXPECT_EQ(u.at("prp.c12.eval.boundary_anchor_count"), 4u);
    EXPECT_EQ(f.at("prp.c12.eval.raycast_ms"), 1.5f);
    EXPECT_EQ(f.at("prp.c12.eval.displacement_cost"), 2.0f);
    EXPECT_EQ(u.at("prp.c12.meta.contour_ef_pair_count"), 4u);
    EXPECT_EQ(u.at("prp.c12.meta.object_id0"), 2u);
    EXPECT_EQ(u.at("prp.c12.meta.object_id1"), 2u);
    EXPECT_TRUE(m.bool_stats.at("prp.c12.meta.is_self_intersection"));
    // The contour type is exported as its number, so renumbering ContourType would break this
    // line.
    EXPECT_EQ(u.at("prp.c12.contour_type"), 4u);
    EXPECT_EQ(f.at("prp.c12.opt.best_direction.y"), 0.6f);
    EXPECT_EQ(f.at("prp.c12.opt.best_direction.z"), 0.8f);
    // The lookups above cover nineteen keys: nine uint, nine float and one bool. The total of 20
    // pins the size of one contour's record, and it has to be taken before contours 3 and 4 write
    // into the same maps.
    EXPECT_EQ(u.size() + f.size() + m.bool_stats.size(), 20u);

    // One object with unresolved components, or two objects: not a self-intersection.
    prp_write_contour_eval_debug(3, r, 0.0f, 1, {2, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}, ContourType::Closed);
    // Here the components agree (0 and 0) but the objects differ, so equal components alone must
    // not set the flag.
    prp_write_contour_eval_debug(4, r, 0.0f, 1, {1, 2}, {0, 0}, ContourType::Closed);
    EXPECT_FALSE(m.bool_stats.at("prp.c3.meta.is_self_intersection"));
    EXPECT_FALSE(m.bool_stats.at("prp.c4.meta.is_self_intersection"));

    std::string s = "12";
    // Comparing addresses shows that the prefix is put into the caller's own string and that the
    // same string is returned, not a copy.
    EXPECT_EQ(&prp_contour_key_prefix(s), &s);
    EXPECT_EQ(s, "prp.c12");
}

TEST(PrpDebugStatistics, RuntimeAndComboExport) {
    DebugParams live;
    PrpStandardContourRuntime r;
    r.contour_idx = 3;
    r.intrinsic_applied = true;
    r.min_boundary_separation = {0.5f, 0.25f};
    r.max_boundary_separation = {1.0f, 2.0f};
    r.vertex_count_before = {10, 11};
    r.candidate_verts[0] = {1, 2, 3};
    // Two cached distances and one shortened vertex on side 0 must give a query count of 2 and a
    // shortened ratio of 1 / 2 = 0.5.
    r.deformed_dist_cache[0] = {{1, 0.5f}, {2, 0.75f}};
    r.deformed_shortened[0] = {2};
    // Side 1 has no cached distances and holds FLT_MAX as its minimum, the value that must not
    // reach the export.
    r.deformed_distance_min = {0.5f, FLT_MAX};
    r.deformed_distance_max = {0.75f, 0.0f};
    r.combo_dirs.resize(2);
    r.combo_present = {1, 0};
    // The pruned list is shorter than the combo list, so the export has to check its length before
    // it reads the entry of combo 1.
    r.objective_pruned = {0};
    r.combo_results.resize(2);
    r.combo_results[0].hits.resize(1);
    r.combo_results[0].hit_count = 1;
    r.combo_results[0].eligible = true;
    r.combo_results[0].covered_anchor_count = r.combo_results[0].boundary_anchor_count = 2;
    r.combo_results[0].coverage = 1.0f;
    r.combo_results[0].opt_iter_count = 2;
    r.combo_results[0].opt_accepted_count = 1;
    r.combo_results[0].kring_src = 6;

    SceneParams::PRPDebugInfo info;
    // The flag prp_debug has not been set yet, so this call must leave all three maps empty. The
    // same record is then filled by the second call, which is why the order matters.
    export_runtime_combo_debug(r, info);
    EXPECT_TRUE(info.uint_stats.empty() && info.float_stats.empty() && info.bool_stats.empty()) << "prp_debug off";
    live.params->prp_debug = true;
    export_runtime_combo_debug(r, info);
    EXPECT_TRUE(live.params->prp_debug_info.uint_stats.empty()) << "only the given record is written";
    const auto& u = info.uint_stats;
    const auto& f = info.float_stats;
    const auto& b = info.bool_stats;
    EXPECT_EQ(u.at("prp.c3.combo_count"), 2u);
    const std::string in = "prp.c3.intrinsic_contour_side_candidates.";
    EXPECT_TRUE(b.at(in + "applied"));
    // Flags are stored twice, as a bool and as a 0 or 1 in the uint map.
    EXPECT_EQ(u.at(in + "applied"), 1u);
    EXPECT_TRUE(b.at(in + "enabled") && b.at(in + "use_rest_geodesic_distance") && b.at(in + "use_deformed_boundary_distance"));
    EXPECT_FALSE(b.at(in + "use_blended_coordinates"));
    EXPECT_EQ(f.at(in + "blend_weight"), 0.5f);
    // The exported minimum is the smaller of 0.5 and 0.25, and the maximum below is the larger of
    // 1.0 and 2.0.
    EXPECT_EQ(f.at(in + "min_boundary_separation"), 0.25f);
    EXPECT_EQ(f.at(in + "max_boundary_separation"), 2.0f);
    EXPECT_EQ(u.at(in + "role0.vertex_count_before"), 10u);
    EXPECT_EQ(u.at(in + "role0.vertex_count_after"), 3u);
    EXPECT_EQ(u.at(in + "role0.deformed_distance_query_count"), 2u);
    EXPECT_EQ(u.at(in + "role0.deformed_distance_shortened_count"), 1u);
    EXPECT_EQ(f.at(in + "role0.deformed_distance_shortened_ratio"), 0.5f);
    EXPECT_EQ(f.at(in + "role0.deformed_distance_min"), 0.5f);
    EXPECT_EQ(f.at(in + "role0.deformed_distance_max"), 0.75f);
    for (const char* k : {"shortened_ratio", "min", "max"})
        EXPECT_EQ(f.at(in + "role1.deformed_distance_" + k), 0.0f) << "no queries on side 1";

    // Combo 0: evaluated and optimised; combo 1: never evaluated.
    EXPECT_TRUE(b.at("prp.c3.combo0.opt_selected"));
    EXPECT_EQ(u.at("prp.c3.combo0.opt_accepted_count"), 1u);
    EXPECT_FALSE(b.at("prp.c3.combo1.objective_pruned")) << "beyond the pruned list";
    EXPECT_TRUE(b.at("prp.c3.combo0.eval.has_valid_hits"));
    EXPECT_EQ(u.at("prp.c3.combo0.eval.evaluated_kring_src"), 6u);
    EXPECT_TRUE(b.at("prp.c3.combo0.eval.full_contour_coverage"));
    const std::set<std::string> full = names_under(u, "prp.c3.combo0.eval.");
    EXPECT_EQ(full, names_under(u, "prp.c3.combo0.opt_eval.")) << "accepted once: both blocks";
    EXPECT_EQ(full.size(), 14u);
    EXPECT_EQ(names_under(f, "prp.c3.combo0.eval.").size(), 8u);
    for (const char* block : {"prp.c3.combo1.eval.", "prp.c3.combo1.opt_eval."}) {
        // A block without a result still writes its two flags in both maps, so a reader can tell
        // an absent evaluation from a missing export.
        EXPECT_EQ(names_under(u, block), (std::set<std::string>{"has_valid_hits", "present"})) << block;
        EXPECT_EQ(names_under(b, block), (std::set<std::string>{"has_valid_hits", "present"})) << block;
        EXPECT_TRUE(names_under(f, block).empty());
        EXPECT_FALSE(b.at(std::string(block) + "present"));
    }

    // A runtime without combos: the counts and intrinsic groups, no combo group.
    SceneParams::PRPDebugInfo bare;
    // The flag prp_debug is still on here, so whatever is missing from this record is missing
    // because there are no combos.
    PrpStandardContourRuntime none;
    none.contour_idx = 8;
    export_runtime_combo_debug(none, bare);
    EXPECT_EQ(bare.uint_stats.at("prp.c8.combo_count"), 0u);
    EXPECT_EQ(bare.uint_stats.count("prp.c8.intrinsic_contour_side_candidates.role1.face_count_after"), 1u);
    // The dots on both sides matter: "prp.c8.combo_count" is a legal key and does not contain
    // ".combo0.".
    for (const auto& [key, value] : bare.uint_stats) EXPECT_EQ(key.find(".combo0."), std::string::npos) << key;
}

}  // namespace
}  // namespace qlt

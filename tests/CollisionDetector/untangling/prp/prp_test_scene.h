#pragma once
// The PRP tests' view of a shared untangling scene: the scene's EF pairs
// detected, preprocessed and grouped into contours on a rig, and runtimes
// initialised for its contours.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_normals.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_runtime_setup.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt::prp_test {

struct Scene {
    untangling_test::Rig rig;

    // The candidates of the detection: every edge-face pair, or those that
    // `candidates` puts into the rig (for meshes too large for every pair).
    explicit Scene(MeshData<std::vector> md, uint32_t ef_capacity = 1024,
                   const std::function<void(untangling_test::Rig&)>& candidates = {})
        : rig(std::move(md), ef_capacity) {
        if (candidates) {
            candidates(rig);
            rig.detect();
            rig.resolver.download_intersection_list(rig.stream);
            rig.resolver.host_preprocess_ef_pairs(rig.device, rig.stream);
        } else {
            rig.detect_and_preprocess();
        }
        intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    }
    const std::vector<std::vector<uint32_t>>& contours() const { return rig.host_untangling.intersection_contours; }
    uint32_t contour_count() const { return uint32_t(contours().size()); }

    // Runtime of contour c with the given directions as its combos.
    PrpStandardContourRuntime runtime(uint32_t c, const std::vector<tavra::float3>& dirs) {
        PrpStandardContourRuntime r;
        const PrpRaycastingDirections provider = [&](const auto&, const auto&, const auto&) { return dirs; };
        prp_initialize_runtime_identity_and_geometry(r, c, contours()[c], &rig.host_collision, &rig.host_untangling,
                                                     &rig.host_mesh, provider, nullptr, nullptr, nullptr);
        return r;
    }
    std::vector<PrpStandardContourRuntime> runtimes(const std::vector<tavra::float3>& dirs) {
        std::vector<PrpStandardContourRuntime> out;
        for (uint32_t c = 0; c < contour_count(); c++) out.push_back(runtime(c, dirs));
        return out;
    }
};

// Runtimes of every contour of a scene with their hierarchies (in the dense
// form unless told otherwise), and what the evaluator reads: normals and boundary keys of the current positions, empty
// buckets and the per-contour timings.
struct Evaluation {
    Scene& scene;
    PrpPassHierarchies hierarchies;
    std::vector<PrpStandardContourRuntime> runtimes;
    PrpHitBuckets buckets;
    std::vector<tavra::float3> face_normals, edge_normals, vert_normals;
    std::vector<std::vector<uint32_t>> keys;
    std::vector<double> raycast_ms;
    PrpEvaluationContext context;

    Evaluation(Scene& s, const std::vector<tavra::float3>& dirs,
               PrpBoundaryTableForm form = PrpBoundaryTableForm::dense)
        : scene(s), runtimes(s.contour_count()), buckets(s.rig.host_mesh), raycast_ms(s.contour_count(), 0.0) {
        const auto& m = s.rig.host_mesh;
        host_compute_prp_normals(m, s.rig.host_sim.sa_x, face_normals, edge_normals, vert_normals);
        prp_build_vertex_boundary_flags(&s.rig.host_collision, &s.rig.host_untangling, &m, keys);
        PrpRuntimeSetupContext setup;
        setup.collision = &s.rig.host_collision;
        setup.untangling = &s.rig.host_untangling;
        setup.mesh = &m;
        setup.sim = &s.rig.host_sim;
        setup.directions = [dirs](const auto&, const auto&, const auto&) { return dirs; };
        setup.hierarchies = &hierarchies;
        setup.table_form = form;
        for (uint32_t c = 0; c < s.contour_count(); c++) build_standard_runtime_task(setup, runtimes[c], c);
        context = {s.contour_count(), &m, &s.rig.host_sim, &s.rig.host_untangling, &s.rig.host_collision, &keys,
                   &buckets, &face_normals, &edge_normals, &vert_normals, &raycast_ms};
    }
    std::vector<uint32_t> all_contours() const {
        std::vector<uint32_t> c(runtimes.size());
        for (uint32_t i = 0; i < c.size(); i++) c[i] = i;
        return c;
    }
    std::vector<PRPMinContourHitInfo> evaluate(const std::vector<uint32_t>& contours, uint32_t combo,
                                               bool kring = true) {
        return evaluate_batched_contours_of_single_combo(context, runtimes, contours, combo, kring);
    }
};

// Equal, or within 1e-4 of the larger magnitude (plus 1e-6): the rounding
// by which the host and device evaluations of one hit set differ.
inline bool near(float a, float b) {
    return a == b || std::abs(a - b) <= 1e-4f * std::max(std::abs(a), std::abs(b)) + 1e-6f;
}

// The "[DET] stage value" lines of a pass's log, in order.
inline std::vector<std::string> det_lines(const std::string& log) {
    std::vector<std::string> out;
    const std::regex det(R"(\[DET\] \S+ [0-9a-f]{16})");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), det); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

struct SceneCase {
    const char* name;
    MeshData<std::vector> (*build)(uint32_t);
    uint32_t n;
    bool one_object;  // both sides of every contour in one object
};

inline const std::array<SceneCase, 4> scene_cases{{
    {"vertical_through_horizontal", untangling_scenes::vertical_through_horizontal, 8, false},
    {"crossing_squares", untangling_scenes::crossing_squares, 8, false},
    {"box_through_cloth", untangling_scenes::box_through_cloth, 7, false},
    {"cloth_folded_through_itself", untangling_scenes::cloth_folded_through_itself, 7, true},
}};

inline std::string scene_case_name(const SceneCase& c) { return c.name; }

}  // namespace qlt::prp_test

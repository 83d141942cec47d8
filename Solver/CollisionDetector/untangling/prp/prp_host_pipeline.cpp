/*
 * Runs one untangling pass on the CPU in a fixed order: normals, contours, classification, search,
 * report and constraints. Each step leaves its output in the untangling data or in lists that
 * later steps read, so the order cannot be changed freely. The other functions reduce the results
 * of a pass to hashes that the report logs, one of them independent of the order of the hits
 * within a list.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"

#include <chrono>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/prp_pass_steps.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_contour_search.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

namespace {

using RayCasting::HitInfo;

// One field of the evaluation row, in its fingerprint form.
void feed_result_field(PrpFingerprint& f, const PRPMinContourHitInfo& r, size_t field) {
    // The case numbers follow prp_result_fingerprint_fields, so a new field needs a case, a name
    // there and larger arrays. Fields fed with word are widened to 8 bytes first. Those fed with
    // bytes hash their exact memory, so a depth of 0.0 and one of -0.0 give different values.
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

// The state carries over from call to call, so the value depends on the order in which data is
// fed.
void PrpFingerprint::add(const void* data, size_t n) { h = ef_order::fnv1a(h, data, n); }

PrpResultFingerprints prp_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results) {
    // scalars takes the rows one after another, while fields[k] sees only column k. If just one
    // depth changes, scalars and fields[3] change and the other field hashes stay the same.
    PrpFingerprint scalars, hit_lists, canonical;
    std::array<PrpFingerprint, 14> fields;
    std::vector<HitInfo> sorted;
    for (const PRPMinContourHitInfo& r : results) {
        for (size_t k = 0; k < fields.size(); k++) {
            feed_result_field(scalars, r, k);
            feed_result_field(fields[k], r, k);
        }
        // The list feeds its length first, so lists of 1 and 2 hits differ from lists of 2 and 1
        // with the same hits in the same order.
        hit_lists.list(r.hits);
        // Sorts a copy, since the stored order belongs to the results and is what hit_lists
        // hashes.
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
    // The table is emptied before "total" opens and written after it has closed. A scope adds its
    // time only when it is destroyed, so a dump inside the block would have no "total" row.
    reset_prp_profile_stats();
    {
        ScopedPRPProfile total("total");
        SceneParams& params = *get_scene_params();
        const bool debug = params.prp_debug;
        if (debug) {
            // These maps outlive the pass. They are emptied only with prp_debug, so a pass that
            // writes statistics through collect_iteration_debug alone adds to the keys already
            // there.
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
        // Must be read after the construction above, which fills intersection_contours.
        const uint32_t n = uint32_t(u.intersection_contours.size());
        if (debug) prp_log_stage_fingerprint("P2_contours", prp_contours_fingerprint(u, ef_count));
        // Classification indexes contour_infos by contour and does not grow it, so the size has to
        // be set first.
        u.contour_infos.resize(n);
        const uint32_t classified = prp_classify_contours(*collision, u, *mesh, ef_count);
        if (debug) prp_log_classification_fingerprint(u, classified);
        const uint32_t loop_pairs = uint32_t(u.loop_vertex_pairs.size());
        tavra::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", ef_count, n,
                        classified, loop_pairs);
        if (debug || params.collect_iteration_debug)
            prp_write_pass_statistics(params, *mesh, ef_count, n, classified, loop_pairs);

        PrpPassHierarchies hierarchies;
        std::vector<std::vector<uint32_t>> vert_boundary_keys;
        prp_build_vertex_boundary_flags(collision, untangling, mesh, vert_boundary_keys);
        PrpPassLists lists(u, debug && n > 0);
        // Holds plain pointers to locals of this block, which must stay alive and keep their place
        // until the search returns.
        const PrpContourSearchInputs inputs{collision,           untangling,    mesh,          sim,
                                            &vert_boundary_keys, &face_normals, &edge_normals, &vert_normals};
        // Wall-clock time of the search alone, without contour building or classification.
        const auto t0 = std::chrono::steady_clock::now();
        find_contours_hits_batched(inputs, lists, hierarchies);
        const double search_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        // The active list limits only what is reported; the constraints below receive the whole
        // result list.
        const std::vector<uint32_t> active = prp_active_contours(n, params.untangling_process_contours_count);
        prp_report_pass_results(params, lists, u, active, "CPU", search_ms);
        prp_construct_constraints(device, stream, collision_device, collision, untangling, mesh, lists.contour_results,
                                  face_normals, edge_normals, vert_normals, debug);
    }
    dump_prp_profile_stats_to_json(prp_profile_file_path(prp_profile_cpu_stem));
}

}  // namespace qlt

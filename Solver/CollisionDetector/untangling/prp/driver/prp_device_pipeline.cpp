/*
 * Drives one device PRP pass, with the host and the device each holding a copy of the intersection
 * and normal data. The host builds and classifies the contours first, because their number sizes
 * the pass lists and their pair data is what gets uploaded. Normals are then computed on the
 * device and read back, since both the device search and the host-side steps use them. The search
 * fills the pass lists, and only then are results reported and turned into constraints. The
 * helpers copy array prefixes, as a device buffer may be larger than the data in use.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_pipeline.h"

#include <chrono>
#include <span>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_normals.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_contour_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_stage_fingerprints.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_classification.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime_init.h"
#include "Solver/CollisionDetector/untangling/prp/prp_pass_steps.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

namespace {

using tavra::compute::Buffer;

// Both the buffer and the host vector must hold at least n elements; neither is checked here. The
// span only refers to the host memory and does not own it.
template <typename T>
void upload_prefix(tavra::compute::Stream& stream, Buffer<T>& buffer, const std::vector<T>& host, uint32_t n) {
    stream << buffer.view(0, n).copy_from(std::span<const T>(host.data(), n));
}

// The size of the host vector decides how much is copied, so it must be sized beforehand. The data
// may be read only after the stream has been synchronized. An empty vector is skipped, which
// avoids a zero-length view.
template <typename T>
void download_prefix(tavra::compute::Stream& stream, const Buffer<T>& buffer, std::vector<T>& host) {
    if (!host.empty()) stream << buffer.view(0, host.size()).copy_to(std::span<T>(host.data(), host.size()));
}

}  // namespace

// Offsets count from the start of the packed array, not from the end of the header. For {{4, 7},
// {}, {2}} the header has 4 entries and the result is {4, 6, 6, 7, 4, 7, 2}: vertex 0 owns
// positions 4 to 5, vertex 1 nothing, vertex 2 position 6.
std::vector<uint32_t> prp_pack_vertex_lists(const std::vector<std::vector<uint32_t>>& lists) {
    const size_t V = lists.size();
    size_t total = V + 1;
    for (const auto& l : lists) total += l.size();
    // The total is summed as size_t and checked before packing, so the uint32_t casts of the
    // offsets below cannot truncate.
    const uint32_t L = prp_checked_element_count(total, "prp_vert_adj_contours_csr");
    std::vector<uint32_t> packed;
    packed.reserve(L);
    packed.resize(V + 1);
    for (size_t v = 0; v < V; v++) {
        // Written before the list is appended, so the current length is the list's start; an empty
        // list ends up with the same offset as its successor.
        packed[v] = uint32_t(packed.size());
        packed.insert(packed.end(), lists[v].begin(), lists[v].end());
    }
    packed[V] = uint32_t(packed.size());
    return packed;
}

void device_resolve_intersections_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                      CollisionData<Buffer>* collision_device, CollisionData<std::vector>* collision,
                                      UntanglingData<Buffer>* untangling_device,
                                      UntanglingData<std::vector>* untangling, MeshData<Buffer>* mesh_device,
                                      MeshData<std::vector>* mesh, SimulationData<Buffer>* sim_device,
                                      SimulationData<std::vector>* sim, LbvhData<Buffer>* lbvh_face,
                                      LbvhData<Buffer>* lbvh_edge, DevicePRPPrecomputeShaders& shaders,
                                      PrpDeviceBuffers<Buffer>& prp_buffers) {
    SceneParams& params = *get_scene_params();
    const bool debug = params.prp_debug;
    auto& maps = params.prp_debug_info;
    if (debug) {
        maps.bool_stats.clear();
        maps.uint_stats.clear();
        maps.float_stats.clear();
    }
    // These counters restart every pass even without prp_debug, when the maps above are not
    // cleared.
    for (const char* key : {"prp_ray_retry_count", "prp_ray_max_task_hits", "prp_ray_max_task_capacity"})
        maps.uint_stats[key] = 0;
    reset_prp_profile_stats();
    ScopedPRPProfile total("device_resolve_intersections_PRP.total");
    if (lbvh_face == nullptr || lbvh_edge == nullptr) fatal("Device PRP traversal requires LBVH data pointers.");

    UntanglingData<std::vector>& u = *untangling;
    UntanglingData<Buffer>& ud = *untangling_device;
    // Entry 1 of the collision counts is the number of EF pairs; it sizes all four pair buffers
    // and every upload of pair data below.
    const uint32_t ef_count = collision->narrow_phase_collision_count[1];
    uint32_t resize_count = 0;
    // Holds the address of resize_count, and the capacity is handed on to the uploads and the
    // contour evaluation, so all of them share one counter for this pass.
    const PrpCapacityContext capacity{&device, &resize_count};
    ensure_buffer_capacity(capacity, ud.ef_pair_mesh_index, ef_count, "ef_pair_mesh_index");
    ensure_buffer_capacity(capacity, ud.ef_pair_contour_index, ef_count, "ef_pair_contour_index");
    ensure_buffer_capacity(capacity, ud.ef_pair_curve_length, ef_count, "ef_pair_curve_length");
    ensure_buffer_capacity(capacity, ud.ef_pair_pos_3d, ef_count, "ef_pair_pos_3d");
    {
        ScopedPRPProfile s("build_intersection_contours");
        // Must run before the uploads, which send the per-pair arrays of the host record to the
        // device.
        intersection_contour_construction_from_ext_adjacent(untangling, collision);
        if (u.contour_count.empty()) u.contour_count.resize(1);
        u.contour_count[0] = uint32_t(u.intersection_contours.size());
        if (ef_count > 0) {
            upload_prefix(stream, ud.ef_pair_mesh_index, u.ef_pair_mesh_index, ef_count);
            upload_prefix(stream, ud.ef_pair_contour_index, u.ef_pair_contour_index, ef_count);
            upload_prefix(stream, ud.ef_pair_curve_length, u.ef_pair_curve_length, ef_count);
            upload_prefix(stream, ud.ef_pair_pos_3d, u.ef_pair_pos_3d, ef_count);
        }
    }
    const uint32_t n = uint32_t(u.intersection_contours.size());
    if (debug) prp_log_stage_fingerprint("P2_contours", prp_contours_fingerprint(u, ef_count));
    // Sized before the classification, so there is one info entry for each contour.
    u.contour_infos.resize(n);
    const uint32_t classified = prp_classify_contours(*collision, u, *mesh, ef_count);
    if (debug) prp_log_classification_fingerprint(u, classified);

    PrpPassLists lists(u, debug && n > 0);
    {
        // An empty contour keeps unresolved sides; the evaluation skips it.
        ScopedPRPProfile s("build_intersection_contours_csr");
        for (uint32_t c = 0; c < n; c++) {
            const std::vector<uint32_t>& pairs = u.intersection_contours[c];
            if (pairs.empty()) continue;
            // The first pair speaks for the whole contour: if a contour holds pairs 12, 15 and 20,
            // the sides come from pair 12 alone.
            const uint32_t p0 = pairs[0];
            const auto [objects, components] =
                prp_get_contour_side_identity(collision->narrow_phase_list_ef[p0], u.ef_pair_mesh_index[p0], mesh);
            lists.contour_object_ids[c] = objects;
            lists.contour_component_ids[c] = components;
        }
    }
    if (debug || params.collect_iteration_debug)
        prp_write_pass_statistics(params, *mesh, ef_count, n, classified, uint32_t(u.loop_vertex_pairs.size()));

    // Sized up front because download_prefix takes its copy length from the host vectors.
    std::vector<tavra::float3> face_normals(mesh->num_faces), edge_normals(mesh->num_edges),
        vert_normals(mesh->num_verts);
    {
        ScopedPRPProfile s("utils.compute_normals");
        device_compute_prp_normals(device, stream, untangling_device, mesh_device, sim_device, mesh->num_faces,
                                   mesh->num_edges, mesh->num_verts, shaders);
        download_prefix(stream, ud.vert_normals, vert_normals);
        download_prefix(stream, ud.edge_normals, edge_normals);
        download_prefix(stream, ud.face_normals, face_normals);
        // The copies above are only queued on the stream. Without this wait the host steps below
        // could read normals that have not arrived yet.
        stream << tavra::compute::synchronize();
    }
    std::vector<std::vector<uint32_t>> vert_boundary_keys;
    {
        ScopedPRPProfile s("build_vert_adj_boundaries");
        prp_build_vertex_boundary_flags(collision, untangling, mesh, vert_boundary_keys);
        const PrpUploadContext upload{&capacity, &stream};
        resize_and_upload(upload, prp_buffers.prp_vert_adj_contours_csr, prp_pack_vertex_lists(vert_boundary_keys),
                          "prp_vert_adj_contours_csr");
    }

    const std::vector<uint32_t> active = prp_active_contours(n, params.untangling_process_contours_count);
    // The contour evaluation raises this value and never lowers it; debug statistics report the
    // result.
    uint32_t stage = 2;
    // Initialised by position, so the order must follow the struct's members. It points at locals
    // of this function, such as the normals and the boundary keys, and is valid only during this
    // call.
    const PrpDeviceContourEvaluationInputs inputs{capacity,      &stream,           &prp_buffers, &shaders,
                                                  untangling_device, mesh_device, sim_device,   lbvh_face,
                                                  lbvh_edge,     mesh,              sim,          collision,
                                                  untangling,    &vert_boundary_keys, &face_normals, &edge_normals,
                                                  &vert_normals};
    const auto t0 = std::chrono::steady_clock::now();
    device_find_contours_hits_batched(inputs, active, lists, stage);
    // Nanoseconds to milliseconds: 2,500,000 ns gives 2.5 ms.
    const double search_ms =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) *
        1e-6;

    if (debug) maps.uint_stats["prp.regress.pass_stage_count"] = stage;
    prp_report_pass_results(params, lists, u, active, "GPU", search_ms);
    // Comes after the evaluation has suppressed covered contours, so constraints are built from
    // the final results.
    prp_construct_constraints(device, stream, collision_device, collision, untangling, mesh, lists.contour_results,
                              face_normals, edge_normals, vert_normals, debug);
    dump_prp_profile_stats_to_json(prp_profile_file_path(prp_profile_gpu_stem));
}

}  // namespace qlt

// The untangling pass of one Newton iteration: the detected edge-face pairs
// go to the host, are preprocessed and handed to the selected method, and
// what the method produced goes back to the device for the pair filters and
// the untangling products of the rest of the iteration.
#include <chrono>
#include <functional>
#include <span>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_device_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "tavra/core/logging.h"

namespace qlt {

void IntersectionResolver::host_resolve_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream) {
    timed_PRP_pass([&] {
        host_resolve_intersections_PRP(device, stream, collision_data, host_collision_data, host_untangling_data,
                                       host_mesh_data, host_sim_data);
    });
}

void IntersectionResolver::device_resolve_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream) {
    timed_PRP_pass([&] {
        device_resolve_intersections_PRP(device, stream, collision_data, host_collision_data, untangling_data,
                                         host_untangling_data, mesh_data, host_mesh_data, sim_data, host_sim_data,
                                         lbvh_data_face, lbvh_data_edge, device_prp_shaders, device_prp_buffers);
    });
}

void IntersectionResolver::timed_PRP_pass(const std::function<void()>& pass) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    SceneParams& params = *get_scene_params();
    if (params.prp_debug)
        params.prp_debug_info.float_stats["untangling_total_time"] =
            float(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

void IntersectionResolver::record_input_ef_pair_count(const uint32_t* count) {
    SceneParams& params = *get_scene_params();
    if (!params.prp_debug && !params.collect_iteration_debug) return;
    constexpr std::string_view key = "intersection_resolver_input_ef_pair_count";
    auto& stats = params.prp_debug_info.uint_stats;
    if (auto it = stats.find(key); it != stats.end())
        it->second = *count;
    else
        stats.emplace(std::string{key}, *count);
}

void IntersectionResolver::upload_region_lists(const tavra::compute::Device& device, tavra::compute::Stream& stream) {
    const UntanglingData<std::vector>& host = *host_untangling_data;
    UntanglingData<Buffer>& dev = *untangling_data;
    // Each list goes up on its own presence, so a present list is never read
    // next to a stale partner.
    const auto upload = [&](const std::vector<uint32_t>& list, Buffer<uint32_t>& buffer, std::string_view name) {
        if (list.empty()) return;
        Initializer::dynamic_resize_template(device, buffer, uint32_t(list.size()), name);
        stream << buffer.view(0, list.size()).copy_from(list);
    };
    upload(host.vert_region_indices_csr, dev.vert_region_indices_csr, "vert_region_indices_csr");
    upload(host.edge_region_indices_csr, dev.edge_region_indices_csr, "edge_region_indices_csr");
    upload(host.face_region_indices_csr, dev.face_region_indices_csr, "face_region_indices_csr");
}

void IntersectionResolver::host_resolve(const tavra::compute::Device& device, tavra::compute::Stream& stream) {
    const SceneParams& params = *get_scene_params();
    const UntanglingMethod method = params.validate_untangling_configuration();
    if (method == UntanglingMethod::none) return;
    const uint32_t* n = &host_collision_data->narrow_phase_collision_count[1];
    record_input_ef_pair_count(n);
    if (*n != 0) tavra::log_info("Intersection pairs count: {}", *n);
    // Sized before the clear, which empties the lists a method may not build.
    if (*n != 0) size_records(device);
    host_clear();
    // The common case: nothing intersects, nothing moves between host and device.
    if (*n == 0) return;

    download_intersection_list(stream);
    host_preprocess_ef_pairs(device, stream);
    if (*n == 0) {
        record_input_ef_pair_count(n);
        return;
    }

    if (method == UntanglingMethod::ICM) {
        intersection_contour_construction_from_ext_adjacent(host_untangling_data, host_collision_data);
        host_resolve_ICM(device, stream);
    } else if (method == UntanglingMethod::PRP) {
        if (params.use_gpu_untangling)
            device_resolve_PRP(device, stream);
        else
            host_resolve_PRP(device, stream);
        record_input_ef_pair_count(n);
    } else {
        host_resolve_GIA_pass(device, stream);
    }

    upload_region_lists(device, stream);
    upload_ef_pairs(device, stream, "narrow_phase_list_ef region property");
    // A system on the device takes the pair terms from the uploaded pairs;
    // the host arrays of that step are not part of its solve.
    const bool pair_response =
        method == UntanglingMethod::ICM || (method == UntanglingMethod::GIA && params.GIA_use_EF_response);
    if (system_on_device && pair_response)
        icm::device_assemble_ICM(stream, icm_assemble_shader, collision_data->narrow_phase_list_ef.view(0, *n), *n,
                                 sim_data->sa_cgB.view(), sim_data->sa_cgA_diag.view(),
                                 method == UntanglingMethod::ICM ? 1.0f : -1.0f);
    stream << tavra::compute::synchronize();
}

}  // namespace qlt

// One host and one device PRP untangling pass on a cloth folded over itself
// with 1, 16 and 256 dimples pressed through it (one contour each) at about
// 1e4 and 1e5 vertices, on one core and on all: ms per profile scope of each
// pass, the device pass's ray-capacity attempts and the peak resident memory
// each adds, beside the LBVH edge-face candidate query of the same positions
// measured in the same run. Goals: a host pass with 16 contours at 1e5
// vertices under 100 ms on 8 cores, nearly flat in the mesh size; the device
// pass no slower than the host pass on 8 cores.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "CollisionDetector/untangling/untangling_scenes.h"
#include "CollisionDetector/untangling/prp/driver/prp_device_pass_rig.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "bench_memory.h"
#include "bench_timer.h"
#include "ef_candidates.h"
#include "tavra/fiber/parallel.h"

using namespace qlt;

namespace {

// The scopes reported, by their last path component, summed over parents:
// the host pass's, then the device pass's.
const std::vector<const char*> host_reported = {"total",
                                                "utils/compute_normals",
                                                "build_intersection_contours",
                                                "classify_contours",
                                                "utils/compute_vert_in_boundary_flag",
                                                "find_contours_hits_batched",
                                                "init_shared_adjacency_buckets",
                                                "build_standard_runtime",
                                                "batched_direction_standard",
                                                "prepare_requests",
                                                "raycasting",
                                                "build_hit_adjacency",
                                                "parallel_cluster_culling",
                                                "assemble_contour_results",
                                                "finalize_selected_best_hit_infos",
                                                "construct_constraints",
                                                "upload_vertex_region_indices"};
const std::vector<const char*> device_reported = {
    "device_resolve_intersections_PRP/total",
    "utils/compute_normals",
    "build_vert_adj_boundaries",
    "find_contours_hits_batched",
    "build_standard_runtime",
    "evaluate_current_runtime_directions/build_candidates",
    "evaluate_current_runtime_directions/update_runtime_candidates_pack_upload",
    "evaluate_batched_combos",
    "evaluate_batched_combos/perform_raycasting_single_traversal_0",
    "evaluate_batched_combos/perform_raycasting_single_traversal_1",
    "evaluate_batched_combos/build_csr_for_cluster_culling",
    "evaluate_batched_combos/cluster_culling",
    "evaluate_batched_combos/host_evaluation",
    "construct_constraints"};

std::map<std::string, double> profile_rows(const std::vector<const char*>& reported) {
    std::map<std::string, double> ms;
    for (const PrpProfileRow& row : snapshot_prp_profile_rows())
        for (const char* name : reported) {
            const std::string n = name;
            if (row.path == n || (row.path.size() > n.size() && row.path.ends_with("/" + n))) ms[n] += row.total_ms;
        }
    return ms;
}

struct PassFigures {
    std::map<std::string, double> rows;  // of the fastest pass
    double peak_mb = 0.0;                // resident memory the pass added at its peak
    uint32_t ray_attempts = 0;           // of the fastest device pass: casts beyond the first of each batch
};

// The fastest of `reps` passes of one pipeline on the rig's detected pairs.
PassFigures time_pass(untangling_test::Rig& rig, bool device_pass, int reps) {
    const std::vector<const char*>& reported = device_pass ? device_reported : host_reported;
    PassFigures out;
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        rig.resolver.host_clear();
        rig.host_collision.narrow_phase_collision_count[0] = 0;
        const long before = status_kb("VmRSS");
        reset_peak_memory();
        if (device_pass)
            rig.resolver.device_resolve_PRP(rig.device, rig.stream);
        else
            rig.resolver.host_resolve_PRP(rig.device, rig.stream);
        const double peak = double(status_kb("VmHWM") - before) / 1024.0;
        const auto rows = profile_rows(reported);
        if (rows.at(reported[0]) < best) {
            best = rows.at(reported[0]), out.rows = rows;
            out.ray_attempts = rig.params->prp_debug_info.uint_stats["prp_ray_retry_count"];
        }
        out.peak_mb = std::max(out.peak_mb, peak);
    }
    return out;
}

void print_pass(const char* label, const PassFigures& one, const PassFigures& all,
                const std::vector<const char*>& reported) {
    fmt::print("  {:<74} {:>10} {:>10}\n", label, "1 core", "all cores");
    for (const char* name : reported) {
        const auto a = one.rows.find(name), b = all.rows.find(name);
        if (a == one.rows.end() && b == all.rows.end()) continue;
        fmt::print("  {:<74} {:>10.2f} {:>10.2f}\n", name, a == one.rows.end() ? 0.0 : a->second,
                   b == all.rows.end() ? 0.0 : b->second);
    }
    fmt::print("  {:<74} {:>7.1f} MB {:>7.1f} MB\n", "peak resident memory added by a pass", one.peak_mb, all.peak_mb);
}

void run(uint32_t n, uint32_t k) {
    untangling_test::Rig rig(untangling_scenes::cloth_folded_with_dimples(n, k), 64 * n + 64 * k * k * 16);
    bench::EfCandidateQuery candidates(rig);
    bool fits = true;
    const double t_query = best_seconds(3, [&] { fits = candidates.query(); });
    if (!fits) {
        fmt::print("candidate list too small\n");
        return;
    }
    rig.detect();
    rig.resolver.download_intersection_list(rig.stream);
    rig.resolver.host_preprocess_ef_pairs(rig.device, rig.stream);
    const uint32_t pairs = rig.ef_count();

    const prp_driver_test::DevicePassRecords records(rig);
    std::optional<PassFigures> host_one, host_all, device_one, device_all;
    {
        const tavra::fiber::TaskLimit limit(1);
        host_one = time_pass(rig, false, 2);
        device_one = time_pass(rig, true, 2);
    }
    host_all = time_pass(rig, false, 3);
    device_all = time_pass(rig, true, 3);
    const size_t contours = rig.host_untangling.intersection_contours.size();
    fmt::print("{} vertices, {} dimples: {} EF pairs, {} contours, {} response pairs\n", rig.host_mesh.num_verts, k * k,
               pairs, contours, rig.host_untangling.target_point_template_pairs.size());
    fmt::print("  LBVH edge-face query (reference, all cores) {:8.2f} ms\n", t_query * 1e3);
    print_pass("host pass, profile scope [ms]", *host_one, *host_all, host_reported);
    print_pass("device pass, profile scope [ms]", *device_one, *device_all, device_reported);
    fmt::print("  device pass: {} ray casts past the first of a batch (all cores); device / host time {:.2f}\n",
               device_all->ray_attempts,
               device_all->rows.at(device_reported[0]) / host_all->rows.at(host_reported[0]));
}

}  // namespace

// With two arguments (grid columns, dimples per row) only that scene runs.
int main(int argc, char** argv) {
    tavra::log_level_warning();
    // The pass writes its profile file below the working directory.
    const auto folder = std::filesystem::temp_directory_path() / ("qlt_prp_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    fmt::print("{} hardware threads\n", tavra::fiber::hardware_concurrency());
    if (argc == 3) {
        run(uint32_t(std::stoul(argv[1])), uint32_t(std::stoul(argv[2])));
    } else {
        for (const uint32_t n : {71u, 224u})
            for (const uint32_t k : {1u, 4u, 16u}) run(n, k);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    return 0;
}

// One host PRP untangling pass on a cloth folded over itself with 1, 16 and
// 256 dimples pressed through it (one contour each) at about 1e4 and 1e5
// vertices, on one core and on all: ms per profile scope of the pass and the
// peak resident memory it adds, beside the LBVH edge-face candidate query of
// the same positions measured in the same run. Goal: a pass with 16 contours
// at 1e5 vertices under 100 ms on 8 cores, nearly flat in the mesh size.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "CollisionDetector/untangling/untangling_scenes.h"
#include "Solver/CollisionDetector/untangling/prp/prp_host_pipeline.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "bench_timer.h"
#include "ef_candidates.h"
#include "tavra/fiber/parallel.h"

using namespace qlt;

namespace {

// kB of a /proc/self/status line ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Resets the peak resident size to the current one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The scopes reported, by their last path component, summed over parents.
const char* const reported[] = {"total",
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

std::map<std::string, double> profile_rows() {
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
};

// The fastest of `reps` passes on the rig's detected pairs.
PassFigures time_pass(untangling_test::Rig& rig, int reps) {
    PassFigures out;
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        rig.resolver.host_clear();
        rig.host_collision.narrow_phase_collision_count[0] = 0;
        const long before = status_kb("VmRSS");
        reset_peak_memory();
        host_resolve_intersections_PRP(rig.device, rig.stream, &rig.collision, &rig.host_collision,
                                       &rig.host_untangling, &rig.host_mesh, &rig.host_sim);
        const double peak = double(status_kb("VmHWM") - before) / 1024.0;
        const auto rows = profile_rows();
        if (rows.at("total") < best) best = rows.at("total"), out.rows = rows;
        out.peak_mb = std::max(out.peak_mb, peak);
    }
    return out;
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

    std::optional<PassFigures> one, all;
    {
        const tavra::fiber::TaskLimit limit(1);
        one = time_pass(rig, 2);
    }
    all = time_pass(rig, 3);
    const size_t contours = rig.host_untangling.intersection_contours.size();
    fmt::print("{} vertices, {} dimples: {} EF pairs, {} contours, {} response pairs\n", rig.host_mesh.num_verts, k * k,
               pairs, contours, rig.host_untangling.target_point_template_pairs.size());
    fmt::print("  LBVH edge-face query (reference, all cores) {:8.2f} ms\n", t_query * 1e3);
    fmt::print("  {:<38} {:>10} {:>10}\n", "profile scope [ms]", "1 core", "all cores");
    for (const char* name : reported) {
        const auto a = one->rows.find(name), b = all->rows.find(name);
        if (a == one->rows.end() && b == all->rows.end()) continue;
        fmt::print("  {:<38} {:>10.2f} {:>10.2f}\n", name, a == one->rows.end() ? 0.0 : a->second,
                   b == all->rows.end() ? 0.0 : b->second);
    }
    fmt::print("  peak resident memory added by a pass    {:>8.1f} MB {:>8.1f} MB\n", one->peak_mb, all->peak_mb);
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

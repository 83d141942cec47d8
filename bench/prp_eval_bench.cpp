// The device evaluator of PRP (the batched combo evaluation on the CPU
// device) beside the host evaluator, measured in the same run on the same
// runtimes: a cloth folded over itself with 16 and 256 dimples pressed
// through it (one contour each) at about 1e4 and 1e5 vertices, every contour
// evaluated for each of six axis directions at its initial levels. Printed:
// ms per direction on all cores, the device's ms per profile stage, the
// attempts and rounds its steps needed per batch, and the peak resident
// memory an evaluation adds. Goal: the device evaluator no slower than the
// host evaluator on 8 cores.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/prp/driver/prp_device_evaluation_rig.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "bench_memory.h"
#include "bench_timer.h"
#include "ef_candidates.h"
#include "tavra/fiber/parallel.h"

using namespace qlt;

namespace {

// The device stages, by the end of their profile path (the profiler files a
// scope "a.b" under the path components a/b).
const char* const stages[] = {"update_runtime_candidates_pack_upload",
                              "evaluate_batched_combos",
                              "perform_raycasting/task_ray_boxes",
                              "perform_raycasting_single_traversal_0",
                              "perform_raycasting/raycast_VF",
                              "perform_raycasting/raycast_EE",
                              "perform_raycasting/raycast_FV",
                              "perform_raycasting/indexed_exact_count",
                              "perform_raycasting/indexed_exact_scatter",
                              "build_csr_for_cluster_culling",
                              "cluster_culling",
                              "host_evaluation"};

std::map<std::string, double> stage_ms() {
    std::map<std::string, double> ms;
    for (const PrpProfileRow& row : snapshot_prp_profile_rows())
        for (const char* name : stages) {
            const std::string m = name;
            if (row.path == m || row.path.ends_with("/" + m)) ms[name] += row.total_ms;
        }
    return ms;
}

template <typename F>
double peak_mb(F&& f) {
    const long before = status_kb("VmRSS");
    reset_peak_memory();
    f();
    return double(status_kb("VmHWM") - before) / 1024.0;
}

void run(uint32_t n, uint32_t k) {
    bool fits = true;
    prp_driver_test::DeviceEvaluationRig rig(untangling_scenes::cloth_folded_with_dimples(n, k),
                                             64 * n + 64 * k * k * 16,
                                             [&](untangling_test::Rig& r) { fits = bench::EfCandidateQuery(r).query(); });
    if (!fits) {
        fmt::print("candidate list too small\n");
        return;
    }
    const std::vector<uint32_t> contours = rig.host.all_contours();
    const uint32_t combos = uint32_t(prp_driver_test::axis_directions.size());
    uint64_t host_hits = 0, device_hits = 0;
    const auto host_pass = [&] {
        host_hits = 0;
        for (uint32_t c = 0; c < combos; c++)
            for (const PRPMinContourHitInfo& r : rig.host.evaluate(contours, c)) host_hits += r.hits.size();
    };
    const auto device_pass = [&] {
        device_hits = 0;
        for (uint32_t c = 0; c < combos; c++)
            for (const PRPMinContourHitInfo& r : rig.evaluate(contours, c)) device_hits += r.hits.size();
    };
    device_pass();  // grows the device buffers once
    const double host_s = best_seconds(3, host_pass), host_mb = peak_mb(host_pass);
    PrpBatchEvalCounters counters;
    rig.context.counters = &counters;
    reset_prp_profile_stats();
    const double device_s = best_seconds(3, device_pass);
    const auto ms = stage_ms();
    rig.context.counters = nullptr;
    const double device_mb = peak_mb(device_pass);
    fmt::print("{} vertices, {} contours, {} combos: kept hits host {}, device {}{}\n", rig.m().num_verts,
               contours.size(), combos, host_hits, device_hits, host_hits == device_hits ? "" : " (DIFFER)");
    fmt::print("  host evaluator (reference)   {:8.2f} ms per combo, peak {:7.1f} MB\n", host_s * 1e3 / combos,
               host_mb);
    fmt::print("  device evaluator             {:8.2f} ms per combo, peak {:7.1f} MB\n", device_s * 1e3 / combos,
               device_mb);
    for (const char* name : stages)
        if (ms.count(name)) fmt::print("    {:<42} {:8.2f} ms per combo\n", name, ms.at(name) / (3.0 * combos));
    const double b = std::max(1u, counters.batches);
    fmt::print("  per batch: {:.2f} casts, {:.2f} keyed tables, {:.2f} numberings, {:.1f} union iterations\n",
               counters.ray_attempts / b, counters.table_builds / b, counters.numberings / b,
               counters.union_iterations / b);
}

}  // namespace

int main() {
    tavra::log_level_warning();
    fmt::print("{} hardware threads\n", tavra::fiber::hardware_concurrency());
    for (const uint32_t n : {71u, 224u})
        for (const uint32_t k : {4u, 16u}) run(n, k);
    return 0;
}

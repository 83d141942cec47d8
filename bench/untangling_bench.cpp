// Intersection detection and contour building on a cloth folded through
// itself, at about 1e4 and 1e5 faces: ms per stage of an untangling pass
// (detection, download and validation, preprocessing, contours,
// classification) beside the LBVH edge-face query on the same positions,
// measured in the same run. The detection goal is within twice the query.
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "CollisionDetector/untangling/untangling_scenes.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "bench_timer.h"
#include "ef_candidates.h"

using namespace qlt;
using tavra::compute::Buffer;

namespace {

void run(uint32_t n) {
    MeshData<std::vector> mesh = untangling_scenes::cloth_folded_through_itself(n);
    const uint32_t E = mesh.num_edges, F = mesh.num_faces;
    untangling_test::Rig rig(std::move(mesh), 64 * n);
    auto& device = rig.device;
    auto& stream = rig.stream;

    // Edge-face candidates from the face tree with no margin: what the
    // detection reads.
    bench::EfCandidateQuery candidates(rig);
    auto& broad = rig.host_collision.broad_phase_collision_count;
    bool fits = true;
    const double t_query = best_seconds(5, [&] { fits = candidates.query(); });
    if (!fits) {
        fmt::print("candidate list too small for {} candidates\n", broad[4]);
        return;
    }

    double t_detect = 1e30, t_download = 1e30, t_preprocess = 1e30, t_contours = 1e30, t_classify = 1e30;
    auto timed = [](double& best, auto&& f) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    uint32_t detected = 0;
    for (int rep = 0; rep < 5; ++rep) {
        timed(t_detect, [&] { rig.detect(); });
        detected = rig.ef_count();
        timed(t_download, [&] { rig.resolver.download_intersection_list(stream); });
        timed(t_preprocess, [&] { rig.resolver.host_preprocess_ef_pairs(device, stream); });
        rig.resolver.host_clear();
        timed(t_contours, [&] {
            intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
        });
        timed(t_classify, [&] { rig.resolver.host_identify_contour_type(device, stream); });
    }
    fmt::print("{} faces, {} edges: {} edge-face candidates, {} intersecting pairs, {} after preprocessing, {} "
               "contours\n",
               F, E, broad[4], detected, rig.ef_count(), rig.host_untangling.intersection_contours.size());
    fmt::print("  LBVH edge-face query (reference) {:8.2f} ms\n", t_query * 1e3);
    fmt::print("  detection                        {:8.2f} ms  ({:.2f}x the query)\n", t_detect * 1e3,
               t_detect / t_query);
    fmt::print("  download and validation          {:8.2f} ms\n", t_download * 1e3);
    fmt::print("  preprocessing                    {:8.2f} ms\n", t_preprocess * 1e3);
    fmt::print("  contours                         {:8.2f} ms\n", t_contours * 1e3);
    fmt::print("  classification                   {:8.2f} ms\n", t_classify * 1e3);
}

}  // namespace

int main() {
    tavra::log_level_warning();
    run(51);
    run(159);
    return 0;
}

// Untangling in whole frames: a square with a dome rising through a flat one
// (one closed intersection curve inside both surfaces), run again and again
// on both time steps with GIA or ICM. Prints per run the first frame free of
// intersections (exact double-precision edge-face count) and a hash of the
// final positions (runs of the device step differ by the order of its atomic
// sums), then per step how many runs were free by the frame limit and stayed
// free, and the ms per frame beside the ms per frame of the same scene with
// the dome lowered below the flat square (nothing to untangle), measured in
// the same run.
//   untangling_step_bench [runs per step] [frames] [grid side] [gia|icm] [free by frame] [both|device|cpu]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SimulationSolver/step_scenes.h"
#include "SimulationSolver/untangling_step_scenes.h"
#include "bench_timer.h"

namespace {

using namespace qlt;
using untangling_step_scenes::DomeShape;
using untangling_step_scenes::Method;

struct Run {
    int first_free = -1;  // first frame with no crossing, -1 when none
    uint32_t start = 0, end = 0;
    double seconds = 0.0;
    uint64_t hash = 0;
};

// FNV-1a over the bytes of the positions.
uint64_t hash_positions(const std::vector<tavra::float3>& x) {
    uint64_t h = 0x14650fb0739d0383ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(x.data());
    for (size_t i = 0; i < x.size() * sizeof(tavra::float3); i++) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

Run run(const DomeShape& shape, bool device, Method method, uint32_t frames) {
    NewtonSolver solver;
    untangling_step_scenes::init_untangling_solver(solver, shape, method);
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    const auto crossings = [&] {
        return step_scenes::count_edge_face_intersections(sim.sa_x_frame, mesh.sa_edges, mesh.sa_faces);
    };
    Run r;
    r.start = crossings();
    for (uint32_t f = 0; f < frames; ++f) {
        const auto t0 = Clock::now();
        if (device)
            solver.physics_step_GPU();
        else
            solver.physics_step_CPU();
        r.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        r.end = crossings();
        if (r.end == 0 && r.first_free < 0) r.first_free = int(f);
        if (r.end != 0) r.first_free = -1;  // free only when it stays so
    }
    r.hash = hash_positions(sim.sa_x_frame);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t runs = argc > 1 ? uint32_t(std::atoi(argv[1])) : 10;
    const uint32_t frames = argc > 2 ? uint32_t(std::atoi(argv[2])) : 80;
    DomeShape shape;
    if (argc > 3) shape.n = uint32_t(std::atoi(argv[3]));
    const Method method = argc > 4 && std::strcmp(argv[4], "icm") == 0 ? Method::ICM : Method::GIA;
    const int limit = argc > 5 ? std::atoi(argv[5]) : 60;
    const std::string steps = argc > 6 ? argv[6] : "both";
    std::printf("dome through a square, %u x %u vertices per square, %s, %u runs of %u frames per step\n", shape.n,
                shape.n, method == Method::GIA ? "GIA" : "ICM", runs, frames);
    DomeShape apart = shape;
    apart.depth = shape.rise + 0.01f;
    for (bool device : {true, false}) {
        const char* name = device ? "device" : "cpu";
        if (steps != "both" && steps != name) continue;
        const Run reference = run(apart, device, method, frames);
        uint32_t free_in_time = 0;
        double seconds = 0.0;
        for (uint32_t k = 0; k < runs; ++k) {
            const Run r = run(shape, device, method, frames);
            seconds += r.seconds;
            free_in_time += r.first_free >= 0 && r.first_free <= limit;
            std::printf("  %-6s run %2u: %3u crossings at the start, free from frame %3d on, %3u at the end, "
                        "positions %016llx\n",
                        name, k, r.start, r.first_free, r.end, static_cast<unsigned long long>(r.hash));
            std::fflush(stdout);
        }
        std::printf("%-6s: %u of %u runs free by frame %d and after; %.2f ms/frame (dome apart, nothing to "
                    "untangle: %.2f ms/frame)\n",
                    name, free_in_time, runs, limit, runs ? 1e3 * seconds / (double(runs) * frames) : 0.0,
                    1e3 * reference.seconds / frames);
    }
    return 0;
}

// Figures of the record set-up: time per stage and record memory for square
// cloth grids of about 10^4, 10^5 and 10^6 vertices and for a few hundred
// affine bodies, beside a STREAM-style triad over the vertex positions.
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationSolver/solver_interface.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tests/SimulationCore/setup_scenes.h"

#include "bench_timer.h"

namespace {

using namespace qlt;

double seconds_of(const auto& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes of every mirrored member of a host record (the device form holds the
// same again).
template <typename Record>
size_t mirrored_bytes(const Record& r) {
    size_t bytes = 0;
    for_each_field([&](const RecordField&, const auto& member) { bytes += member.size() * sizeof(member[0]); }, r);
    if constexpr (is_simulation_data_v<Record>)
        for_each_block(
            [&](const auto& block) {
                for_each_field([&](const RecordField&, const auto& m) { bytes += m.size() * sizeof(m[0]); }, block);
            },
            r);
    return bytes;
}

long meminfo_kb(const char* key) {
    std::ifstream info("/proc/meminfo");
    std::string line;
    while (std::getline(info, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Seconds of the set-up alone (records and their device mirror).
double run(const std::string& label, std::vector<Initializer::WorldData> registered) {
    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    const auto objects = test_scenes::sorted_scene(std::move(registered));
    MeshData<std::vector> md;
    MeshData<tavra::compute::Buffer> md_dev;
    SimulationData<std::vector> sd;
    SimulationData<tavra::compute::Buffer> sd_dev;
    const double t_mesh = seconds_of([&] { Initializer::init_mesh_data(objects, &md); });
    const double t_mesh_up = seconds_of([&] { Initializer::upload_mesh_buffers(device, stream, &md, &md_dev); });
    const double t_sim = seconds_of([&] { Initializer::init_sim_data(objects, &md, &sd); });
    const double t_sim_up = seconds_of([&] { Initializer::upload_sim_buffers(device, stream, &sd, &sd_dev); });
    const double t_pcg = seconds_of([&] { Initializer::resize_pcg_data(device, stream, &md, &sd, &sd_dev); });
    const double t_col = seconds_of([&] { Initializer::init_collision_data(objects, &md, &sd, nullptr); });
    const double t_col_up =
        seconds_of([&] { Initializer::upload_collision_buffers(device, stream, &sd, &sd_dev, nullptr, nullptr); });
    const double total = t_mesh + t_mesh_up + t_sim + t_sim_up + t_pcg + t_col + t_col_up;

    // Reference: a = b + s c over float3 arrays of the vertex count.
    const uint32_t V = md.num_verts;
    std::vector<tavra::float3> a(V), b(V, tavra::float3{1.0f}), c(V, tavra::float3{2.0f});
    const double triad = best_seconds(5, [&] {
        CpuParallel::parallel_for(0, V, [&](uint32_t i) { a[i] = b[i] + 3.0f * c[i]; });
    });
    fmt::print("{}: {} vertices, {} faces, {} DOFs, {} triplet slots\n", label, V, md.num_faces, sd.num_dof,
               sd.sa_cgA_offdiag_triplet_info.size());
    fmt::print("  mesh {:8.1f} ms | upload {:6.1f} | sim {:8.1f} | upload {:6.1f} | pcg {:5.1f} | collision {:6.1f} "
               "| upload {:5.1f} | total {:8.1f} ms\n",
               t_mesh * 1e3, t_mesh_up * 1e3, t_sim * 1e3, t_sim_up * 1e3, t_pcg * 1e3, t_col * 1e3, t_col_up * 1e3,
               total * 1e3);
    fmt::print("  host records {:7.1f} MB mirrored, peak RSS {:7.1f} MB | reference triad over V float3: {:6.2f} ms "
               "({:5.1f} GB/s)\n",
               (mirrored_bytes(md) + mirrored_bytes(sd)) / 1048576.0, peak_rss_kb() / 1024.0, triad * 1e3,
               3.0 * 16 * V / triad / 1e9);
    return total;
}

// The solver's initialisation of the same scene (ordering, records, device
// mirror, collision and untangling buffers, animation targets, then every
// stage's kernels), beside the set-up alone measured just before.
void run_solver(const std::vector<Initializer::WorldData>& registered, double setup_seconds) {
    SolverInterface solver;
    solver.create_device("", "cpu");
    for (const Initializer::WorldData& w : registered) {
        solver.world_data.push_back(w);
        solver.world_data.back().registration_id = uint32_t(solver.world_data.size() - 1);
    }
    const double t_init = seconds_of([&] { solver.init_data(solver.device(), solver.stream()); });
    const double t_compile = seconds_of([&] {
        AsyncCompiler compiler{solver.device()};
        solver.compile(compiler);
        compiler.wait();
    });
    const double t_restart = seconds_of([&] { solver.restart_system(); });
    const double total = t_init + t_compile + t_restart;
    fmt::print("  solver init_data {:8.1f} ms | compile {:6.1f} | restart {:5.1f} | total {:8.1f} ms = {:4.2f} x set-up "
               "| collision record {:7.1f} MB on the device, peak RSS {:7.1f} MB\n",
               t_init * 1e3, t_compile * 1e3, t_restart * 1e3, total * 1e3, total / setup_seconds,
               solver.solver_data.collision_data.get_momery_bytes() / 1048576.0, peak_rss_kb() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // The largest grid side (1000 by default); a smaller one keeps the run light.
    const uint32_t largest = argc > 1 ? uint32_t(std::stoul(argv[1])) : 1000u;
    tavra::log_level_warning();
    auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    fmt::print("hardware threads: {}\n", tavra::fiber::hardware_concurrency());
    for (uint32_t n : {100u, 317u, 1000u}) {
        if (n > largest) continue;
        // Host and device records of a 10^6-vertex cloth take about 13 GB, the
        // solver's collision buffers and its own records as much again.
        const long needed_kb = long(n) * n * 28;
        if (meminfo_kb("MemAvailable:") < needed_kb) {
            fmt::print("cloth {}x{}: skipped, needs about {} GB of free memory\n", n, n, needed_kb >> 20);
            continue;
        }
        const std::vector<Initializer::WorldData> cloth{test_scenes::cloth_grid(n)};
        run_solver(cloth, run(fmt::format("cloth {}x{}", n, n), cloth));
    }
    std::vector<Initializer::WorldData> cubes;
    for (int i = 0; i < 300; ++i) {
        cubes.push_back(test_scenes::rigid_cube(false, fmt::format("cube{}", i)));
        cubes.back().translation = tavra::float3{float(i % 20) * 2.0f, float(i / 20) * 2.0f, 0.0f};
    }
    run_solver(cubes, run("300 affine cubes", cubes));
}

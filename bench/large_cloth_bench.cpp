// One frame of a large cloth: the square 1 m cloth of
// tests/SimulationSolver/cloth_scenes.h, 1000 x 1000 vertices unless a side
// is given, dropped onto the ground at default step settings on the device
// path. Prints the set-up time, the peak resident size (getrusage) after the
// set-up and after the frame, per vertex, and ms for the frame.
//
// The 200 x 200 cloth runs first, in a process of its own; its peak per
// vertex, scaled to the large cloth with a quarter added, is the estimate.
// The large cloth runs only when the estimate fits in the memory available
// (MemAvailable of /proc/meminfo).
//   large_cloth_bench [side]
//   large_cloth_bench --one side        the run itself, no estimate
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "SimulationSolver/cloth_scenes.h"

namespace {

using namespace qlt;

// The side whose peak per vertex gives the estimate.
constexpr uint32_t probe_side = 200;

double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The last line, "peak per vertex B", is what the estimate reads.
int run_one(uint32_t side) {
    const double verts = double(side) * side;
    const auto start = std::chrono::steady_clock::now();
    NewtonSolver solver;
    step_scenes::init_quiet_newton_solver(solver, cloth_scenes::drop_onto_ground(side));
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    const double init_seconds = seconds_since(start);
    const double init_peak = peak_rss_bytes();
    std::printf("%u x %u cloth on the ground (%.0f vertices): set-up %.1f s, peak RSS %.2f GB (%.0f B/vertex)\n",
                side, side, verts, init_seconds, init_peak / 1e9, init_peak / verts);
    const auto frame_start = std::chrono::steady_clock::now();
    solver.physics_step_GPU();
    const double frame_ms = 1e3 * seconds_since(frame_start);
    const double peak = peak_rss_bytes();
    std::printf("  one frame: %.0f ms, peak RSS %.2f GB (%.0f B/vertex)\n", frame_ms, peak / 1e9, peak / verts);
    std::printf("peak per vertex %.0f\n", peak / verts);
    std::fflush(stdout);
    return 0;
}

// Bytes the system can give without swapping; 0 when unknown.
double available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kb = 0.0;
    std::string unit;
    while (meminfo >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024.0;
    return 0.0;
}

// The peak per vertex of a run of `side` in a process of its own; 0 when it fails.
double probe_peak_per_vertex(const std::string& self, uint32_t side) {
    const std::string command = self + " --one " + std::to_string(side);
    std::fflush(stdout);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0.0;
    double per_vertex = 0.0;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::fputs(line, stdout);
        std::sscanf(line, "peak per vertex %lf", &per_vertex);
    }
    return pclose(pipe) == 0 ? per_vertex : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--one") == 0) return run_one(uint32_t(std::atoi(argv[2])));
    const uint32_t side = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1000;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const double per_vertex = probe_peak_per_vertex(self, probe_side);
    if (per_vertex <= 0.0) return 1;
    const double estimate = 1.25 * per_vertex * double(side) * side;
    const double available = available_bytes();
    std::printf("estimate for %u x %u: %.1f GB, %.1f GB available\n", side, side, estimate / 1e9, available / 1e9);
    if (estimate > available) {
        std::printf("skipped: the estimate exceeds the memory available\n");
        return 0;
    }
    std::fflush(stdout);
    return std::system((std::string(self) + " --one " + std::to_string(side)).c_str()) == 0 ? 0 : 1;
}

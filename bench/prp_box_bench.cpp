// PRP in whole frames on the box scenes: a free rigid box cut by a cloth at
// mid height, and a strip through two opposite sides of it, run again and
// again with the host or the device pass. Prints per run the first frame
// free of intersections (exact double-precision edge-face count) after which
// the scene stays free, the crossings at the end, the largest move of a
// vertex in one frame and the PCG solves that met non-positive curvature;
// then per scene and pass how many runs were free by the frame limit, and
// the ms per frame beside the same scene with the box moved off the cloth
// (nothing to untangle), measured in the same run. The box's vertices are
// written at the distance, or with QLT_BOX_BY_TRANSLATION=1 about the mesh
// origin and placed by the object's translation.
//   prp_box_bench [runs] [frames] [box_cut|strip_through|both] [host|device|both] [distance from the origin]
//                 [cpu|device step] [free by frame]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "SimulationSolver/step_scenes.h"
#include "SimulationSolver/untangling_step_scenes.h"
#include "bench_timer.h"

namespace {

using namespace qlt;
using untangling_step_scenes::BoxScene;

struct Run {
    int first_free = -1;  // first frame from which no crossing is left, -1 when none
    uint32_t start = 0, end = 0;
    double largest_move = 0.0;  // [m], of one vertex in one frame
    uint32_t breakdowns = 0;
    double seconds = 0.0;
};

Run run(BoxScene scene, bool device_pass, bool device_step, float distance, float box_lift, uint32_t frames) {
    NewtonSolver solver;
    SceneParams& p = *solver.scene_params;
    p.use_untangling = true;
    p.use_gpu_untangling = device_pass;
    p.use_floor = false;
    p.gravity = tavra::float3{0.0f, 0.0f, 0.0f};
    p.nonlinear_iter_count = 2;
    std::vector<Initializer::WorldData> objects = untangling_step_scenes::box_scene(
        scene, {distance, 0.0f, 0.0f}, std::getenv("QLT_BOX_BY_TRANSLATION") != nullptr);
    for (auto& v : objects[1].mesh.vertices) v[1] += box_lift;
    if (!std::getenv("QLT_BOX_LOG")) tavra::log_level_error();
    step_scenes::init_quiet_newton_solver(solver, std::move(objects));
    p.print_pcg_info = std::getenv("QLT_BOX_LOG") != nullptr;
    p.print_collision_info = p.print_pcg_info;
    if (p.print_pcg_info) tavra::log_level_info(); else tavra::log_level_error();
    const auto& sim = solver.solver_data.host_sim_data;
    const auto& mesh = solver.solver_data.host_mesh_data;
    const auto crossings = [&] {
        return step_scenes::count_edge_face_intersections(sim.sa_x_frame, mesh.sa_edges, mesh.sa_faces);
    };
    Run r;
    r.start = crossings();
    std::vector<tavra::float3> before;
    for (uint32_t f = 0; f < frames; ++f) {
        before = sim.sa_x_frame;
        const auto t0 = Clock::now();
        if (device_step)
            solver.physics_step_GPU();
        else
            solver.physics_step_CPU();
        r.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        for (size_t v = 0; v < before.size(); ++v)
            r.largest_move = std::max(r.largest_move, double(tavra::length(sim.sa_x_frame[v] - before[v])));
        r.end = crossings();
        if (std::getenv("QLT_BOX_FRAMES")) {
            static uint32_t newton = 0, broken = 0;
            std::printf("    frame %2u: %3u crossings, newton %3u, breakdowns %3u\n", f, r.end,
                        solver.stage_times.newton_iterations - newton, solver.stage_times.pcg_breakdowns - broken);
            newton = solver.stage_times.newton_iterations;
            broken = solver.stage_times.pcg_breakdowns;
        }
        if (r.end == 0 && r.first_free < 0) r.first_free = int(f);
        if (r.end != 0) r.first_free = -1;  // free only when it stays so
    }
    r.breakdowns = solver.stage_times.pcg_breakdowns;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t runs = argc > 1 ? uint32_t(std::atoi(argv[1])) : 4;
    const uint32_t frames = argc > 2 ? uint32_t(std::atoi(argv[2])) : 60;
    const std::string scenes = argc > 3 ? argv[3] : "both";
    const std::string passes = argc > 4 ? argv[4] : "both";
    const float distance = argc > 5 ? float(std::atof(argv[5])) : 0.0f;
    const bool device_step = argc > 6 && std::strcmp(argv[6], "device") == 0;
    const int limit = argc > 7 ? std::atoi(argv[7]) : int(frames) - 1;
    const untangling_test::ScratchWorkingDirectory folder;  // the passes write their profile files below it
    std::printf("PRP box scenes %.0f m from the origin (the box %s), %u runs of %u frames, the %s step\n", distance,
                std::getenv("QLT_BOX_BY_TRANSLATION") ? "placed by its translation" : "written there", runs, frames,
                device_step ? "device" : "CPU");
    for (BoxScene scene : {BoxScene::BoxCut, BoxScene::StripThrough}) {
        const char* scene_name = untangling_step_scenes::box_scene_name(scene);
        if (scenes != "both" && scenes != scene_name) continue;
        for (bool device_pass : {false, true}) {
            const char* pass = device_pass ? "device" : "host";
            if (passes != "both" && passes != pass) continue;
            const Run reference = run(scene, device_pass, device_step, distance, 0.5f, frames);
            uint32_t free_in_time = 0, breakdowns = 0;
            double seconds = 0.0, largest_move = 0.0;
            for (uint32_t k = 0; k < runs; ++k) {
                const Run r = run(scene, device_pass, device_step, distance, 0.0f, frames);
                seconds += r.seconds;
                free_in_time += r.first_free >= 0 && r.first_free <= limit;
                breakdowns += r.breakdowns;
                largest_move = std::max(largest_move, r.largest_move);
                std::printf("  %-13s %-6s pass run %2u: %3u crossings at the start, free from frame %3d on, %3u at "
                            "the end, largest move %.3f m, %u PCG breakdowns\n",
                            scene_name, pass, k, r.start, r.first_free, r.end, r.largest_move, r.breakdowns);
                std::fflush(stdout);
            }
            std::printf("%-13s %-6s pass: %u of %u runs free by frame %d and after; largest move %.3f m; %u PCG "
                        "breakdowns; %.2f ms/frame (box off the cloth, nothing to untangle: %.2f ms/frame)\n",
                        scene_name, pass, free_in_time, runs, limit, largest_move, breakdowns,
                        runs ? 1e3 * seconds / (double(runs) * frames) : 0.0, 1e3 * reference.seconds / frames);
        }
    }
    return 0;
}

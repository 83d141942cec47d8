// PRP in whole frames on the box scenes: a free rigid box cut by a cloth at
// mid height, and a strip through two opposite sides of it, run again and
// again with the host or the device pass. Prints per run the first frame
// free of intersections (exact double-precision edge-face count) after which
// the scene stays free, the crossings at the end, the largest move of a
// vertex in one frame and the PCG solves that met non-positive curvature;
// then per scene and pass how many runs were free by the frame limit, and
// the ms per frame beside the same scene with the box moved off the cloth
// (nothing to untangle), measured in the same run.
//   prp_box_bench [runs] [frames] [box_cut|strip_through|both] [host|device|both] [distance from the origin]
//                 [cpu|device step] [free by frame] [written|translated]
// The box's vertices are written at the distance, or (translated) about the
// mesh origin and moved there by the object's translation; the rows of the
// two should agree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CollisionDetector/untangling/untangling_rig.h"
#include "SimulationSolver/step_scenes.h"
#include "SimulationSolver/untangling_step_scenes.h"

namespace {

using namespace qlt;
using untangling_step_scenes::BoxRun;
using untangling_step_scenes::BoxScene;

bool translated = false;

BoxRun run(BoxScene scene, bool device_pass, bool device_step, float distance, float box_lift, uint32_t frames) {
    tavra::log_level_error();  // the set-up logs at info
    return untangling_step_scenes::run_box_scene(scene, device_pass,
                                                 device_step ? step_scenes::Path::Device : step_scenes::Path::Cpu,
                                                 frames, {distance, 0.0f, 0.0f}, box_lift, translated);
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
    translated = argc > 8 && std::strcmp(argv[8], "translated") == 0;
    const untangling_test::ScratchWorkingDirectory folder;  // the passes write their profile files below it
    std::printf("PRP box scenes %.0f m from the origin (the box %s), %u runs of %u frames, the %s step\n", distance,
                translated ? "placed by its translation" : "written there", runs, frames, device_step ? "device" : "CPU");
    for (BoxScene scene : {BoxScene::BoxCut, BoxScene::StripThrough}) {
        const char* scene_name = untangling_step_scenes::box_scene_name(scene);
        if (scenes != "both" && scenes != scene_name) continue;
        for (bool device_pass : {false, true}) {
            const char* pass = device_pass ? "device" : "host";
            if (passes != "both" && passes != pass) continue;
            const BoxRun reference = run(scene, device_pass, device_step, distance, 0.5f, frames);
            uint32_t free_in_time = 0, breakdowns = 0;
            double seconds = 0.0, largest_move = 0.0;
            for (uint32_t k = 0; k < runs; ++k) {
                const BoxRun r = run(scene, device_pass, device_step, distance, 0.0f, frames);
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

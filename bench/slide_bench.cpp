// A cloth sliding down a tilted fixed slab without friction (the slope scene
// of the stepper tests), on the device step or the CPU step: the distance its centre covers
// in one simulated second beside the analytic frictionless slide
// 0.5 g sin(angle) t^2, and the wall time per frame. Contact that holds the
// sliding cloth back (a time of impact that cuts every step short) shows as a
// distance well below the analytic one.
// The run has no velocity damping, as the analytic slide.
//   slide_bench [cloth side in vertices, default 16] [Newton iterations per step] [device | cpu, default device]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "SimulationSolver/step_scenes.h"

int main(int argc, char** argv) {
    const uint32_t n = argc > 1 ? uint32_t(std::atoi(argv[1])) : 16u;
    qlt::NewtonSolver solver;
    qlt::step_scenes::init_quiet_newton_solver(solver, qlt::step_scenes::cloth_sliding_down_slope(n));
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    solver.scene_params->damping_rate = 0.0f;
    if (argc > 2) solver.scene_params->nonlinear_iter_count = uint32_t(std::atoi(argv[2]));
    const bool cpu = argc > 3 && std::string_view{argv[3]} == "cpu";
    const float dt = solver.scene_params->implicit_dt;
    const uint32_t frames = uint32_t(std::lround(1.0 / dt));
    const tavra::float3 start = qlt::step_scenes::soft_centre(solver);
    solver.stage_times = {};
    for (uint32_t f = 0; f < frames; ++f) {
        if (cpu)
            solver.physics_step_CPU();
        else
            solver.physics_step_GPU();
    }
    const tavra::float3 moved = qlt::step_scenes::soft_centre(solver) - start;
    const double t = double(frames) * dt;
    const double analytic = qlt::step_scenes::analytic_slide(solver, t);
    const double distance = std::sqrt(double(tavra::dot(moved, moved)));
    const qlt::NewtonStageTimes& times = solver.stage_times;
    std::printf("cloth of %u x %u vertices on a slope of %.2f rad, friction 0, %u frames of %.4f s, %s step\n", n, n,
                double(qlt::step_scenes::slope_angle), frames, double(dt), cpu ? "CPU" : "device");
    std::printf("  distance after %.3f s: %.4f m, analytic 0.5 g sin(angle) t^2 = %.4f m, ratio %.4f\n", t, distance,
                analytic, distance / analytic);
    std::printf("  %.2f ms per frame (contact %.2f, line search %.2f), %.1f Newton iterations per frame\n",
                times.total * 1e3 / times.frames, times.contact * 1e3 / times.frames,
                times.line_search * 1e3 / times.frames, double(times.newton_iterations) / times.frames);
    return 0;
}

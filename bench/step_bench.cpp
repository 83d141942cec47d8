// Frames of the Newton stepper: the drape over an affine box and a cloth
// folded onto itself, with self-contact, at about 2.5e3, 1e4 and 1e5
// vertices, on the device path. Prints ms per frame split by stage beside the
// bandwidth floor of the PCG iterations it ran, from a streaming triad
// measured in the same run. The fold runs again with ICM untangling on: it
// never intersects, so the row beside it shows what the edge-face candidates,
// the intersection query and an empty pass cost.
//   step_bench [frames] [largest scale index 0..2] [scene: drape | fold | all]
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SimulationSolver/step_scenes.h"
#include "host_triad.h"

namespace {

using tavra::float3;
using tavra::float3x3;

// Least traffic of one PCG iteration: the product reads every diagonal block,
// every material and contact slot and writes y; the vector passes read or
// write about 13 float3 and one 3x3 block per DOF.
double pcg_iteration_bytes(const qlt::NewtonSolver& solver) {
    const auto& sim = solver.solver_data.host_sim_data;
    const double dofs = sim.num_dof;
    const double slots = double(sim.sa_cgA_offdiag_triplet.size()) +
                         double(solver.solver_data.host_collision_data.narrow_phase_collision_count[5]);
    return dofs * (2 * sizeof(float3x3) + 15 * sizeof(float3)) + slots * sizeof(qlt::MatrixTriplet3x3);
}

void run(const char* name, std::vector<qlt::Initializer::WorldData> scene, uint32_t frames, double bandwidth,
         bool untangling = false) {
    qlt::NewtonSolver solver;
    solver.scene_params->use_untangling = untangling;
    solver.scene_params->use_untangling_ICM = untangling;
    qlt::step_scenes::init_quiet_newton_solver(solver, std::move(scene));
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    const uint32_t verts = solver.solver_data.host_sim_data.num_verts;
    // Eight frames of warm-up: the cloth reaches the box or the other cloth
    // (5 and 4 cm of free fall). Then more, until a frame leaves the contact
    // buffers as they were: the larger folds grow theirs (a few hundred MB)
    // in the frames after, a one-off cost that is not the frame's.
    for (int f = 0; f < 8; ++f) solver.physics_step_GPU();
    const auto& record = solver.solver_data.collision_data;
    auto buffer_sizes = [&] {
        return std::array<size_t, 4>{record.broad_phase_list_vf.size(), record.broad_phase_list_ee.size(),
                                     record.narrow_phase_list.size(),
                                     record.contact_triplet_data.sa_triplet_info.size()};
    };
    for (int f = 0; f < 32; ++f) {
        const auto before = buffer_sizes();
        solver.physics_step_GPU();
        if (buffer_sizes() == before) break;
    }
    solver.stage_times = {};
    double floor_seconds = 0.0;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t before = solver.stage_times.pcg_iterations;
        solver.physics_step_GPU();
        floor_seconds += (solver.stage_times.pcg_iterations - before) * pcg_iteration_bytes(solver) / bandwidth;
    }
    const qlt::NewtonStageTimes& t = solver.stage_times;
    const double ms = 1e3 / t.frames;
    const auto& counts = solver.solver_data.host_collision_data.narrow_phase_collision_count;
    std::printf("%-24s %8u verts  %8.2f ms/frame | set-up %7.2f  energies+assembly %7.2f  contact %7.2f  "
                "PCG %7.2f (%5.1f it/frame, floor %6.2f)  line search %7.2f | %4.2f Newton it/frame | %u pairs, %u entries\n",
                name, verts, t.total * ms, t.set_up * ms, t.energies_assembly * ms, t.contact * ms,
                t.linear_solve * ms, double(t.pcg_iterations) / t.frames, floor_seconds * ms, t.line_search * ms,
                double(t.newton_iterations) / t.frames, counts[0], counts[4]);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t frames = argc > 1 ? uint32_t(std::atoi(argv[1])) : 10;
    const int largest = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string only = argc > 3 ? argv[3] : "all";
    if (only != "all" && only != "drape" && only != "fold") {
        std::fprintf(stderr, "step_bench: unknown scene '%s' (drape, fold or all)\n", only.c_str());
        return 1;
    }
    const bool drape = only != "fold", fold = only != "drape";
    HostTriad triad;
    const double bandwidth = triad.bytes_per_second(3);
    std::printf("triad bandwidth %.1f GB/s; %u frames per scene after 8 warm-up frames and those that grow the contact buffers, device path, self-contact on\n",
                bandwidth * 1e-9, frames);
    // Grid sides giving about 2.5e3, 1e4 and 1e5 vertices in each scene.
    const uint32_t drape_side[] = {50, 100, 316};
    const uint32_t fold_side[] = {35, 71, 224};  // 2 n^2 vertices
    for (int k = 0; k <= largest && k < 3; ++k) {
        if (drape) run("drape over a box", qlt::step_scenes::cloth_over_box(drape_side[k]), frames, bandwidth);
        if (!fold) continue;
        run("cloth folded onto itself", qlt::step_scenes::cloth_folded_onto_itself(fold_side[k]), frames, bandwidth);
        run("  the same, untangling on", qlt::step_scenes::cloth_folded_onto_itself(fold_side[k]), frames, bandwidth,
            true);
    }
    return 0;
}

// The preconditioner of the linear solve on the scenes of a light, stiff
// cloth (tests/SimulationSolver/cloth_scenes.h) at about 2.5e3, 1e4 and 4e4
// vertices, the multilevel cycle beside the Jacobi one in the same run:
//  - iterations to a relative residual of 1e-3 and 1e-6 on the Newton systems
//    of chosen frames (taken from a run with the multilevel solve on the CPU
//    path, where the host record holds each system), measured by a
//    double-precision CG around each preconditioner, and what a solve of
//    that system pays on the device path: the set-up, one cycle and one
//    product (with all cores and with one), and the levels;
//  - ms per frame at default settings on the device path, split by stage
//    (the solve with its set-up), PCG iterations per frame, the share of
//    solves at or below 1e-3 and where the cloth ends, with the multilevel
//    cycle, with Jacobi and with Jacobi given 1000 iterations (converged).
// A STREAM-style triad measured first gives the machine's bandwidth.
//   precond_bench [frames] [largest scale index 0..2] [scene: drop, drape, fold]
//                 [part: iterations, frames]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "SimulationSolver/cloth_scenes.h"
#include "bench_timer.h"

namespace {

using tavra::float3;
using Preconditioner = qlt::ConjugateGradientSolver::Preconditioner;

double triad_bandwidth() {
    constexpr uint32_t n = 1u << 25;
    std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
    float* pa = a.data();
    const float *pb = b.data(), *pc = c.data();
    const double s = best_seconds(3, [=] {
        CpuParallel::parallel_for(0, n, [=](uint32_t i) { pa[i] = pb[i] + 3.0f * pc[i]; });
    });
    return 3.0 * sizeof(float) * n / s;
}

struct Scene {
    const char* name;
    std::function<std::vector<qlt::Initializer::WorldData>(uint32_t)> build;
    uint32_t sides[3];
    std::vector<uint32_t> snapshot_frames;
};

void quiet(qlt::NewtonSolver& solver) {
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
}

// Iterations of a double-precision CG on A x = b until |r| <= tol |b|, for
// both tolerances at once; 5000 means not reached.
struct Counts {
    uint32_t to_1e3 = 5000, to_1e6 = 5000;
};
Counts cg_iterations(qlt::NewtonSolver& solver, const std::function<void(const std::vector<float3>&,
                                                                         std::vector<float3>&)>& precondition) {
    const auto& sim = solver.solver_data.host_sim_data;
    const uint32_t n = sim.num_dof;
    std::vector<double> x(3 * n, 0.0), r(3 * n), p(3 * n), z(3 * n);
    std::vector<float3> rf(n), zf(n), pf(n), qf(n);
    for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) r[3 * i + k] = sim.sa_cgB[i][k];
    const auto dot = [&](const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0.0;
        for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
        return s;
    };
    const auto apply = [&](const std::vector<double>& in, std::vector<double>& out, auto&& f,
                           std::vector<float3>& fin, std::vector<float3>& fout) {
        for (uint32_t i = 0; i < n; ++i) fin[i] = float3{float(in[3 * i]), float(in[3 * i + 1]), float(in[3 * i + 2])};
        f(fin, fout);
        for (uint32_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) out[3 * i + k] = fout[i][k];
    };
    const double norm_b = std::sqrt(dot(r, r));
    Counts c;
    apply(r, z, precondition, rf, zf);
    p = z;
    double rz = dot(r, z);
    std::vector<double> q(3 * n);
    for (uint32_t k = 1; k < 5000; ++k) {
        apply(p, q, [&](const std::vector<float3>& in, std::vector<float3>& out) {
            solver.host_SpMV(solver.stream(), in, out);
        }, pf, qf);
        const double alpha = rz / dot(p, q);
        for (size_t e = 0; e < x.size(); ++e) {
            x[e] += alpha * p[e];
            r[e] -= alpha * q[e];
        }
        const double rel = std::sqrt(dot(r, r)) / norm_b;
        if (rel <= 1e-3 && c.to_1e3 == 5000) c.to_1e3 = k;
        if (rel <= 1e-6) {
            c.to_1e6 = k;
            break;
        }
        apply(r, z, precondition, rf, zf);
        const double rz_next = dot(r, z);
        for (size_t e = 0; e < p.size(); ++e) p[e] = z[e] + rz_next / rz * p[e];
        rz = rz_next;
    }
    return c;
}

// What one solve of the system pays on the device path: the set-up (host
// build and upload), one cycle and one product beside it, and the levels.
void cost_row(qlt::NewtonSolver& solver, qlt::MultilevelPreconditioner& multilevel,
              const qlt::MultilevelSystem& system) {
    tavra::compute::Device& device = solver.device();
    tavra::compute::Stream& stream = solver.stream();
    multilevel.compile(device);
    const double setup = best_seconds(5, [&] {
        multilevel.setup(system, "GPU");
        multilevel.upload(device, stream);
        stream.synchronize();
    });
    const uint32_t n = uint32_t(system.diagonal.size());
    std::vector<float3> r(n);
    for (uint32_t i = 0; i < n; ++i) r[i] = float3{std::sin(0.1f * i), std::cos(0.3f * i), std::sin(0.7f * i)};
    auto device_r = device.create_buffer<float3>(n), device_z = device.create_buffer<float3>(n);
    stream << device_r.copy_from(r);
    const double cycle = best_seconds(20, [&] {
        multilevel.device_apply(stream, device_r, device_z);
        stream.synchronize();
    });
    const double product = best_seconds(20, [&] {
        solver.device_SpMV(stream, device_r, device_z);
        stream.synchronize();
    });
    double serial_cycle, serial_product, serial_setup;
    {
        tavra::fiber::TaskLimit one(1);
        serial_setup = best_seconds(3, [&] {
            multilevel.setup(system, "GPU");
            multilevel.upload(device, stream);
            stream.synchronize();
        });
        serial_cycle = best_seconds(20, [&] {
            multilevel.device_apply(stream, device_r, device_z);
            stream.synchronize();
        });
        serial_product = best_seconds(20, [&] {
            solver.device_SpMV(stream, device_r, device_z);
            stream.synchronize();
        });
    }
    std::printf("        set-up %6.2f ms  cycle %6.3f ms  product %6.3f ms (one task: %6.2f, %6.3f and %6.3f)  levels "
                "(nodes/blocks)",
                1e3 * setup, 1e3 * cycle, 1e3 * product, 1e3 * serial_setup, 1e3 * serial_cycle, 1e3 * serial_product);
    for (uint32_t l = 0; l <= multilevel.coarse_level_count(); ++l)
        std::printf(" %u/%llu", multilevel.node_count(l), (unsigned long long)multilevel.block_count(l));
    std::printf("  coarsest %u\n", multilevel.coarsest_unknowns());
}

// The Newton systems of the snapshot frames, and the iterations each
// preconditioner needs on them.
void iteration_table(const Scene& scene, uint32_t side) {
    qlt::NewtonSolver solver;
    qlt::step_scenes::init_quiet_newton_solver(solver, scene.build(side));
    quiet(solver);
    const uint32_t verts = solver.solver_data.host_sim_data.num_verts;
    uint32_t frame = 0;
    for (uint32_t target : scene.snapshot_frames) {
        for (; frame < target; ++frame) solver.physics_step_CPU();
        const auto& sim = solver.solver_data.host_sim_data;
        const auto& collision = solver.solver_data.host_collision_data;
        const uint32_t contacts = collision.narrow_phase_collision_count[5];
        qlt::MultilevelPreconditioner multilevel;
        const qlt::MultilevelSystem system{
            .diagonal = sim.sa_cgA_diag,
            .lambda = 0.0f,
            .material = sim.sa_cgA_offdiag_triplet,
            .contact = std::span(collision.contact_triplet_data.sa_cgA_contact_offdiag_triplet.data(), contacts),
            .positions = sim.sa_q,
            .soft_count = sim.num_dof - 4 * sim.num_affine_bodies};
        multilevel.setup(system, "CPU");
        const Counts ml = cg_iterations(solver, [&](const std::vector<float3>& r, std::vector<float3>& z) {
            multilevel.host_apply(r, z);
        });
        const Counts jacobi = cg_iterations(solver, [&](const std::vector<float3>& r, std::vector<float3>& z) {
            for (size_t i = 0; i < r.size(); ++i)
                z[i] = qlt::pcg::jacobi_inverse_diagonal(sim.sa_cgA_diag[i], 0.0f) * r[i];
        });
        std::printf("  %-6s %6u verts  frame %2u  %6u contact blocks | to 1e-3: %4u multilevel %4u Jacobi | "
                    "to 1e-6: %4u multilevel %4u Jacobi\n",
                    scene.name, verts, target, contacts, ml.to_1e3, jacobi.to_1e3, ml.to_1e6, jacobi.to_1e6);
        cost_row(solver, multilevel, system);
    }
}

// Frames on the device path at default settings but for the preconditioner
// and the PCG budget, and where the frame's time went.
void frame_row(const Scene& scene, uint32_t side, uint32_t frames, Preconditioner kind, uint32_t budget) {
    qlt::NewtonSolver solver;
    qlt::step_scenes::init_quiet_newton_solver(solver, scene.build(side));
    quiet(solver);
    solver.data.pcg_solver->preconditioner = kind;
    solver.scene_params->pcg_iter_count = budget;
    uint32_t below = 0, solves = 0;
    solver.stage_times = {};
    for (uint32_t f = 0; f < frames; ++f) {
        solver.physics_step_GPU();
        ++solves;
        below += solver.data.pcg_solver->last_report.relative_residual <= 1e-3f;
    }
    const auto& sim = solver.solver_data.host_sim_data;
    float lowest = 1e30f, highest = -1e30f;
    for (uint32_t v = 0; v < sim.num_verts_soft; ++v) {
        lowest = std::min(lowest, sim.sa_x_frame[v].y);
        highest = std::max(highest, sim.sa_x_frame[v].y);
    }
    const qlt::NewtonStageTimes& t = solver.stage_times;
    const qlt::MultilevelPreconditioner& m = solver.data.pcg_solver->multilevel;
    const double setup_ms = m.setup_count ? 1e3 * m.setup_seconds / m.setup_count : 0.0;
    const double per_frame = 1e3 / t.frames;
    std::printf("  %-6s %6u verts  %-10s %4u | %7.1f ms/frame: solve %6.1f (set-up %5.1f), contact %5.1f, "
                "assembly %5.1f, line search %5.1f | %5.1f it/frame  %3.0f%% at 1e-3  y in [%.4f, %.4f]\n",
                scene.name, sim.num_verts, kind == Preconditioner::multilevel ? "multilevel" : "Jacobi", budget,
                per_frame * t.total, per_frame * t.linear_solve, setup_ms * t.newton_iterations / t.frames,
                per_frame * t.contact, per_frame * t.energies_assembly, per_frame * t.line_search,
                double(t.pcg_iterations) / t.frames, 100.0 * below / solves, lowest, highest);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t frames = argc > 1 ? uint32_t(std::atoi(argv[1])) : 60;
    const int largest = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string only = argc > 3 ? argv[3] : "";
    const std::string part = argc > 4 ? argv[4] : "";
    std::printf("precond_bench: %zu hardware threads, triad %.1f GB/s; %u frames per run, device path\n",
                tavra::fiber::hardware_concurrency(), triad_bandwidth() * 1e-9, frames);
    const Scene scenes[] = {
        {"drop", qlt::cloth_scenes::drop_onto_ground, {50, 100, 200}, {5, 20}},
        {"drape", qlt::cloth_scenes::drape_over_box, {50, 100, 200}, {5, 20, 35, 50}},
        {"fold", qlt::cloth_scenes::folded, {35, 71, 141}, {5, 15}},
    };
    if (part.empty() || part == "iterations") {
        std::printf("iterations on the Newton systems of chosen frames, and the cost of one solve's parts\n");
        for (const Scene& s : scenes) {
            if (!only.empty() && only != s.name) continue;
            for (int k = 0; k <= largest && k < 3; ++k) iteration_table(s, s.sides[k]);
        }
    }
    if (part.empty() || part == "frames") {
        // The default budget of 100 with each preconditioner, and the Jacobi
        // solve given 1000 iterations, which converges.
        std::printf("frames: preconditioner, PCG budget\n");
        for (const Scene& s : scenes) {
            if (!only.empty() && only != s.name) continue;
            for (int k = 0; k <= largest && k < 3; ++k) {
                frame_row(s, s.sides[k], frames, Preconditioner::multilevel, 100);
                frame_row(s, s.sides[k], frames, Preconditioner::jacobi, 100);
                frame_row(s, s.sides[k], frames, Preconditioner::jacobi, 1000);
            }
        }
    }
    return 0;
}

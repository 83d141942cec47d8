// The reference solve against the stepper's own product, and the distance
// check after a step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SimulationSolver/step_scenes.h"

using namespace qlt;
using tavra::float3;

namespace {

void assemble_host_system(NewtonSolver& solver) {
    auto& h = solver.solver_data.host_sim_data;
    auto& mesh = solver.solver_data.host_mesh_data;
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        // The sine differs from DOF to DOF and so deforms the cloth and the box; the constant lift
        // alone would only move them.
        h.sa_q[i] = h.sa_q_frame[i] + float3{0.01f * std::sin(float(i)), 0.03f, 0.0f};
        h.sa_q_step_start[i] = h.sa_q_frame[i];
    }
    h.sa_q_tilde = h.sa_q_step_start;
    solver.host_apply_q_to_x(h.sa_q, h.sa_x);
    solver.host_apply_q_to_x(h.sa_q_step_start, h.sa_x_step_start);
    // Both mappings above come first, because the energies are evaluated at these positions. The
    // resets clear what an earlier assembly left in the system.
    solver.host_reset_cgB_cgX_diagA();
    solver.host_reset_off_diag();
    solver.stretch_face_energy->host_evaluate(h, mesh);
    solver.bending_energy->host_evaluate(h, mesh);
    solver.soft_inertia_energy->host_evaluate(h, mesh);
    solver.abd_inertia_energy->host_evaluate(h, mesh);
    solver.abd_ortho_energy->host_evaluate(h, mesh);
    solver.host_material_energy_assembly();
    // No detection pass has run, so the contact counts are set to zero and the system holds
    // material and inertia terms only.
    solver.solver_data.host_collision_data.narrow_phase_collision_count.assign(12, 0u);
}

// Device positions of the frame state, and the hierarchies over them.
void put_frame_state_on_device(NewtonSolver& solver) {
    auto& h = solver.solver_data.host_sim_data;
    auto& d = solver.solver_data.sim_data;
    // Start and current positions are the same, so the check sees surfaces at rest. The copies are
    // queued ahead of the hierarchies built from them.
    solver.stream() << d.sa_x.copy_from(h.sa_x_frame) << d.sa_x_step_start.copy_from(h.sa_x_frame);
    solver.device_construct_lbvh(solver.stream());
}

}  // namespace

TEST(NewtonDiagnostics, ReferenceSolveSolvesTheAssembledSystem) {
    NewtonSolver solver;
    step_scenes::init_quiet_newton_solver(solver, step_scenes::cloth_over_box(5));
    assemble_host_system(solver);
    auto& h = solver.solver_data.host_sim_data;
    solver.host_solve_eigen(solver.stream());
    // The log level outlives the test, so it is restored before the first ASSERT that could return
    // early.
    tavra::log_level_info();
    std::vector<float3> ax(h.num_dof);
    // Multiplies the solution back by the matrix, so the residual does not rest on what the solver
    // reports about itself.
    solver.host_SpMV(solver.stream(), h.sa_cgX, ax);
    double r2 = 0.0, b2 = 0.0;
    for (uint32_t i = 0; i < h.num_dof; ++i)
        for (int k = 0; k < 3; ++k) {
            r2 += std::pow(double(ax[i][k]) - h.sa_cgB[i][k], 2);
            b2 += std::pow(double(h.sa_cgB[i][k]), 2);
        }
    // A zero right-hand side would leave nothing to solve and make the ratio below 0/0.
    ASSERT_GT(b2, 0.0);
    // Eigen stops at a relative residual of 1e-6 in float; the stepper's
    // product sums in another order.
    EXPECT_LT(std::sqrt(r2 / b2), 1e-4);
}

// There is no assertion: a failed check ends the process, so returning from the call is the pass.
TEST(NewtonDiagnostics, DistanceCheckPassesSeparatedSurfaces) {
    NewtonSolver solver;
    step_scenes::init_quiet_newton_solver(solver, step_scenes::cloth_stack(6));
    put_frame_state_on_device(solver);
    solver.device_post_dist_check(solver.stream());
    tavra::log_level_info();
}

TEST(NewtonDiagnostics, DistanceCheckFailsOnCoincidentSurfaces) {
    auto objects = step_scenes::cloth_stack(6);
    objects[1].translation = objects[0].translation;
    NewtonSolver solver;
    step_scenes::init_quiet_newton_solver(solver, std::move(objects));
    put_frame_state_on_device(solver);
    // The death happens in a child process, so this one goes on and restores the log level.
    EXPECT_DEATH(solver.device_post_dist_check(solver.stream()), "Exist penetration after step!");
    tavra::log_level_info();
}

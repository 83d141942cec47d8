// Diagnostics beside the time steps: a reference solve of the assembled host
// system with Eigen, and a distance check of the surfaces after a step.
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>

#include <cmath>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

void NewtonSolver::host_solve_eigen(Stream&) {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const CollisionData<std::vector>& collision = *data.host_collision_data;
    const Eigen::Index n = Eigen::Index(3) * sim.num_dof;
    Eigen::VectorXf b(n);
    for (uint32_t i = 0; i < sim.num_dof; ++i)
        for (int c = 0; c < 3; ++c) b[3 * i + c] = sim.sa_cgB[i][c];

    std::vector<Eigen::Triplet<float>> entries;
    const auto expand = [&](const MatrixTriplet3x3& t) {
        if ((t.info[2] & MatrixTriplet::flag_is_valid) == 0) return;
        // values[3 c + r] is row r, column c of the block.
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t r = 0; r < 3; ++r)
                entries.emplace_back(3 * t.info[0] + r, 3 * t.info[1] + c, t.values[3 * c + r]);
    };
    for (uint32_t i = 0; i < sim.num_dof; ++i)
        expand(make_matrix_triplet(i, i, MatrixTriplet::flag_is_valid, sim.sa_cgA_diag[i]));
    for (const MatrixTriplet3x3& t : sim.sa_cgA_offdiag_triplet) expand(t);
    const uint32_t contacts =
        collision.narrow_phase_collision_count.empty() ? 0u : collision.narrow_phase_collision_count[5];
    const auto& contact_triplets = collision.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    for (uint32_t t = 0; t < contacts && t < contact_triplets.size(); ++t) expand(contact_triplets[t]);

    Eigen::SparseMatrix<float> A(n, n);
    A.setFromTriplets(entries.begin(), entries.end());
    Eigen::VectorXf x = Eigen::VectorXf::Zero(n);
    if (n > 0) {
        // Both triangles: float atomics may leave the assembled blocks
        // slightly asymmetric.
        Eigen::ConjugateGradient<Eigen::SparseMatrix<float>, Eigen::Lower | Eigen::Upper,
                                 Eigen::DiagonalPreconditioner<float>>
            cg;
        cg.setTolerance(1e-6f);
        cg.compute(A);
        x = cg.solve(b);
    }
    for (uint32_t i = 0; i < sim.num_dof; ++i) sim.sa_cgX[i] = float3{x[3 * i], x[3 * i + 1], x[3 * i + 2]};
    const float p = host_dq_inf_norm(sim.sa_cgX);
    if (std::isnan(p) || std::fabs(p) > std::numeric_limits<float>::max()) fatal("cgX exist NAN/INF value : {}", p);
    const float error = n > 0 ? (b - A * x).norm() : 0.0f;
    tavra::log_info("  In newton iter {:2}, EigenSolve error = {:.3e}, max_element(p) = {:6.5f}",
                    scene_params->current_nonlinear_iter, error, p);
}

void NewtonSolver::device_post_dist_check(Stream& stream) {
    if (!scene_params->use_self_collision) return;
    // A fresh proximity pass at the current positions counts the pairs that
    // are closer than their summed contact offsets.
    swept_candidates_hold_ = false;
    device_update_contact_list(device(), stream);
    if (data.host_collision_data->narrow_phase_collision_count[contact::count_slot_inside_shell] != 0)
        fatal("Exist penetration after step!");
}

}  // namespace qlt

#pragma once
// Preconditioned conjugate gradient on the Newton system (A + lambda S) x = b
// of 3x3 blocks over the DOFs. The solver applies A through a product
// callback of the caller; S is block diagonal, S_ii = max(trace(A_ii) / 3, 0) I.
// The preconditioner is a smoothed-aggregation V-cycle
// (multilevel_preconditioner.h) built at every solve from the diagonal blocks
// in sa_cgA_diag, the record's material triplet slots and the contact slots
// the caller hands over, at the DOF positions in sa_q. It falls back to the
// Jacobi block of the diagonal entries (sa_cgMinv), which every solve builds
// and checks first, for a system without off-diagonal blocks or when the
// Jacobi preconditioner is asked for.
//
// Two twins run the same algorithm in single precision: host_solve on the
// host record with fiber-parallel passes, device_solve on the device record
// with the kernels built by compile(). Both end in a PcgSolveReport, stored as
// last_report and published. Reductions have a fixed order on both paths, so
// a solve gives the same bits whatever the number of cores; the two twins sum
// in different orders and agree to within round-off.
#include <Eigen/SparseCore>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/LinearSolver/multilevel_preconditioner.h"
#include "Solver/LinearSolver/pcg_arithmetic.h"
#include "Solver/LinearSolver/pcg_report.h"
#include "tavra/compute.h"

namespace qlt {

template <template <typename...> typename Container>
struct MeshData;
template <template <typename...> typename Container>
struct SimulationData;


class ConjugateGradientSolver {
public:
    template <typename T>
    using Buffer = tavra::compute::Buffer<T>;
    using HostProduct = std::function<void(const std::vector<tavra::float3>&, std::vector<tavra::float3>&)>;
    using DeviceProduct = std::function<void(const Buffer<tavra::float3>&, Buffer<tavra::float3>&)>;

    enum class Preconditioner { jacobi, multilevel };

    // Builds the device kernels with the device record's PCG buffers bound in;
    // those buffers must not be re-created afterwards. device_sim_data must be
    // set.
    void compile(AsyncCompiler& compiler);

    // The contact triplet slots of the current Newton iteration, read by the
    // multilevel set-up beside the record's material slots: the first count
    // slots of the host list (host solves) or of the device list (device
    // solves). A list may be null while count is 0. The lists must outlive
    // the solves that read them.
    void set_contact_blocks(const std::vector<MatrixTriplet3x3>* host, const Buffer<MatrixTriplet3x3>* device,
                            uint32_t count);

    // Solves on the host record. product(p, q) must replace q with A p for the
    // A whose diagonal blocks are in sa_cgA_diag. lambda, when given, must be
    // finite and non-negative. The solution is left in sa_cgX; the report is
    // stored as last_report and published with the label "CPU". The stream
    // and the energy callback are not used.
    void host_solve(tavra::compute::Stream& stream, HostProduct product, std::function<double()> energy,
                    std::optional<float> lambda);
    PcgSolveReport host_solve_core(const HostProduct& product, std::optional<float> lambda);

    // Solves on the device record, enqueuing on stream; product(p, q) must
    // enqueue on the same stream work that replaces q with A p. The solution is
    // left in the device sa_cgX and downloaded into the host sa_cgX; the report
    // is stored and published with the label "GPU". A multilevel set-up reads
    // the device diagonal and material blocks through the host record's
    // sa_cgA_diag and sa_cgA_offdiag_triplet, which it overwrites.
    void device_solve(tavra::compute::Stream& stream, DeviceProduct product, std::function<double()> energy,
                      std::optional<float> lambda);

    // Reference solve of an assembled A x = b (A read through its lower
    // triangle) with Eigen's conjugate gradient and diagonal preconditioner to
    // a relative residual of 0.01; copies x into the host sa_cgX. x is resized
    // to b. No report is made.
    void eigen_solve(const Eigen::SparseMatrix<float>& A, Eigen::VectorXf& x, const Eigen::VectorXf& b,
                     std::function<double()> energy);

    tavra::compute::Shader1D<tavra::compute::BufferView<float>> pcg_fill_float_kernel;
    tavra::compute::Shader1D<> pcg_init_kernel;
    tavra::compute::Shader1D<> pcg_dot_pq_kernel;
    tavra::compute::Shader1D<> pcg_reduce_pq_kernel;
    tavra::compute::Shader1D<float> pcg_update_p_kernel;
    tavra::compute::Shader1D<float> pcg_update_x_r_kernel;
    tavra::compute::Shader1D<float> pcg_regularization_kernel;
    tavra::compute::Shader1D<float> pcg_jacobi_kernel;
    tavra::compute::Shader1D<> pcg_precond_dot_kernel;
    tavra::compute::Shader1D<> pcg_reduce_rz_kernel;
    // (r.r, r.z) block sums for a z the multilevel cycle wrote.
    tavra::compute::Shader1D<> pcg_dot_rz_kernel;

    // Set by the solver facade before compile(); not owned.
    MeshData<std::vector>* host_mesh_data = nullptr;
    MeshData<tavra::compute::Buffer>* device_mesh_data = nullptr;
    SimulationData<std::vector>* host_sim_data = nullptr;
    SimulationData<tavra::compute::Buffer>* device_sim_data = nullptr;

    PcgSolveReport last_report;

    // The preconditioner of the next solves.
    Preconditioner preconditioner = Preconditioner::multilevel;
    // Relative residual, plain and Jacobi-scaled, at which the next solves end.
    float tolerance = pcg::convergence_tolerance;
    MultilevelPreconditioner multilevel;

    // Bytes of the host copies a device solve's set-up reads beside the host
    // record's diagonal and material blocks.
    uint64_t staging_bytes() const;

private:
    // Sets up the multilevel preconditioner on the host inputs; false when it
    // is not in use for this solve.
    bool setup_multilevel(std::span<const tavra::float3x3> diagonal, std::span<const MatrixTriplet3x3> material,
                          std::span<const MatrixTriplet3x3> contact, std::span<const tavra::float3> positions,
                          float lambda, const char* label);

    const std::vector<MatrixTriplet3x3>* host_contacts_ = nullptr;
    const Buffer<MatrixTriplet3x3>* device_contacts_ = nullptr;
    uint32_t contact_count_ = 0;
    std::optional<tavra::compute::Device> device_;
    // Host copies of the device inputs of a device solve's set-up that the
    // host record has no place for.
    std::vector<MatrixTriplet3x3> staged_contact_;
    std::vector<tavra::float3> staged_positions_;
};

}  // namespace qlt

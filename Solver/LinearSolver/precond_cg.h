#pragma once
// Jacobi-preconditioned conjugate gradient on the Newton system
// (A + lambda S) x = b of 3x3 blocks over the DOFs. The solver never holds A:
// it reads the diagonal blocks from the simulation record's sa_cgA_diag and
// applies A through a product callback of the caller. S is block diagonal,
// S_ii = max(trace(A_ii) / 3, 0) I.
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
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/LinearSolver/pcg_report.h"
#include "tavra/compute.h"

namespace qlt {

template <template <typename...> typename Container>
struct MeshData;
template <template <typename...> typename Container>
struct SimulationData;

// Per-DOF arithmetic shared by the host passes and the kernels.
namespace pcg {

inline constexpr float convergence_tolerance = 1e-6f;
// The float nearest 1/3; the trace is multiplied by it, not divided by 3.
inline constexpr float one_third = 0.33333334f;

// x when x > 0, else -x: -0 gives +0 and a NaN stays a NaN.
template <typename T>
constexpr T abs_scalar(T x) {
    return x > T(0) ? x : -x;
}

// Finite means |x| <= FLT_MAX; a NaN is not.
inline bool is_finite(float x) { return std::fabs(x) <= FLT_MAX; }

inline bool is_finite(const tavra::float3x3& a) {
    bool ok = true;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) ok &= is_finite(a[c][r]);
    return ok;
}

inline bool is_finite(const tavra::float3& v) { return is_finite(v.x) & is_finite(v.y) & is_finite(v.z); }

// s_i of the shift: max(trace / 3, 0); a NaN trace gives 0.
inline float regularization_shift(const tavra::float3x3& a) {
    const float t = ((a[0][0] + a[1][1]) + a[2][2]) * one_third;
    return t > 0.0f ? t : 0.0f;
}

// Diagonal of the Jacobi block M_i^-1 for the shifted diagonal d_k = a_kk +
// lambda s_i: 1 / d_k when d_k exceeds max(1e-6, 1e-6 max_k |d_k|), else 0
// (so a non-positive entry gives 0); all zero when max_k |d_k| < 1e-10. Only
// the diagonal of A_ii enters.
inline tavra::float3 jacobi_inverse_diagonal(const tavra::float3x3& a, float lambda) {
    const float shift = lambda * regularization_shift(a);
    const float d[3] = {a[0][0] + shift, a[1][1] + shift, a[2][2] + shift};
    const float m = abs_scalar(d[0]) > abs_scalar(d[1]) ? abs_scalar(d[0]) : abs_scalar(d[1]);
    const float scale = m > abs_scalar(d[2]) ? m : abs_scalar(d[2]);
    const float threshold = 1e-6f > 1e-6f * scale ? 1e-6f : 1e-6f * scale;
    const bool usable = scale >= 1e-10f;
    tavra::float3 inv;
    for (int k = 0; k < 3; ++k) inv[k] = usable && d[k] > threshold ? 1.0f / d[k] : 0.0f;
    return inv;
}

inline tavra::float3x3 diagonal_matrix(const tavra::float3& d) {
    tavra::float3x3 m;
    m[0][0] = d.x;
    m[1][1] = d.y;
    m[2][2] = d.z;
    return m;
}

// m v for a 3x3 block, summed per row as (m0 v.x + m1 v.y) + m2 v.z over the
// columns m0, m1, m2, as the generic matrix product sums it; written in
// scalars because the generic form measured several times slower in the
// block products of the solver benchmark.
inline tavra::float3 block_times(const tavra::float3x3& m, const tavra::float3& v) {
    return tavra::float3{m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
                         m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
}

// The Euclidean length of one DOF, summed as z^2 + (x^2 + y^2).
inline float dof_length(const tavra::float3& v) { return std::sqrt(v.z * v.z + (v.x * v.x + v.y * v.y)); }

// What the infinity norm starts from: an empty vector has norm -1e9.
inline constexpr float infinity_norm_start = -1e9f;

// The iteration limit of a solve for the budget setting. A setting of 2^31 or
// more is what a negative value becomes; it asks for no limit, which a stalled
// solve would turn into billions of iterations while the caller (a script
// holding the interpreter) waits. Such a request gets twice the dimension 3n
// of the system, the iteration cap of the reference solve, kept between the
// default budget of 100 and a hundred times it.
inline constexpr uint32_t unbounded_budget_floor = 100;
inline constexpr uint32_t unbounded_budget_ceiling = 10000;
inline uint32_t iteration_budget(uint32_t setting, uint64_t dof_count) {
    if (setting <= uint32_t(INT32_MAX)) return setting;
    return uint32_t(std::clamp<uint64_t>(6 * dof_count, unbounded_budget_floor, unbounded_budget_ceiling));
}

}  // namespace pcg

class ConjugateGradientSolver {
public:
    template <typename T>
    using Buffer = tavra::compute::Buffer<T>;
    using HostProduct = std::function<void(const std::vector<tavra::float3>&, std::vector<tavra::float3>&)>;
    using DeviceProduct = std::function<void(const Buffer<tavra::float3>&, Buffer<tavra::float3>&)>;

    // Builds the device kernels with the device record's PCG buffers bound in;
    // those buffers must not be re-created afterwards. device_sim_data must be
    // set.
    void compile(AsyncCompiler& compiler);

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
    // is stored and published with the label "GPU".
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

    // Set by the solver facade before compile(); not owned.
    MeshData<std::vector>* host_mesh_data = nullptr;
    MeshData<tavra::compute::Buffer>* device_mesh_data = nullptr;
    SimulationData<std::vector>* host_sim_data = nullptr;
    SimulationData<tavra::compute::Buffer>* device_sim_data = nullptr;

    PcgSolveReport last_report;
};

}  // namespace qlt

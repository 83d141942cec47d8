#include "Solver/LinearSolver/precond_cg.h"

#include <Eigen/IterativeLinearSolvers>

#include <string>
#include <string_view>

#include "Solver/Core/container_bytes.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/buffer_transfer.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"

namespace qlt {

namespace {

using tavra::float2;
using tavra::float3;
using tavra::float3x3;
using tavra::compute::BufferView;

constexpr std::string_view zero_budget_reason = "pcg_iter_count is zero; linear solve skipped";
// Device scalar slots: 0 r.r, 1 r.z, 2 p.q, 3 the preconditioner's failure
// flag, 4 |D^-1 r|^2.
constexpr uint32_t scaled_square_slot = 4;
constexpr uint32_t device_scalar_slots = 5;
// Per block of 256 DOFs, the device reduction keeps r.r, r.z and |D^-1 r|^2.
constexpr uint64_t sums_per_block = 3;

// Absent means 0; a negative zero is taken as +0 so that reports print 0.
float validated_lambda(std::optional<float> lambda) {
    if (!lambda) return 0.0f;
    if (!(pcg::is_finite(*lambda) && *lambda >= 0.0f))
        tavra::fatal("Invalid PCG regularization factor {}. The internal override must be finite and non-negative.",
                     *lambda);
    return *lambda + 0.0f;
}

std::string plateau_reason(float rel, uint32_t k) {
    return fmt::format("plateau: relative residual {:.9g} after {} iterations", rel, k);
}

PcgSolveReport make_report(float lambda, float rel, float norm, uint32_t k, bool converged, std::string_view reason) {
    return PcgSolveReport{.regularization_factor = lambda,
                          .relative_residual = rel,
                          .scaled_relative_residual = rel,
                          .infinity_norm = norm,
                          .regularization_retries = 0,
                          .iterations = k,
                          .converged = converged,
                          .adaptive_retry_used = false,
                          .reason = std::string{reason}};
}

// Reduction values that carry a "some entry was not finite" flag beside the sum.
struct SumFlag {
    float sum;
    bool bad;
};
// (r.r, |D^-1 r|^2, r.z) of one residual, and the flag of the pass that
// built the preconditioner.
struct ResidualSums {
    float3 sums;
    bool bad;
};
struct NormFlag {
    float norm;
    bool bad;
};

constexpr auto combine_sum_flag = [](const SumFlag& a, const SumFlag& b) {
    return SumFlag{a.sum + b.sum, a.bad || b.bad};
};
constexpr auto combine_pair = [](const float2& a, const float2& b) { return a + b; };
constexpr auto combine_residual = [](const ResidualSums& a, const ResidualSums& b) {
    return ResidualSums{a.sums + b.sums, a.bad || b.bad};
};
constexpr auto combine_triple = [](const float3& a, const float3& b) { return a + b; };

// |D^-1 r|^2 of one DOF, with m its Jacobi block (diagonal).
inline float scaled_square(const float3x3& m, const float3& r) {
    const float3 s = pcg::block_times(m, r);
    return tavra::dot(s, s);
}
constexpr auto combine_sum = [](float a, float b) { return a + b; };

// The largest DOF length of v, and whether some component is not finite.
NormFlag checked_infinity_norm(const std::vector<float3>& v) {
    const float3* data = v.data();
    return CpuParallel::parallel_for_and_reduce(
        0, parallel_detail::checked_loop_size(v.size(), "PCG infinity norm"),
        [data](uint32_t i) { return NormFlag{pcg::dof_length(data[i]), !pcg::is_finite(data[i])}; },
        [](const NormFlag& a, const NormFlag& b) { return NormFlag{std::max(a.norm, b.norm), a.bad || b.bad}; },
        NormFlag{pcg::infinity_norm_start, false});
}

template <typename Vector>
void check_length(const Vector& v, uint32_t n, const char* label, const char* name) {
    if (v.size() != n)
        tavra::fatal("{} PCG work vector {} holds {} entries; the solve has {} DOFs", label, name, v.size(), n);
}

// The work vectors of either record must hold one entry per DOF.
template <typename Record>
void check_work_vectors(const Record& sim, uint32_t n, const char* label) {
    check_length(sim.sa_cgX, n, label, "sa_cgX");
    check_length(sim.sa_cgB, n, label, "sa_cgB");
    check_length(sim.sa_cgA_diag, n, label, "sa_cgA_diag");
    check_length(sim.sa_cgMinv, n, label, "sa_cgMinv");
    check_length(sim.sa_cgR, n, label, "sa_cgR");
    check_length(sim.sa_cgZ, n, label, "sa_cgZ");
    check_length(sim.sa_cgP, n, label, "sa_cgP");
    check_length(sim.sa_cgAp, n, label, "sa_cgAp");
}

// The DOF a failed solve blames: the first entry that is not finite in the
// first of the vectors that holds one; when all are finite, the largest entry
// of the first vector, whose square overflowed a sum.
uint32_t culprit_dof(std::initializer_list<std::span<const float3>> vectors) {
    for (std::span<const float3> v : vectors)
        for (size_t i = 0; i < v.size(); ++i)
            if (!pcg::is_finite(v[i])) return uint32_t(i);
    // The largest component: a length could overflow as well.
    std::span<const float3> first = *vectors.begin();
    uint32_t largest = NonFiniteValueError::unknown_dof;
    float size = -1.0f;
    for (size_t i = 0; i < first.size(); ++i) {
        const float3& v = first[i];
        const float m = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
        if (m > size) {
            size = m;
            largest = uint32_t(i);
        }
    }
    return largest;
}

[[noreturn]] void jacobi_failure(const char* label, float lambda, std::span<const float3x3> diagonal) {
    uint32_t dof = NonFiniteValueError::unknown_dof;
    for (size_t i = 0; i < diagonal.size() && dof == NonFiniteValueError::unknown_dof; ++i)
        if (!pcg::is_finite(diagonal[i])) dof = uint32_t(i);
    throw_non_finite(dof,
                     "{} PCG cannot construct a finite Jacobi preconditioner at lambda={:.1e}; the Hessian diagonal "
                     "contains NaN or Inf.",
                     label, lambda);
}

// A non-owning call of the caller's "which DOF to blame" function, so that a
// solve builds no std::function (and allocates nothing) for it; the callable
// must outlive the loop that holds it.
class CulpritRef {
public:
    template <typename F>
    explicit CulpritRef(const F& f)
        : context_(&f), call_([](const void* c) { return (*static_cast<const F*>(c))(); }) {}
    uint32_t operator()() const { return call_(context_); }

private:
    const void* context_;
    uint32_t (*call_)(const void*);
};

// The scalar side of one solve, shared by the two twins: the budget, the
// stop rules, the finiteness checks of every scalar and the report. The
// twins run the vector passes between the calls. They differ in one point:
// the device pass that updates r also yields r.z, so the device checks r.z
// right after the update, while the host checks r.r and r.z at the head of
// each iteration.
class PcgLoop {
public:
    struct Twin {
        const char* label;
        bool checks_rz_after_update;
    };
    static constexpr Twin host{"CPU", false};
    static constexpr Twin device{"GPU", true};

    // The first residual is b: its r.r, its Jacobi-scaled square ss = |D^-1 r|^2
    // and r.z. Their roots are the references of the relative residual.
    // culprit names the DOF to blame when a scalar of the loop is not finite.
    PcgLoop(const Twin& twin, float lambda, float tolerance, uint32_t dof_count, float rr, float ss, float rz,
            CulpritRef culprit)
        : twin_(twin),
          lambda_(lambda),
          tolerance_(tolerance),
          params_(*get_scene_params()),
          dof_count_(dof_count),
          reference_norm_(std::sqrt(rr)),
          scaled_reference_(std::sqrt(ss)),
          rr_(rr),
          ss_(ss),
          rz_(rz),
          culprit_(culprit) {}

    // The head of an iteration: false when the loop ends (budget, convergence,
    // a non-positive r.z); otherwise beta of the new search direction.
    bool begin(float& beta) {
        if (k_ >= pcg::iteration_budget(params_.pcg_iter_count, dof_count_)) return false;
        params_.current_pcg_it = k_;
        if (!twin_.checks_rz_after_update && (!pcg::is_finite(rr_) || rr_ < 0.0f || !pcg::is_finite(rz_)))
            fail("residual became invalid", fmt::format(" (rTr={}, rTz={})", rr_, rz_));
        measure(rr_, ss_);
        if (!pcg::is_finite(rel_) || !pcg::is_finite(scaled_rel_))
            fail("relative residual became NaN or Inf");
        if (within_tolerance()) {
            converged_ = true;
            return false;
        }
        if (!(rz_ > 0.0f)) {
            reason_ = pcg_non_positive_rz_reason;
            return false;
        }
        beta = 0.0f;
        if (k_ > 0) {
            beta = rz_ / rz_prev_;
            if (!(beta <= FLT_MAX))
                fail("beta became NaN or Inf");
        }
        return true;
    }

    // p.q of the new direction: false when the loop ends; otherwise alpha.
    bool step_length(float pq, float& alpha) {
        if (!pcg::is_finite(pq))
            fail("pT(A+lambda S)p became NaN or Inf");
        if (!(pq > 0.0f)) {
            reason_ = pcg_non_positive_curvature_reason;
            return false;
        }
        alpha = rz_ / pq;
        if (!(alpha <= FLT_MAX))
            fail("alpha became NaN or Inf");
        return true;
    }

    // r.r, |D^-1 r|^2 and r.z after the update of x and r: false when converged.
    bool advance(float rr, float ss, float rz) {
        ++k_;
        if (twin_.checks_rz_after_update) {
            if (!pcg::is_finite(rr) || rr < 0.0f || !pcg::is_finite(rz))
                fail("updated residual became invalid", fmt::format(" (rTr={}, rTz={})", rr, rz));
        } else if (!pcg::is_finite(rr) || rr < 0.0f) {
            fail("updated residual became invalid", fmt::format(" (rTr={})", rr));
        }
        rr_ = rr;
        ss_ = ss;
        measure(rr, ss);
        if (!pcg::is_finite(rel_) || !pcg::is_finite(scaled_rel_))
            fail("updated relative residual became NaN or Inf");
        if (within_tolerance()) {
            converged_ = true;
            return false;
        }
        rz_prev_ = rz_;
        rz_ = rz;
        return true;
    }

    // Ends the loop before its first iteration.
    void end_early(float rel, bool converged, std::string_view reason) {
        rel_ = rel;
        scaled_rel_ = rel;
        converged_ = converged;
        reason_ = reason;
    }

    // The report for the returned solution (its infinity norm and whether a
    // component is not finite); an unconverged solve logs its warning.
    PcgSolveReport finish(const NormFlag& solution) const {
        if (solution.bad)
            fail("solution contains NaN or Inf");
        PcgSolveReport report = make_report(lambda_, rel_, solution.norm, k_, converged_,
                                            converged_ || !reason_.empty() ? reason_ : plateau_reason(rel_, k_));
        report.scaled_relative_residual = scaled_rel_;
        if (converged_) return report;
        warn_pcg_nonconvergence(twin_.label, report);
        return report;
    }

private:
    Twin twin_;
    // |r| / |b| and |D^-1 r| / |D^-1 b|, D the Jacobi diagonal. The plain
    // norm weighs each row by its stiffness: beside a pinned or heavy body the
    // light DOFs' rows are below 1e-6 of |b| before they have moved at all.
    // The scaled norm measures every row in its DOF's own units; the plain
    // one still covers rows whose diagonal gives no inverse. A solve
    // converges when both are within the tolerance.
    void measure(float rr, float ss) {
        rel_ = std::sqrt(rr) / reference_norm_;
        scaled_rel_ = scaled_reference_ > 0.0f ? std::sqrt(ss) / scaled_reference_ : 0.0f;
    }
    bool within_tolerance() const {
        return rel_ <= tolerance_ && scaled_rel_ <= tolerance_;
    }

    float lambda_;
    float tolerance_;
    SceneParams& params_;
    uint32_t dof_count_;
    float reference_norm_;
    float scaled_reference_;
    float rr_, ss_, rz_, rz_prev_ = 0.0f;
    float rel_ = 1.0f;
    float scaled_rel_ = 1.0f;
    uint32_t k_ = 0;
    bool converged_ = false;
    std::string_view reason_;
    CulpritRef culprit_;

    // A scalar of the loop that is not finite: the system or an iterate holds
    // a value out of range.
    [[noreturn]] void fail(std::string_view what, std::string_view values = {}) const {
        throw_non_finite(culprit_(), "{} PCG {} at lambda={:.1e}, step {}{}.", twin_.label, what, lambda_, k_, values);
    }
};

}  // namespace

void ConjugateGradientSolver::host_solve(tavra::compute::Stream& stream, HostProduct product,
                                         std::function<double()> energy, std::optional<float> lambda) {
    (void)stream;
    (void)energy;
    last_report = host_solve_core(product, lambda);
    publish_pcg_report("CPU", last_report);
}

PcgSolveReport ConjugateGradientSolver::host_solve_core(const HostProduct& product, std::optional<float> lambda_in) {
    if (!host_sim_data) tavra::fatal("CPU PCG solve without a host simulation record");
    SimulationData<std::vector>& sim = *host_sim_data;
    const uint32_t n = parallel_detail::checked_loop_size(sim.sa_cgX.size(), "CPU PCG");
    const float lambda = validated_lambda(lambda_in);
    if (n == 0) return make_report(lambda, 0.0f, 0.0f, 0, true, {});

    check_work_vectors(sim, n, "CPU");

    const float3* b = sim.sa_cgB.data();
    const float3x3* diag = sim.sa_cgA_diag.data();
    float3x3* minv = sim.sa_cgMinv.data();
    float3* x = sim.sa_cgX.data();
    float3* r = sim.sa_cgR.data();
    float3* z = sim.sa_cgZ.data();
    float3* p = sim.sa_cgP.data();
    float3* q = sim.sa_cgAp.data();

    // The right-hand side's check, its norm and the start vectors in one pass;
    // a fatal outcome makes the writes moot.
    const SumFlag start = CpuParallel::parallel_for_and_reduce(
        0, n,
        [=](uint32_t i) {
            const float3 bi = b[i];
            x[i] = float3{};
            r[i] = bi;
            p[i] = float3{};
            q[i] = float3{};
            z[i] = float3{};
            return SumFlag{tavra::dot(bi, bi), !pcg::is_finite(bi)};
        },
        combine_sum_flag, SumFlag{0.0f, false});
    if (start.bad) throw_non_finite(culprit_dof({sim.sa_cgB}), "CPU PCG right-hand side contains NaN or Inf.");
    const float bb = start.sum;
    if (!pcg::is_finite(bb) || bb < 0.0f)
        throw_non_finite(culprit_dof({sim.sa_cgB}), "CPU PCG right-hand-side norm is invalid: {}.", bb);
    if (bb == 0.0f) return make_report(lambda, 0.0f, 0.0f, 0, true, {});

    SceneParams& params = *get_scene_params();
    if (params.pcg_iter_count == 0) {
        PcgSolveReport report = make_report(lambda, 1.0f, 0.0f, 0, false, zero_budget_reason);
        if (params.prp_debug) warn_pcg_nonconvergence("CPU", report);
        return report;
    }

    // The preconditioner, and z = M^-1 r with r.r and r.z for the first
    // iteration, whose head would read the same r.
    const ResidualSums first = CpuParallel::parallel_for_and_reduce(
        0, n,
        [=](uint32_t i) {
            const float3x3 a = diag[i];
            const bool ok = pcg::is_finite(a);
            const float3x3 m = ok ? pcg::diagonal_matrix(pcg::jacobi_inverse_diagonal(a, lambda)) : float3x3{};
            minv[i] = m;
            const float3 ri = r[i];
            const float3 zi = pcg::block_times(m, ri);
            z[i] = zi;
            return ResidualSums{float3{tavra::dot(ri, ri), tavra::dot(zi, zi), tavra::dot(ri, zi)}, !ok};
        },
        combine_residual, ResidualSums{float3{}, false});
    if (first.bad) jacobi_failure("CPU", lambda, sim.sa_cgA_diag);

    if (contact_count_ > 0 && (!host_contacts_ || host_contacts_->size() < contact_count_))
        tavra::fatal("CPU PCG contact list holds {} slots, fewer than the count {}",
                     host_contacts_ ? host_contacts_->size() : 0, contact_count_);
    const bool cycle = setup_multilevel(
        sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet,
        contact_count_ > 0 ? std::span<const MatrixTriplet3x3>(host_contacts_->data(), contact_count_)
                           : std::span<const MatrixTriplet3x3>{},
        sim.sa_q, lambda, "CPU");
    // z = B r for the current r and its r.z.
    const auto apply_cycle = [&] {
        multilevel.host_apply(sim.sa_cgR, sim.sa_cgZ);
        return CpuParallel::parallel_for_and_reduce(
            0, n, [=](uint32_t i) { return tavra::dot(r[i], z[i]); }, combine_sum, 0.0f);
    };

    // rr and rz always belong to the current r: the pass that produces r also
    // applies the preconditioner (the Jacobi block, or the cycle right after)
    // and reduces both.
    const auto culprit = [&] { return culprit_dof({sim.sa_cgR, sim.sa_cgX, sim.sa_cgP, sim.sa_cgAp, sim.sa_cgZ}); };
    PcgLoop loop(PcgLoop::host, lambda, tolerance, n, first.sums.x, first.sums.y, cycle ? apply_cycle() : first.sums.z,
                 CulpritRef(culprit));
    float beta, alpha;
    while (loop.begin(beta)) {
        CpuParallel::parallel_for(0, n, [=](uint32_t i) { p[i] = p[i] * beta + z[i]; });

        product(sim.sa_cgP, sim.sa_cgAp);
        if (sim.sa_cgAp.size() != n || sim.sa_cgP.size() != n)
            tavra::fatal("CPU PCG product resized its vectors to {} and {} entries; the solve has {} DOFs",
                         sim.sa_cgP.size(), sim.sa_cgAp.size(), n);
        q = sim.sa_cgAp.data();
        p = sim.sa_cgP.data();

        float pq;
        if (lambda > 0.0f)
            pq = CpuParallel::parallel_for_and_reduce(
                0, n,
                [=](uint32_t i) {
                    const float3 pi = p[i];
                    const float3 qi = q[i] + (lambda * pcg::regularization_shift(diag[i])) * pi;
                    q[i] = qi;
                    return tavra::dot(pi, qi);
                },
                combine_sum, 0.0f);
        else
            pq = CpuParallel::parallel_for_and_reduce(
                0, n, [=](uint32_t i) { return tavra::dot(p[i], q[i]); }, combine_sum, 0.0f);
        if (!loop.step_length(pq, alpha)) break;

        if (cycle) {
            const float2 sums = CpuParallel::parallel_for_and_reduce(
                0, n,
                [=](uint32_t i) {
                    x[i] = p[i] * alpha + x[i];
                    const float3 ri = r[i] - q[i] * alpha;
                    r[i] = ri;
                    return float2{tavra::dot(ri, ri), scaled_square(minv[i], ri)};
                },
                combine_pair, float2{});
            if (!loop.advance(sums.x, sums.y, apply_cycle())) break;
            continue;
        }
        const float3 next = CpuParallel::parallel_for_and_reduce(
            0, n,
            [=](uint32_t i) {
                x[i] = p[i] * alpha + x[i];
                const float3 ri = r[i] - q[i] * alpha;
                r[i] = ri;
                const float3 zi = pcg::block_times(minv[i], ri);
                z[i] = zi;
                return float3{tavra::dot(ri, ri), tavra::dot(zi, zi), tavra::dot(ri, zi)};
            },
            combine_triple, float3{});
        if (!loop.advance(next.x, next.y, next.z)) break;
    }
    return loop.finish(checked_infinity_norm(sim.sa_cgX));
}

void ConjugateGradientSolver::compile(AsyncCompiler& compiler) {
    using tavra::compute::BlockContext;
    using tavra::compute::BlockKernel1D;
    using tavra::compute::Kernel1D;
    if (!device_sim_data) tavra::fatal("ConjugateGradientSolver::compile without a device simulation record");
    // A scene without DOFs may leave the buffers uncreated: its solves return
    // before any dispatch, and a solve with DOFs checks the buffers first.
    SimulationData<tavra::compute::Buffer>& d = *device_sim_data;

    const BufferView<const float3> b{d.sa_cgB.view()};
    const BufferView<const float3x3> diag{d.sa_cgA_diag.view()};
    const BufferView<const uint32_t> num_dof{d.sa_num_dof.view()};
    const BufferView<float3> x = d.sa_cgX.view();
    const BufferView<float3> r = d.sa_cgR.view();
    const BufferView<float3> z = d.sa_cgZ.view();
    const BufferView<float3> p = d.sa_cgP.view();
    const BufferView<float3> q = d.sa_cgAp.view();
    const BufferView<float3x3> minv = d.sa_cgMinv.view();
    const BufferView<float> block_sums = d.sa_block_partial_sums.view();
    const BufferView<float> scalars = d.sa_pcg_scalars.view();

    using Lanes = ParallelIntrinsic::BlockArray<float>;
    using LaneTriples = ParallelIntrinsic::BlockArray<float3>;
    constexpr uint32_t bs = ParallelIntrinsic::block_size;
    auto named = [&](const char* name) {
        tavra::compute::ShaderOption option = compiler.option;
        option.name = name;
        return option;
    };
    const tavra::compute::Device& device = compiler.device;

    pcg_fill_float_kernel = device.compile(Kernel1D{[](uint32_t i, BufferView<float> v) { v[i] = 0.0f; }},
                                           named("pcg_fill_float_kernel"));
    pcg_init_kernel = device.compile(Kernel1D{[=](uint32_t i) {
                                         x[i] = float3{};
                                         r[i] = b[i];
                                         p[i] = float3{};
                                         q[i] = float3{};
                                         z[i] = float3{};
                                     }}.captures(x, r, b, p, q, z),
                                     named("pcg_init_kernel"));
    pcg_dot_pq_kernel = device.compile(BlockKernel1D{[=](const BlockContext& blk) {
                                           Lanes v;
                                           blk.for_each_lane([&](uint32_t lane, uint32_t i) { v[lane] = tavra::dot(p[i], q[i]); });
                                           block_sums[blk.block_id] = ParallelIntrinsic::block_intrinsic_reduce(
                                               v, blk.active_lanes, ParallelIntrinsic::warp_reduce_op_sum);
                                       }}.captures(p, q, block_sums),
                                       named("pcg_dot_pq_kernel"));
    pcg_reduce_pq_kernel = device.compile(BlockKernel1D{[=](const BlockContext& blk) {
                                              const uint32_t nb = (num_dof[0] + bs - 1) / bs;
                                              Lanes v;
                                              blk.for_each_lane([&](uint32_t lane, uint32_t i) {
                                                  float s = 0.0f;
                                                  for (uint32_t j = i; j < nb; j += bs) s += block_sums[j];
                                                  v[lane] = s;
                                              });
                                              scalars[2] = ParallelIntrinsic::block_intrinsic_reduce(
                                                  v, blk.active_lanes, ParallelIntrinsic::warp_reduce_op_sum);
                                          }}.captures(num_dof, block_sums, scalars),
                                          named("pcg_reduce_pq_kernel"));
    pcg_update_p_kernel =
        device.compile(Kernel1D{[=](uint32_t i, float beta) { p[i] = z[i] + beta * p[i]; }}.captures(p, z),
                       named("pcg_update_p_kernel"));
    pcg_update_x_r_kernel = device.compile(Kernel1D{[=](uint32_t i, float alpha) {
                                               x[i] = x[i] + alpha * p[i];
                                               r[i] = r[i] - alpha * q[i];
                                           }}.captures(x, r, p, q),
                                           named("pcg_update_x_r_kernel"));
    pcg_regularization_kernel = device.compile(Kernel1D{[=](uint32_t i, float lambda) {
                                                   if (lambda > 0.0f)
                                                       q[i] = q[i] + (lambda * pcg::regularization_shift(diag[i])) * p[i];
                                               }}.captures(q, diag, p),
                                               named("pcg_regularization_kernel"));
    pcg_jacobi_kernel = device.compile(Kernel1D{[=](uint32_t i, float lambda) {
                                           const float3x3 a = diag[i];
                                           const float3 inv = pcg::jacobi_inverse_diagonal(a, lambda);
                                           if (!pcg::is_finite(a) || !pcg::is_finite(inv))
                                               tavra::compute::atomic_exchange(scalars[3], 1.0f);
                                           minv[i] = pcg::diagonal_matrix(inv);
                                       }}.captures(diag, minv, scalars),
                                       named("pcg_jacobi_kernel"));
    // First pass of the (r.r, r.z, |D^-1 r|^2) reduction: z from the lane's r,
    // then the block's three sums.
    const auto residual_sums = [=](const BlockContext& blk, auto&& z_of) {
        LaneTriples v;
        blk.for_each_lane([&](uint32_t lane, uint32_t i) {
            const float3 ri = r[i];
            const float3 zi = z_of(i, ri);
            v[lane] = float3{tavra::dot(ri, ri), tavra::dot(ri, zi), scaled_square(minv[i], ri)};
        });
        const float3 s = ParallelIntrinsic::block_intrinsic_reduce(v, blk.active_lanes,
                                                                   ParallelIntrinsic::warp_reduce_op_sum);
        block_sums[3 * blk.block_id] = s.x;
        block_sums[3 * blk.block_id + 1] = s.y;
        block_sums[3 * blk.block_id + 2] = s.z;
    };
    pcg_precond_dot_kernel = device.compile(BlockKernel1D{[=](const BlockContext& blk) {
                                                residual_sums(blk, [&](uint32_t i, const float3& ri) {
                                                    const float3 zi = pcg::block_times(minv[i], ri);
                                                    z[i] = zi;
                                                    return zi;
                                                });
                                            }}.captures(r, z, minv, block_sums),
                                            named("pcg_precond_dot_kernel"));
    pcg_reduce_rz_kernel = device.compile(BlockKernel1D{[=](const BlockContext& blk) {
                                              const uint32_t nb = (num_dof[0] + bs - 1) / bs;
                                              LaneTriples v;
                                              blk.for_each_lane([&](uint32_t lane, uint32_t i) {
                                                  float3 s{};
                                                  for (uint32_t j = i; j < nb; j += bs)
                                                      s = s + float3{block_sums[3 * j], block_sums[3 * j + 1],
                                                                     block_sums[3 * j + 2]};
                                                  v[lane] = s;
                                              });
                                              const float3 s = ParallelIntrinsic::block_intrinsic_reduce(
                                                  v, blk.active_lanes, ParallelIntrinsic::warp_reduce_op_sum);
                                              scalars[0] = s.x;
                                              scalars[1] = s.y;
                                              scalars[scaled_square_slot] = s.z;
                                          }}.captures(num_dof, block_sums, scalars),
                                          named("pcg_reduce_rz_kernel"));
    pcg_dot_rz_kernel = device.compile(
        BlockKernel1D{
            [=](const BlockContext& blk) { residual_sums(blk, [&](uint32_t i, const float3&) { return z[i]; }); }}
            .captures(r, z, minv, block_sums),
        named("pcg_dot_rz_kernel"));
    multilevel.compile(device);
    device_ = device;
}

uint64_t ConjugateGradientSolver::staging_bytes() const {
    return container_bytes(staged_contact_) + container_bytes(staged_positions_);
}

void ConjugateGradientSolver::set_contact_blocks(const std::vector<MatrixTriplet3x3>* host,
                                                 const Buffer<MatrixTriplet3x3>* device, uint32_t count) {
    host_contacts_ = host;
    device_contacts_ = device;
    contact_count_ = count;
}

bool ConjugateGradientSolver::setup_multilevel(std::span<const float3x3> diagonal,
                                               std::span<const MatrixTriplet3x3> material,
                                               std::span<const MatrixTriplet3x3> contact,
                                               std::span<const float3> positions, float lambda, const char* label) {
    if (preconditioner != Preconditioner::multilevel) return false;
    const uint32_t n = uint32_t(diagonal.size());
    const uint64_t body_dofs = 4 * uint64_t(host_sim_data->num_affine_bodies);
    MultilevelSystem system{.diagonal = diagonal,
                            .lambda = lambda,
                            .material = material,
                            .contact = contact,
                            .positions = positions.size() == n ? positions : std::span<const float3>{},
                            .soft_count = body_dofs <= n ? n - uint32_t(body_dofs) : n};
    return multilevel.setup(system, label);
}

void ConjugateGradientSolver::device_solve(tavra::compute::Stream& stream, DeviceProduct product,
                                           std::function<double()> energy, std::optional<float> lambda_in) {
    (void)energy;
    if (!host_sim_data || !device_sim_data) tavra::fatal("GPU PCG solve without its host and device records");
    SimulationData<std::vector>& host = *host_sim_data;
    SimulationData<tavra::compute::Buffer>& d = *device_sim_data;
    const uint32_t n = parallel_detail::checked_loop_size(host.sa_cgX.size(), "GPU PCG");
    const float lambda = validated_lambda(lambda_in);
    if (n == 0) {
        last_report = make_report(lambda, 0.0f, 0.0f, 0, true, {});
        publish_pcg_report("GPU", last_report);
        return;
    }

    if (!pcg_init_kernel) tavra::fatal("GPU PCG solve before ConjugateGradientSolver::compile");
    check_work_vectors(d, n, "GPU");
    const uint32_t nb = (n + ParallelIntrinsic::block_size - 1) / ParallelIntrinsic::block_size;
    if (d.sa_block_partial_sums.size() < sums_per_block * nb)
        tavra::fatal("GPU PCG block sums hold {} entries; {} DOFs need {}", d.sa_block_partial_sums.size(), n,
                     sums_per_block * nb);
    if (d.sa_pcg_scalars.size() < device_scalar_slots || d.sa_num_dof.size() != 1)
        tavra::fatal("GPU PCG needs {} scalar slots and one DOF count; the record holds {} and {}",
                     device_scalar_slots, d.sa_pcg_scalars.size(), d.sa_num_dof.size());
    // The device reductions take their block count from the record's DOF
    // count; a count other than n would sum blocks never written, or none.
    uint32_t device_dofs = 0;
    stream << d.sa_num_dof.view().copy_to(std::span(&device_dofs, 1));
    stream.synchronize();
    if (device_dofs != n) tavra::fatal("GPU PCG solves {} DOFs but the device record counts {}", n, device_dofs);
    const uint32_t reduce_threads = std::min(nb, ParallelIntrinsic::block_size);
    const auto scalars = d.sa_pcg_scalars.view();

    std::array<float, device_scalar_slots> first{};
    stream << pcg_fill_float_kernel(scalars.subview(3, 1)).dispatch(1) << pcg_init_kernel().dispatch(n)
           << pcg_jacobi_kernel(lambda).dispatch(n) << pcg_precond_dot_kernel().dispatch(n)
           << pcg_reduce_rz_kernel().dispatch(reduce_threads) << scalars.subview(0, device_scalar_slots).copy_to(first);
    stream.synchronize();
    if (first[3] != 0.0f) {
        host.sa_cgA_diag.resize(n);
        stream << d.sa_cgA_diag.view().copy_to(host.sa_cgA_diag);
        stream.synchronize();
        jacobi_failure("GPU", lambda, host.sa_cgA_diag);
    }
    // The work vectors come down to the host record to name the DOF a failed
    // solve blames.
    const auto culprit = [&] {
        const std::array<std::pair<tavra::compute::Buffer<float3>*, std::vector<float3>*>, 5> vectors{
            {{&d.sa_cgR, &host.sa_cgR}, {&d.sa_cgX, &host.sa_cgX}, {&d.sa_cgP, &host.sa_cgP},
             {&d.sa_cgAp, &host.sa_cgAp}, {&d.sa_cgZ, &host.sa_cgZ}}};
        for (auto [from, to] : vectors) buffer_download(stream, *from, *to);
        stream.synchronize();
        return culprit_dof({host.sa_cgR, host.sa_cgX, host.sa_cgP, host.sa_cgAp, host.sa_cgZ});
    };

    // The multilevel set-up reads host copies of the device system: its
    // diagonal and material blocks in the host record's own arrays, which the
    // host assembly rewrites before any host solve reads them.
    SceneParams& params = *get_scene_params();
    bool cycle = false;
    // The cycle's z replaces the Jacobi one; r.r and |D^-1 r|^2 are the same.
    const auto apply_cycle = [&](std::span<float, 2> sums) {
        multilevel.device_apply(stream, d.sa_cgR, d.sa_cgZ);
        stream << pcg_dot_rz_kernel().dispatch(n) << pcg_reduce_rz_kernel().dispatch(reduce_threads)
               << scalars.subview(0, 2).copy_to(sums);
    };
    if (preconditioner == Preconditioner::multilevel && first[0] != 0.0f && params.pcg_iter_count != 0) {
        const uint32_t slots = d.sa_cgA_offdiag_triplet.valid() ? uint32_t(d.sa_cgA_offdiag_triplet.size()) : 0u;
        if (contact_count_ > 0 && (!device_contacts_ || device_contacts_->size() < contact_count_))
            tavra::fatal("GPU PCG contact list holds {} slots, fewer than the count {}",
                         device_contacts_ ? device_contacts_->size() : 0, contact_count_);
        host.sa_cgA_diag.resize(n);
        host.sa_cgA_offdiag_triplet.resize(slots);
        staged_contact_.resize(contact_count_);
        const bool with_positions = d.sa_q.valid() && d.sa_q.size() == n;
        staged_positions_.resize(with_positions ? n : 0);
        stream << d.sa_cgA_diag.view().copy_to(host.sa_cgA_diag);
        if (slots > 0) stream << d.sa_cgA_offdiag_triplet.view().copy_to(host.sa_cgA_offdiag_triplet);
        if (contact_count_ > 0) stream << device_contacts_->view(0, contact_count_).copy_to(staged_contact_);
        if (with_positions) stream << d.sa_q.view().copy_to(staged_positions_);
        stream.synchronize();
        cycle = setup_multilevel(host.sa_cgA_diag, host.sa_cgA_offdiag_triplet, staged_contact_, staged_positions_,
                                 lambda, "GPU");
        if (cycle) {
            if (!device_) tavra::fatal("GPU PCG solve before ConjugateGradientSolver::compile");
            multilevel.upload(*device_, stream);
            apply_cycle(std::span<float, 2>(first.data(), 2));
            stream.synchronize();
        }
    }
    if (!pcg::is_finite(first[0]) || first[0] < 0.0f || !pcg::is_finite(first[1]))
        throw_non_finite(culprit(),
                         "GPU PCG initial residual is invalid at lambda={:.1e} (rTr={}, rTz={}); the right-hand side "
                         "or Hessian diagonal contains NaN or Inf.",
                         lambda, first[0], first[1]);

    // The references of the relative residual are the first |r| = |b| and
    // |D^-1 b|, reduced on the device.
    PcgLoop loop(PcgLoop::device, lambda, tolerance, n, first[0], first[scaled_square_slot], first[1], CulpritRef(culprit));
    if (first[0] == 0.0f) {
        loop.end_early(0.0f, true, {});
    } else if (params.pcg_iter_count == 0) {
        loop.end_early(1.0f, false, zero_budget_reason);
    } else {
        float beta, alpha;
        while (loop.begin(beta)) {
            stream << pcg_update_p_kernel(beta).dispatch(n);
            product(d.sa_cgP, d.sa_cgAp);
            float pq = 0.0f;
            // The shift pass changes nothing at lambda 0.
            if (lambda > 0.0f) stream << pcg_regularization_kernel(lambda).dispatch(n);
            stream << pcg_dot_pq_kernel().dispatch(n)
                   << pcg_reduce_pq_kernel().dispatch(reduce_threads) << scalars.subview(2, 1).copy_to(std::span(&pq, 1));
            stream.synchronize();
            if (!loop.step_length(pq, alpha)) break;
            std::array<float, device_scalar_slots> next{};
            stream << pcg_update_x_r_kernel(alpha).dispatch(n);
            if (cycle)
                apply_cycle(std::span<float, 2>(next.data(), 2));
            else
                stream << pcg_precond_dot_kernel().dispatch(n) << pcg_reduce_rz_kernel().dispatch(reduce_threads)
                       << scalars.subview(0, 2).copy_to(std::span<float, 2>(next.data(), 2));
            stream << scalars.subview(scaled_square_slot, 1).copy_to(std::span(&next[scaled_square_slot], 1));
            stream.synchronize();
            if (!loop.advance(next[0], next[scaled_square_slot], next[1])) break;
        }
    }

    buffer_download(stream, d.sa_cgX, host.sa_cgX);
    stream.synchronize();
    last_report = loop.finish(checked_infinity_norm(host.sa_cgX));
    publish_pcg_report("GPU", last_report);
}

void ConjugateGradientSolver::eigen_solve(const Eigen::SparseMatrix<float>& A, Eigen::VectorXf& x,
                                          const Eigen::VectorXf& b, std::function<double()> energy) {
    (void)energy;
    if (!host_sim_data) tavra::fatal("Eigen reference solve without a host simulation record");
    std::vector<float3>& cg_x = host_sim_data->sa_cgX;
    const uint32_t n = parallel_detail::checked_loop_size(cg_x.size(), "Eigen reference solve");
    if (A.rows() != A.cols() || A.rows() != b.size())
        throw_error("eigen_solve: a {} x {} matrix does not fit a right-hand side of {} entries", A.rows(), A.cols(),
                    b.size());
    if (b.size() < 3 * Eigen::Index(n))
        throw_error("eigen_solve: the system has {} unknowns, fewer than the {} components of the {} DOFs of cgX",
                    b.size(), 3 * uint64_t(n), n);
    x.resize(b.size());
    x.setZero();

    Eigen::DiagonalPreconditioner<float> preconditioner;
    preconditioner.compute(A);
    Eigen::Index iterations = 2 * A.cols();
    float error = 0.01f;
    Eigen::internal::conjugate_gradient(A.selfadjointView<Eigen::Lower>(), b, x, preconditioner, iterations, error);
    if (!(error <= 0.01f)) tavra::fatal("Eigen: Solve failed in {} iterations", int64_t(iterations));

    const float* solution = x.data();
    float3* out = cg_x.data();
    CpuParallel::parallel_for(0, n, [=](uint32_t i) {
        out[i] = float3{solution[3 * size_t(i)], solution[3 * size_t(i) + 1], solution[3 * size_t(i) + 2]};
    });

    const SceneParams& params = *get_scene_params();
    if (params.print_pcg_info)
        tavra::log_info("  In newton iter {:2}, Eigen-PCG iters = {}, error = {:.3e}, max_element(p) = {:.3e}",
                        params.current_nonlinear_iter, int64_t(iterations), error, checked_infinity_norm(cg_x).norm);
}

}  // namespace qlt

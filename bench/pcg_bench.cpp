// Time per conjugate-gradient iteration on cloth-like block systems (12
// off-diagonal 3x3 blocks a row) of 10^5 and 10^6 DOFs, on the host and the
// device path, beside the bytes one iteration must move and a STREAM-style
// triad measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tests/LinearSolver/block_systems.h"
#include "bench_timer.h"

namespace {

using tavra::float3;
using tavra::float3x3;

// a = b + s c over arrays far beyond the caches; bytes per second counting
// two reads and one write per element.
class Triad {
public:
    Triad() : a_(n), b_(n, 1.0f), c_(n, 2.0f) {}
    double seconds() {
        float* pa = a_.data();
        const float* pb = b_.data();
        const float* pc = c_.data();
        return best_seconds(2, [=] { CpuParallel::parallel_for(0, n, [=](uint32_t i) { pa[i] = pb[i] + 3.0f * pc[i]; }); });
    }
    static constexpr double bytes = 3.0 * sizeof(float) * (1u << 25);

private:
    static constexpr uint32_t n = 1u << 25;
    std::vector<float> a_, b_, c_;
};

// Minimal traffic of one iteration per DOF, each array element read or
// written once. The product reads the diagonal block, the row's blocks and
// columns, x once (neighbours hit the cache) and writes y.
double product_bytes(const qlt::test_systems::BlockSystem& s) {
    const double blocks_per_row = double(s.blocks.size()) / s.n;
    return sizeof(float3x3) + blocks_per_row * (sizeof(float3x3) + sizeof(uint32_t)) + sizeof(uint32_t) +
           2 * sizeof(float3);
}
// Host passes: p = z + beta p (3 vectors); p.q (2); x, r, z update with
// M^-1 (6 vectors and one 3x3 block).
constexpr double host_pass_bytes = (3 + 2 + 6) * sizeof(float3) + sizeof(float3x3);
// Device kernels: update p (3), p.q (2), x and r (6), z = M^-1 r with r.r and
// r.z (r, z and the block).
constexpr double device_pass_bytes = (3 + 2 + 6 + 2) * sizeof(float3) + sizeof(float3x3);

void run(uint32_t side, Triad& triad) {
    auto params = std::make_shared<qlt::SceneParams>();
    params->print_pcg_info = false;
    params->collect_iteration_debug = false;
    qlt::set_scene_params_ptr(params);

    const qlt::test_systems::BlockSystem sys = qlt::test_systems::grid_system(side, side);
    const uint32_t n = sys.n;
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();
    qlt::SimulationData<std::vector> host;
    qlt::SimulationData<tavra::compute::Buffer> dev;
    host.num_dof = n;
    host.sa_num_dof.assign(1, n);
    qlt::Initializer::resize_pcg_data(device, stream, nullptr, &host, &dev);
    dev.sa_num_dof = device.create_buffer<uint32_t>(1);
    host.sa_cgB = sys.b;
    host.sa_cgA_diag = sys.diag;
    stream << dev.sa_num_dof.copy_from(host.sa_num_dof) << dev.sa_cgB.copy_from(host.sa_cgB)
           << dev.sa_cgA_diag.copy_from(host.sa_cgA_diag);
    qlt::ConjugateGradientSolver solver;
    solver.host_sim_data = &host;
    solver.device_sim_data = &dev;
    qlt::AsyncCompiler compiler(device);
    solver.compile(compiler);
    const qlt::test_systems::DeviceBlockMatrix matrix(device, stream, sys);

    // A fixed budget below convergence, so that both paths run the same count.
    params->pcg_iter_count = 60;
    const auto host_product = [&](const std::vector<float3>& x, std::vector<float3>& y) { sys.multiply(x, y); };
    const auto device_product = [&](const tavra::compute::Buffer<float3>& x, tavra::compute::Buffer<float3>& y) {
        matrix.multiply(stream, x, y);
    };
    const auto energy = [] { return 0.0; };

    // The solver's own passes, timed with a light product q = D p (D diagonal
    // with spread-out entries, so that CG needs every one of its iterations)
    // whose traffic is known: p and D read, q written.
    std::vector<float> scale(n);
    for (uint32_t i = 0; i < n; ++i) scale[i] = 1.0f + 500.0f * (1.0f + qlt::test_systems::pair_noise(i, 7));
    tavra::compute::Buffer<float> device_scale = device.create_buffer<float>(n);
    stream << device_scale.copy_from(scale);
    const auto scale_kernel = device.compile(tavra::compute::Kernel1D{
        [s = tavra::compute::BufferView<const float>{device_scale.view()}](
            uint32_t i, tavra::compute::BufferView<const float3> x, tavra::compute::BufferView<float3> y) {
            y[i] = s[i] * x[i];
        }});
    const auto host_light = [&](const std::vector<float3>& x, std::vector<float3>& y) {
        const float* d = scale.data();
        const float3* xs = x.data();
        float3* ys = y.data();
        CpuParallel::parallel_for(0, n, [=](uint32_t i) { ys[i] = d[i] * xs[i]; });
    };
    const auto device_light = [&](const tavra::compute::Buffer<float3>& x, tavra::compute::Buffer<float3>& y) {
        stream << scale_kernel(tavra::compute::BufferView<const float3>{x.view()}, y.view()).dispatch(n);
    };
    constexpr double light_bytes = 2 * sizeof(float3) + sizeof(float);

    // Timed in turns, best of each, so that clock ramps and neighbours on the
    // machine weigh on the triad and the solves alike.
    const int reps = n > 500000 ? 4 : 8;
    double t_triad = 1e30, t_host_product = 1e30, t_device_product = 1e30, t_host = 1e30, t_device = 1e30;
    double t_host_light = 1e30, t_device_light = 1e30;
    uint32_t host_iters = 0, device_iters = 0, host_light_iters = 0, device_light_iters = 0;
    const auto timed_solve = [&](double& best, uint32_t& iters, auto&& solve) {
        best = std::min(best, best_seconds(1, solve));
        iters = solver.last_report.iterations;
    };
    for (int r = 0; r < reps; ++r) {
        t_triad = std::min(t_triad, triad.seconds());
        t_host_product = std::min(t_host_product, best_seconds(1, [&] { sys.multiply(host.sa_cgP, host.sa_cgAp); }));
        t_device_product =
            std::min(t_device_product, best_seconds(1, [&] { matrix.multiply(stream, dev.sa_cgP, dev.sa_cgAp); }));
        timed_solve(t_host, host_iters, [&] { solver.host_solve(stream, host_product, energy, std::nullopt); });
        timed_solve(t_device, device_iters, [&] { solver.device_solve(stream, device_product, energy, std::nullopt); });
        timed_solve(t_host_light, host_light_iters,
                    [&] { solver.host_solve(stream, host_light, energy, std::nullopt); });
        timed_solve(t_device_light, device_light_iters,
                    [&] { solver.device_solve(stream, device_light, energy, std::nullopt); });
    }
    const double bandwidth = Triad::bytes / t_triad;

    const double bytes_product = product_bytes(sys) * n;
    std::printf("n = %u DOFs (%ux%u grid, %.2f off-diagonal blocks a row), %u / %u iterations, triad %.1f GB/s\n", n,
                side, side, double(sys.blocks.size()) / n, host_iters, device_iters, bandwidth * 1e-9);
    std::printf("  product alone     host %8.3f ms  device %8.3f ms  %6.1f MB  %4.2f / %4.2f of triad\n",
                t_host_product * 1e3, t_device_product * 1e3, bytes_product * 1e-6,
                bytes_product / t_host_product / bandwidth, bytes_product / t_device_product / bandwidth);
    const auto line = [&](const char* name, double t, uint32_t iters, double t_light, uint32_t light_iters,
                          double pass_bytes) {
        const double per_iter = t / std::max(iters, 1u);
        const double bytes = bytes_product + pass_bytes * n;
        const double achieved = bytes / per_iter;
        const double light_iter = t_light / std::max(light_iters, 1u);
        const double light_total = (pass_bytes + light_bytes) * n;
        std::printf("  %-6s iteration %8.3f ms  %6.1f MB  %5.1f GB/s = %4.2f of triad;  with a diagonal product "
                    "%6.3f ms  %6.1f MB = %4.2f of triad\n",
                    name, per_iter * 1e3, bytes * 1e-6, achieved * 1e-9, achieved / bandwidth, light_iter * 1e3,
                    light_total * 1e-6, light_total / light_iter / bandwidth);
    };
    line("host", t_host, host_iters, t_host_light, host_light_iters, host_pass_bytes);
    line("device", t_device, device_iters, t_device_light, device_light_iters, device_pass_bytes);
    qlt::set_scene_params_ptr(nullptr);
}

}  // namespace

int main() {
    std::printf("pcg_bench: %zu hardware threads\n", tavra::fiber::hardware_concurrency());
    Triad triad;
    run(316, triad);   // 99,856 DOFs
    run(1000, triad);  // 10^6 DOFs
    return 0;
}

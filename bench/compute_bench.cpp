// Figures of the CPU compute layer: dispatch overhead against the same empty
// blocks run without the layer, streaming bandwidth of a kernel against a plain
// triad over the same threads, float atomic throughput.
#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "tavra/compute.h"

#include "bench_timer.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
// The empty kernel, and one block of it run the way a dispatch's runner runs it
// (every thread of the block, behind a call through a pointer) but without the
// layer: no shader, stream command, dispatch scope or report flush.
constexpr auto empty_kernel = [](uint, BufferView<float>) {};
void (*volatile run_empty_block)(BufferView<float>) = [](BufferView<float> v) {
    for (uint tid = 0; tid < 256; tid++) empty_kernel(tid, v);
};
}  // namespace

int main() {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    const size_t threads = tavra::fiber::hardware_concurrency();
    fmt::print("compute layer on {} hardware threads\n", threads);

    // Empty dispatches of one block (run on the caller) and of 64 blocks per
    // hardware thread, each beside the same blocks without the shader: a plain
    // call of the block, and a parallel loop over the blocks on the layer's pool.
    auto noop = device.compile(Kernel1D{empty_kernel});
    auto scratch = device.create_buffer<float>(256);
    const BufferView<float> view = scratch.view();
    const int calls = 2000;
    const size_t blocks = threads * 64;
    const double one_block = best_seconds(5, [&] {
        for (int i = 0; i < calls; i++) stream << noop(view).dispatch(256);
    }) / calls;
    const double one_block_plain = best_seconds(5, [&] {
        for (int i = 0; i < calls; i++) run_empty_block(view);
    }) / calls;
    const double all_cores = best_seconds(5, [&] {
        for (int i = 0; i < calls; i++) stream << noop(view).dispatch(256 * blocks);
    }) / calls;
    const double all_cores_pool = best_seconds(5, [&] {
        for (int i = 0; i < calls; i++)
            tavra::fiber::parallel(blocks, [&](size_t) { run_empty_block(view); });
    }) / calls;
    fmt::print("empty dispatch, one block:          {:8.3f} us (a plain call of the block: {:.3f} us)\n",
               one_block * 1e6, one_block_plain * 1e6);
    fmt::print("empty dispatch, {:5} blocks:       {:8.2f} us (the same blocks as a parallel loop: {:.2f} us)\n",
               blocks, all_cores * 1e6, all_cores_pool * 1e6);

    // Triad a = b + s*c over 3 x 64 MiB: far beyond the caches.
    const size_t n = size_t{1} << 24;
    auto a = device.create_buffer<float>(n), b = device.create_buffer<float>(n), c = device.create_buffer<float>(n);
    std::vector<float> ones(n, 1.0f);
    stream << b.copy_from(ones) << c.copy_from(ones);
    const double bytes = 3.0 * n * sizeof(float);

    // Reference: one contiguous chunk per thread on persistent std::threads that
    // meet at a barrier before and after each pass (OpenMP-style static schedule).
    float *pa = a.data(), *pb = b.data(), *pc = c.data();
    const int passes = 10;
    std::barrier sync{std::ptrdiff_t(threads) + 1};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; t++)
        pool.emplace_back([=, &sync] {
            const size_t lo = n * t / threads, hi = n * (t + 1) / threads;
            for (int p = 0; p <= passes; p++) {
                sync.arrive_and_wait();
                for (size_t i = lo; i < hi; i++) pa[i] = pb[i] + 3.0f * pc[i];
                sync.arrive_and_wait();
            }
        });
    double t_plain = 1e30;
    for (int p = 0; p <= passes; p++) {
        const auto t0 = Clock::now();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (p > 0) t_plain = std::min(t_plain, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    for (auto& th : pool) th.join();

    auto triad = device.compile(Kernel1D{[](uint i, BufferView<float> x, BufferView<const float> y,
                                            BufferView<const float> z, float s) { x[i] = y[i] + s * z[i]; }});
    stream << triad(a.view(), b.view(), c.view(), 3.0f).dispatch(n);
    const double t_kernel = best_seconds(10, [&] { stream << triad(a.view(), b.view(), c.view(), 3.0f).dispatch(n); });
    fmt::print("triad, plain threads:               {:8.2f} GB/s\n", bytes / t_plain * 1e-9);
    fmt::print("triad, kernel dispatch:             {:8.2f} GB/s ({:.0f}% of plain)\n", bytes / t_kernel * 1e-9,
               100.0 * t_plain / t_kernel);

    // Float atomic add: all threads into 1024 slots, then into one slot.
    auto slots = device.compile(Kernel1D{[](uint i, BufferView<float> x, uint mask) {
        atomic_fetch_add(x[i & mask], 1.0f);
    }});
    const size_t m = size_t{1} << 22;
    const double t_spread = best_seconds(5, [&] { stream << slots(a.view(), 1023u).dispatch(m); });
    const double t_one = best_seconds(5, [&] { stream << slots(a.view(), 0u).dispatch(m); });
    fmt::print("float atomic add, 1024 slots:       {:8.1f} M/s\n", m / t_spread * 1e-6);
    fmt::print("float atomic add, one slot:         {:8.1f} M/s\n", m / t_one * 1e-6);
    return 0;
}

// Cost of the block primitives per element and bandwidth of the CPU loops,
// printed beside a STREAM-style triad measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"

#include "bench_timer.h"

namespace {

using PI = qlt::ParallelIntrinsic;
namespace tc = tavra::compute;

// Results are stored here because a volatile write must happen, which keeps the compiler from
// dropping a sum nobody reads.
volatile float sink_f;
volatile uint32_t sink_u;

}  // namespace

int main() {
    // 2^24 is a multiple of 256, so the block kernels below get 65,536 full blocks and n / 256 is
    // exact. Another n would need that division rounded up.
    constexpr uint32_t n = 1u << 24;  // 64 MB per float array: far beyond the caches
    constexpr int reps = 7;
    std::printf("parallel_bench: n = %u, %zu hardware threads\n", n, tavra::fiber::hardware_concurrency());

    std::vector<float> a(n), b(n, 1.f), c(n, 2.f);
    CpuParallel::parallel_for(0, n, [&](uint32_t i) { b[i] = float(i % 1000) * 1e-3f; });

    // The loops are timed in turns, best of each, so that clock ramps and
    // neighbours on the machine weigh on all of them alike.
    const float s = 3.f;
    // Splits the range by hand: the block count is rounded up and the last run is clipped to n.
    // With n = 1000 there would be 4 blocks, the last ending at 1000 instead of 1024. Inside a run
    // the loop works on raw pointers with no call per index, which makes it the yardstick for
    // parallel_for.
    auto triad_reference = [&] {  // a plain loop over runs of 256-index blocks
        tavra::fiber::parallel_runs((n + 255) / 256, [&](size_t first, size_t end) {
            float* pa = a.data();
            const float* pb = b.data();
            const float* pc = c.data();
            const size_t lo = first * 256, hi = std::min<size_t>(end * 256, n);
            for (size_t i = lo; i < hi; ++i) pa[i] = pb[i] + s * pc[i];
        });
    };
    auto triad_loop = [&] { CpuParallel::parallel_for(0, n, [&](uint32_t i) { a[i] = b[i] + s * c[i]; }); };
    auto sum_loop = [&] {
        sink_f = CpuParallel::parallel_for_and_reduce_sum(0, n, [&](uint32_t i) { return b[i]; });
    };
    auto dot_loop = [&] {
        sink_f = CpuParallel::parallel_for_and_reduce_sum(0, n, [&](uint32_t i) { return b[i] * c[i]; });
    };
    // Larger than any real timing, so the first round replaces each of them.
    double t_ref = 1e30, t_triad = 1e30, t_sum = 1e30, t_dot = 1e30;
    for (int r = 0; r < reps; ++r) {
        t_ref = std::min(t_ref, best_seconds(1, triad_reference));
        t_triad = std::min(t_triad, best_seconds(1, triad_loop));
        t_sum = std::min(t_sum, best_seconds(1, sum_loop));
        t_dot = std::min(t_dot, best_seconds(1, dot_loop));
    }
    // Two reads and one write of 4 bytes make 12 bytes per element, about 201 MB a pass; a best
    // time of 0.01 s would give 20.1 GB/s.
    const double ref_bw = 3.0 * sizeof(float) * n / t_ref;
    // Compares bandwidths, not times, so loops that move different amounts can be set side by
    // side: the sum reads 4 bytes per element, the dot product 8.
    auto report = [&](const char* what, double bytes, double t) {
        std::printf("  %-36s %8.2f GB/s (%5.1f%% of the triad)\n", what, bytes / t * 1e-9, 100.0 * bytes / t / ref_bw);
    };
    std::printf("  %-36s %8.2f GB/s\n", "triad reference (plain loop)", ref_bw * 1e-9);
    report("triad through parallel_for", 3.0 * sizeof(float) * n, t_triad);
    report("parallel_for_and_reduce_sum (float)", 1.0 * sizeof(float) * n, t_sum);
    report("parallel_for_and_reduce_sum (dot)", 2.0 * sizeof(float) * n, t_dot);

    // Block primitives inside block kernels, one result per block.
    tc::Context ctx{"."};
    tc::Device device = ctx.create_device("cpu");
    tc::Stream stream = device.create_stream();
    auto in_f = device.create_buffer<float>(n);
    auto in_u = device.create_buffer<uint32_t>(n);
    auto out_u = device.create_buffer<uint32_t>(n);
    // One slot per block of 256, indexed by block_id in the kernels.
    auto block_f = device.create_buffer<float>(n / 256);
    auto block_u = device.create_buffer<uint32_t>(n / 256);
    stream << in_f.copy_from(b);
    {
        std::vector<uint32_t> ones(n, 1);
        stream << in_u.copy_from(ones);
    }

    // The baseline: it reads the same input and writes one sum per block without a primitive. What
    // reduce takes beyond this is roughly the price of going through the block array and the
    // intrinsic.
    auto load_only = device.compile(tc::BlockKernel1D{
        [](const tc::BlockContext& blk, tc::BufferView<float> in, tc::BufferView<float> out) {
            float acc = 0;
            blk.for_each_lane([&](uint32_t, uint32_t tid) { acc += in[tid]; });
            out[blk.block_id] = acc;
        }});
    auto reduce = device.compile(tc::BlockKernel1D{
        [](const tc::BlockContext& blk, tc::BufferView<float> in, tc::BufferView<float> out) {
            PI::BlockArray<float> v;
            blk.for_each_lane([&](uint32_t lane, uint32_t tid) { v[lane] = in[tid]; });
            out[blk.block_id] = PI::block_intrinsic_reduce(v, blk.active_lanes, PI::warp_reduce_op_sum);
        }});
    // Scans in place, with v as both input and output. On the input of ones, lane k ends up with k
    // and each full block's total is 256. Unlike the two kernels above it also writes one value
    // per element, hence "read + write" in its report.
    auto scan = device.compile(tc::BlockKernel1D{[](const tc::BlockContext& blk, tc::BufferView<uint32_t> in,
                                                      tc::BufferView<uint32_t> out,
                                                      tc::BufferView<uint32_t> totals) {
        PI::BlockArray<uint32_t> v;
        blk.for_each_lane([&](uint32_t lane, uint32_t tid) { v[lane] = in[tid]; });
        uint32_t total = 0;
        PI::block_intrinsic_scan_exclusive(v, blk.active_lanes, v, total);
        blk.for_each_lane([&](uint32_t lane, uint32_t tid) { out[tid] = v[lane]; });
        totals[blk.block_id] = total;
    }});
    auto sort = device.compile(tc::BlockKernel1D{
        [](const tc::BlockContext& blk, tc::BufferView<uint32_t> in, tc::BufferView<uint32_t> out) {
            PI::BlockArray<uint16_t> idx;
            PI::BlockArray<uint64_t> keys;
            // Runs over the whole block and not just the active lanes, because the sort is handed
            // the full arrays. Lanes past the end get the largest 64-bit key, above the real ones,
            // which stay below 1,000,003. The product is taken in 64 bits, so it cannot overflow.
            for (uint32_t t = 0; t < PI::block_size; ++t) {
                idx[t] = uint16_t(t);
                keys[t] = t < blk.active_lanes ? (uint64_t(in[blk.first_tid + t]) * 2654435761u) % 1000003u : ~0ull;
            }
            PI::block_bitonic_sort(idx, keys, true);
            blk.for_each_lane([&](uint32_t lane, uint32_t tid) { out[tid] = idx[lane]; });
        }});

    const double t_load =
        best_seconds(reps, [&] { stream << load_only(in_f.view(), block_f.view()).dispatch(n); });
    const double t_reduce =
        best_seconds(reps, [&] { stream << reduce(in_f.view(), block_f.view()).dispatch(n); });
    const double t_scan =
        best_seconds(reps, [&] { stream << scan(in_u.view(), out_u.view(), block_u.view()).dispatch(n); });
    // Fewer repetitions than the other kernels get.
    const double t_sort = best_seconds(3, [&] { stream << sort(in_u.view(), out_u.view()).dispatch(n); });
    std::vector<float> check(1);
    // The copy is only queued; synchronize waits for it, so check[0] holds the block's result
    // before it is read.
    stream << block_f.view(0, 1).copy_to(check) << tc::synchronize();
    sink_f = check[0];

    // Wall time times the hardware threads approximates the work of one thread: 0.1 ns per element
    // on 16 threads is 1.6 ns of thread time.
    const double cores = double(tavra::fiber::hardware_concurrency());
    auto per_elem = [&](double t) { return t / n * 1e9; };
    std::printf("  block kernel, plain load + sum      %8.3f ns/element (%6.3f ns x cores)\n", per_elem(t_load),
                per_elem(t_load) * cores);
    std::printf("  block_intrinsic_reduce (float sum)  %8.3f ns/element (%6.3f ns x cores)\n", per_elem(t_reduce),
                per_elem(t_reduce) * cores);
    std::printf("  block_intrinsic_scan_exclusive      %8.3f ns/element (%6.3f ns x cores, read + write)\n",
                per_elem(t_scan), per_elem(t_scan) * cores);
    // The second figure is per block: 0.065536 s over 65,536 blocks is 1 us, times 8 threads 8 us.
    std::printf("  block_bitonic_sort (256 keys)       %8.3f ns/element (%6.2f us per block x cores)\n",
                per_elem(t_sort), t_sort / (n / 256) * 1e6 * cores);
    sink_u = 0;
    return 0;
}

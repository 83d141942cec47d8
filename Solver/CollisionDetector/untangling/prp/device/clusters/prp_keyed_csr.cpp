/*
 * Builds the table of hits grouped by task and source element, with the per-row steps compiled for
 * the device and all five steps runnable on CPU threads. Counting claims slots and lists them,
 * gathering packs their counts for a scan done between these calls, and scattering returns the
 * scanned starts to the slots. Clearing then resets the cursors that filling advances. For touched
 * slots 7 and 2 with counts 3 and 1, the starts become 0 and 3.
 */
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_keyed_csr.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

template <typename T>
using CView = PrpDeviceView<const T>;

void DevicePRPPrecomputeShaders::compile_batch_keyed_csr(AsyncCompiler& compiler) {
    shader_keyed_csr_gather_touched_counts = compiler.compile_named(
        "prp_keyed_csr_gather_touched_counts",
        [](uint32_t t, CView<uint32_t> slot_counts, CView<uint32_t> touched_rows, View<uint32_t> touched_counts,
           CView<uint32_t> touched_count, uint32_t n) {
            prp_keyed_csr_gather_touched_counts_element(t, slot_counts, touched_rows, touched_counts, touched_count, n);
        });
    shader_keyed_csr_scatter_touched_prefix = compiler.compile_named(
        "prp_keyed_csr_scatter_touched_prefix",
        [](uint32_t t, View<uint32_t> slot_prefix, CView<uint32_t> touched_rows, CView<uint32_t> touched_prefix,
           CView<uint32_t> touched_count, uint32_t n) {
            prp_keyed_csr_scatter_touched_prefix_element(t, slot_prefix, touched_rows, touched_prefix, touched_count,
                                                         n);
        });
    shader_keyed_csr_clear_touched_fill_counts = compiler.compile_named(
        "prp_keyed_csr_clear_touched_fill_counts",
        [](uint32_t t, View<uint32_t> fill_counts, CView<uint32_t> touched_rows, CView<uint32_t> touched_count,
           uint32_t n) {
            prp_keyed_csr_clear_touched_fill_counts_element(t, fill_counts, touched_rows, touched_count, n);
        });
}

// Keys must start out empty: a leftover key would be counted but never listed as touched, so its
// row would get no new start.
void host_keyed_csr_count(const PrpKeyedCsrCountKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t t) { prp_keyed_csr_count_element(t, a); });
}

// Keep n within the touched-row list, since the touched count keeps rising past the list's size
// when it overflows.
void host_keyed_csr_gather_touched_counts(std::span<const uint32_t> slot_counts, std::span<const uint32_t> touched_rows,
                                          std::span<uint32_t> touched_counts, std::span<const uint32_t> touched_count,
                                          uint32_t n) {
    CpuParallel::parallel_for(0, n, [&](uint32_t t) {
        prp_keyed_csr_gather_touched_counts_element(t, slot_counts, touched_rows, touched_counts, touched_count, n);
    });
}

// Plain parallel stores suffice because a slot is listed only by the thread that claimed it, so no
// two threads write the same start.
void host_keyed_csr_scatter_touched_prefix(std::span<uint32_t> slot_prefix, std::span<const uint32_t> touched_rows,
                                           std::span<const uint32_t> touched_prefix,
                                           std::span<const uint32_t> touched_count, uint32_t n) {
    CpuParallel::parallel_for(0, n, [&](uint32_t t) {
        prp_keyed_csr_scatter_touched_prefix_element(t, slot_prefix, touched_rows, touched_prefix, touched_count, n);
    });
}

// Must precede the fill: a stale cursor of 2 in a row starting at 3 would put its first hit at 5.
void host_keyed_csr_clear_touched_fill_counts(std::span<uint32_t> fill_counts, std::span<const uint32_t> touched_rows,
                                              std::span<const uint32_t> touched_count, uint32_t n) {
    CpuParallel::parallel_for(0, n, [&](uint32_t t) {
        prp_keyed_csr_clear_touched_fill_counts_element(t, fill_counts, touched_rows, touched_count, n);
    });
}

// Atomic cursors give hits of one row distinct positions: with start 3, the first two land at 3
// and 4.
void host_keyed_csr_fill(const PrpKeyedCsrFillKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t t) { prp_keyed_csr_fill_element(t, a); });
}

}  // namespace qlt

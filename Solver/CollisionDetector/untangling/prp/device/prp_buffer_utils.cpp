/*
 * Builds the device kernels for clearing, filling, copying and scanning uint buffers, and runs the
 * same element functions on the CPU for host spans. The fills and the copy run as parallel loops,
 * while the host scan walks its blocks serially.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_buffer_utils.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::compute::BlockContext;
using tavra::compute::BufferView;

void DevicePRPPrecomputeShaders::compile_buffer_utils(AsyncCompiler& compiler) {
    // No count is passed, so the dispatch size alone decides how many elements are cleared and
    // must stay within target.
    shader_clear_uint = compiler.compile_named(
        "prp_clear_uint", [](uint32_t i, BufferView<uint32_t> target) { prp_fill_uint_element(i, target, 0u); });
    shader_fill_uint = compiler.compile_named("prp_fill_uint", [](uint32_t i, BufferView<uint32_t> target,
                                                                   uint32_t value) {
        prp_fill_uint_element(i, target, value);
    });
    shader_copy_uint = compiler.compile_named(
        "prp_copy_uint", [](uint32_t i, BufferView<const uint32_t> source, BufferView<uint32_t> destination,
                            uint32_t count) { prp_copy_uint_element(i, source, destination, count); });
    // Works on a copy, so setting the name leaves the compiler's shared option unchanged.
    tavra::compute::ShaderOption option = compiler.option;
    option.name = "prp_block_exclusive_scan_uint";
    shader_block_exclusive_scan_uint = compiler.device.compile(
        tavra::compute::BlockKernel1D{[](const BlockContext& blk, BufferView<const uint32_t> counts,
                                         BufferView<uint32_t> offsets, BufferView<uint32_t> counter, uint32_t slot) {
            prp_block_exclusive_scan_uint_block(blk, counts, offsets, counter[slot]);
        }},
        option);
}

void host_clear_uint(std::span<uint32_t> target) { host_fill_uint(target, 0u); }

void host_fill_uint(std::span<uint32_t> target, uint32_t value) {
    CpuParallel::parallel_for(0, uint32_t(target.size()), [&](uint32_t i) { prp_fill_uint_element(i, target, value); });
}

// Elements of destination from count onward keep their values, since the loop covers the whole
// destination but the element function writes only below count.
void host_copy_uint(std::span<const uint32_t> source, std::span<uint32_t> destination, uint32_t count) {
    if (count > source.size() || count > destination.size())
        tavra::fatal("PRP host copy of {} elements from a source of {} into a destination of {}", count,
                     source.size(), destination.size());
    CpuParallel::parallel_for(0, uint32_t(destination.size()),
                              [&](uint32_t i) { prp_copy_uint_element(i, source, destination, count); });
}

// Offsets start at the value counter[slot] already holds, so the caller sets it beforehand. With
// counts 2, 0, 3 in one block and a counter of 5, the offsets are 5, 7, 7 and the counter ends at
// 10. Empty counts leave it untouched.
void host_block_exclusive_scan_uint(std::span<const uint32_t> counts, std::span<uint32_t> offsets,
                                    std::span<uint32_t> counter, uint32_t slot) {
    const uint32_t n = uint32_t(counts.size());
    for (uint32_t first = 0, block = 0; first < n; first += ParallelIntrinsic::block_size, ++block) {
        // The last block may be short: its lane count is clipped to n - first, which keeps the
        // lanes inside counts.
        const BlockContext blk{block, first, std::min(ParallelIntrinsic::block_size, n - first), n};
        prp_block_exclusive_scan_uint_block(blk, counts, offsets, counter[slot]);
    }
}

}  // namespace qlt

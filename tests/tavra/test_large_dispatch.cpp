/*
 * Checks that a 64-bit thread count is split into dispatches of at most 0xFFFF00 threads whose
 * ranges join without gaps. The template calls back with a count and a first index per chunk; one
 * test only records these pairs, the other submits a kernel for each.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
struct Chunk {
    uint count, first;
};
std::vector<Chunk> chunks_of(uint64_t n) {
    std::vector<Chunk> chunks;
    dispatch_large_thread_template([&](uint count, uint first) { chunks.push_back({count, first}); }, n);
    return chunks;
}
}  // namespace

// Chunks of 0xFFFF00 threads tile [0, n) in order; near 2^32 the 32-bit form
// of the chunk count would wrap to 0 chunks.
TEST(LargeDispatch, ChunksTileTheRange) {
    // For 0xFF000101, n + 0xFFFF00 - 1 is exactly 2^32, which 32 bits would wrap to 0; in 64 bits
    // it gives 256 chunks, the last of 65537 threads.
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFF00}, uint64_t{0xFFFF01}, uint64_t{3 * 0xFFFF00 + 7},
                             uint64_t{0xFF000101}, uint64_t{0xFFFFFFFF}}) {
        const std::vector<Chunk> chunks = chunks_of(n);
        ASSERT_EQ(chunks.size(), (n + 0xFFFF00 - 1) / 0xFFFF00) << n;
        uint64_t next = 0;
        for (const Chunk& c : chunks) {
            ASSERT_EQ(c.first, next) << n;
            ASSERT_GT(c.count, 0u);
            ASSERT_LE(c.count, large_dispatch_chunk);
            next += c.count;
            if (next < n) {
                ASSERT_EQ(c.count, large_dispatch_chunk);
            }
        }
        EXPECT_EQ(next, n);
    }
    EXPECT_DEATH(chunks_of(uint64_t{1} << 32),
                 "Large dispatch of 4294967296 threads: item indices are 32-bit, at most 4294967295 threads");
}

// Each chunk is a dispatch told its first index: global ids are kept.
TEST(LargeDispatch, ChunkDispatchesKeepGlobalIds) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    const uint n = large_dispatch_chunk + 300;
    auto ids = device.create_uninitialized_buffer<uint>(n);
    // tid restarts at 0 in each dispatch, so first must be added; the second chunk has 300 threads
    // starting at 0xFFFF00.
    auto k = device.compile(Kernel1D{[](uint tid, BufferView<uint> out, uint first) { out[first + tid] = first + tid; }});
    dispatch_large_thread_template([&](uint count, uint first) { stream << k(ids.view(), first).dispatch(count); }, n);
    for (uint i = 0; i < n; i += 997) ASSERT_EQ(ids.data()[i], i);
    EXPECT_EQ(ids.data()[n - 1], n - 1);
    EXPECT_EQ(ids.data()[large_dispatch_chunk], large_dispatch_chunk);
}

/*
 * Runs small kernels through compile, dispatch and copy-back on the tavra compute API, comparing
 * the buffers with values worked out on the host. Each test creates a context, then a device from
 * it and a stream from that device, because each is made by the one before. Arguments are bound
 * when the shader is called, and the thread count is supplied by dispatch(). Fatal cases use
 * EXPECT_DEATH, whose statement runs in a child process, so the parent's stream and buffers stay
 * usable afterwards.
 */
#include <gtest/gtest.h>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
// Members initialize in declaration order, so context must precede device and device must precede
// stream. The parameter is the number of threads to dispatch.
struct Shaders : ::testing::TestWithParam<uint> {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
};
}  // namespace

// Sizes around block boundaries; a dispatch runs exactly n threads.
INSTANTIATE_TEST_SUITE_P(Sizes, Shaders, ::testing::Values(1u, 255u, 256u, 257u, 1000u, 65536u + 3u));

TEST_P(Shaders, PerThreadKernelRunsEachThreadOnce) {
    const uint n = GetParam();
    // Running whole blocks of 256 would overshoot n by at most 255 threads, so 300 spare elements
    // catch the overrun as nonzero values instead of an out-of-bounds write.
    auto hits = device.create_buffer<uint>(n + 300);
    auto shader = device.compile(Kernel1D{[](uint tid, BufferView<uint> h, uint add) { h[tid] += add; }});
    // The dispatches add 2 and then 1, so a thread that ran once in both leaves 3; a skipped or
    // repeated thread gives another total. One call passes a view and the other the buffer itself,
    // covering both argument forms.
    stream << shader(hits.view(), 2u).dispatch(n) << shader(hits, 1u).dispatch(n);
    std::vector<uint> out(n + 300);
    stream << hits.copy_to(out);
    for (uint i = 0; i < n + 300; i++) ASSERT_EQ(out[i], i < n ? 3u : 0u) << i;
}

TEST_P(Shaders, BlockKernelSeesItsActiveLanes) {
    const uint n = GetParam();
    // Rounds up to one element per block: n = 257 gives 512 / 256 = 2, and n = 256 gives 511 / 256
    // = 1.
    auto sums = device.create_buffer<uint>((n + 255) / 256);
    auto prefix = device.create_buffer<uint>(n);
    // Two phases separated by a "barrier": lanes write shared memory, then read it.
    auto shader = device.compile(BlockKernel1D{[](const BlockContext& blk, BufferView<uint> s, BufferView<uint> p) {
        // Left uninitialized, which is fine only because both loops visit the same active lanes,
        // so a partial block never reads an entry it did not write.
        uint shared[256];
        blk.for_each_lane([&](uint lane, uint tid) { shared[lane] = tid; });
        uint running = 0;
        // The running sum is carried from lane to lane, so the expected prefix depends on lanes
        // being visited in ascending order.
        blk.for_each_lane([&](uint lane, uint tid) {
            p[tid] = running;
            running += shared[lane];
        });
        s[blk.block_id] = blk.active_lanes;
    }});
    stream << shader(sums.view(), prefix.view()).dispatch(n);
    std::vector<uint> s((n + 255) / 256), p(n);
    stream << sums.copy_to(s) << prefix.copy_to(p);
    // The last block may be partial: with n = 257, block 0 has 256 active lanes and block 1 has
    // min(256, 1) = 1.
    for (uint b = 0; b < s.size(); b++) EXPECT_EQ(s[b], std::min(256u, n - 256 * b));
    for (uint i = 0; i < n; i++) {
        // Sums restart at each block. For i = 258, first is 256 and the expected value is 256 +
        // 257 = 513.
        const uint first = i / 256 * 256;
        uint expect = 0;
        for (uint j = first; j < i; j++) expect += j;
        ASSERT_EQ(p[i], expect);
    }
}

TEST(ShaderCapture, KernelsBindViewsWhenBuilt) {
    Context context;
    Device device = context.create_device("cuda");  // every backend name runs on the CPU
    Stream stream = device.create_stream();
    auto data = device.create_buffer<float>(300);
    auto view = data.view();
    // The lambda copies the view, not the buffer, so data has to stay alive for as long as fill is
    // dispatched.
    auto fill = device.compile(Kernel1D{[view](uint tid, float v) { view[tid] = v * float(tid); }},
                               ShaderOption{.name = "fill"});
    EXPECT_EQ(fill.name(), "fill");
    stream << fill(0.5f).dispatch(300);
    std::vector<float> out(300);
    stream << data.copy_to(out);
    EXPECT_EQ(out[299], 149.5f);
}

TEST(DeviceAssert, FatalOrReported) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    auto check = device.compile(Kernel1D{[](uint tid, uint bad) { device_assert(tid != bad, "Type assertion failed"); }});
    // Thread ids run from 0 to 511, so 1000 matches none and the assertion holds; the next call
    // uses 7, which one thread does hit.
    stream << check(1000u).dispatch(512);
    EXPECT_DEATH(stream << check(7u).dispatch(512), "Device assertion failed: Type assertion failed");
    auto report = device.compile(Kernel1D{[](uint tid) {
        if (tid % 100 == 0) device_report("traversal stack overflow");
    }});
    stream << report().dispatch(1000);
    // Multiples of 100 below 1000 are 0, 100, ..., 900, hence 10 reports. Taking the count also
    // resets it, so the second call returns 0.
    EXPECT_EQ(device.take_report_count("traversal stack overflow"), 10u);
    EXPECT_EQ(device.take_report_count("traversal stack overflow"), 0u);
}

#include "Solver/Core/async_compiler.h"

TEST(AsyncCompiler, BuildsOnItsDeviceWithItsOptions) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    qlt::AsyncCompiler compiler{device};
    EXPECT_TRUE(compiler.option.enable_cache);
    Shader<1, BufferView<uint>> shader = compiler.compile(Kernel1D{[](uint tid, BufferView<uint> v) { v[tid] = tid; }});
    compiler.wait();
    auto b = device.create_buffer<uint>(3);
    stream << shader(b.view()).dispatch(3);
    // Reads the buffer's memory directly, with no copy_to, so it relies on the dispatch having
    // finished by the time the submit returns.
    EXPECT_EQ(b.data()[2], 2u);
}

TEST(ShaderDispatchChecks, SizeAndMissingDispatchAreFatal) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    auto b = device.create_buffer<uint>(4);
    auto k = device.compile(Kernel1D{[](uint tid, BufferView<uint> v) { v[tid] = 1; }}, ShaderOption{.name = "mark"});
    // Thread ids are 32-bit: 2^32 threads would wrap and repeat ids.
    EXPECT_DEATH(stream << k(b.view()).dispatch(uint64_t{1} << 32),
                 "Dispatch of 4294967296 threads in shader 'mark' at .*test_shader.cpp:[0-9]+: thread ids are "
                 "32-bit, at most 4294967295 threads");
    EXPECT_DEATH(stream << k(b.view()), "Shader 'mark' called at .*test_shader.cpp:[0-9]+ was submitted without "
                                        "\\.dispatch\\(n\\)");
    stream << k(b.view()).dispatch(0);  // an explicit empty dispatch runs nothing
    EXPECT_EQ(b.data()[0], 0u);
}

// A kernel holding a view of a buffer that was replaced would write freed
// memory; the dispatch refuses it instead, in every build.
TEST(ShaderCapture, ReplacedOrReleasedCapturedBuffersAreFatal) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    auto data = device.create_buffer<float>(300);
    auto other = device.create_buffer<float>(300);
    // Captures data and other by reference, so every call builds a shader over whatever buffers
    // they hold at that moment.
    auto make_fill = [&] {
        const BufferView<float> view = data.view();
        const BufferView<const float> source = other.view();
        return device.compile(
            Kernel1D{[view, source](uint tid) { view[tid] = source[tid] + 1.0f; }}.captures(view, other),
            ShaderOption{.name = "fill"});
    };
    auto fill = make_fill();
    EXPECT_EQ(fill.captured().size(), 2u);
    stream << fill().dispatch(300);
    EXPECT_EQ(data.data()[299], 1.0f);
    Buffer<float> kept = std::move(data);  // moving the buffer keeps it alive
    stream << fill().dispatch(300);
    data = std::move(kept);
    // Assigning a new buffer releases the old storage. The equal size does not help: fill still
    // refers to the earlier buffer and must be rebuilt.
    data = device.create_buffer<float>(300);
    EXPECT_DEATH(stream << fill().dispatch(300),
                 "Shader 'fill' dispatched at .*test_shader.cpp:[0-9]+ captured buffer [0-9]+, which was released or "
                 "replaced since the shader was built");
    fill = make_fill();
    // Succeeds while both captures are live, which pins the next failure on releasing other, a
    // buffer the kernel only reads.
    stream << fill().dispatch(1);
    other.release();
    EXPECT_DEATH(stream << fill().dispatch(1), "captured buffer [0-9]+, which was released or replaced");
}

/*
 * Checks buffer ownership, transfers and error messages on the cpu device. Commands go through one
 * stream and take effect in the order submitted, and the host vectors are compared right after the
 * submission. A handle identifies a buffer: it follows the buffer through a move and dies when the
 * buffer is released or replaced. The refusal cases use death tests, whose failing statement runs
 * in a child process, so the buffers of the test itself stay usable.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
struct Layer : ::testing::Test {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
};
}  // namespace

TEST_F(Layer, HandlesAreUniqueAndNeverReused) {
    Buffer<float> empty;
    EXPECT_EQ(empty.handle(), invalid_handle);
    EXPECT_EQ(empty.size(), 0u);
    std::set<Handle> seen;
    for (int i = 0; i < 100; i++) {
        auto b = device.create_buffer<float>(16);  // freed each round; the allocator may reuse the memory
        // Keeping each old handle in the set makes insert fail if a later buffer gets one again,
        // even when its memory is reused.
        EXPECT_TRUE(seen.insert(b.handle()).second);
    }
    auto a = device.create_buffer<float3>(4);
    const Handle h = a.handle();
    Buffer<float3> moved = std::move(a);
    EXPECT_EQ(moved.handle(), h);
    // The moved-from buffer must hold the invalid handle, so that it no longer refers to the
    // storage now owned by moved.
    EXPECT_EQ(a.handle(), invalid_handle);
    moved = device.create_buffer<float3>(4);
    EXPECT_NE(moved.handle(), h);
    // A float3 takes 16 bytes per element, not 12, which matters for anything that computes byte
    // offsets.
    EXPECT_EQ(moved.stride(), 16u);
}

TEST_F(Layer, UploadDownloadCopyInStreamOrder) {
    std::vector<uint> host(1000);
    std::iota(host.begin(), host.end(), 0u);
    auto a = device.create_buffer<uint>(1000);
    auto b = device.create_buffer<uint>(1000);
    // out starts at 7 so that a download that never happened cannot pass.
    std::vector<uint> out(1000, 7), part(10);
    stream << a.copy_from(host) << b.copy_from(a) << b.view(500, 10).copy_to(part)
           << b.copy_to(out) << synchronize();
    EXPECT_EQ(out, host);
    EXPECT_EQ(part[0], 500u);
    EXPECT_EQ(part[9], 509u);
    // An upload reads the host data when it is submitted.
    std::unique_ptr<Command> later = std::make_unique<BufferUploadCommand<uint>>(a.view(), host);
    // The change comes after the command was built but before it is submitted; the 42 below shows
    // that the command refers to the host data instead of copying it, so the vector must stay
    // alive until submission.
    host[0] = 42;
    stream << std::move(later);
    stream << a.view(0, 1).copy_to(part);
    EXPECT_EQ(part[0], 42u);
}

TEST_F(Layer, LargeTransfersSplitOverCoresArriveWhole) {
    // 5 MiB of uint is 1310720 elements, and 3 more make 1310723.
    const size_t n = (size_t{5} << 20) / sizeof(uint) + 3;  // past the parallel threshold, not a chunk multiple
    std::vector<uint> host(n), back(n, 0);
    std::iota(host.begin(), host.end(), 7u);
    auto b = device.create_buffer<uint>(n);
    EXPECT_EQ(b.data()[n - 1], 0u);
    stream << b.copy_from(host) << b.copy_to(back);
    EXPECT_EQ(back, host);
}

TEST_F(Layer, NewBuffersAreZero) {
    auto b = device.create_buffer<float3x3>(3);
    // The host matrices start non-zero, so the zeros can only come from the buffer.
    std::vector<float3x3> out(3, make_float3x3(1.0f));
    stream << b.copy_to(out);
    for (auto& m : out) EXPECT_TRUE(all(m[0] == 0.0f) && all(m[1] == 0.0f) && all(m[2] == 0.0f));
}

TEST_F(Layer, HandlesStayLiveUntilTheBufferIsReleasedOrReplaced) {
    auto a = device.create_buffer<float>(4);
    const Handle first = a.handle();
    EXPECT_TRUE(tavra::compute::detail::buffer_handle_live(first));
    Buffer<float> moved = std::move(a);  // a move keeps the buffer, and so the handle
    EXPECT_TRUE(tavra::compute::detail::buffer_handle_live(first));
    moved = device.create_buffer<float>(4);  // replaced: the storage slot may be reused
    EXPECT_FALSE(tavra::compute::detail::buffer_handle_live(first));
    EXPECT_TRUE(tavra::compute::detail::buffer_handle_live(moved.handle()));
    const Handle second = moved.handle();
    moved.release();
    EXPECT_FALSE(tavra::compute::detail::buffer_handle_live(second));
    EXPECT_FALSE(tavra::compute::detail::buffer_handle_live(invalid_handle));
}

TEST_F(Layer, UninitializedBuffersHoldWhatIsWritten) {
    auto b = device.create_uninitialized_buffer<uint>(1000);
    EXPECT_TRUE(b.valid());
    EXPECT_EQ(b.size(), 1000u);
    std::vector<uint> host(1000), back(1000);
    std::iota(host.begin(), host.end(), 3u);
    stream << b.copy_from(host) << b.copy_to(back);
    EXPECT_EQ(back, host);
    EXPECT_DEATH(device.create_uninitialized_buffer<float>(0), "Zero-size buffer");
}

// A host range shorter than the view would be read or written past its end.
TEST_F(Layer, ShortHostRangesAreFatal) {
    auto b = device.create_buffer<float3>(10);
    std::vector<float3> nine(9), ten(10), eleven(11);
    // Only a range shorter than the view is refused; equal and longer ones pass.
    stream << b.copy_from(ten) << b.copy_from(eleven) << b.copy_to(ten) << b.copy_to(eleven);
    stream << b.view(2, 3).copy_from(std::span(nine).first(3)) << b.view(7, 3).copy_to(std::span(nine).last(3));
    EXPECT_DEATH(b.copy_to(nine),
                 "Buffer download from buffer [0-9]+: the host range holds 9 elements, the view 10");
    EXPECT_DEATH(b.copy_from(nine), "Buffer upload into buffer [0-9]+: the host range holds 9 elements, the view 10");
    EXPECT_DEATH(b.view(5, 5).copy_to(std::span(ten).first(4)),
                 "Buffer download from buffer [0-9]+: the host range holds 4 elements, the view 5");
    float one = 0;
    auto scalars = device.create_buffer<float>(2);
    stream << scalars.view(1, 1).copy_to(std::span(&one, 1));
    EXPECT_DEATH(scalars.copy_to(std::span(&one, 1)), "the host range holds 1 elements, the view 2");
}

TEST_F(Layer, RefusalsAreFatal) {
    EXPECT_DEATH(device.create_buffer<float>(0), "Zero-size buffer");
    auto a = device.create_buffer<float>(4);
    auto b = device.create_buffer<float>(5);
    EXPECT_DEATH(stream << a.copy_from(b), "Buffer copy size mismatch: source 5 elements, destination 4 elements");
    // 2 + 3 = 5 exceeds the 4 elements; a view may end at the buffer's size but not pass it.
    EXPECT_DEATH(a.view(2, 3), "Sub-view overflow: offset 2 \\+ count 3 > size 4");
    Shader1D<uint> empty;
    EXPECT_DEATH(stream << empty(1u).dispatch(1), "Dispatch of an empty shader");
}

#ifndef NDEBUG
TEST_F(Layer, DebugViewsCatchStaleAndOutOfRangeUse) {
    // The lambda destroys its buffer on return, so the view that comes back is stale although its
    // buffer was live when it was made.
    auto view = [&] {
        auto b = device.create_buffer<float>(4);
        return b.view();
    }();
    EXPECT_DEATH(view[0] = 1, "Buffer view of destroyed buffer");
    auto b = device.create_buffer<float>(4);
    EXPECT_DEATH(b.view()[4] = 1, "Buffer view index 4 out of range 4 \\(buffer [0-9]+\\) on the host");
    // Inside a kernel the message names the shader, the dispatch site and the thread.
    auto k = device.compile(Kernel1D{[](uint tid, BufferView<float> v) { v[tid] = 1; }}, ShaderOption{.name = "fill"});
    // Six threads run over four elements: threads 0 to 3 are in range, and thread 4 is the first
    // to index past the end.
    EXPECT_DEATH(stream << k(b.view()).dispatch(6),
                 "Buffer view index 4 out of range 4 \\(buffer [0-9]+\\) in shader 'fill' dispatched at "
                 ".*test_buffer.cpp:[0-9]+, thread 4");
}
#endif

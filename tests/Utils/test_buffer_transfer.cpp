/*
 * Checks that data survives the path host to buffer to buffer to host, and that mismatched sizes
 * or a buffer that was never created end the process with a precise message. The fixture supplies
 * one CPU device and stream to the buffer tests; the host-to-host copy needs neither.
 */
#include "Solver/Utils/buffer_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Solver/Utils/buffer_op.h"

namespace {

using tavra::float3;

class Transfers : public testing::Test {
protected:
    // Members initialise in declaration order, and each of the later two is built from the one
    // before it, so the order must stay.
    tavra::compute::Context ctx{"."};
    tavra::compute::Device device = ctx.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
};

TEST_F(Transfers, UploadDownloadAndDeviceCopyRoundTrip) {
    std::vector<float3> host(12), back(12);
    for (uint32_t i = 0; i < 12; ++i) host[i] = float3(float(i), float(2 * i), -1.f);
    auto a = device.create_buffer<float3>(12);
    auto b = device.create_buffer<float3>(12);
    qlt::buffer_upload(stream, host, a);
    BufferOp::buffer_copy(stream, a, b);
    qlt::buffer_download(stream, b, back);
    // The host may read back only after this wait.
    stream.synchronize();
    EXPECT_EQ(std::memcmp(host.data(), back.data(), 12 * sizeof(float3)), 0);
}

TEST_F(Transfers, SizeAndValidityChecksAreFatal) {
    std::vector<float3> ten(10);
    auto twelve = device.create_buffer<float3>(12);
    tavra::compute::Buffer<float3> never_created;
    // A death test runs its statement in a child process, so the stream and buffers here stay
    // usable for the next check.
    EXPECT_DEATH(qlt::buffer_upload(stream, ten, twelve), "buffer_upload size mismatch 10 != 12");
    EXPECT_DEATH(qlt::buffer_download(stream, twelve, ten), "buffer_download size mismatch 10 != 12");
    EXPECT_DEATH(qlt::buffer_upload(stream, ten, never_created), "buffer_upload failed: destination buffer is invalid");
    EXPECT_DEATH(qlt::buffer_download(stream, never_created, ten), "buffer_download failed: source buffer is invalid");
    auto eleven = device.create_buffer<float3>(11);
    EXPECT_DEATH(BufferOp::buffer_copy(stream, twelve, eleven),
                 "Buffer copy size mismatch: source 12 elements, destination 11 elements");
}

TEST(CheckedHostCopy, CopiesEqualLengthsAndRefusesOthers) {
    std::vector<float3> src(5), dst(5);
    for (uint32_t i = 0; i < 5; ++i) src[i] = float3(float(i), 1.f, 2.f);
    qlt::checked_host_copy(src, dst);
    EXPECT_EQ(std::memcmp(src.data(), dst.data(), sizeof(float3) * 5), 0);
    std::vector<float3> e1, e2;
    // Two empty vectors have equal lengths, so this must return normally.
    qlt::checked_host_copy(e1, e2);
    std::vector<float3> six(6);
    EXPECT_DEATH(qlt::checked_host_copy(src, six), "Buffer size mismatch 5 != 6");
}

}  // namespace

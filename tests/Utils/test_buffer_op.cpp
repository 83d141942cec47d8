/*
 * Checks on the CPU device that concurrent atomic matrix adds lose no update: 30000 threads add
 * one constant matrix into three shared slots, and the host compares the sums.
 */
#include "Solver/Utils/buffer_op.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tavra::float3x3;

TEST(BufferOp, AtomicMatrixAddsFromManyThreadsSumExactly) {
    tavra::compute::Context ctx{"."};
    auto device = ctx.create_device("cpu");
    auto stream = device.create_stream();
    auto buf = device.create_buffer<float3x3>(3);
    constexpr uint32_t n = 30000;
    auto shader = device.compile(tavra::compute::Kernel1D{
        [](uint32_t tid, tavra::compute::BufferView<float3x3> m) {
            float3x3 v;
            // The nine elements get the distinct values 1 to 9, so an add landing in the wrong row
            // or column changes a sum. The largest sum is 9 * 10000 = 90000.
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r) v[c][r] = float(3 * c + r + 1);
            BufferOp::atomic_buffer_add(m, tid % 3, v);
        }});
    stream << shader(buf.view()).dispatch(n);
    std::vector<float3x3> host(3);
    stream << buf.copy_to(host) << tavra::compute::synchronize();
    // Each element gets n/3 adds of small integers: exact in float.
    for (const auto& m : host)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) ASSERT_EQ(m[c][r], float(3 * c + r + 1) * (n / 3)) << c << r;
}

}  // namespace

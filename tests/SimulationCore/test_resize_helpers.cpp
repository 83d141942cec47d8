/*
 * Checks the helpers that pick active indices and that create, reuse or replace device buffers.
 * Buffer tests compare handle() before and after a call: an unchanged handle means the allocation
 * was kept. The three policies differ: uploading replaces on a size change, resize_buffer replaces
 * on each call, and dynamic resizing replaces when the buffer is too small.
 */
#include "Solver/SimulationCore/resize_helpers.h"

#include <gtest/gtest.h>

namespace qlt {
namespace {

using tavra::compute::Buffer;

// The Context is a temporary, so the device has to remain usable after it is gone.
tavra::compute::Device make_device() { return tavra::compute::Context{}.create_device("cpu"); }

TEST(ActiveIndices, MatchesBruteForceAcrossBlocks) {
    EXPECT_EQ(Initializer::fn_get_active_indices([](uint32_t i) { return i == 2 || i == 5; }, 8),
              (std::vector<uint32_t>{2, 5}));
    // A count of zero gives an empty result even though the predicate accepts everything.
    EXPECT_TRUE(Initializer::fn_get_active_indices([](uint32_t) { return true; }, 0).empty());
    // Several blocks of 256 with an irregular pattern.
    auto pred = [](uint32_t i) { return (i * 2654435761u) % 7 < 3; };
    std::vector<uint32_t> expected;
    // 5000 is 19 full blocks of 256 plus 136, so the partly filled last block is covered too. The
    // result must be in ascending order.
    for (uint32_t i = 0; i < 5000; ++i)
        if (pred(i)) expected.push_back(i);
    EXPECT_EQ(Initializer::fn_get_active_indices(pred, 5000), expected);
}

TEST(UploadCommand, CreatesReusesAndReplacesOnSizeChange) {
    auto device = make_device();
    auto stream = device.create_stream();
    Buffer<float> member;
    std::vector<float> host = {1, 2, 3};
    stream << make_upload_command(device, member, host);
    ASSERT_EQ(member.size(), 3u);
    const auto first = member.handle();
    host = {4, 5, 6};
    stream << make_upload_command(device, member, host);
    EXPECT_EQ(member.handle(), first) << "a buffer of the host size is reused";
    EXPECT_EQ(std::vector<float>(member.data(), member.data() + 3), host);
    // A second set-up with another size must not read past the host vector.
    host = {7, 8, 9, 10, 11};
    stream << make_upload_command(device, member, host);
    EXPECT_NE(member.handle(), first);
    ASSERT_EQ(member.size(), 5u);
    EXPECT_EQ(std::vector<float>(member.data(), member.data() + 5), host);
}

// Asking for the same 4 elements again still yields a new handle, and leaving out the count gives
// 1 element.
TEST(ResizeBuffer, AlwaysReplaces) {
    auto device = make_device();
    Buffer<tavra::float3> member;
    Initializer::resize_buffer(device, member, 4);
    const auto first = member.handle();
    Initializer::resize_buffer(device, member, 4);
    EXPECT_EQ(member.size(), 4u);
    EXPECT_NE(member.handle(), first);
    Buffer<uint32_t> one;
    Initializer::resize_buffer(device, one);
    EXPECT_EQ(one.size(), 1u);
}

// A request of 1000 fits exactly and keeps the buffer; 1001 reallocates to 2002. A request of 0 on
// a buffer never created leaves it invalid.
TEST(DynamicResize, GrowsToTwiceTheRequestOnlyWhenTooSmall) {
    auto device = make_device();
    Buffer<uint32_t> member = device.create_buffer<uint32_t>(1000);
    const auto first = member.handle();
    Initializer::dynamic_resize_template(device, member, 1000, "test");
    EXPECT_EQ(member.handle(), first);
    Initializer::dynamic_resize_template(device, member, 1001, "test");
    EXPECT_EQ(member.size(), 2002u);
    EXPECT_NE(member.handle(), first);
    Buffer<uint32_t> never;
    Initializer::dynamic_resize_template(device, never, 0, "test");
    EXPECT_FALSE(never.valid());
    Initializer::dynamic_resize_template(device, never, 5, "test");
    EXPECT_EQ(never.size(), 10u);
}

// Doubling 0x80000005 in 32 bits would wrap to 10, less than requested, so the count stops at
// 0xFFFFFFFF; 0x7FFFFFFF still doubles exactly.
TEST(DynamicResize, DoubledCountDoesNotWrapAt32Bits) {
    const struct {
        uint32_t request, expected;
    } cases[] = {{5, 10}, {0x7FFFFFFFu, 0xFFFFFFFEu}, {0x80000005u, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        EXPECT_EQ(Initializer::grown_element_count(c.request), c.expected) << c.request;
        EXPECT_GE(Initializer::grown_element_count(c.request), c.request);
    }
}

}  // namespace
}  // namespace qlt

/*
 * Puts the driver's capacity helpers through growth, upload and range checks. A test passes a
 * device buffer and a request, then looks at the buffer's size, the fixture's resize counter and,
 * for plain growth, the text printed to stderr. The counter runs on through a fixture's whole
 * life, so the expected counts depend on the order of the steps within a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "tests/CollisionDetector/untangling/prp/driver/prp_driver_device.h"

using tavra::compute::Buffer;

namespace {

using CapacityFixture = qlt::PrpDriverDevice;

// Changes the buffer in place and returns whatever the call printed, so an empty string means that
// no growth was logged.
template <typename T>
std::string grow_and_log(CapacityFixture& f, Buffer<T>& b, uint64_t request) {
    testing::internal::CaptureStderr();
    qlt::ensure_buffer_capacity(f.capacity, b, request, "prp_test");
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// Growth to twice the request with the log line and one count; no growth, no
// line and no count when the buffer already holds the request.
TEST(PrpBufferCapacity, GrowsToTwiceTheRequestAndCountsEachGrowth) {
    CapacityFixture f;
    Buffer<uint32_t> empty;
    EXPECT_EQ(grow_and_log(f, empty, 0), "");
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(f.resizes, 0u);

    Buffer<uint32_t> ten = f.device.create_buffer<uint32_t>(10);
    const std::string line = grow_and_log(f, ten, 11);
    EXPECT_NE(line.find("Resize buffer prp_test : from 10 (< 2*CurrMax = 22) to 22 (0 MB)"), std::string::npos)
        << line;
    EXPECT_EQ(ten.size(), 22u);
    EXPECT_EQ(f.resizes, 1u);
    EXPECT_EQ(grow_and_log(f, ten, 22), "");
    EXPECT_EQ(f.resizes, 1u);

    Buffer<tavra::float4> hits;
    // 600000 elements of 16 bytes are 9600000 bytes, or 9.16 MB of 2^20 bytes; the line shows
    // whole megabytes, rounded down.
    EXPECT_NE(grow_and_log(f, hits, 300000).find("to 600000 (9 MB)"), std::string::npos);
    EXPECT_EQ(hits.size(), 600000u);
    Buffer<tavra::uint3> triples;  // 16-byte stride
    // 65536 elements at a stride of 16 bytes give exactly 1 MB; packed at 12 bytes they would give
    // 786432 bytes and print 0 MB.
    EXPECT_NE(grow_and_log(f, triples, 1u << 15).find("to 65536 (1 MB)"), std::string::npos);
    EXPECT_EQ(f.resizes, 3u);
}

TEST(PrpBufferCapacity, ResizeAndUploadKeepsOneElementAndSkipsEmptyUploads) {
    CapacityFixture f;
    Buffer<uint32_t> b;
    // An empty list still asks for one element, which growth doubles to two, so the buffer is
    // valid afterwards.
    qlt::resize_and_upload(f.upload, b, std::vector<uint32_t>{}, "prp_test");
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(f.resizes, 1u);

    Buffer<uint32_t> eight = f.device.create_buffer<uint32_t>(8);
    qlt::resize_and_upload(f.upload, eight, std::vector<uint32_t>{1, 2, 3, 4, 5}, "prp_test");
    EXPECT_EQ(eight.size(), 8u);
    EXPECT_EQ(f.resizes, 1u);
    // The filler 77 proves that the three trailing zeros were read from the buffer and were not
    // left over in the host vector.
    std::vector<uint32_t> back(8, 77);
    f.stream << eight.copy_to(back);
    EXPECT_EQ(back, (std::vector<uint32_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // An empty list leaves the earlier contents.
    qlt::resize_and_upload(f.upload, eight, std::vector<uint32_t>{}, "prp_test");
    f.stream << eight.copy_to(back);
    EXPECT_EQ(back[4], 5u);

    Buffer<tavra::uint2> pairs;
    qlt::resize_and_upload(f.upload, pairs, std::vector<tavra::uint2>{{1, 2}, {3, 4}, {5, 6}}, "prp_pairs");
    EXPECT_EQ(pairs.size(), 6u);
    std::vector<tavra::uint2> pair_back(3);
    f.stream << pairs.view(0, 3).copy_to(pair_back);
    EXPECT_EQ(pair_back[2].y, 6u);
}

// Requests whose double passes the 32-bit range are capped and still hold the
// request; one past the range is refused before any allocation.
TEST(PrpBufferCapacity, RequestsPastTheDeviceLimitAreFatal) {
    EXPECT_EQ(qlt::prp_checked_element_count(0xFFFFFFFFull, "x"), 0xFFFFFFFFu);
    // Doubled in 32 bits, 0xFFFFFF00 would wrap to 0xFFFFFE00 and 0x80000001 to 2, both below the
    // request.
    EXPECT_GE(qlt::Initializer::grown_element_count(0xFFFFFF00u), 0xFFFFFF00u);
    EXPECT_GE(qlt::Initializer::grown_element_count(0x80000001u), 0x80000001u);
    CapacityFixture f;
    Buffer<uint32_t> b;
    EXPECT_DEATH(qlt::ensure_buffer_capacity(f.capacity, b, 0x100000000ull, "prp_keyed_csr_hash_keys"),
                 "GPU PRP prp_keyed_csr_hash_keys needs 4294967296 elements, past the device element limit "
                 "4294967295");
}

/*
 * Checks that container_bytes reports storage held rather than elements in use, through nested
 * vectors and for device buffers.
 */
#include <gtest/gtest.h>

#include "Solver/Core/container_bytes.h"

using qlt::container_bytes;

TEST(ContainerBytes, VectorsCountTheirCapacityAndTheirNestedStorage) {
    std::vector<uint32_t> v;
    v.reserve(10);
    v.resize(3);
    EXPECT_EQ(container_bytes(v), 40u) << "the capacity, not the size";

    std::vector<std::vector<uint64_t>> nested(2);
    nested[0].reserve(4);
    nested[1].reserve(1);
    // The outer vector contributes its own vector objects, the inner ones 4 + 1 reserved elements,
    // although both are empty.
    EXPECT_EQ(container_bytes(nested), nested.capacity() * sizeof(std::vector<uint64_t>) + 5 * sizeof(uint64_t));

    tavra::compute::Context context;
    const tavra::compute::Device device = context.create_device("cpu");
    const auto buffer = device.create_buffer<tavra::float3>(7);
    EXPECT_EQ(container_bytes(buffer), 7u * sizeof(tavra::float3));
    EXPECT_EQ(container_bytes(tavra::compute::Buffer<float>{}), 0u) << "a released buffer holds nothing";
}

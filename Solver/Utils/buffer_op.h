#pragma once
// Device-side buffer operations: the whole-buffer device copy and the
// kernel-side 3x3 atomic add.
#include <cstdint>

#include "tavra/compute.h"

struct BufferOp {
    // Enqueues a device copy of the whole source into the destination; the
    // compute layer refuses buffers of different element counts.
    template <typename T>
    static void buffer_copy(tavra::compute::Stream& stream, const tavra::compute::Buffer<T>& source,
                            tavra::compute::Buffer<T>& destination) {
        stream << destination.copy_from(source);
    }

    // Kernel statement: buffer[index] += value with one atomic float add per
    // entry, column by column, rows within a column. Concurrent adders
    // interleave per entry; the matrix as a whole is not updated atomically.
    static void atomic_buffer_add(tavra::compute::BufferView<tavra::float3x3> buffer, uint32_t index,
                                  const tavra::float3x3& value) {
        tavra::float3x3& target = buffer[index];
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) tavra::compute::atomic_fetch_add(target[c][r], value[c][r]);
    }
};

#pragma once
// The CPU device, stream and grow-only buffer contexts of the device PRP
// driver tests; resizes counts the growths.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "tavra/compute.h"

namespace qlt {

struct PrpDriverDevice {
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    uint32_t resizes = 0;
    PrpCapacityContext capacity{&device, &resizes};
    PrpUploadContext upload{&capacity, &stream};
};

}  // namespace qlt

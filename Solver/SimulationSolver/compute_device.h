#pragma once
// The compute device a solver works on: a context, a device and one stream,
// created together and shared by every solver that uses them. A solver that
// borrows a device names it by the addresses another solver reported; the
// compute layer's registry checks them, and the borrower holds a share of what
// it borrowed, which keeps it alive.
#include <cstdint>
#include <memory>
#include <string_view>

#include "tavra/compute.h"

namespace qlt {

// What a solver holds of its device: shares of one owner of the context, the
// device and the stream, or null members when it has none.
struct ComputeDeviceHandles {
    std::shared_ptr<tavra::compute::Device> device;
    std::shared_ptr<tavra::compute::Stream> stream;
};

// Creates a device of the backend and a stream on it, owned together with
// their context, and shares them by their addresses while some solver holds
// them.
ComputeDeviceHandles create_compute_device(tavra::compute::Context context, std::string_view backend);

// The live device and stream at these addresses, created together; throws
// std::runtime_error when this process holds no such pair.
ComputeDeviceHandles find_compute_device(uint64_t device_address, uint64_t stream_address);

}  // namespace qlt

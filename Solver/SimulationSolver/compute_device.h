#pragma once
// The compute device a solver works on: a context, a device and one stream,
// created together and shared by every solver that uses them. A solver that
// borrows a device names it by the addresses another solver reported; the
// addresses are only looked up among the devices created here, never taken as
// pointers, and the borrower keeps what it borrowed alive.
#include <cstdint>
#include <memory>
#include <string_view>

#include "tavra/compute.h"

namespace qlt {

// Released stream first, then device, then context.
struct ComputeDevice {
    tavra::compute::Context context;
    tavra::compute::Device device;
    tavra::compute::Stream stream;
};

// What a solver holds of its device: null members when it has none.
struct ComputeDeviceHandles {
    std::shared_ptr<ComputeDevice> owner;
    tavra::compute::Device* device = nullptr;
    tavra::compute::Stream* stream = nullptr;
};

// Creates a device of the backend and a stream on it, owned together with
// their context, and makes them findable by their addresses while some solver
// holds them.
ComputeDeviceHandles create_compute_device(tavra::compute::Context context, std::string_view backend);

// The live device and stream at these addresses; throws std::runtime_error
// when this process holds no such pair.
ComputeDeviceHandles find_compute_device(uint64_t device_address, uint64_t stream_address);

}  // namespace qlt

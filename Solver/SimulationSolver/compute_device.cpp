#include "Solver/SimulationSolver/compute_device.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Solver/Core/errors.h"

namespace qlt {

namespace {
// Devices created in this process; an entry expires with its last holder.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ComputeDevice>> devices;
};
Registry& registry() {
    static Registry r;
    return r;
}

ComputeDeviceHandles handles_of(std::shared_ptr<ComputeDevice> owner) {
    ComputeDeviceHandles h;
    h.device = &owner->device;
    h.stream = &owner->stream;
    h.owner = std::move(owner);
    return h;
}
}  // namespace

ComputeDeviceHandles create_compute_device(tavra::compute::Context context, std::string_view backend) {
    tavra::compute::Device device = context.create_device(backend, nullptr, false);
    tavra::compute::Stream stream = device.create_stream(1);
    auto owner = std::make_shared<ComputeDevice>(
        ComputeDevice{std::move(context), std::move(device), std::move(stream)});
    Registry& r = registry();
    std::lock_guard lock{r.mutex};
    std::erase_if(r.devices, [](const std::weak_ptr<ComputeDevice>& d) { return d.expired(); });
    r.devices.push_back(owner);
    return handles_of(std::move(owner));
}

ComputeDeviceHandles find_compute_device(uint64_t device_address, uint64_t stream_address) {
    Registry& r = registry();
    std::lock_guard lock{r.mutex};
    for (const auto& entry : r.devices)
        if (auto owner = entry.lock();
            owner && reinterpret_cast<uint64_t>(&owner->device) == device_address &&
            reinterpret_cast<uint64_t>(&owner->stream) == stream_address)
            return handles_of(std::move(owner));
    throw_error("device_ptr {:#x} and stream_ptr {:#x} do not name a live device and stream of this process.",
                device_address, stream_address);
}

}  // namespace qlt

/*
 * Puts the context, device and stream in one heap object and returns pointers to its members that
 * share its reference count, so holding either handle keeps all three alive. Lookup by address
 * goes the other way: it fetches both handles and accepts them only when they lead back to the
 * same object.
 */
#include "Solver/SimulationSolver/compute_device.h"

#include "Solver/Core/errors.h"

namespace qlt {

namespace {
// Released stream first, then device, then context.
struct ComputeDevice {
    // Members are destroyed in reverse order of declaration, so reordering these three lines would
    // change the release order.
    tavra::compute::Context context;
    tavra::compute::Device device;
    tavra::compute::Stream stream;
};
}  // namespace

ComputeDeviceHandles create_compute_device(tavra::compute::Context context, std::string_view backend) {
    tavra::compute::Device device = context.create_device(backend, nullptr, false);
    tavra::compute::Stream stream = device.create_stream(1);
    auto owner = std::make_shared<ComputeDevice>(
        ComputeDevice{std::move(context), std::move(device), std::move(stream)});
    // Sharing follows the move into the heap object, because the returned handles point at these
    // final members.
    owner->device.share_by_address(owner);
    owner->stream.share_by_address(owner);
    return {std::shared_ptr<tavra::compute::Device>{owner, &owner->device},
            std::shared_ptr<tavra::compute::Stream>{owner, &owner->stream}};
}

ComputeDeviceHandles find_compute_device(uint64_t device_address, uint64_t stream_address) {
    ComputeDeviceHandles found{tavra::compute::Device::shared_from_address(device_address),
                               tavra::compute::Stream::shared_from_address(stream_address)};
    // owner_before compares owners rather than pointers, so two different addresses match when one
    // object holds both.
    if (found.device.owner_before(found.stream) || found.stream.owner_before(found.device))
        throw_error("stream_ptr {:#x} is not the stream created with the device at device_ptr {:#x}.",
                    stream_address, device_address);
    return found;
}

}  // namespace qlt

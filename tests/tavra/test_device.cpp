#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

namespace {
template <typename F>
void expect_runtime_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
}
}  // namespace

// Addresses handed to a script come back through the registry: only the live
// Device and Stream objects of this process are accepted.
TEST(DeviceRegistry, AcceptsOnlyLiveDevicesAndStreams) {
    Context context;
    auto device = std::make_unique<Device>(context.create_device("cuda"));
    auto stream = std::make_unique<Stream>(device->create_stream(1));
    EXPECT_EQ(stream->tag(), 1u);
    const uint64_t device_address = device->address(), stream_address = stream->address();
    EXPECT_EQ(&Device::from_address(device_address), device.get());
    EXPECT_EQ(&Stream::from_address(stream_address), stream.get());
    // A device address is not a stream and the other way round.
    expect_runtime_error([&] { Stream::from_address(device_address); },
                         fmt::format("Stream address {:#x} is not a live stream of this process", device_address));
    expect_runtime_error([&] { Device::from_address(stream_address); },
                         fmt::format("Device address {:#x} is not a live device of this process", stream_address));
    expect_runtime_error([&] { Device::from_address(0); }, "Device address 0x0 is not a live device of this process");
    const Device copy = *device;  // a copy is live at its own address
    EXPECT_EQ(&Device::from_address(copy.address()), &copy);
    stream.reset();
    device.reset();
    expect_runtime_error([&] { Device::from_address(device_address); },
                         fmt::format("Device address {:#x} is not a live device of this process", device_address));
    expect_runtime_error([&] { Stream::from_address(stream_address); },
                         fmt::format("Stream address {:#x} is not a live stream of this process", stream_address));
}

// An object shared by address hands out shares of its owner: the object lives
// while any share does, and is refused once the last one is gone.
TEST(DeviceRegistry, SharedAddressesHandOutSharesOfTheOwner) {
    struct Pair {
        Device device;
        Stream stream;
    };
    Context context;
    Device plain = context.create_device("cpu");
    auto owner = std::make_shared<Pair>(Pair{plain, plain.create_stream(1)});
    const uint64_t device_address = owner->device.address(), stream_address = owner->stream.address();
    for (const uint64_t address : {device_address, plain.address()})
        expect_runtime_error([&] { Device::shared_from_address(address); },
                             fmt::format("Device address {:#x} is a device that is not shared by address", address));
    expect_runtime_error([&] { Stream::shared_from_address(stream_address); },
                         fmt::format("Stream address {:#x} is a stream that is not shared by address", stream_address));
    owner->device.share_by_address(owner);
    owner->stream.share_by_address(owner);
    expect_runtime_error([&] { Stream::shared_from_address(device_address); },
                         fmt::format("Stream address {:#x} is not a live stream of this process", device_address));

    std::shared_ptr<Device> device = Device::shared_from_address(device_address);
    std::shared_ptr<Stream> stream = Stream::shared_from_address(stream_address);
    EXPECT_EQ(device.get(), &owner->device);
    EXPECT_EQ(stream.get(), &owner->stream);
    EXPECT_FALSE(device.owner_before(stream) || stream.owner_before(device));
    owner.reset();
    EXPECT_EQ(&Device::from_address(device_address), device.get());  // kept alive by the shares
    EXPECT_EQ(Stream::shared_from_address(stream_address), stream);
    device.reset();
    EXPECT_EQ(&Stream::from_address(stream_address), stream.get());
    stream.reset();
    expect_runtime_error([&] { Device::shared_from_address(device_address); },
                         fmt::format("Device address {:#x} is not a live device of this process", device_address));
    expect_runtime_error([&] { Stream::shared_from_address(stream_address); },
                         fmt::format("Stream address {:#x} is not a live stream of this process", stream_address));
}

// Streams, shaders and buffers share the device's state, so destroying the
// Device object first (or the context) leaves them usable.
TEST(DeviceSharing, StreamsAndShadersOutliveTheDeviceObject) {
    std::optional<Context> context{std::in_place};
    std::optional<Device> device{context->create_device("cpu")};
    Stream stream = device->create_stream();
    auto b = device->create_buffer<uint>(600);
    auto k = device->compile(Kernel1D{[](uint tid, BufferView<uint> v) {
        v[tid] = tid;
        if (tid == 7) device_report("seven");
    }});
    const Device copy = *device;
    device.reset();
    context.reset();
    stream << k(b.view()).dispatch(600);
    EXPECT_EQ(b.data()[599], 599u);
    EXPECT_EQ(copy.take_report_count("seven"), 1u);
    EXPECT_EQ(copy.backend_name(), "cpu");
}

// Reports reach the device the shader was built on; a second device (another
// solver's) counts its own.
TEST(DeviceReports, CountedPerDevice) {
    Context context;
    Device first = context.create_device("cpu"), second = context.create_device("cpu");
    Stream stream = first.create_stream();
    auto report = [](const Device& d) {
        return d.compile(Kernel1D{[](uint tid) {
            if (tid % 10 == 0) device_report("LBVH query stack overflow");
        }});
    };
    auto on_first = report(first);
    auto on_second = report(second);
    stream << on_first().dispatch(100) << on_second().dispatch(1000) << on_first().dispatch(20);
    EXPECT_EQ(first.take_report_count("LBVH query stack overflow"), 12u);
    EXPECT_EQ(second.take_report_count("LBVH query stack overflow"), 100u);
    EXPECT_EQ(first.take_report_count("LBVH query stack overflow"), 0u);
    EXPECT_EQ(second.take_report_count("another message"), 0u);
}

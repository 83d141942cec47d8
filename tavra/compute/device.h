#pragma once
// Context, device and backends. The layer has one backend, the CPU, which serves
// every backend name: asking for another ("cuda" by default) logs once that kernels
// run on the CPU, so a default device works on every machine.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/compute/shader.h"

namespace tavra::compute {

// Devices and streams are shared handles: copies name the same device, and the
// shaders built on a device share its state, so streams, shaders and buffers may
// outlive the Device object they came from. Every Device and Stream object is
// known to the process registry by its address, so that an address handed out as
// an integer (to a script) is accepted back only while that object is alive.
// An object held by a shared owner can be shared by address: whoever looks the
// address up then gets a share of that owner, which keeps the object alive.
class Device {
public:
    Device(const Device& o);
    Device& operator=(const Device& o);
    ~Device();

    const std::string& backend_name() const;
    uint64_t address() const { return reinterpret_cast<uintptr_t>(this); }
    // The live Device object at address; a std::runtime_error for any other value.
    static Device& from_address(uint64_t address);
    // A share of the owner of the live Device object at address, pointing to the
    // object; a std::runtime_error for any other value and for a device that is
    // not shared by address.
    static std::shared_ptr<Device> shared_from_address(uint64_t address);
    // Lets shared_from_address hand out shares of owner, which must hold this
    // object, for as long as the object lives.
    void share_by_address(const std::shared_ptr<const void>& owner) const;

    template <typename T>
    Buffer<T> create_buffer(size_t n) const {
        if (n == 0) tavra::fatal("Zero-size buffer: a device buffer needs at least one element");
        return Buffer<T>{n, true};
    }
    // For buffers whose every element is written before it is read: skips the
    // zero fill (growing lists pay for it on every regrowth otherwise).
    template <typename T>
    Buffer<T> create_uninitialized_buffer(size_t n) const {
        if (n == 0) tavra::fatal("Zero-size buffer: a device buffer needs at least one element");
        return Buffer<T>{n, false};
    }
    // Streams are in-order and run each command at submission, whatever the tag
    // (1 is the compute stream).
    Stream create_stream(uint32_t tag = 1) const { return Stream{state_, tag}; }

    template <typename F>
    shader_for_t<F> compile(Kernel1D<F> kernel, const ShaderOption& option = {}) const {
        return shader_for_t<F>::from_thread_kernel(std::move(kernel.f), option.name, std::move(kernel.captured),
                                                   state_);
    }
    template <typename F>
    shader_for_t<F> compile(BlockKernel1D<F> kernel, const ShaderOption& option = {}) const {
        return shader_for_t<F>::from_block_kernel(std::move(kernel.f), option.name, std::move(kernel.captured),
                                                  state_);
    }

    // Number of times message was reported by this device's dispatches since the
    // last call (for callers that turn reports into failures), then forgets it.
    unsigned long long take_report_count(const char* message) const;

private:
    friend class Context;
    explicit Device(std::shared_ptr<detail::DeviceState> state);
    std::shared_ptr<detail::DeviceState> state_;
};

class Context {
public:
    explicit Context(std::string program_path = {}) : path_(std::move(program_path)) {}
    const std::string& program_path() const { return path_; }
    std::vector<std::string> backend_device_names(std::string_view backend) const;
    Device create_device(std::string_view backend = "cuda", const void* config = nullptr,
                         bool enable_validation = false) const;

private:
    std::string path_;
};

// Base of objects owned by the framework's allocator in the original design;
// here only the virtual destructor matters.
class TavraModule {
public:
    virtual ~TavraModule() = default;
};

}  // namespace tavra::compute

#pragma once
// Context, device and backends. The layer has one backend, the CPU, which serves
// every backend name: asking for another ("cuda" by default) logs once that kernels
// run on the CPU, so a default device works on every machine.
#include <string>
#include <string_view>
#include <vector>

#include "tavra/compute/shader.h"

namespace tavra::compute {

class Device {
public:
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    Device(Device&&) = default;
    Device& operator=(Device&&) = default;

    const std::string& backend_name() const { return backend_; }

    template <typename T>
    Buffer<T> create_buffer(size_t n) const {
        if (n == 0) tavra::fatal("Zero-size buffer: a device buffer needs at least one element");
        return Buffer<T>{n};
    }
    Stream create_stream(std::string_view tag = "compute") const {
        (void)tag;
        return Stream{};
    }

    template <typename F>
    shader_for_t<F> compile(Kernel1D<F> kernel, const ShaderOption& option = {}) const {
        return shader_for_t<F>::from_thread_kernel(std::move(kernel.f), option.name);
    }
    template <typename F>
    shader_for_t<F> compile(BlockKernel1D<F> kernel, const ShaderOption& option = {}) const {
        return shader_for_t<F>::from_block_kernel(std::move(kernel.f), option.name);
    }

private:
    friend class Context;
    explicit Device(std::string backend) : backend_(std::move(backend)) {}
    std::string backend_;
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

#pragma once
// One test body over both paths of a PRP kernel: the host twin over host
// lists, and the device kernel over buffers uploaded from the same lists.
// The body binds its host lists through the binder it is handed, builds the
// kernel's argument record over the binder's view family, runs the kernel
// and calls sync() before it checks; the device binder downloads every list
// it bound as writable back into it there.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "tavra/compute.h"

namespace qlt::prp_kernel_test {

// A kernel's argument record over a binder's view family is
// typename Binder::template record<PrpXxxKernelArguments>.
struct HostBinder {
    template <template <template <typename> typename> typename Record>
    using record = Record<PrpHostView>;
    static constexpr bool host = true;
    static constexpr const char* name = "host";

    template <typename T>
    std::span<T> operator()(std::vector<T>& v) const {
        return v;
    }
    template <typename T>
    std::span<const T> operator()(const std::vector<T>& v) const {
        return v;
    }
    template <typename T>
    std::span<T> operator()(std::vector<T>& v, size_t offset, size_t count) const {
        return std::span<T>(v).subspan(offset, count);
    }
    void sync() const {}
};

class DeviceBinder {
public:
    template <template <template <typename> typename> typename Record>
    using record = Record<PrpDeviceView>;
    static constexpr bool host = false;
    static constexpr const char* name = "device";

    DeviceBinder(const tavra::compute::Device& device, tavra::compute::Stream& stream)
        : device_(device), stream_(stream) {}

    // A list bound more than once (whole or in ranges) is one buffer. A bind
    // uploads the list as it is on the host, unless a writable bind since the
    // last sync() lets kernels write the buffer: then the buffer is current.
    template <typename T>
    tavra::compute::BufferView<T> operator()(std::vector<T>& v) {
        return buffer(v, true).view(0, v.size());
    }
    template <typename T>
    tavra::compute::BufferView<const T> operator()(const std::vector<T>& v) {
        return buffer(v, false).view(0, v.size());
    }
    template <typename T>
    tavra::compute::BufferView<T> operator()(std::vector<T>& v, size_t offset, size_t count) {
        return buffer(v, true).view(offset, count);
    }
    // Downloads every list bound as writable since the last sync.
    void sync() {
        for (auto& [list, e] : entries_)
            if (e.device_current) {
                e.download();
                e.device_current = false;
            }
    }

private:
    struct Entry {
        std::shared_ptr<void> buffer;
        std::function<void()> download;
        bool device_current = false;
    };
    template <typename T>
    tavra::compute::Buffer<T>& buffer(const std::vector<T>& v, bool writable) {
        Entry& e = entries_[&v];
        auto* b = static_cast<tavra::compute::Buffer<T>*>(e.buffer.get());
        if (!e.device_current) {
            if (!b || b->size() < v.size()) {
                auto fresh = std::make_shared<tavra::compute::Buffer<T>>(
                    device_.create_buffer<T>(std::max<size_t>(v.size(), 1)));
                b = fresh.get();
                e.buffer = std::move(fresh);
            }
            if (!v.empty()) stream_ << b->view(0, v.size()).copy_from(v);
        }
        if (writable && !e.device_current) {
            e.device_current = true;
            e.download = [this, b, list = const_cast<std::vector<T>*>(&v)] {
                if (!list->empty()) stream_ << b->view(0, list->size()).copy_to(*list);
            };
        }
        return *b;
    }

    const tavra::compute::Device& device_;
    tavra::compute::Stream& stream_;
    std::map<const void*, Entry> entries_;
};

// A CPU device with the whole shader set built.
struct PrpKernelDevice {
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    DevicePRPPrecomputeShaders shaders;
    PrpKernelDevice() {
        AsyncCompiler compiler{device};
        shaders.compile(compiler, nullptr);
    }
    template <typename T>
    tavra::compute::Buffer<T> upload(const std::vector<T>& v) {
        tavra::compute::Buffer<T> b = device.create_buffer<T>(std::max<size_t>(v.size(), 1));
        if (!v.empty()) stream << b.view(0, v.size()).copy_from(v);
        return b;
    }
};

// body(binder) once with the host binder and once with a device binder.
template <typename Body>
void for_each_prp_path(PrpKernelDevice& d, Body&& body) {
    HostBinder host;
    body(host);
    DeviceBinder device{d.device, d.stream};
    body(device);
}

// Runs an argument record on the binder's path: the host twin or the shader
// over `threads` threads.
template <typename Binder, typename Host, typename Shader, typename Args>
void run_prp_kernel(PrpKernelDevice& d, Binder& bind, Host&& host_twin, const Shader& shader, const Args& args,
                    uint32_t threads) {
    if constexpr (Binder::host)
        host_twin(args);
    else
        d.stream << shader(args).dispatch(threads);
    bind.sync();
}

}  // namespace qlt::prp_kernel_test

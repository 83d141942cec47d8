#pragma once
// The compile context every stage's compile() receives: the device its kernels are
// created on and the shader options they use. Kernels are built synchronously
// inside compile(); the owner still calls wait() once after all stages, which is
// where an asynchronous build would be joined.
#include <utility>

#include "tavra/compute/device.h"

namespace qlt {

struct AsyncCompiler {
    explicit AsyncCompiler(const tavra::compute::Device& device_,
                           tavra::compute::ShaderOption option_ = {.enable_cache = true,
                                                                  .enable_fast_math = true,
                                                                  .enable_debug_info = false,
                                                                  .name = ""})
        : device(device_), option(std::move(option_)) {}

    template <typename Kernel>
    auto compile(Kernel kernel) const {
        return device.compile(std::move(kernel), option);
    }
    // The one-dimensional kernel of a per-thread callable, under a name that
    // reports and logs show.
    template <typename F>
    auto compile_named(const char* name, F kernel) const {
        tavra::compute::ShaderOption named = option;
        named.name = name;
        return device.compile(tavra::compute::Kernel1D{std::move(kernel)}, named);
    }
    void wait() const {}

    // A shared handle: the compiler keeps its device alive.
    const tavra::compute::Device device;
    tavra::compute::ShaderOption option;
};

}  // namespace qlt

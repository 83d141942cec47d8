#pragma once
// Kernels are C++ callables compiled into one-dimensional shaders. A dispatch of n
// threads runs exactly n threads (no bounds test is needed in the kernel) in blocks
// of 256, spread over all cores; a dispatch of one block runs on the calling thread.
// Thread ids are 32-bit, so a dispatch holds fewer than 2^32 threads.
//
// Two forms:
//  - Kernel1D{[](uint tid, Args...) {...}}: called once per thread.
//  - BlockKernel1D{[](const BlockContext& blk, Args...) {...}}: called once per block
//    of 256 lanes. Shared memory is the callable's locals; a barrier is the boundary
//    between two loops over the block's lanes; a warp is 32 consecutive lanes.
// A kernel that captures views at build time names their buffers with
// .captures(...): every dispatch checks that each is still the buffer that was
// captured (not released or replaced since), since a captured view would point
// at freed storage.
#include <memory>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tavra/compute/block_context.h"
#include "tavra/compute/command.h"
#include "tavra/compute/device_assert.h"
#include "tavra/core/vector.h"
#include "tavra/fiber/parallel.h"

namespace tavra::compute {

struct ShaderOption {
    bool enable_cache = true;
    bool enable_fast_math = true;  // recorded only: kernels keep IEEE arithmetic
    bool enable_debug_info = false;
    std::string name;
};

// The buffers (or views of them) that a kernel captured when it was built.
template <typename Self>
struct CapturingKernel {
    std::vector<Handle> captured;
    template <typename... B>
    Self captures(const B&... buffers) && {
        (captured.push_back(buffers.handle()), ...);
        return std::move(static_cast<Self&>(*this));
    }
};

template <typename F>
struct Kernel1D : CapturingKernel<Kernel1D<F>> {
    F f;
    Kernel1D(F f_) : f(std::move(f_)) {}
};
template <typename F>
Kernel1D(F) -> Kernel1D<F>;

template <typename F>
struct BlockKernel1D : CapturingKernel<BlockKernel1D<F>> {
    F f;
    BlockKernel1D(F f_) : f(std::move(f_)) {}
};
template <typename F>
BlockKernel1D(F) -> BlockKernel1D<F>;

namespace detail {
template <typename M>
struct call_signature;
template <typename C, typename R, typename First, typename... Args>
struct call_signature<R (C::*)(First, Args...) const> {
    using args = std::tuple<std::decay_t<Args>...>;
};
template <typename C, typename R, typename First, typename... Args>
struct call_signature<R (C::*)(First, Args...)> {
    using args = std::tuple<std::decay_t<Args>...>;
};
template <typename F>
using kernel_args_t = typename call_signature<decltype(&F::operator())>::args;

struct DeviceState;

[[noreturn]] void empty_shader_dispatched(const std::string& name, const std::source_location& where);
[[noreturn]] void dispatch_too_large(const std::string& name, uint64_t n, const std::source_location& where);
[[noreturn]] void dispatch_size_missing(const std::string& name, const std::source_location& made);
[[noreturn]] void captured_buffer_gone(const std::string& name, Handle h, const std::source_location& where);

// What the worker thread is running, so that device reports reach the shader's
// device and debug checks in views can name the shader, the dispatch site and
// the thread.
struct DispatchContext {
    const std::string* shader_name = nullptr;
    const std::source_location* where = nullptr;
    DeviceState* device = nullptr;
    uint64_t thread = 0;
};
// Every run of blocks sets and restores it, so it is declared here rather than
// behind a call, and initial-exec: code in any library then reaches it at a fixed
// offset from the thread pointer, where the default model of a shared library
// calls into the dynamic loader (__tls_get_addr) on each access, as much again
// as the rest of a one-block dispatch. Its 32 bytes come from the static TLS
// space the loader keeps for libraries opened later (the Python module).
extern constinit thread_local DispatchContext dispatch_context [[gnu::tls_model("initial-exec")]];
inline DispatchContext& current_dispatch() { return dispatch_context; }

class DispatchScope {
public:
    DispatchScope(const std::string& name, const std::source_location& where, DeviceState* device)
        : saved_(dispatch_context) {
        dispatch_context = {&name, &where, device, 0};
    }
    ~DispatchScope() { dispatch_context = saved_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    DispatchContext saved_;
};

#ifndef NDEBUG
inline void set_current_thread(uint64_t tid) { current_dispatch().thread = tid; }
#else
inline void set_current_thread(uint64_t) {}
#endif
}  // namespace detail

template <typename... Args>
class Shader1D;

// A shader call with its arguments; it runs when submitted, and only once it was
// given its thread count with .dispatch(n).
template <typename... Args>
class ShaderDispatch final : public Command {
public:
    ShaderDispatch(const Shader1D<Args...>* shader, std::tuple<Args...> args, const std::source_location& made)
        : shader_(shader), args_(std::move(args)), where_(made) {}
    ShaderDispatch& dispatch(uint64_t n, std::source_location where = std::source_location::current()) {
        n_ = n;
        where_ = where;
        dispatched_ = true;
        return *this;
    }
    void execute() override {
        if (!dispatched_) [[unlikely]]
            detail::dispatch_size_missing(shader_->name(), where_);
        shader_->run(args_, n_, where_);
    }

private:
    const Shader1D<Args...>* shader_;
    std::tuple<Args...> args_;
    uint64_t n_ = 0;
    std::source_location where_;
    bool dispatched_ = false;
};

template <typename... Args>
class Shader1D {
    using Runner = void (*)(const void* kernel, const std::tuple<Args...>& args, uint64_t n, size_t first_block,
                            size_t end_block);

public:
    Shader1D() = default;
    bool valid() const { return kernel_ != nullptr; }
    explicit operator bool() const { return valid(); }
    const std::string& name() const { return name_; }

    ShaderDispatch<Args...> operator()(Args... args,
                                       std::source_location made = std::source_location::current()) const {
        return {this, std::tuple<Args...>{std::move(args)...}, made};
    }

    // The buffers the kernel captured at build time.
    const std::vector<Handle>& captured() const { return captured_; }

    void run(const std::tuple<Args...>& args, uint64_t n,
             const std::source_location& where = std::source_location::current()) const {
        if (!kernel_) [[unlikely]]
            detail::empty_shader_dispatched(name_, where);
        if (n > max_dispatch_size) [[unlikely]]
            detail::dispatch_too_large(name_, n, where);
        for (Handle h : captured_)
            if (!detail::buffer_handle_live(h)) [[unlikely]]
                detail::captured_buffer_gone(name_, h, where);
        if (n == 0) return;
        const size_t blocks = (n + block_size - 1) / block_size;
        const void* kernel = kernel_.get();
        tavra::fiber::parallel_runs(blocks, [&](size_t first, size_t end) {
            detail::DispatchScope scope{name_, where, device_.get()};
            runner_(kernel, args, n, first, end);
        });
        detail::flush_device_reports(*device_);
    }

    static constexpr uint64_t max_dispatch_size = 0xFFFFFFFFull;

private:
    friend class Device;
    template <typename F>
    static Shader1D from_thread_kernel(F f, std::string name, std::vector<Handle> captured,
                                       std::shared_ptr<detail::DeviceState> device) {
        Shader1D s;
        s.kernel_ = std::make_shared<const F>(std::move(f));
        s.name_ = std::move(name);
        s.captured_ = std::move(captured);
        s.device_ = std::move(device);
        s.runner_ = [](const void* k, const std::tuple<Args...>& args, uint64_t n, size_t first, size_t end) {
            const F& fn = *static_cast<const F*>(k);
            const uint64_t tid_end = std::min<uint64_t>(n, uint64_t(end) * block_size);
            std::apply(
                [&](const Args&... a) {
                    for (uint64_t tid = uint64_t(first) * block_size; tid < tid_end; tid++) {
                        detail::set_current_thread(tid);
                        fn(uint(tid), a...);
                    }
                },
                args);
        };
        return s;
    }
    template <typename F>
    static Shader1D from_block_kernel(F f, std::string name, std::vector<Handle> captured,
                                      std::shared_ptr<detail::DeviceState> device) {
        Shader1D s;
        s.kernel_ = std::make_shared<const F>(std::move(f));
        s.name_ = std::move(name);
        s.captured_ = std::move(captured);
        s.device_ = std::move(device);
        s.runner_ = [](const void* k, const std::tuple<Args...>& args, uint64_t n, size_t first, size_t end) {
            const F& fn = *static_cast<const F*>(k);
            std::apply(
                [&](const Args&... a) {
                    for (size_t b = first; b < end; b++) {
                        const uint64_t first_tid = uint64_t(b) * block_size;
                        const BlockContext blk{uint(b), uint(first_tid),
                                               uint(std::min<uint64_t>(block_size, n - first_tid)), uint(n)};
                        detail::set_current_thread(first_tid);
                        fn(blk, a...);
                    }
                },
                args);
        };
        return s;
    }

    std::shared_ptr<const void> kernel_;
    Runner runner_ = nullptr;
    std::string name_;
    std::vector<Handle> captured_;
    // Shared with the device: reports go to it, and it outlives the shader.
    std::shared_ptr<detail::DeviceState> device_;
};

namespace detail {
template <size_t Dimension, typename... Args>
struct shader_of_dimension {
    static_assert(Dimension == 1, "only one-dimensional shaders exist");
    using type = Shader1D<Args...>;
};
}  // namespace detail
// Shader<1, Args...> names the same type as Shader1D<Args...>.
template <size_t Dimension, typename... Args>
using Shader = typename detail::shader_of_dimension<Dimension, Args...>::type;

template <typename T>
struct shader_for;
template <typename... Args>
struct shader_for<std::tuple<Args...>> {
    using type = Shader1D<Args...>;
};
template <typename F>
using shader_for_t = typename shader_for<detail::kernel_args_t<F>>::type;

}  // namespace tavra::compute

#pragma once
// Stream commands. Every command runs when it is submitted, in submission order,
// so an upload reads the host data at once and a download is complete on return.
// Host ranges are checked against the view when the command is made: a short one
// would be a heap overflow.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "tavra/compute/buffer.h"

namespace tavra::compute {

class Command {
public:
    virtual ~Command() = default;
    virtual void execute() = 0;
};

template <typename T>
class BufferUploadCommand final : public Command {
public:
    BufferUploadCommand(BufferView<T> dst, std::span<const T> src) : dst_(dst), src_(src.data()) {
        if (src.size() < dst.size())
            tavra::fatal("Buffer upload into buffer {}: the host range holds {} elements, the view {}", dst.handle(),
                         src.size(), dst.size());
    }
    void execute() override {
        if (dst_.size()) detail::copy_buffer_bytes(dst_.data(), src_, dst_.size_bytes());
    }

private:
    BufferView<T> dst_;
    const T* src_;
};

template <typename T>
class BufferDownloadCommand final : public Command {
public:
    BufferDownloadCommand(BufferView<const T> src, std::span<T> dst) : src_(src), dst_(dst.data()) {
        if (dst.size() < src.size())
            tavra::fatal("Buffer download from buffer {}: the host range holds {} elements, the view {}",
                         src.handle(), dst.size(), src.size());
    }
    void execute() override {
        if (src_.size()) detail::copy_buffer_bytes(dst_, src_.data(), src_.size_bytes());
    }

private:
    BufferView<const T> src_;
    T* dst_;
};

template <typename T>
class BufferCopyCommand final : public Command {
public:
    BufferCopyCommand(BufferView<const T> src, BufferView<T> dst) : src_(src), dst_(dst) {
        if (src.size() != dst.size())
            tavra::fatal("Buffer copy size mismatch: source {} elements, destination {} elements", src.size(),
                         dst.size());
    }
    void execute() override {
        if (src_.size()) std::memmove(static_cast<void*>(dst_.data()), src_.data(), src_.size_bytes());
    }

private:
    BufferView<const T> src_;
    BufferView<T> dst_;
};

class SynchronizeCommand final : public Command {
public:
    void execute() override {}
};
inline SynchronizeCommand synchronize() { return {}; }

template <typename T>
BufferUploadCommand<typename BufferView<T>::value_type> BufferView<T>::copy_from(
    std::span<const value_type> host) const
    requires(!std::is_const_v<T>)
{
    return {*this, host};
}
template <typename T>
BufferDownloadCommand<typename BufferView<T>::value_type> BufferView<T>::copy_to(std::span<value_type> host) const {
    return {BufferView<const value_type>{*this}, host};
}
template <typename T>
BufferCopyCommand<typename BufferView<T>::value_type> BufferView<T>::copy_from(
    BufferView<const value_type> src) const
    requires(!std::is_const_v<T>)
{
    return {src, *this};
}
template <typename T>
BufferCopyCommand<T> Buffer<T>::copy_from(const Buffer<T>& src) const {
    return view().copy_from(BufferView<const T>{src.view()});
}

namespace detail {
struct DeviceState;
}

// Commands run in submission order on the calling thread; dispatches spread over
// all cores and return when done, so synchronize() only orders the caller. A
// stream is a shared handle on its device (Device::create_stream).
class Stream {
public:
    Stream(const Stream& o);
    Stream& operator=(const Stream& o);
    ~Stream();

    uint32_t tag() const { return tag_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(this); }
    // The live Stream object at address; a std::runtime_error for any other value.
    static Stream& from_address(uint64_t address);
    // As Device::shared_from_address and Device::share_by_address.
    static std::shared_ptr<Stream> shared_from_address(uint64_t address);
    void share_by_address(const std::shared_ptr<const void>& owner) const;

    template <typename C>
        requires std::is_base_of_v<Command, std::remove_cvref_t<C>>
    Stream& operator<<(C&& command) {
        command.execute();
        return *this;
    }
    Stream& operator<<(std::unique_ptr<Command> command) {
        if (command) command->execute();
        return *this;
    }
    void synchronize() {}

private:
    friend class Device;
    Stream(std::shared_ptr<detail::DeviceState> device, uint32_t tag);
    std::shared_ptr<detail::DeviceState> device_;
    uint32_t tag_;
};

}  // namespace tavra::compute

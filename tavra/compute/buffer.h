#pragma once
// Device buffers are host memory. A buffer is move-only and owns its elements; its
// handle is unique per creation and never reused, so callers can tell that a buffer
// was replaced by comparing handles. Views are (pointer, offset, count) and are what
// kernels take; debug builds check view indices and catch views of destroyed buffers.
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "tavra/core/logging.h"

namespace tavra::compute {

using Handle = uint64_t;
inline constexpr Handle invalid_handle = ~Handle{0};

namespace detail {
Handle next_buffer_handle();
// "in shader 'name' dispatched at file:line, thread t", or "on the host".
std::string describe_current_dispatch();
void* allocate_buffer_storage(size_t bytes, size_t alignment);
void free_buffer_storage(void* p, size_t alignment) noexcept;
// Zero-fills new storage; large buffers are filled on all cores, which also
// spreads the first-touch page faults.
void zero_buffer_storage(void* p, size_t bytes);
// Byte copy between host and buffer storage; large copies run on all cores.
void copy_buffer_bytes(void* dst, const void* src, size_t bytes);
}  // namespace detail

class Device;
template <typename T>
class BufferView;
template <typename T>
class Buffer;
template <typename T>
class BufferUploadCommand;
template <typename T>
class BufferDownloadCommand;
template <typename T>
class BufferCopyCommand;

template <typename T>
class BufferView {
public:
    using value_type = std::remove_const_t<T>;

    BufferView() = default;
    BufferView(const Buffer<value_type>& b);  // the whole buffer
    // A view of non-const elements converts to a read-only view.
    template <typename U>
        requires(std::is_const_v<T> && std::is_same_v<U, value_type>)
    BufferView(const BufferView<U>& v)
        : data_(v.data_), offset_(v.offset_), size_(v.size_), handle_(v.handle_)
#ifndef NDEBUG
          , alive_(v.alive_)
#endif
    {
    }

    size_t size() const { return size_; }
    size_t size_bytes() const { return size_ * sizeof(T); }
    size_t offset() const { return offset_; }
    static constexpr size_t stride() { return sizeof(T); }
    Handle handle() const { return handle_; }
    T* data() const { return data_; }

    T& operator[](size_t i) const {
#ifndef NDEBUG
        if (alive_.expired())
            tavra::fatal("Buffer view of destroyed buffer {} used {}", handle_, detail::describe_current_dispatch());
        if (i >= size_)
            tavra::fatal("Buffer view index {} out of range {} (buffer {}) {}", i, size_, handle_,
                         detail::describe_current_dispatch());
#endif
        return data_[i];
    }

    BufferView subview(size_t offset, size_t count) const {
        if (offset > size_ || count > size_ - offset)
            tavra::fatal("Sub-view overflow: offset {} + count {} > size {} (buffer {})", offset, count, size_,
                         handle_);
        BufferView v = *this;
        v.data_ += offset;
        v.offset_ += offset;
        v.size_ = count;
        return v;
    }

    BufferUploadCommand<value_type> copy_from(const value_type* host) const
        requires(!std::is_const_v<T>);
    BufferDownloadCommand<value_type> copy_to(value_type* host) const;
    BufferCopyCommand<value_type> copy_from(BufferView<const value_type> src) const
        requires(!std::is_const_v<T>);

private:
    template <typename>
    friend class BufferView;
    friend class Buffer<value_type>;
    T* data_ = nullptr;
    size_t offset_ = 0;
    size_t size_ = 0;
    Handle handle_ = invalid_handle;
#ifndef NDEBUG
    std::weak_ptr<void> alive_;
#endif
};

template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements are copied byte for byte");

public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept { swap(o); }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            Buffer tmp{std::move(o)};
            swap(tmp);
        }
        return *this;
    }
    ~Buffer() { release(); }

    size_t size() const { return size_; }
    size_t size_bytes() const { return size_ * sizeof(T); }
    static constexpr size_t stride() { return sizeof(T); }
    Handle handle() const { return handle_; }
    bool valid() const { return handle_ != invalid_handle; }
    explicit operator bool() const { return valid(); }
    T* data() const { return data_; }

    BufferView<T> view() const { return BufferView<T>{*this}; }
    BufferView<T> view(size_t offset, size_t count) const { return view().subview(offset, count); }

    BufferUploadCommand<T> copy_from(const T* host) const { return view().copy_from(host); }
    BufferDownloadCommand<T> copy_to(T* host) const { return view().copy_to(host); }
    BufferCopyCommand<T> copy_from(const Buffer<T>& src) const;

    void release() noexcept {
        if (data_) detail::free_buffer_storage(data_, alignment());
        data_ = nullptr;
        size_ = 0;
        handle_ = invalid_handle;
#ifndef NDEBUG
        alive_.reset();
#endif
    }

private:
    friend class Device;
    friend class BufferView<T>;
    friend class BufferView<const T>;
    static constexpr size_t alignment() { return alignof(T) < 64 ? 64 : alignof(T); }

    explicit Buffer(size_t n)
        : data_(static_cast<T*>(detail::allocate_buffer_storage(n * sizeof(T), alignment()))),
          size_(n),
          handle_(detail::next_buffer_handle())
#ifndef NDEBUG
          , alive_(std::make_shared<char>())
#endif
    {
        // Zeroed so that results never depend on what the allocator left behind.
        detail::zero_buffer_storage(data_, n * sizeof(T));
    }

    void swap(Buffer& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(handle_, o.handle_);
#ifndef NDEBUG
        std::swap(alive_, o.alive_);
#endif
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    Handle handle_ = invalid_handle;
#ifndef NDEBUG
    std::shared_ptr<void> alive_;
#endif
};

template <typename T>
BufferView<T>::BufferView(const Buffer<value_type>& b)
    : data_(b.data_), offset_(0), size_(b.size_), handle_(b.handle_)
#ifndef NDEBUG
      , alive_(b.alive_)
#endif
{
}

}  // namespace tavra::compute

#pragma once
// Device buffers are host memory. A buffer is move-only and owns its elements; its
// handle is unique per creation and never reused, so callers can tell that a buffer
// was replaced by comparing handles. A handle is (slot, generation): the slot's
// generation moves on when the buffer is released, so whether a handle still names
// a live buffer is one load (shaders check their captured buffers per dispatch).
// Views are (pointer, offset, count) and are what kernels take; debug builds check
// view indices and catch views of destroyed buffers.
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "tavra/core/logging.h"

namespace tavra::compute {

using Handle = uint64_t;
inline constexpr Handle invalid_handle = ~Handle{0};

namespace detail {
Handle acquire_buffer_handle();
void release_buffer_handle(Handle h) noexcept;
// True while the buffer that received h has been neither released nor replaced.
bool buffer_handle_live(Handle h) noexcept;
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
        : data_(v.data_), offset_(v.offset_), size_(v.size_), handle_(v.handle_) {}

    size_t size() const { return size_; }
    size_t size_bytes() const { return size_ * sizeof(T); }
    size_t offset() const { return offset_; }
    static constexpr size_t stride() { return sizeof(T); }
    Handle handle() const { return handle_; }
    T* data() const { return data_; }

    T& operator[](size_t i) const {
#ifndef NDEBUG
        if (!detail::buffer_handle_live(handle_))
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

    // Transfers of the whole view; the host range must hold at least size()
    // elements (a shorter one is fatal, naming the buffer and both sizes).
    BufferUploadCommand<value_type> copy_from(std::span<const value_type> host) const
        requires(!std::is_const_v<T>);
    BufferDownloadCommand<value_type> copy_to(std::span<value_type> host) const;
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

    BufferUploadCommand<T> copy_from(std::span<const T> host) const { return view().copy_from(host); }
    BufferDownloadCommand<T> copy_to(std::span<T> host) const { return view().copy_to(host); }
    BufferCopyCommand<T> copy_from(const Buffer<T>& src) const;

    void release() noexcept {
        if (data_) {
            detail::free_buffer_storage(data_, alignment());
            detail::release_buffer_handle(handle_);
        }
        data_ = nullptr;
        size_ = 0;
        handle_ = invalid_handle;
    }

private:
    friend class Device;
    friend class BufferView<T>;
    friend class BufferView<const T>;
    static constexpr size_t alignment() { return alignof(T) < 64 ? 64 : alignof(T); }

    // Zeroed unless the creator writes every element before reading it, so that
    // results never depend on what the allocator left behind.
    Buffer(size_t n, bool zero_fill)
        : data_(static_cast<T*>(detail::allocate_buffer_storage(n * sizeof(T), alignment()))),
          size_(n),
          handle_(detail::acquire_buffer_handle()) {
        if (zero_fill) detail::zero_buffer_storage(data_, n * sizeof(T));
    }

    void swap(Buffer& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(handle_, o.handle_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    Handle handle_ = invalid_handle;
};

template <typename T>
BufferView<T>::BufferView(const Buffer<value_type>& b)
    : data_(b.data_), offset_(0), size_(b.size_), handle_(b.handle_) {}

}  // namespace tavra::compute

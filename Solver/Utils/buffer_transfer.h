#pragma once
// Whole-buffer transfers between host arrays and device buffers, and the host
// copy, each with its size check.
#include <cstring>
#include <ranges>
#include <span>
#include <type_traits>

#include "tavra/compute.h"

namespace qlt {

// Enqueues a copy of host into the whole buffer. Fatal when the buffer was
// never created or its element count differs from the host's.
template <typename T>
void buffer_upload(tavra::compute::Stream& stream, std::type_identity_t<std::span<const T>> host,
                   tavra::compute::Buffer<T>& buffer) {
    if (buffer.handle() == tavra::compute::invalid_handle)
        tavra::fatal("buffer_upload failed: destination buffer is invalid");
    if (host.size() != buffer.size())
        tavra::fatal("buffer_upload size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_from(host);
}

// Enqueues a copy of the whole buffer into host; the elements are valid after
// the stream's next synchronisation.
template <typename T>
void buffer_download(tavra::compute::Stream& stream, const tavra::compute::Buffer<T>& buffer,
                     std::type_identity_t<std::span<T>> host) {
    if (buffer.handle() == tavra::compute::invalid_handle)
        tavra::fatal("buffer_download failed: source buffer is invalid");
    if (host.size() != buffer.size())
        tavra::fatal("buffer_download size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_to(host);
}

// Copies source onto destination on the calling thread, in one block move.
// Fatal when the two differ in length.
template <std::ranges::contiguous_range Source, std::ranges::contiguous_range Destination>
void checked_host_copy(const Source& source, Destination&& destination) {
    using T = std::ranges::range_value_t<Source>;
    static_assert(std::is_same_v<T, std::ranges::range_value_t<Destination>>,
                  "checked_host_copy copies between arrays of one element type");
    static_assert(std::is_trivially_copyable_v<T>);
    const size_t count = std::ranges::size(source);
    const size_t destination_count = std::ranges::size(destination);
    if (count != destination_count)
        tavra::fatal("Buffer size mismatch {} != {}", count, destination_count);
    if (count != 0)
        std::memcpy(std::ranges::data(destination), std::ranges::data(source), count * sizeof(T));
}

}  // namespace qlt

#pragma once
// Grow-only device buffers of the device PRP pass. Every helper grows a buffer
// to twice the requested element count when it holds fewer (the doubling is
// formed in 64 bits and capped, so a buffer never comes out smaller than the
// request), logs the growth and counts it in the pass's resize counter; a grown
// buffer loses its contents. A request past the largest element count a kernel
// can index with a 32-bit id is fatal before anything is allocated or written.
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "Solver/SimulationCore/resize_helpers.h"
#include "tavra/compute.h"

namespace qlt {

// Largest element count of a device buffer of the pass: ids and counts on the
// device are 32-bit. The range checks of the keyed table and of the coverage
// mask use the same limit.
inline constexpr uint64_t prp_device_element_limit = std::numeric_limits<uint32_t>::max();

// Fatal naming what when count exceeds prp_device_element_limit; count as uint otherwise.
uint32_t prp_checked_element_count(uint64_t count, std::string_view what);

// The device and the pass's resize counter (reset by the pass, one per growth).
struct PrpCapacityContext {
    const tavra::compute::Device* device = nullptr;
    uint32_t* resize_count = nullptr;
};

// Growth, then uploads queued on the stream (taken from host memory at once).
struct PrpUploadContext {
    const PrpCapacityContext* capacity = nullptr;
    tavra::compute::Stream* stream = nullptr;
};

template <typename T>
void ensure_buffer_capacity(const PrpCapacityContext& context, tavra::compute::Buffer<T>& buffer, uint64_t request,
                            std::string_view name) {
    const uint64_t old = buffer.size();
    if (old >= request) return;
    Initializer::dynamic_resize_template(*context.device, buffer, prp_checked_element_count(request, name), name);
    if (buffer.size() != old) ++*context.resize_count;
}

// Grows buffer to hold max(host.size(), 1) elements and uploads host into its
// first elements; an empty list uploads nothing and leaves the contents.
template <typename T>
void resize_and_upload(const PrpUploadContext& context, tavra::compute::Buffer<T>& buffer, std::span<const T> host,
                       std::string_view name) {
    ensure_buffer_capacity(*context.capacity, buffer, std::max<uint64_t>(host.size(), 1), name);
    if (host.empty()) return;
    *context.stream << buffer.view(0, host.size()).copy_from(host);
}
template <typename T>
void resize_and_upload(const PrpUploadContext& context, tavra::compute::Buffer<T>& buffer,
                       const std::vector<T>& host, std::string_view name) {
    resize_and_upload(context, buffer, std::span<const T>(host), name);
}

}  // namespace qlt

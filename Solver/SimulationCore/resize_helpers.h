#pragma once
// Set-up helpers shared by the record builders and the stages: index
// compaction, create-if-absent uploads, buffer replacement and run-time growth,
// and the generic mirroring of a record's field list.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/record_fields.h"
#include "tavra/compute.h"
#include "tavra/fiber/parallel.h"

namespace qlt {

// The upload of the whole host vector into member, creating the buffer at the
// host size when the member holds none. A buffer of another element count is
// replaced by one of the host size (its handle changes): uploading into it
// would read past the host vector or leave a stale tail behind. An empty host
// vector is the compute layer's zero-size error.
template <typename T>
std::unique_ptr<tavra::compute::Command> make_upload_command(const tavra::compute::Device& device,
                                                             tavra::compute::Buffer<T>& member,
                                                             const std::vector<T>& host) {
    // The upload writes every element, so the new buffer skips the zero fill.
    if (!member.valid() || member.size() != host.size()) member = device.create_uninitialized_buffer<T>(host.size());
    return std::make_unique<tavra::compute::BufferUploadCommand<T>>(member.view(), host);
}

namespace Initializer {

// Every i in [0, n) with predicate(i), ascending. The predicate runs twice per
// index from several tasks at once, so it must be pure.
std::vector<uint32_t> fn_get_active_indices(const std::function<bool(uint32_t)>& predicate, uint32_t n);

// v = n value-initialised elements. Fresh storage is first touched from all
// cores before the zero-fill: on large set-up arrays the kernel's page
// clearing, not the fill, is the cost, and a plain resize takes every fault
// on one thread.
template <typename T>
void assign_zeroed(std::vector<T>& v, size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "storage is touched as raw bytes before construction");
    v.clear();
    if (n > v.capacity()) {
        std::vector<T>().swap(v);
        v.reserve(n);
        constexpr size_t page = 4096;
        volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(v.data());
        const size_t pages = (n * sizeof(T) + page - 1) / page;
        constexpr size_t pages_per_block = 64;
        tavra::fiber::parallel((pages + pages_per_block - 1) / pages_per_block, [&](size_t block) {
            const size_t last = std::min(pages, (block + 1) * pages_per_block);
            for (size_t p = block * pages_per_block; p < last; ++p) bytes[p * page] = 0;
        });
    }
    v.resize(n);
}

// Kinds whose host work arrays the solver leaves to the CPU step's first
// evaluation: the device step's own are sized from the elements
// (upload_sim_buffers), and tets have no term.
template <typename Block>
inline constexpr bool stencil_work_v = false;
template <template <typename...> typename C>
inline constexpr bool stencil_work_v<Constitutions::StretchSpring<C>> = true;
template <template <typename...> typename C>
inline constexpr bool stencil_work_v<Constitutions::StretchFace<C>> = true;
template <template <typename...> typename C>
inline constexpr bool stencil_work_v<Constitutions::BendingEdge<C>> = true;
template <template <typename...> typename C>
inline constexpr bool stencil_work_v<Constitutions::StressTet<C>> = true;

// The zeroed work arrays of a block: its kind's work_gradients and
// work_hessians per element.
template <typename Block>
void size_element_work(Block& block) {
    assign_zeroed(block.gradients, block.elements.size() * Block::work_gradients);
    assign_zeroed(block.hessians, block.elements.size() * Block::work_hessians);
}

// Replaces member by a new buffer of exactly n elements; contents undefined.
template <typename T>
void resize_buffer(const tavra::compute::Device& device, tavra::compute::Buffer<T>& member, uint32_t n) {
    member.release();
    member = device.create_buffer<T>(n);
}
// The one-element buffers of the untangling record.
inline void resize_buffer(const tavra::compute::Device& device, tavra::compute::Buffer<uint32_t>& member) {
    resize_buffer(device, member, 1u);
}

// Grows member to twice the request when it holds fewer than request
// elements; contents are discarded and the caller re-uploads. The doubled
// count is formed in 64 bits and capped at the largest 32-bit count, which
// still holds the request.
// Twice the request, in 64 bits, capped at the largest 32-bit count.
inline uint32_t grown_element_count(uint32_t request) {
    return uint32_t(std::min<uint64_t>(2 * uint64_t(request), std::numeric_limits<uint32_t>::max()));
}

template <typename T>
void dynamic_resize_template(const tavra::compute::Device& device, tavra::compute::Buffer<T>& member,
                             uint32_t request, std::string_view name) {
    if (uint64_t(member.size()) >= uint64_t(request)) return;
    const uint64_t m = grown_element_count(request);
    const uint64_t megabytes = (m * sizeof(T)) >> 20;
    tavra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB)", name, member.size(), m, m,
                    megabytes);
    // Growing lists are written before they are read (entries below the count
    // the kernels produce), so the regrowth skips the zero fill.
    member.release();
    member = device.create_uninitialized_buffer<T>(m);
}

}  // namespace Initializer

namespace record_detail {
inline uint32_t checked_count(size_t n, const char* name) {
    if (n > std::numeric_limits<uint32_t>::max())
        tavra::fatal("Record member {} holds {} elements, beyond the 32-bit count", name, n);
    return uint32_t(n);
}
}  // namespace record_detail

// Mirrors one visited member by its field's rule.
template <typename T>
void mirror_member(const tavra::compute::Device& device, tavra::compute::Stream& stream, const RecordField& field,
                   const std::vector<T>& host, tavra::compute::Buffer<T>& member) {
    switch (field.mirror) {
        case Mirror::upload_if_any:
            if (host.empty()) return;
            [[fallthrough]];
        case Mirror::upload: stream << make_upload_command(device, member, host); return;
        case Mirror::create:
            // A member its block leaves empty (a work array the host sizes on
            // first use, the Hessian blocks of a bending stencil) has no
            // device buffer.
            if (host.empty()) {
                member.release();
                return;
            }
            Initializer::resize_buffer(device, member, record_detail::checked_count(host.size(), field.name));
            return;
        case Mirror::host_only: return;
    }
}

// Mirrors every member of the group, in member order. for_each_field is the
// record's own visitor, found by argument-dependent lookup.
template <typename HostRecord, typename DeviceRecord>
void mirror_group(const tavra::compute::Device& device, tavra::compute::Stream& stream, const HostRecord& host,
                  DeviceRecord& dev, MirrorGroup group) {
    for_each_field(
        [&](const RecordField& field, const auto& h, auto& d) {
            if (field.group == group) mirror_member(device, stream, field, h, d);
        },
        host, dev);
}

}  // namespace qlt

#pragma once
// Copies between host vectors and device buffers for the tests and benchmarks
// that drive kernels directly.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "tavra/compute.h"

namespace qlt::test_support {

// The whole buffer, once everything enqueued on the stream before has run.
template <typename T>
std::vector<T> download(tavra::compute::Stream& stream, const tavra::compute::Buffer<T>& buffer) {
    std::vector<T> host(buffer.size());
    stream << buffer.copy_to(host) << tavra::compute::synchronize();
    return host;
}

// Device form of an element block: every mirrored member with the host
// contents, one zero element where the host member is empty; the uploads are
// enqueued, not awaited.
template <template <template <typename...> typename> typename Record>
Record<tavra::compute::Buffer> upload_block(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                            const Record<std::vector>& host) {
    Record<tavra::compute::Buffer> block;
    Constitutions::for_each_field(
        [&](const RecordField&, auto& buffer, const auto& values) {
            using T = typename std::decay_t<decltype(values)>::value_type;
            buffer = device.template create_buffer<T>(std::max<size_t>(values.size(), 1));
            if (!values.empty()) stream << buffer.copy_from(values);
        },
        block, host);
    return block;
}

// Device form of an element block: every mirrored member at its host size and
// contents (gradients and Hessians too, since some terms add onto them), the
// uploads finished.
template <template <template <typename...> typename> typename Record>
Record<tavra::compute::Buffer> mirror_block(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                            const Record<std::vector>& host) {
    Record<tavra::compute::Buffer> dev;
    Constitutions::for_each_field(
        [&](const RecordField&, const auto& h, auto& d) { stream << make_upload_command(device, d, h); }, host, dev);
    stream.synchronize();
    return dev;
}

}  // namespace qlt::test_support

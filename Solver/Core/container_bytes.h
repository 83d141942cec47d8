#pragma once
// Bytes a container holds in memory, for the memory accounting of the records
// and stages: a vector's whole capacity (nested vectors with their own
// storage), a buffer's elements. The record headers themselves are not counted.
#include <cstdint>
#include <set>
#include <vector>

#include "tavra/compute.h"

namespace qlt {

template <typename T>
uint64_t container_bytes(const std::vector<T>& v);

template <typename T>
uint64_t container_bytes(const tavra::compute::Buffer<T>& b) {
    return b.size_bytes();
}

// A tree node per element, about four words beside the element.
template <typename T>
uint64_t container_bytes(const std::set<T>& s) {
    return uint64_t(s.size()) * (sizeof(T) + 4 * sizeof(void*));
}

template <typename T>
uint64_t container_bytes(const std::vector<T>& v) {
    uint64_t bytes = uint64_t(v.capacity()) * sizeof(T);
    if constexpr (requires(const T& e) { container_bytes(e); })
        for (const T& e : v) bytes += container_bytes(e);
    return bytes;
}

}  // namespace qlt

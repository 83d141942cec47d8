#pragma once
// Atomics on buffer elements and on lanes of struct elements, through
// std::atomic_ref. Every read-modify-write returns the old value. Plain reads of
// words that other threads change atomically must use atomic_load.
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace tavra::compute {

template <typename T>
concept AtomicWord = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> ||
                     std::is_same_v<T, float> || std::is_same_v<T, uint64_t>;

template <AtomicWord T>
inline T atomic_load(const T& x, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(const_cast<T&>(x)).load(order);
}
template <AtomicWord T>
inline void atomic_store(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<T>(x).store(v, order);
}
template <AtomicWord T>
inline T atomic_exchange(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(x).exchange(v, order);
}
// Returns the old value; the swap happened when it equals expected.
template <AtomicWord T>
inline T atomic_compare_exchange(T& x, std::type_identity_t<T> expected, std::type_identity_t<T> desired,
                                 std::memory_order order = std::memory_order_seq_cst) {
    std::atomic_ref<T>(x).compare_exchange_strong(expected, desired, order);
    return expected;
}
template <AtomicWord T>
inline T atomic_fetch_add(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(x).fetch_add(v, order);
}
template <AtomicWord T>
inline T atomic_fetch_sub(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(x).fetch_sub(v, order);
}
template <AtomicWord T>
    requires std::is_integral_v<T>
inline T atomic_fetch_or(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(x).fetch_or(v, order);
}
template <AtomicWord T>
    requires std::is_integral_v<T>
inline T atomic_fetch_and(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(x).fetch_and(v, order);
}
// Min and max replace the stored value only when v is strictly smaller (larger);
// a NaN v never replaces it.
template <AtomicWord T>
inline T atomic_fetch_min(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    std::atomic_ref<T> ref(x);
    T old = ref.load(std::memory_order_relaxed);
    while (v < old && !ref.compare_exchange_weak(old, v, order, std::memory_order_relaxed)) {
    }
    return old;
}
template <AtomicWord T>
inline T atomic_fetch_max(T& x, std::type_identity_t<T> v, std::memory_order order = std::memory_order_seq_cst) {
    std::atomic_ref<T> ref(x);
    T old = ref.load(std::memory_order_relaxed);
    while (v > old && !ref.compare_exchange_weak(old, v, order, std::memory_order_relaxed)) {
    }
    return old;
}

}  // namespace tavra::compute

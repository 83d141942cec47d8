#pragma once
// A one-byte spin lock over a byte the caller owns (0 free, 1 held), for the
// per-row, per-DOF and per-vertex locks of host scatters and bucket appends:
// millions of locks cost one byte each and are held only around one short
// update. Acquiring exchanges the byte with 1; while it was held, the thread
// pauses once, then yields to the operating system until the byte reads 0 and
// tries again. Releasing stores 0. Meets Lockable, so std::lock_guard and
// std::scoped_lock take it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavra::fiber {

class ByteSpinLock {
public:
    explicit ByteSpinLock(uint8_t& byte) : byte_(byte) {}

    // Byte `index` of an array of 32-bit lock words, four locks per word (the
    // form in which the records hold their lock arrays). An index past the
    // array is fatal.
    static ByteSpinLock in_words(std::span<uint32_t> words, size_t index);

    bool try_lock() { return byte_.exchange(1, std::memory_order_acquire) == 0; }
    void lock() {
        if (!try_lock()) lock_contended();
    }
    void unlock() { byte_.store(0, std::memory_order_release); }

private:
    void lock_contended();
    std::atomic_ref<uint8_t> byte_;
};

}  // namespace tavra::fiber

/*
 * Finds a lock byte inside an array of words and waits for a held lock.
 */
#include "tavra/fiber/byte_spin_lock.h"

#include <thread>

#include "tavra/core/logging.h"

namespace tavra::fiber {

ByteSpinLock ByteSpinLock::in_words(std::span<uint32_t> words, size_t index) {
    // With 2 words, index 7 lies in word 1 and passes; index 8 gives word 2 and is fatal.
    if (index / 4 >= words.size())
        fatal("Lock byte {} is out of range of {} lock words ({} bytes)", index, words.size(), words.size() * 4);
    return ByteSpinLock(reinterpret_cast<uint8_t*>(words.data())[index]);
}

void ByteSpinLock::lock_contended() {
    // Waiting uses relaxed loads; the exchange in try_lock supplies the acquire ordering.
    do {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        while (byte_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    } while (!try_lock());
}

}  // namespace tavra::fiber

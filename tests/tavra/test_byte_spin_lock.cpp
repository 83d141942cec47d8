/*
 * Tests a spin lock that lives in one byte of a uint32_t array, so each word carries four locks.
 * The lock objects are only handles: in_words finds the byte by index, and two objects made for
 * the same byte exclude each other. A released lock leaves its byte at zero.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tavra/fiber/byte_spin_lock.h"
#include "tavra/fiber/parallel.h"

using tavra::fiber::ByteSpinLock;

TEST(ByteSpinLock, SerialisesUpdatesOfOneEntry) {
    // Many tasks add into few entries, each under its entry's byte of a lock
    // word array: a lost update shows up as a short total.
    constexpr size_t entries = 6, adds = 256 * 800;
    std::vector<uint32_t> words((entries + 3) / 4, 0u);
    std::vector<uint64_t> sums(entries, 0);
    tavra::fiber::parallel(adds / 256, [&](size_t block) {
        for (size_t i = block * 256; i < (block + 1) * 256; i++) {
            ByteSpinLock lock = ByteSpinLock::in_words(words, i % entries);
            std::lock_guard guard(lock);
            sums[i % entries] += i;
        }
    });
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    EXPECT_EQ(total, uint64_t(adds) * (adds - 1) / 2);
    for (uint32_t w : words) EXPECT_EQ(w, 0u);  // every lock released
}

TEST(ByteSpinLock, BytesOfOneWordAreSeparateLocks) {
    std::vector<uint32_t> words(2, 0u);
    // Bytes 4 and 5 both lie in words[1], so words[0] must stay zero.
    ByteSpinLock a = ByteSpinLock::in_words(words, 4);
    ByteSpinLock a_again = ByteSpinLock::in_words(words, 4);
    ByteSpinLock b = ByteSpinLock::in_words(words, 5);
    ASSERT_TRUE(a.try_lock());
    EXPECT_FALSE(a_again.try_lock());
    EXPECT_TRUE(b.try_lock());
    EXPECT_EQ(words[0], 0u);
    EXPECT_NE(words[1], 0u);
    a.unlock();
    b.unlock();
    EXPECT_EQ(words[1], 0u);
    EXPECT_TRUE(a_again.try_lock());
    a_again.unlock();
}

TEST(ByteSpinLockDeathTest, IndexPastTheWordsIsFatal) {
    std::vector<uint32_t> words(2, 0u);
    EXPECT_DEATH(ByteSpinLock::in_words(words, 8), "Lock byte 8 is out of range of 2 lock words \\(8 bytes\\)");
}

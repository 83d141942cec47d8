/*
 * Checks atomic operations three ways: 2^18 kernel threads updating shared buffer words, direct
 * calls on host variables, and byte exchanges used as spin locks. The kernel test uploads start
 * values, dispatches once and downloads the results. Apart from the compare-exchange word, each
 * final value is independent of thread order, so it can be compared exactly.
 */
#include <gtest/gtest.h>

#include "tavra/compute.h"

using namespace tavra;
using namespace tavra::compute;

TEST(Atomics, UnderContentionEveryUpdateLands) {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    struct Summary {
        uint4 counts;
        float4 values;
    };
    auto words = device.create_buffer<uint>(8);
    auto summary = device.create_buffer<Summary>(1);
    // Words 1 and 5 start as all ones, because a fetch-min or fetch-and could not change a word
    // that starts at 0.
    std::vector<uint> init{0, 0xFFFFFFFFu, 0, 0, 0, 0xFFFFFFFFu, 0, 0};
    stream << words.copy_from(init);
    const uint n = 1 << 18;
    auto k = device.compile(Kernel1D{[](uint tid, BufferView<uint> w, BufferView<Summary> s) {
        atomic_fetch_add(w[0], 1u);
        atomic_fetch_min(w[1], tid);
        atomic_fetch_max(w[2], tid);
        atomic_fetch_or(w[3], 1u << (tid % 32));
        atomic_fetch_sub(w[4], 1u);
        atomic_fetch_and(w[5], ~(1u << (tid % 32)));
        atomic_compare_exchange(w[6], 0u, tid + 1);  // exactly one thread wins
        atomic_exchange(w[7], 5u);
        // Integer-valued floats add exactly in any order below 2^24.
        atomic_fetch_add(s[0].values.x, 1.0f);
        atomic_fetch_max(s[0].values.y, float(tid));
        atomic_fetch_min(s[0].values.z, -float(tid));
        atomic_fetch_add(s[0].counts.w, 2u);
    }});
    stream << k(words.view(), summary.view()).dispatch(n);
    std::vector<uint> out(8);
    Summary s;
    stream << words.copy_to(out) << summary.copy_to(std::span(&s, 1));
    EXPECT_EQ(out[0], n);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], n - 1);
    EXPECT_EQ(out[3], 0xFFFFFFFFu);
    // Unsigned subtraction wraps: 0 - 262144 is 0xFFFC0000.
    EXPECT_EQ(out[4], uint(0) - n);
    EXPECT_EQ(out[5], 0u);
    // The winner can be any thread, and it stores tid + 1, so the word lies in 1 to n and a 0
    // would mean nobody won.
    EXPECT_GE(out[6], 1u);
    EXPECT_LE(out[6], n);
    EXPECT_EQ(out[7], 5u);
    EXPECT_EQ(s.values.x, float(n));
    EXPECT_EQ(s.values.y, float(n - 1));
    EXPECT_EQ(s.values.z, -float(n - 1));
    EXPECT_EQ(s.counts.w, 2 * n);
}

TEST(Atomics, ReturnOldValuesAndNaNNeverReplaces) {
    uint u = 10;
    EXPECT_EQ(atomic_compare_exchange(u, 3u, 4u), 10u);  // failed: old value returned
    EXPECT_EQ(u, 10u);
    EXPECT_EQ(atomic_compare_exchange(u, 10u, 4u), 10u);
    EXPECT_EQ(u, 4u);
    float f = 1.0f;
    EXPECT_EQ(atomic_fetch_max(f, std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(atomic_fetch_min(f, 0.5f), 1.0f);
    EXPECT_EQ(atomic_load(f), 0.5f);
}

TEST(Atomics, ByteLocksInsideWordsSerialiseTheirHolders) {
    // Four one-byte locks share each 32-bit word, as per-row locks do.
    std::vector<uint> words(2, 0);
    std::vector<uint> counters(8, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    tavra::fiber::parallel(4096, [&](size_t b) {
        const size_t lock = b % 8;
        // A non-zero old value means another task holds the byte. Acquire here pairs with the
        // release store below, so the next holder sees the previous increment.
        while (atomic_exchange(bytes[lock], uint8_t{1}, std::memory_order_acquire) != 0) {
        }
        counters[lock]++;  // plain increment: protected by the byte lock
        atomic_store(bytes[lock], uint8_t{0}, std::memory_order_release);
    });
    // 4096 blocks over 8 locks give 512 increments per counter.
    for (uint c : counters) EXPECT_EQ(c, 512u);
    EXPECT_EQ(words[0], 0u);
}

/*
 * Pins down how the CpuParallel loops behave: which indices run, on which thread and in what
 * order, how partial results combine, and how errors reach the caller. A range is cut into blocks
 * counted from its first index; one block stays on one thread, while different blocks may run at
 * the same time. Reductions are compared with serial_block_reduce, which rebuilds the same block
 * shape in a plain loop, so even float results can be matched bit for bit. Scans are compared with
 * a simple running sum. Loop bodies that share data write to distinct slots or use atomics or a
 * mutex.
 */
#include "Solver/Utils/cpu_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using tavra::float3;
using tavra::float3x3;

// The range is half-open: begin runs, end does not. Equal values mean an empty range.
struct LoopCase {
    uint32_t begin, end, block_size;
};

class ParallelForCase : public testing::TestWithParam<LoopCase> {};

// Every index runs once; the indices of one block run in ascending order on
// one thread (a ticket drawn per call orders them).
TEST_P(ParallelForCase, EachIndexOnceBlocksAscendingOnOneThread) {
    const LoopCase c = GetParam();
    const uint32_t n = c.end - c.begin;
    std::vector<std::atomic<uint32_t>> calls(n);
    std::vector<uint64_t> ticket(n);
    std::vector<std::thread::id> thread(n);
    std::atomic<uint64_t> next_ticket{0};
    std::atomic<uint32_t> outside{0};
    CpuParallel::parallel_for(
        c.begin, c.end,
        [&](uint32_t i) {
            // A stray index is counted instead of being used as an offset, which would write
            // outside the vectors.
            if (i < c.begin || i >= c.end) {
                outside++;
                return;
            }
            calls[i - c.begin].fetch_add(1);
            // Plain vectors suffice here because each index writes its own slot. Tickets drawn by
            // one thread in sequence increase, so comparing neighbours later reveals the order of
            // the calls.
            ticket[i - c.begin] = next_ticket.fetch_add(1);
            thread[i - c.begin] = std::this_thread::get_id();
        },
        c.block_size);
    EXPECT_EQ(outside.load(), 0u);
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(calls[k].load(), 1u) << "index " << c.begin + k;
    for (uint32_t k = 1; k < n; ++k) {
        // Blocks are counted from c.begin, not from multiples of the block size: with begin 5 and
        // size 256 the second block starts at index 261, which is k = 256. Nothing is promised
        // between the last index of one block and the first of the next.
        if (k % c.block_size == 0) continue;  // first index of a block
        ASSERT_EQ(thread[k], thread[k - 1]) << "block of index " << c.begin + k << " split over threads";
        ASSERT_GT(ticket[k], ticket[k - 1]) << "index " << c.begin + k << " ran before its predecessor";
    }
}

// The cases cover empty ranges at zero and elsewhere, one index, exactly one block, one index
// more, and 37 full blocks plus 11 indices. The last range ends at the largest uint32_t: its final
// block starts at 0xFFFFFFC0, and adding 64 to that in 32 bits would wrap to 0.
INSTANTIATE_TEST_SUITE_P(Ranges, ParallelForCase,
                         testing::Values(LoopCase{0, 0, 256}, LoopCase{17, 17, 256}, LoopCase{0, 1, 256},
                                         LoopCase{0, 256, 256}, LoopCase{0, 257, 256},
                                         LoopCase{5, 5 + 256 * 37 + 11, 256}, LoopCase{3, 1000, 1},
                                         LoopCase{0, 5000, 32}, LoopCase{0xFFFFFF00u, 0xFFFFFFFFu, 64}));

// With the default block size of 256, 257 indices form two blocks, and a block never changes
// thread, so at most two thread ids can appear.
TEST(CpuParallel, TwoHundredFiftySevenIndicesRunOnAtMostTwoThreads) {
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> count{0};
    CpuParallel::parallel_for(0, 257, [&](uint32_t) {
        count++;
        // The set is not thread-safe, so insertions need the lock; the counter is atomic and stays
        // outside it.
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(count.load(), 257);
    EXPECT_LE(threads.size(), 2u);
}

TEST(CpuParallel, NestedLoopsComplete) {
    std::atomic<uint32_t> total{0};
    // An outer block size of 1 makes all 64 outer indices separate blocks, so many bodies may wait
    // for an inner loop at once. The test finishes only if such waiting does not block the inner
    // work.
    CpuParallel::parallel_for(0, 64, [&](uint32_t) {
        CpuParallel::parallel_for(0, 1000, [&](uint32_t) { total.fetch_add(1, std::memory_order_relaxed); }, 16);
    }, 1);
    EXPECT_EQ(total.load(), 64u * 1000u);
    // Reductions and scans nested in a reduction keep their own partials, also
    // on the thread that runs the outer call.
    const uint64_t nested = CpuParallel::parallel_for_and_reduce(
        0, 64,
        [](uint32_t k) {
            int count = 0;
            // The scan sum includes the current index, so index 699 sees the total. Of 700
            // consecutive integers half are odd whatever k is, which gives 350. One call writes
            // count, so it needs no atomic.
            CpuParallel::parallel_for_and_scan(0, 700, [k](uint32_t i) { return int((i + k) % 2); },
                                               [&](uint32_t i, int s, int) { if (i == 699) count = s; }, 0, 16);
            return CpuParallel::parallel_for_and_reduce_sum(0, 1000 + k, [](uint32_t i) { return uint64_t(i); }) +
                   uint64_t(count);
        },
        std::plus<uint64_t>(), uint64_t(0), 1);
    uint64_t expect = 0;
    // The inner sum over 0 to 999 + k is (999 + k) * (1000 + k) / 2; for k = 0 that is 499500,
    // plus 350 from the scan.
    for (uint64_t k = 0; k < 64; ++k) expect += (999 + k) * (1000 + k) / 2 + 350;
    EXPECT_EQ(nested, expect);
}

TEST(CpuParallel, ExceptionFromBodyReachesCallerAndLoopsGoOn) {
    EXPECT_THROW(
        {
            try {
                CpuParallel::parallel_for(0, 100000, [](uint32_t i) {
                    if (i == 54321) throw std::out_of_range("index 54321");
                });
            } catch (const std::out_of_range& e) {
                // The inner catch checks that the message survived the trip from the loop body,
                // then rethrows so that the outer macro can check the type.
                EXPECT_STREQ(e.what(), "index 54321");
                throw;
            }
        },
        std::out_of_range);
    EXPECT_THROW(CpuParallel::parallel_for_and_reduce_sum(0, 1000, [](uint32_t i) -> float {
                     // Index 999 is the last one of the partial final block, which covers 768 to
                     // 999.
                     if (i == 999) throw std::runtime_error("last");
                     return 1.f;
                 }),
                 std::runtime_error);
    // A normal reduction right after the failures shows that they left nothing behind that
    // disturbs later loops.
    EXPECT_EQ(CpuParallel::parallel_for_and_reduce_sum(0, 1000, [](uint32_t) { return 1u; }), 1000u);
}

// The reduction the loops promise: per-block partials from init in index
// order, combined from init in ascending block order.
template <typename T, typename F, typename R>
T serial_block_reduce(uint32_t begin, uint32_t end, F f, R reduce, T init, uint32_t block) {
    // init enters once here and once more for every block, so with an init that is not neutral the
    // block count affects the result.
    T result = init;
    // The 64-bit counter keeps first + block from wrapping when end lies near the top of the
    // 32-bit range.
    for (uint64_t first = begin; first < end; first += block) {
        T acc = init;
        for (uint64_t i = first; i < std::min<uint64_t>(first + block, end); ++i) acc = reduce(acc, f(uint32_t(i)));
        result = reduce(result, acc);
    }
    return result;
}

TEST(CpuParallel, FloatSumIsBitIdenticalForEveryTaskCount) {
    std::vector<float> v(256 * 300 + 77);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    // Scaling by powers of two from 2^-20 to 2^19 mixes magnitudes widely, so adding in another
    // order would very likely round differently and show up in the bits.
    for (auto& x : v) x = d(rng) * std::exp2(float(int(rng() % 40) - 20));
    auto f = [&](uint32_t i) { return v[i]; };
    for (uint32_t block : {256u, 32u}) {
        const float oracle = serial_block_reduce(0, uint32_t(v.size()), f, std::plus<float>(), 0.f, block);
        for (size_t tasks : {size_t(1), size_t(2), size_t(3), tavra::fiber::hardware_concurrency()}) {
            // The limit is a local of the loop body, so it is gone before the next task count is
            // tried. Only the number of tasks may vary; the block size fixes the partials.
            tavra::fiber::TaskLimit limit(tasks);
            const float r =
                CpuParallel::parallel_for_and_reduce(0, uint32_t(v.size()), f, std::plus<float>(), 0.f, block);
            EXPECT_EQ(std::bit_cast<uint32_t>(r), std::bit_cast<uint32_t>(oracle))
                << "block " << block << " tasks " << tasks;
        }
    }
    const float oracle256 = serial_block_reduce(0, uint32_t(v.size()), f, std::plus<float>(), 0.f, 256);
    EXPECT_EQ(std::bit_cast<uint32_t>(CpuParallel::parallel_for_and_reduce_sum(0, uint32_t(v.size()), f)),
              std::bit_cast<uint32_t>(oracle256));
}

// An order-sensitive combine (not associative, init not an identity) pins the
// exact shape of the reduction.
TEST(CpuParallel, ReduceFollowsBlockThenAscendingCombineShape) {
    auto mix = [](uint64_t a, uint64_t b) { return (a * 1000003u) ^ (b + 0x9E3779B97F4A7C15ull); };
    auto f = [](uint32_t i) { return uint64_t(i) * i + 1; };
    for (LoopCase c : {LoopCase{0, 0, 256}, LoopCase{7, 8, 256}, LoopCase{10, 10 + 256 * 9 + 3, 256},
                       LoopCase{0, 4099, 64}}) {
        // For an empty range the expected value is 42 itself, since no block is combined. The
        // range 0 to 4099 in blocks of 64 gives 64 full blocks and one of 3 indices.
        const uint64_t expect = serial_block_reduce<uint64_t>(c.begin, c.end, f, mix, 42, c.block_size);
        EXPECT_EQ(CpuParallel::parallel_for_and_reduce(c.begin, c.end, f, mix, uint64_t(42), c.block_size), expect)
            << c.begin << ".." << c.end;
    }
    EXPECT_EQ(CpuParallel::parallel_for_and_reduce_sum(3, 3, [](uint32_t) { return 1.5f; }), 0.f);
}

TEST(CpuParallel, ScanExampleGivesRunningSumsAndOwnValues) {
    std::vector<int> s(8, -1), v(8, -1);
    CpuParallel::parallel_for_and_scan(
        0, 8, [](uint32_t i) { return (i == 2 || i == 5) ? 1 : 0; },
        [&](uint32_t i, int sum, int own) {
            s[i] = sum;
            v[i] = own;
        },
        0);
    EXPECT_EQ(s, (std::vector<int>{0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(v, (std::vector<int>{0, 0, 1, 0, 0, 1, 0, 0}));
}

TEST(CpuParallel, ScanCompactsAcrossBlocksWithOffsetRangeAndInit) {
    std::mt19937 rng(9);
    const uint32_t begin = 100, end = begin + 256 * 23 + 200;
    std::vector<int> flag(end);
    for (auto& x : flag) x = int(rng() % 3 == 0);
    for (int init : {0, 5}) {
        std::vector<uint32_t> out(end, 0xFFFFFFFFu);
        std::vector<int> sums(end, -1);
        CpuParallel::parallel_for_and_scan(
            begin, end, [&](uint32_t i) { return flag[i]; },
            [&](uint32_t i, int sum, int own) {
                sums[i] = sum;
                // The sum already counts the current element, so sum - 1 is its zero-based slot:
                // with init 5 the first flagged index goes to slot 5. Flagged indices have
                // different sums, so concurrent writes never meet.
                if (own == 1) out[sum - 1] = i;
            },
            init);
        int run = init;
        std::vector<uint32_t> expect(end, 0xFFFFFFFFu);
        for (uint32_t i = begin; i < end; ++i) {
            run += flag[i];
            ASSERT_EQ(sums[i], run) << i;
            if (flag[i]) expect[run - 1] = i;
        }
        EXPECT_EQ(out, expect);
    }
}

TEST(CpuParallel, SetAndCopyCoverExactlyTheDestination) {
    std::vector<float3x3> m(1000);
    const float3x3 value = tavra::make_float3x3(2.f);
    CpuParallel::parallel_set(m, value);
    for (const auto& x : m) ASSERT_EQ(std::memcmp(&x, &value, sizeof x), 0);
    std::vector<float3> src(777), dst(513, float3(-1.f));
    for (uint32_t i = 0; i < src.size(); ++i) src[i] = float3(float(i), 0.f, 1.f);
    // The destination sets the count: 513 elements are copied, two full default blocks and one
    // more, and the rest of the longer source is ignored.
    CpuParallel::parallel_copy(src, dst);
    ASSERT_EQ(dst.size(), 513u);
    for (uint32_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i].x, float(i));
    std::vector<uint32_t> empty;
    CpuParallel::parallel_set(empty, 3u);
    EXPECT_TRUE(empty.empty());
}

TEST(CpuParallelDeathTest, CopyFromShorterSourceIsFatal) {
    std::vector<float3> src(3), dst(4);
    EXPECT_DEATH(CpuParallel::parallel_copy(src, dst),
                 "parallel_copy source holds 3 elements, fewer than the 4 of the destination");
}

TEST(CpuParallelDeathTest, ReversedRangeIsFatal) {
    EXPECT_DEATH(CpuParallel::parallel_for(5, 4, [](uint32_t) {}), "CPU loop over reversed range \\[5, 4\\)");
}

}  // namespace

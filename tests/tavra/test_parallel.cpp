#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tavra/fiber/parallel.h"

using namespace tavra::fiber;

TEST(Parallel, EveryBlockRunsOnceAndRunsAscend) {
    for (size_t blocks : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}, size_t{100000}}) {
        std::vector<std::atomic<int>> count(blocks);
        std::mutex m;
        bool ascending = true;
        parallel_runs(blocks, [&](size_t first, size_t end) {
            if (first >= end) {
                std::lock_guard l{m};
                ascending = false;
            }
            for (size_t b = first; b < end; b++) count[b]++;
        });
        for (size_t b = 0; b < blocks; b++) ASSERT_EQ(count[b].load(), 1) << blocks << " " << b;
        EXPECT_TRUE(ascending);
    }
}

TEST(Parallel, TaskCountIsBoundedByBlocksAndLimit) {
    for (size_t limit : {size_t{1}, size_t{2}, size_t{3}}) {
        TaskLimit l{limit};
        std::mutex m;
        std::set<std::thread::id> threads;
        parallel(4096, [&](size_t) {
            std::lock_guard g{m};
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_LE(threads.size(), limit);
    }
    std::set<std::thread::id> one;
    parallel(1, [&](size_t) { one.insert(std::this_thread::get_id()); });
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(*one.begin(), std::this_thread::get_id());  // a single block runs on the caller
}

TEST(Parallel, NestedLoopsDoNotDeadlock) {
    std::atomic<size_t> total{0};
    parallel(64, [&](size_t) {
        parallel(64, [&](size_t) { parallel(4, [&](size_t) { total++; }); });
    });
    EXPECT_EQ(total.load(), 64u * 64u * 4u);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    for (size_t thrower : {size_t{0}, size_t{500}, size_t{999}}) {
        EXPECT_THROW(parallel(1000,
                              [&](size_t b) {
                                  if (b == thrower) throw std::out_of_range("block");
                              }),
                     std::out_of_range);
    }
    // The pool is still usable afterwards.
    std::atomic<int> n{0};
    parallel(100, [&](size_t) { n++; });
    EXPECT_EQ(n.load(), 100);
}

TEST(Parallel, BoundSchedulerRunsLoops) {
    Scheduler scheduler;
    scheduler.bind();
    EXPECT_EQ(Scheduler::bound(), &scheduler);
    std::atomic<size_t> total{0};
    parallel(1000, [&](size_t) { parallel(3, [&](size_t) { total++; }); });
    EXPECT_EQ(total.load(), 3000u);
    scheduler.unbind();
    EXPECT_EQ(Scheduler::bound(), nullptr);
    EXPECT_GE(hardware_concurrency(), 1u);
}

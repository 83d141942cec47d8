/*
 * Tests parallel loops over block indices and the schedulers that run them. A loop returns only
 * when its blocks are done, so the tests read counters and sets straight afterwards; state shared
 * between blocks uses atomics or a mutex. A SchedulerBinding makes a scheduler the current one for
 * its thread and restores the outer one when it ends, so bindings must nest and must end before
 * their scheduler does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
        // A run must not be empty, so zero blocks may not produce a call with first == end. Runs
        // may execute at the same time, hence the atomic counts and the locked flag.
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
        // The limit holds while l is in scope, and the set of distinct thread ids shows how many
        // threads took part.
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
        // Inner loops start from inside running blocks, so a pool whose workers merely blocked
        // while waiting could run out of threads.
        parallel(64, [&](size_t) { parallel(4, [&](size_t) { total++; }); });
    });
    EXPECT_EQ(total.load(), 64u * 64u * 4u);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    // Throws from the first, a middle and the last block, so the position of the failing block
    // must not matter.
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

// The threads that ran the blocks of one loop.
std::set<std::thread::id> loop_threads(size_t blocks) {
    std::mutex m;
    std::set<std::thread::id> threads;
    parallel(blocks, [&](size_t) {
        // The short sleep gives other workers time to take blocks before one thread has finished
        // them all.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::lock_guard g{m};
        threads.insert(std::this_thread::get_id());
    });
    return threads;
}

TEST(Scheduler, BindingRunsLoopsOnItsWorkersAndRestoresTheOuterOne) {
    // The final thread count check needs more than one thread to take part, which a single
    // hardware thread cannot promise.
    if (hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
    Scheduler one(1);  // a single worker: the caller itself
    Scheduler all;
    EXPECT_EQ(Scheduler::bound(), nullptr);
    {
        SchedulerBinding outer(all);
        EXPECT_EQ(Scheduler::bound(), &all);
        {
            SchedulerBinding inner(one);
            EXPECT_EQ(Scheduler::bound(), &one);
            const auto threads = loop_threads(512);
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
            std::atomic<size_t> total{0};
            parallel(100, [&](size_t) { parallel(3, [&](size_t) { total++; }); });
            EXPECT_EQ(total.load(), 300u);
        }
        EXPECT_EQ(Scheduler::bound(), &all);
        EXPECT_GT(loop_threads(512).size(), 1u);
    }
    EXPECT_EQ(Scheduler::bound(), nullptr);
}

TEST(Scheduler, TwoSchedulersOnOneThreadInEitherOrder) {
    // Two owners on one thread, each binding for the length of its calls:
    // created and destroyed in both orders, the binding in force is always
    // the caller's own and none outlives its scheduler.
    for (bool first_dies_first : {true, false}) {
        auto a = std::make_unique<Scheduler>(2);
        auto b = std::make_unique<Scheduler>(3);
        auto call = [](Scheduler& s) {
            SchedulerBinding binding(s);
            EXPECT_EQ(Scheduler::bound(), &s);
            std::atomic<size_t> n{0};
            parallel(1000, [&](size_t) { n++; });
            EXPECT_EQ(n.load(), 1000u);
        };
        call(*a);
        call(*b);
        {
            SchedulerBinding outer(*b);
            call(*a);  // a call of one owner made from inside a call of the other
            EXPECT_EQ(Scheduler::bound(), b.get());
        }
        if (first_dies_first)
            a.reset();
        else
            b.reset();
        EXPECT_EQ(Scheduler::bound(), nullptr);
        // The survivor must still bind and run loops after the other scheduler is gone.
        call(first_dies_first ? *b : *a);
    }
}

TEST(Scheduler, BindingIsPerThread) {
    Scheduler s;
    SchedulerBinding binding(s);
    // Starts non-null so that nullptr can only come from the other thread's call.
    Scheduler* seen_elsewhere = &s;
    std::thread([&] { seen_elsewhere = Scheduler::bound(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_EQ(Scheduler::bound(), &s);
}

void destroy_while_bound_on_another_thread() {
    auto s = std::make_unique<Scheduler>(2);
    std::atomic<bool> bound{false};
    std::thread t([&] {
        SchedulerBinding binding(*s);
        bound = true;
        // The thread never ends, so its binding is still alive at s.reset(). Call this function
        // only inside a death test, where the process is expected to die there.
        for (;;) std::this_thread::yield();
    });
    while (!bound) std::this_thread::yield();
    s.reset();
}

void end_outer_binding_first() {
    Scheduler a(1);
    Scheduler b(1);
    auto outer = std::make_unique<SchedulerBinding>(a);
    SchedulerBinding inner(b);
    // Ends the binding to a while the inner one to b is still alive, which breaks the
    // innermost-first order.
    outer.reset();
}

TEST(SchedulerDeathTest, DestroyedWhileBoundOnAnotherThread) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters when threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(destroy_while_bound_on_another_thread(), "Scheduler destroyed while 1 binding\\(s\\) to it are alive");
}

TEST(SchedulerDeathTest, BindingsEndInnermostFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(end_outer_binding_first(), "Scheduler binding ended out of order");
}

TEST(Parallel, HardwareConcurrencyIsNeverZero) { EXPECT_GE(hardware_concurrency(), 1u); }

#pragma once
// CPU parallel loops over a worker pool (oneTBB underneath).
//
// parallel(block_count, body) calls body(block) for every block in [0, block_count).
// It starts T = min(block_count, hardware threads) tasks that claim blocks from one
// atomic counter; one claim takes a run of consecutive blocks sized to the range and
// the task count (one block per claim costs an atomic round trip per 256 indices and
// caps streaming loops far below memory bandwidth), and each task walks its run in
// ascending order. The caller runs one of the tasks itself and waits for the rest,
// so nested loops never deadlock. An exception thrown by a body is rethrown to the
// caller once every task has stopped.
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

namespace tavra::fiber {

// Hardware threads, never 0; lowered by a live TaskLimit.
size_t hardware_concurrency();

// Caps the task count of every loop while alive, to check that results do not
// depend on how blocks were spread over tasks.
class TaskLimit {
public:
    explicit TaskLimit(size_t max_tasks);
    ~TaskLimit();
    TaskLimit(const TaskLimit&) = delete;
    TaskLimit& operator=(const TaskLimit&) = delete;

private:
    size_t previous_;
};

// A scheduler over all cores, bound to the thread that binds it: loops started
// on that thread run on the scheduler's workers. Threads without a bound scheduler
// use the process-wide pool.
class Scheduler {
public:
    explicit Scheduler(size_t threads = hardware_concurrency());
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    void bind();
    void unbind();
    static Scheduler* bound();
    size_t thread_count() const { return threads_; }
    tbb::task_arena& arena() { return arena_; }

private:
    size_t threads_;
    tbb::task_arena arena_;
};

namespace detail {
size_t claim_run_length(size_t block_count, size_t tasks);

template <typename F>
void run_tasks(size_t block_count, size_t tasks, F& body_runs) {
    const size_t run = claim_run_length(block_count, tasks);
    std::atomic<size_t> next{0};
    auto task = [&] {
        for (;;) {
            const size_t first = next.fetch_add(run, std::memory_order_relaxed);
            if (first >= block_count) return;
            body_runs(first, std::min(first + run, block_count));
        }
    };
    tbb::task_group group;
    for (size_t t = 1; t < tasks; t++) group.run(task);
    std::exception_ptr own_error;
    try {
        task();
    } catch (...) {
        own_error = std::current_exception();
        group.cancel();
    }
    group.wait();  // rethrows the first exception of another task
    if (own_error) std::rethrow_exception(own_error);
}

// True on a thread with a bound scheduler that is not already running inside it;
// workers of an arena are inside it and have no binding of their own.
bool enter_bound_arena();
void leave_bound_arena();
}  // namespace detail

// body_runs(first_block, end_block) for consecutive runs of blocks covering
// [0, block_count); blocks of one run are the caller's to walk in ascending order.
template <typename F>
void parallel_runs(size_t block_count, F&& body_runs, size_t min_parallel_blocks = 1) {
    if (block_count == 0) return;
    const size_t tasks = std::min(block_count, hardware_concurrency());
    if (tasks <= 1 || block_count < std::max<size_t>(min_parallel_blocks, 2)) {
        body_runs(size_t{0}, block_count);
        return;
    }
    if (detail::enter_bound_arena()) {
        struct Leave {
            ~Leave() { detail::leave_bound_arena(); }
        } leave;
        Scheduler::bound()->arena().execute([&] { detail::run_tasks(block_count, tasks, body_runs); });
    } else
        detail::run_tasks(block_count, tasks, body_runs);
}

// body(block) for every block in [0, block_count).
template <typename F>
void parallel(size_t block_count, F&& body, size_t min_parallel_blocks = 1) {
    parallel_runs(
        block_count,
        [&](size_t first, size_t end) {
            for (size_t b = first; b < end; b++) body(b);
        },
        min_parallel_blocks);
}

}  // namespace tavra::fiber

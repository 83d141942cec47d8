#pragma once
// CPU parallel loops over a worker pool.
//
// parallel(block_count, body) calls body(block) for every block in [0, block_count).
// It starts T = min(block_count, hardware threads) tasks that claim blocks from one
// atomic counter; one claim takes a run of consecutive blocks sized to the range and
// the task count (one block per claim costs an atomic round trip per 256 indices and
// caps streaming loops far below memory bandwidth), and each task walks its run in
// ascending order. The caller runs one of the tasks itself and waits for the rest,
// so nested loops never deadlock. An exception thrown by a body is rethrown to the
// caller once every task has stopped.
//
// The pool lives in parallel.cpp: a loop reaches it through one non-template entry
// that takes the body as a function pointer and its address, so the files that run
// loops do not compile the pool's headers. The body is called once per claimed run,
// so the indirect call costs nothing beside the run's blocks.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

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

// A scheduler with its own workers. Loops started on a thread run on the
// scheduler bound to that thread by the innermost live SchedulerBinding;
// threads without one use the process-wide pool. Destroying a scheduler while a
// binding to it is alive on any thread is fatal.
class Scheduler {
public:
    explicit Scheduler(size_t threads = hardware_concurrency());
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    // The scheduler bound to the calling thread, or nullptr.
    static Scheduler* bound();
    size_t thread_count() const { return threads_; }

private:
    friend class SchedulerBinding;
    struct Pool;
    friend struct PoolAccess;
    size_t threads_;
    std::unique_ptr<Pool> pool_;
    std::atomic<size_t> bindings_{0};  // live bindings on all threads
};

// Binds a scheduler to the calling thread for the binding's lifetime and then
// restores the binding it replaced, so a solver can bind its scheduler for the
// length of each call whatever other solvers of the thread do. Bindings of one
// thread end in the reverse order of their creation, on that thread (fatal
// otherwise).
class SchedulerBinding {
public:
    explicit SchedulerBinding(Scheduler& scheduler);
    ~SchedulerBinding();
    SchedulerBinding(const SchedulerBinding&) = delete;
    SchedulerBinding& operator=(const SchedulerBinding&) = delete;

private:
    Scheduler* scheduler_;
    Scheduler* previous_;
    const SchedulerBinding* outer_;
};

namespace detail {
size_t claim_run_length(size_t block_count, size_t tasks);

// body_runs(body, first_block, end_block) over runs covering [0, block_count).
using RunsCall = void (*)(void* body, size_t first_block, size_t end_block);
void parallel_runs(size_t block_count, RunsCall call, void* body);
}  // namespace detail

// body_runs(first_block, end_block) for consecutive runs of blocks covering
// [0, block_count); blocks of one run are the caller's to walk in ascending order.
template <typename F>
void parallel_runs(size_t block_count, F&& body_runs, size_t min_parallel_blocks = 1) {
    if (block_count == 0) return;
    if (block_count < std::max<size_t>(min_parallel_blocks, 2)) {
        body_runs(size_t{0}, block_count);
        return;
    }
    using Body = std::remove_reference_t<F>;
    detail::parallel_runs(
        block_count,
        [](void* body, size_t first, size_t end) { (*static_cast<Body*>(body))(first, end); },
        const_cast<void*>(static_cast<const void*>(&body_runs)));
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

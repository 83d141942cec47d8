#include "tavra/fiber/parallel.h"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <exception>
#include <thread>
#include <utility>

#include "tavra/core/logging.h"

namespace tavra::fiber {

struct Scheduler::Pool {
    explicit Pool(size_t threads) : arena(static_cast<int>(threads)) {}
    tbb::task_arena arena;
};

struct PoolAccess {
    static tbb::task_arena& arena(Scheduler& s) { return s.pool_->arena; }
};

namespace {
std::atomic<size_t> task_limit{0};  // 0: no limit
// Read by every parallel loop, so initial-exec: an offset from the thread
// pointer rather than a call into the dynamic loader per access, for 24 bytes of
// static TLS.
thread_local Scheduler* bound_scheduler [[gnu::tls_model("initial-exec")]] = nullptr;
thread_local const SchedulerBinding* innermost_binding [[gnu::tls_model("initial-exec")]] = nullptr;
// The scheduler whose workers this thread is running a loop with; its nested
// loops stay there without entering the arena again.
thread_local Scheduler* running_in [[gnu::tls_model("initial-exec")]] = nullptr;

size_t machine_threads() {
    static const size_t n = std::max<unsigned>(1u, std::thread::hardware_concurrency());
    return n;
}

void run_tasks(size_t block_count, size_t tasks, detail::RunsCall call, void* body) {
    const size_t run = detail::claim_run_length(block_count, tasks);
    std::atomic<size_t> next{0};
    auto task = [&] {
        for (;;) {
            const size_t first = next.fetch_add(run, std::memory_order_relaxed);
            if (first >= block_count) return;
            call(body, first, std::min(first + run, block_count));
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
}  // namespace

size_t hardware_concurrency() {
    const size_t limit = task_limit.load(std::memory_order_relaxed);
    return limit == 0 ? machine_threads() : std::min(limit, machine_threads());
}

TaskLimit::TaskLimit(size_t max_tasks) : previous_(task_limit.exchange(std::max<size_t>(1, max_tasks))) {}
TaskLimit::~TaskLimit() { task_limit.store(previous_); }

Scheduler::Scheduler(size_t threads)
    : threads_(std::max<size_t>(1, threads)), pool_(std::make_unique<Pool>(threads_)) {}
Scheduler::~Scheduler() {
    const size_t live = bindings_.load();
    if (live != 0) fatal("Scheduler destroyed while {} binding(s) to it are alive", live);
}
Scheduler* Scheduler::bound() { return bound_scheduler; }

SchedulerBinding::SchedulerBinding(Scheduler& scheduler)
    : scheduler_(&scheduler), previous_(bound_scheduler), outer_(innermost_binding) {
    scheduler.bindings_.fetch_add(1);
    bound_scheduler = &scheduler;
    innermost_binding = this;
}
SchedulerBinding::~SchedulerBinding() {
    if (innermost_binding != this)
        fatal("Scheduler binding ended out of order: bindings end on their own thread, innermost first");
    bound_scheduler = previous_;
    innermost_binding = outer_;
    scheduler_->bindings_.fetch_sub(1);
}

namespace detail {
size_t claim_run_length(size_t block_count, size_t tasks) {
    // About eight claims per task balance uneven bodies; 64 blocks (16384 indices)
    // per claim already amortise the atomic.
    return std::clamp<size_t>(block_count / (tasks * 8), 1, 64);
}

void parallel_runs(size_t block_count, RunsCall call, void* body) {
    const size_t tasks = std::min(block_count, hardware_concurrency());
    if (tasks <= 1) {
        call(body, 0, block_count);
        return;
    }
    Scheduler* scheduler = bound_scheduler;
    if (scheduler == nullptr || running_in == scheduler) {
        run_tasks(block_count, tasks, call, body);
        return;
    }
    struct Restore {
        Scheduler* outer;
        ~Restore() { running_in = outer; }
    } restore{std::exchange(running_in, scheduler)};
    PoolAccess::arena(*scheduler).execute([&] { run_tasks(block_count, tasks, call, body); });
}
}  // namespace detail

}  // namespace tavra::fiber

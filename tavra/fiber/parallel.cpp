#include "tavra/fiber/parallel.h"

#include <thread>

namespace tavra::fiber {

namespace {
std::atomic<size_t> task_limit{0};  // 0: no limit
thread_local Scheduler* bound_scheduler = nullptr;
thread_local bool inside_bound_arena = false;

size_t machine_threads() {
    static const size_t n = std::max<unsigned>(1u, std::thread::hardware_concurrency());
    return n;
}
}  // namespace

size_t hardware_concurrency() {
    const size_t limit = task_limit.load(std::memory_order_relaxed);
    return limit == 0 ? machine_threads() : std::min(limit, machine_threads());
}

TaskLimit::TaskLimit(size_t max_tasks) : previous_(task_limit.exchange(std::max<size_t>(1, max_tasks))) {}
TaskLimit::~TaskLimit() { task_limit.store(previous_); }

Scheduler::Scheduler(size_t threads)
    : threads_(std::max<size_t>(1, threads)), arena_(static_cast<int>(threads_)) {}
Scheduler::~Scheduler() {
    if (bound_scheduler == this) bound_scheduler = nullptr;
}
void Scheduler::bind() { bound_scheduler = this; }
void Scheduler::unbind() {
    if (bound_scheduler == this) bound_scheduler = nullptr;
}
Scheduler* Scheduler::bound() { return bound_scheduler; }

namespace detail {
size_t claim_run_length(size_t block_count, size_t tasks) {
    // About eight claims per task balance uneven bodies; 64 blocks (16384 indices)
    // per claim already amortise the atomic.
    return std::clamp<size_t>(block_count / (tasks * 8), 1, 64);
}

bool enter_bound_arena() {
    if (bound_scheduler == nullptr || inside_bound_arena) return false;
    inside_bound_arena = true;
    return true;
}
void leave_bound_arena() { inside_bound_arena = false; }
}  // namespace detail

}  // namespace tavra::fiber

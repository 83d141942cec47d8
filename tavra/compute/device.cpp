#include "tavra/compute/device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace tavra::compute {

namespace detail {
Handle next_buffer_handle() {
    static std::atomic<Handle> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void* allocate_buffer_storage(size_t bytes, size_t alignment) {
    void* p = ::operator new(bytes, std::align_val_t{alignment}, std::nothrow);
    if (!p) tavra::fatal("Out of memory: device buffer of {} bytes", bytes);
    return p;
}
void free_buffer_storage(void* p, size_t alignment) noexcept { ::operator delete(p, std::align_val_t{alignment}); }

namespace {
// Calls f(offset, length) over 1 MiB chunks, in parallel from 4 MiB on.
template <typename F>
void for_each_chunk(size_t bytes, F&& f) {
    constexpr size_t chunk = size_t{1} << 20;
    if (bytes < 4 * chunk) {
        f(size_t{0}, bytes);
        return;
    }
    tavra::fiber::parallel((bytes + chunk - 1) / chunk, [&](size_t c) {
        const size_t begin = c * chunk;
        f(begin, std::min(chunk, bytes - begin));
    });
}
}  // namespace

void zero_buffer_storage(void* p, size_t bytes) {
    auto* d = static_cast<char*>(p);
    for_each_chunk(bytes, [&](size_t at, size_t n) { std::memset(d + at, 0, n); });
}

void copy_buffer_bytes(void* dst, const void* src, size_t bytes) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    for_each_chunk(bytes, [&](size_t at, size_t n) { std::memcpy(d + at, s + at, n); });
}

void empty_shader_dispatched(const std::string& name, const std::source_location& where) {
    tavra::fatal("Dispatch of an empty shader{}{} at {}:{}", name.empty() ? "" : " ", name, where.file_name(),
                 where.line());
}

DispatchContext& current_dispatch() {
    thread_local DispatchContext context;
    return context;
}

std::string describe_current_dispatch() {
    const auto& c = current_dispatch();
    if (!c.shader_name) return "on the host";
    return fmt::format("in shader '{}' dispatched at {}:{}, thread {}", *c.shader_name, c.where->file_name(),
                       c.where->line(), c.thread);
}

void device_assert_failed(const char* message) { tavra::fatal("Device assertion failed: {}", message); }

namespace {
struct ReportCounts {
    unsigned long long pending = 0;
    unsigned long long total = 0;
};
std::mutex report_mutex;
std::map<std::string, ReportCounts> reports;
std::atomic<bool> reports_pending{false};
}  // namespace

void record_device_report(const char* message) {
    std::lock_guard lock{report_mutex};
    auto& r = reports[message];
    r.pending++;
    r.total++;
    reports_pending.store(true, std::memory_order_release);
}

void flush_device_reports() {
    if (!reports_pending.load(std::memory_order_acquire)) return;
    std::lock_guard lock{report_mutex};
    for (auto& [message, r] : reports) {
        if (r.pending) tavra::log_warning("Device report: {} ({} threads)", message, r.pending);
        r.pending = 0;
    }
    reports_pending.store(false, std::memory_order_release);
}
}  // namespace detail

unsigned long long take_device_report_count(const char* message) {
    std::lock_guard lock{detail::report_mutex};
    auto it = detail::reports.find(message);
    if (it == detail::reports.end()) return 0;
    const auto n = it->second.total;
    it->second.total = 0;
    return n;
}

std::vector<std::string> Context::backend_device_names(std::string_view) const { return {"CPU"}; }

Device Context::create_device(std::string_view backend, const void*, bool) const {
    static std::once_flag warned;
    if (backend != "cpu")
        std::call_once(warned, [&] {
            tavra::log_warning("Backend \"{}\" is not available on this machine: kernels run on the CPU", backend);
        });
    return Device{std::string{backend}};
}

}  // namespace tavra::compute

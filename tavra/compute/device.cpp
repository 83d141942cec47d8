/*
 * Keeps the process-wide state behind buffers, devices and streams, and does the raw work on
 * buffer storage. Buffers take a handle from a slot table and give it back on release, while
 * liveness checks read the same table without its lock. Shaders running on a thread are described
 * by a thread-local dispatch context, which error messages and device reports consult. Reports
 * accumulate in the device state shared by copies of a device until they are flushed or taken.
 * Device and Stream objects enroll their own address when constructed and withdraw it when
 * destroyed, so an integer address can be checked before it is turned back into an object.
 */
#include "tavra/compute/device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace tavra::compute {

namespace detail {
namespace {
// Buffer handle slots: the low 32 bits of a handle pick a slot, the high 32 bits
// are the slot's generation when the handle was given out. Releasing a buffer
// moves its slot's generation on, so the handle no longer matches; the slot is
// then reused with the new generation. Slot storage never moves or shrinks, so
// liveness is read without the lock.
constexpr uint32_t slots_per_chunk = 4096;
constexpr uint32_t max_chunks = 4096;  // 16M buffers alive at once
// The mutex guards slot_count, free_slots and every change to a generation. The chunk pointers are
// atomic because slot_generation also reads them without the lock.
struct HandleSlots {
    std::mutex mutex;
    std::atomic<std::atomic<uint32_t>*> chunks[max_chunks] = {};
    // Slots opened so far, released ones included; it only grows, and a new slot is opened only
    // when free_slots is empty.
    uint32_t slot_count = 0;
    std::vector<uint32_t> free_slots;
};
HandleSlots& handle_slots() {
    static HandleSlots* slots = new HandleSlots;  // outlives every static buffer
    return *slots;
}
// Null when the slot lies beyond the table or its chunk has not been allocated, so a made-up
// handle gives no match instead of a stray read. The acquire load pairs with the release store of
// a new chunk, so a reader that sees the pointer also sees the zeroed generations.
std::atomic<uint32_t>* slot_generation(const HandleSlots& s, uint32_t slot) {
    if (slot / slots_per_chunk >= max_chunks) return nullptr;
    std::atomic<uint32_t>* chunk = s.chunks[slot / slots_per_chunk].load(std::memory_order_acquire);
    return chunk ? chunk + slot % slots_per_chunk : nullptr;
}
}  // namespace

// A fresh slot starts at generation 0. For example, slot 5 first gives handle 5; after one release
// the same slot gives (1 << 32) | 5 = 4294967301, and handle 5 no longer matches.
Handle acquire_buffer_handle() {
    HandleSlots& s = handle_slots();
    std::lock_guard lock{s.mutex};
    uint32_t slot;
    if (!s.free_slots.empty()) {
        slot = s.free_slots.back();
        s.free_slots.pop_back();
    } else {
        if (s.slot_count == slots_per_chunk * max_chunks)
            tavra::fatal("Out of buffer handles: {} buffers alive", s.slot_count);
        slot = s.slot_count++;
        // The first slot of a chunk brings the chunk with it: slot 4096 allocates chunk 1 and uses
        // its element 0.
        if (slot % slots_per_chunk == 0)
            s.chunks[slot / slots_per_chunk].store(new std::atomic<uint32_t>[slots_per_chunk]{},
                                                   std::memory_order_release);
    }
    // Relaxed is enough here because generations change only under the mutex held by this
    // function.
    const uint32_t generation = slot_generation(s, slot)->load(std::memory_order_relaxed);
    return Handle{generation} << 32 | slot;
}

// Must be called once per acquired handle: a second call would put the slot on the free list twice
// and hand it to two buffers. The cast to 32 bits keeps the slot and drops the generation.
void release_buffer_handle(Handle h) noexcept {
    HandleSlots& s = handle_slots();
    std::lock_guard lock{s.mutex};
    slot_generation(s, uint32_t(h))->fetch_add(1, std::memory_order_release);
    s.free_slots.push_back(uint32_t(h));
}

// The answer is a snapshot: it does not keep the buffer alive, so a release on another thread can
// follow at once.
bool buffer_handle_live(Handle h) noexcept {
    if (h == invalid_handle) return false;
    const std::atomic<uint32_t>* generation = slot_generation(handle_slots(), uint32_t(h));
    return generation && generation->load(std::memory_order_acquire) == uint32_t(h >> 32);
}

// A request for 0 bytes still yields a non-null pointer, so an empty buffer also passes the data_
// test in Buffer::release and returns its handle.
void* allocate_buffer_storage(size_t bytes, size_t alignment) {
    void* p = ::operator new(bytes, std::align_val_t{alignment}, std::nothrow);
    if (!p) tavra::fatal("Out of memory: device buffer of {} bytes", bytes);
    return p;
}
// The alignment must be the one given at allocation, as aligned operator delete requires; Buffer
// derives both from alignment().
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
    // The count rounds up and the last chunk is cut to what remains: 4.5 MiB gives 5 chunks, the
    // last of 0.5 MiB. The lambda borrows f and the sizes by reference, so the call has to finish
    // every chunk before it returns.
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

// The ranges must not overlap, since chunks are copied with memcpy and in no fixed order;
// BufferCopyCommand uses memmove for that reason.
void copy_buffer_bytes(void* dst, const void* src, size_t bytes) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    for_each_chunk(bytes, [&](size_t at, size_t n) { std::memcpy(d + at, s + at, n); });
}

void empty_shader_dispatched(const std::string& name, const std::source_location& where) {
    tavra::fatal("Dispatch of an empty shader{}{} at {}:{}", name.empty() ? "" : " ", name, where.file_name(),
                 where.line());
}
void dispatch_too_large(const std::string& name, uint64_t n, const std::source_location& where) {
    tavra::fatal("Dispatch of {} threads in shader '{}' at {}:{}: thread ids are 32-bit, at most {} threads", n,
                 name, where.file_name(), where.line(), 0xFFFFFFFFull);
}
void dispatch_size_missing(const std::string& name, const std::source_location& made) {
    tavra::fatal("Shader '{}' called at {}:{} was submitted without .dispatch(n)", name, made.file_name(),
                 made.line());
}
void captured_buffer_gone(const std::string& name, Handle h, const std::source_location& where) {
    tavra::fatal("Shader '{}' dispatched at {}:{} captured buffer {}, which was released or replaced since the "
                 "shader was built",
                 name, where.file_name(), where.line(), h);
}

// One context per thread, so a message names the dispatch of the thread that raised it. constinit
// makes the compiler reject an initializer that would have to run at thread start.
constinit thread_local DispatchContext dispatch_context;

std::string describe_current_dispatch() {
    const auto& c = current_dispatch();
    // A null shader name marks a thread outside any dispatch. Whoever sets the name must set the
    // location too, as it is dereferenced below.
    if (!c.shader_name) return "on the host";
    return fmt::format("in shader '{}' dispatched at {}:{}, thread {}", *c.shader_name, c.where->file_name(),
                       c.where->line(), c.thread);
}

void device_assert_failed(const char* message) { tavra::fatal("Device assertion failed: {}", message); }

// The two counts are cleared separately: flushing resets pending, take_report_count resets total.
// Three reports, a flush and two more reports leave pending at 2 and total at 5.
struct ReportCounts {
    unsigned long long pending = 0;
    unsigned long long total = 0;
};
struct DeviceState {
    std::string backend;
    std::mutex report_mutex;
    // Keyed by message text, so equal messages from different shaders share one entry. The
    // transparent comparator allows lookup by string_view without building a string.
    std::map<std::string, ReportCounts, std::less<>> reports;
    std::atomic<bool> reports_pending{false};
};

// Reports made outside a device's dispatch are logged immediately and not counted.
void record_device_report(const char* message) {
    DeviceState* device = current_dispatch().device;
    if (!device) {
        tavra::log_warning("Device report: {} (on the host)", message);
        return;
    }
    std::lock_guard lock{device->report_mutex};
    auto it = device->reports.find(std::string_view{message});
    if (it == device->reports.end()) it = device->reports.emplace(message, ReportCounts{}).first;
    it->second.pending++;
    it->second.total++;
    // Set while the mutex is held, as is the clearing in flush_device_reports, so a report is
    // either printed by a running flush or leaves the flag raised for the next one.
    device->reports_pending.store(true, std::memory_order_release);
}

void flush_device_reports(DeviceState& device) {
    // Skips the lock when nothing was reported.
    if (!device.reports_pending.load(std::memory_order_acquire)) return;
    std::lock_guard lock{device.report_mutex};
    for (auto& [message, r] : device.reports) {
        if (r.pending) tavra::log_warning("Device report: {} ({} threads)", message, r.pending);
        // The entry stays in the map because its total may still be waiting to be taken.
        r.pending = 0;
    }
    device.reports_pending.store(false, std::memory_order_release);
}

namespace {
// The live Device and Stream objects of this process by address, each with the
// owner that shares it by address, if one does.
struct Enrolment {
    // Weak, so that the registry does not prolong the owner's life. The flag below tells an object
    // that was not shared from one whose owner has expired.
    std::weak_ptr<const void> owner;
    bool shared = false;
};
using Enrolments = std::unordered_map<const void*, Enrolment>;
struct ObjectRegistry {
    std::mutex mutex;
    Enrolments devices, streams;
};
ObjectRegistry& object_registry() {
    static ObjectRegistry* registry = new ObjectRegistry;  // outlives static devices
    return *registry;
}

// Selects one of the two registry maps through a member pointer, letting devices and streams use
// the same functions, and carries the words for their error messages.
struct Kind {
    Enrolments ObjectRegistry::*set;
    const char* title;  // "Device"
    const char* noun;   // "device"
};
constexpr Kind device_kind{&ObjectRegistry::devices, "Device", "device"};
constexpr Kind stream_kind{&ObjectRegistry::streams, "Stream", "stream"};

void enroll(const Kind& kind, const void* object) {
    ObjectRegistry& r = object_registry();
    std::lock_guard lock{r.mutex};
    (r.*kind.set).emplace(object, Enrolment{});
}
void withdraw(const Kind& kind, const void* object) {
    ObjectRegistry& r = object_registry();
    std::lock_guard lock{r.mutex};
    (r.*kind.set).erase(object);
}
void share(const Kind& kind, const void* object, const std::shared_ptr<const void>& owner) {
    ObjectRegistry& r = object_registry();
    std::lock_guard lock{r.mutex};
    const auto it = (r.*kind.set).find(object);
    if (it == (r.*kind.set).end()) tavra::fatal("{} object at {} shared by address is not enrolled", kind.title, object);
    // Sharing again replaces the earlier owner.
    it->second = {owner, true};
}

[[noreturn]] void refuse(const Kind& kind, uint64_t address) {
    throw std::runtime_error(
        fmt::format("{} address {:#x} is not a live {} of this process", kind.title, address, kind.noun));
}

// The live object at address of kind, with a share of its owner when `shared`.
struct Found {
    void* object;
    std::shared_ptr<const void> owner;
};
// The address serves only as a map key and is not dereferenced, so an arbitrary number is refused
// with an exception. Throwing under the lock is fine, as the guard releases it during unwinding.
Found look_up(const Kind& kind, uint64_t address, bool shared) {
    ObjectRegistry& r = object_registry();
    std::lock_guard lock{r.mutex};
    const auto it = (r.*kind.set).find(reinterpret_cast<const void*>(uintptr_t(address)));
    if (it == (r.*kind.set).end()) refuse(kind, address);
    Found found{const_cast<void*>(it->first), nullptr};
    // Without a share the caller gets a bare pointer and must itself ensure that the object
    // outlives its use.
    if (!shared) return found;
    if (!it->second.shared)
        throw std::runtime_error(
            fmt::format("{} address {:#x} is a {} that is not shared by address", kind.title, address, kind.noun));
    found.owner = it->second.owner.lock();
    if (!found.owner) refuse(kind, address);  // its owner is being destroyed
    return found;
}
template <typename T>
std::shared_ptr<T> shared_look_up(const Kind& kind, uint64_t address) {
    Found found = look_up(kind, address, true);
    // The aliasing constructor shares the owner's reference count but points at the object, so the
    // owner may be a larger object that contains it. T must be the type enrolled under this kind,
    // because the pointer went through void.
    return std::shared_ptr<T>{std::move(found.owner), static_cast<T*>(found.object)};
}
}  // namespace
}  // namespace detail

Device::Device(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {
    detail::enroll(detail::device_kind, this);
}
// A copy has its own address and therefore its own entry, which starts unshared even if the source
// was shared.
Device::Device(const Device& o) : state_(o.state_) { detail::enroll(detail::device_kind, this); }
// Assignment changes only the device state; the address stays the same, so the enrollment and any
// sharing remain valid.
Device& Device::operator=(const Device& o) {
    state_ = o.state_;
    return *this;
}
Device::~Device() { detail::withdraw(detail::device_kind, this); }

Device& Device::from_address(uint64_t address) {
    return *static_cast<Device*>(detail::look_up(detail::device_kind, address, false).object);
}
std::shared_ptr<Device> Device::shared_from_address(uint64_t address) {
    return detail::shared_look_up<Device>(detail::device_kind, address);
}
void Device::share_by_address(const std::shared_ptr<const void>& owner) const {
    detail::share(detail::device_kind, this, owner);
}

const std::string& Device::backend_name() const { return state_->backend; }

// Returns the reports of this message since the previous take, or 0 if there were none, and leaves
// the pending count for the next flush.
unsigned long long Device::take_report_count(const char* message) const {
    std::lock_guard lock{state_->report_mutex};
    auto it = state_->reports.find(std::string_view{message});
    if (it == state_->reports.end()) return 0;
    const auto n = it->second.total;
    it->second.total = 0;
    return n;
}

Stream::Stream(std::shared_ptr<detail::DeviceState> device, uint32_t tag) : device_(std::move(device)), tag_(tag) {
    detail::enroll(detail::stream_kind, this);
}
Stream::Stream(const Stream& o) : device_(o.device_), tag_(o.tag_) { detail::enroll(detail::stream_kind, this); }
Stream& Stream::operator=(const Stream& o) {
    device_ = o.device_;
    tag_ = o.tag_;
    return *this;
}
Stream::~Stream() { detail::withdraw(detail::stream_kind, this); }

Stream& Stream::from_address(uint64_t address) {
    return *static_cast<Stream*>(detail::look_up(detail::stream_kind, address, false).object);
}
std::shared_ptr<Stream> Stream::shared_from_address(uint64_t address) {
    return detail::shared_look_up<Stream>(detail::stream_kind, address);
}
void Stream::share_by_address(const std::shared_ptr<const void>& owner) const {
    detail::share(detail::stream_kind, this, owner);
}

std::vector<std::string> Context::backend_device_names(std::string_view) const { return {"CPU"}; }

// Any backend name is accepted and kept as backend_name(). The warning appears once per process,
// naming the first backend other than "cpu". Each call builds a new state, so separately created
// devices do not share report counts, while copies of one device do.
Device Context::create_device(std::string_view backend, const void*, bool) const {
    static std::once_flag warned;
    if (backend != "cpu")
        std::call_once(warned, [&] {
            tavra::log_warning("Backend \"{}\" is not available on this machine: kernels run on the CPU", backend);
        });
    auto state = std::make_shared<detail::DeviceState>();
    state->backend = std::string{backend};
    return Device{std::move(state)};
}

}  // namespace tavra::compute

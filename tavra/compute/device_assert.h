#pragma once
// Device assertions. device_assert ends the process through the fatal path;
// device_report records a message and lets the dispatch go on: each message is
// logged once with its count when the dispatch ends.
namespace tavra::compute {

namespace detail {
[[noreturn]] void device_assert_failed(const char* message);
void record_device_report(const char* message);
void flush_device_reports();
}  // namespace detail

inline void device_assert(bool condition, const char* message) {
    if (!condition) [[unlikely]]
        detail::device_assert_failed(message);
}
inline void device_report(const char* message) { detail::record_device_report(message); }

// Number of times message was reported since the last call (for callers that
// turn reports into failures), then forgets it.
unsigned long long take_device_report_count(const char* message);

}  // namespace tavra::compute

#pragma once
// Device assertions. device_assert ends the process through the fatal path;
// device_report records a message and lets the dispatch go on: the reports are
// counted per device, and each message is logged once with its count when the
// dispatch ends (Device::take_report_count reads the counts). A report made
// outside any dispatch (a host twin) is logged at once.
namespace tavra::compute {

namespace detail {
struct DeviceState;
[[noreturn]] void device_assert_failed(const char* message);
void record_device_report(const char* message);
void flush_device_reports(DeviceState& device);
}  // namespace detail

inline void device_assert(bool condition, const char* message) {
    if (!condition) [[unlikely]]
        detail::device_assert_failed(message);
}
inline void device_report(const char* message) { detail::record_device_report(message); }

}  // namespace tavra::compute

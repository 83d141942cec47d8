#pragma once
// The default logger (spdlog underneath, fmt "{}" placeholders) and the one
// fatal-error path: message, backtrace one frame per line, error log, abort.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "tavra/core/format.h"

namespace tavra {

namespace detail {
void log_info_text(const std::string& text);
void log_warning_text(const std::string& text);
void log_error_text(const std::string& text);
[[noreturn]] void fatal_text(const std::string& text);
}  // namespace detail

template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    detail::log_info_text(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> f, Args&&... args) {
    detail::log_warning_text(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    detail::log_error_text(fmt::format(f, std::forward<Args>(args)...));
}

void log_level_info();
void log_level_warning();
void log_level_error();

// Demangled frames of the calling thread, innermost first, this function excluded.
std::vector<std::string> backtrace();

// Broken invariants only; errors a script can cause are exceptions.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    detail::fatal_text(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavra

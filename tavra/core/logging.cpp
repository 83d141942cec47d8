/*
 * Sends finished message text to one process-wide spdlog logger and implements the fatal path on
 * top of it. The templates in the header do the formatting, so the functions here receive plain
 * text. A fatal error collects the stack through backtrace(), which turns each raw symbol line
 * into a readable frame, then logs and aborts.
 */
#include "tavra/core/logging.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace tavra {

namespace {
// Logs go to standard error so that they never mix with a script's own output.
spdlog::logger& logger() {
    // Built on first use; C++ makes the initialization of a local static thread-safe, so the first
    // log calls may come from several threads at once.
    static const std::shared_ptr<spdlog::logger> instance = [] {
        auto l = spdlog::stderr_color_mt("tavra");
        l->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
        return l;
    }();
    return *instance;
}
}  // namespace

namespace detail {
// The text goes in as an argument, not as the format string, so braces inside a message are
// printed and not parsed.
void log_info_text(const std::string& text) { logger().info("{}", text); }
void log_warning_text(const std::string& text) { logger().warn("{}", text); }
void log_error_text(const std::string& text) { logger().error("{}", text); }

void fatal_text(const std::string& text) {
    std::string message = text;
    const auto frames = backtrace();
    // The frames join the message so that the whole report is one log record, which lines from
    // other threads cannot split.
    for (size_t i = 0; i < frames.size(); i++) message += fmt::format("\n    {:>2} {}", i, frames[i]);
    logger().error("{}", message);
    // abort() runs no destructors or exit handlers, so buffered output has to be flushed first.
    logger().flush();
    std::abort();
}
}  // namespace detail

// The level belongs to the shared logger, so a change applies to all threads. Fatal messages are
// logged as errors and pass at each of these three levels.
void log_level_info() { logger().set_level(spdlog::level::info); }
void log_level_warning() { logger().set_level(spdlog::level::warn); }
void log_level_error() { logger().set_level(spdlog::level::err); }

namespace {
// "binary(mangled+0x1f) [0x...]" -> "demangled+0x1f"
std::string demangle_frame(const char* frame) {
    std::string s{frame};
    const auto open = s.find('(');
    const auto plus = s.find('+', open == std::string::npos ? 0 : open);
    const auto close = s.find(')', open == std::string::npos ? 0 : open);
    // A frame without a symbol name, such as "binary(+0x1f)", has plus == open + 1 and is returned
    // as it came.
    if (open == std::string::npos || plus == std::string::npos || close == std::string::npos || plus <= open + 1)
        return s;
    const std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name{abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                std::free};
    // Names that are not mangled C++ names, such as those of C functions, fail to demangle and
    // keep the raw line.
    if (status != 0 || !name) return s;
    return std::string{name.get()} + s.substr(plus, close - plus);
}
}  // namespace

std::vector<std::string> backtrace() {
    void* addresses[128];
    const int n = ::backtrace(addresses, 128);
    // backtrace_symbols returns a single malloc'ed block holding both the pointers and the
    // strings, so one free releases it; if it returns null, each frame becomes "?".
    std::unique_ptr<char*, void (*)(void*)> symbols{::backtrace_symbols(addresses, n), std::free};
    std::vector<std::string> frames;
    // Frame 0 is this function itself.
    for (int i = 1; i < n; i++) frames.push_back(symbols ? demangle_frame(symbols.get()[i]) : std::string{"?"});
    return frames;
}

}  // namespace tavra

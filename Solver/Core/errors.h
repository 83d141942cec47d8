#pragma once
// The three error tiers of the system:
//  - throw_error: what a script can cause (bad input, bad files, calls out of order);
//    surfaces in Python as RuntimeError.
//  - tavra::fatal: broken internal invariants; message, backtrace, error log, abort.
//  - QLT_ASSERT: debug-only checks.
#include <fmt/format.h>

#include <stdexcept>

#include "tavra/core/logging.h"

namespace qlt {

[[noreturn]] void throw_error_text(const std::string& text);

template <typename... Args>
[[noreturn]] void throw_error(fmt::format_string<Args...> f, Args&&... args) {
    throw_error_text(fmt::format(f, std::forward<Args>(args)...));
}

using tavra::fatal;

}  // namespace qlt

#ifndef NDEBUG
#define QLT_ASSERT(cond)                                                                                 \
    do {                                                                                                 \
        if (!(cond)) ::tavra::fatal("Assertion failed: {} ({}:{})", #cond, __FILE__, __LINE__);          \
    } while (false)
#else
#define QLT_ASSERT(cond) \
    do {                 \
    } while (false)
#endif

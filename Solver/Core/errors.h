#pragma once
// The three error tiers of the system:
//  - throw_error: what a script can cause (bad input, bad files, calls out of order);
//    surfaces in Python as RuntimeError. throw_non_finite is its form for
//    values a step's arithmetic finds out of range.
//  - tavra::fatal: broken internal invariants; message, backtrace, error log, abort.
//  - QLT_ASSERT: debug-only checks.
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#include "tavra/core/logging.h"

namespace qlt {

[[noreturn]] void throw_error_text(const std::string& text);

template <typename... Args>
[[noreturn]] void throw_error(fmt::format_string<Args...> f, Args&&... args) {
    throw_error_text(fmt::format(f, std::forward<Args>(args)...));
}

// A value of a step's arithmetic that is not finite, or whose sum of squares
// overflows single precision. A script can drive a step there (a vertex
// moved a million metres overflows the stretch gradient), so it is the
// script's error: thrown where the value is found, with the first DOF that
// holds it, and turned by the step into a runtime_error naming the step and
// the object after the step has been undone.
class NonFiniteValueError : public std::runtime_error {
public:
    static constexpr uint32_t unknown_dof = UINT32_MAX;
    NonFiniteValueError(const std::string& what, uint32_t dof_index) : std::runtime_error(what), dof(dof_index) {}
    uint32_t dof;
};

template <typename... Args>
[[noreturn]] void throw_non_finite(uint32_t dof, fmt::format_string<Args...> f, Args&&... args) {
    throw NonFiniteValueError(fmt::format(f, std::forward<Args>(args)...), dof);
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

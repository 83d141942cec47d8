#pragma once
// What a number given by a script or a scene file must satisfy, and the
// message that refuses it. The scene file reader and the script setters share
// these, so a value one refuses the other refuses too.
#include <cmath>
#include <string>
#include <string_view>

#include "Solver/Core/errors.h"

namespace qlt::Initializer {

struct Rule {
    bool (*ok)(float);
    const char* requirement;
};
inline constexpr Rule finite{[](float v) { return std::isfinite(v); }, "must be finite"};
inline constexpr Rule positive{[](float v) { return std::isfinite(v) && v > 0.0f; }, "must be positive and finite"};
inline constexpr Rule non_negative{[](float v) { return std::isfinite(v) && v >= 0.0f; },
                                   "must be non-negative and finite"};
inline constexpr Rule non_zero{[](float v) { return std::isfinite(v) && v != 0.0f; }, "must be non-zero and finite"};
// The Lame parameters divide by 1 + nu and 1 - 2 nu.
inline constexpr Rule poisson{[](float v) { return v > -1.0f && v < 0.5f; }, "must lie strictly between -1 and 0.5"};

// "Object 'cloth': d_hat = 0 is refused: it must be positive and finite."
inline std::string refusal(std::string_view object, std::string_view field, float value, const Rule& rule) {
    return fmt::format("Object '{}': {} = {} is refused: it {}.", object, field, value, rule.requirement);
}

inline void require_value(std::string_view object, std::string_view field, float value, const Rule& rule) {
    if (!rule.ok(value)) throw_error_text(refusal(object, field, value, rule));
}

}  // namespace qlt::Initializer

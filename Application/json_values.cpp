/*
 * Looks up one member of a JSON object by name and converts it to a C++ value if its kind fits.
 * The typed getters go through json_find, test the kind, and write the output as their last step,
 * so a false return means the output was not touched.
 */
#include "Application/json_values.h"

namespace qlt {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::optional<element> json_find(const element& object, std::string_view key) {
    // Converting a non-object to dom::object would throw, so the kind is tested first.
    if (object.type() != element_type::OBJECT) return std::nullopt;
    // A linear scan in document order keeps the first of duplicate keys.
    for (const auto field : simdjson::dom::object(object)) {
        if (field.key == key) return field.value;
    }
    return std::nullopt;
}

bool json_is_number(const element& value) {
    const element_type type = value.type();
    return type == element_type::INT64 || type == element_type::UINT64 || type == element_type::DOUBLE;
}

bool json_is_integer(const element& value) {
    const element_type type = value.type();
    return type == element_type::INT64 || type == element_type::UINT64;
}

// 32-bit floats hold integers exactly only up to 2^24: 16777217 becomes 16777216.
float json_to_float(const element& value) {
    switch (value.type()) {
        case element_type::INT64: return static_cast<float>(int64_t(value));
        case element_type::UINT64: return static_cast<float>(uint64_t(value));
        // Reached for reals, and for anything that is not a number, where the conversion throws.
        // Callers check json_is_number first.
        default: return static_cast<float>(double(value));
    }
}

bool json_get_bool(const element& object, std::string_view key, bool& out) {
    const auto value = json_find(object, key);
    if (!value || value->type() != element_type::BOOL) return false;
    out = bool(*value);
    return true;
}

bool json_get_float(const element& object, std::string_view key, float& out) {
    const auto value = json_find(object, key);
    if (!value || !json_is_number(*value)) return false;
    out = json_to_float(*value);
    return true;
}

bool json_get_int(const element& object, std::string_view key, uint32_t& out) {
    const auto value = json_find(object, key);
    if (!value || !json_is_integer(*value)) return false;
    out = value->type() == element_type::INT64 ? static_cast<uint32_t>(int64_t(*value))
                                               : static_cast<uint32_t>(uint64_t(*value));
    return true;
}

bool json_get_string(const element& object, std::string_view key, std::string_view& out) {
    const auto value = json_find(object, key);
    if (!value || value->type() != element_type::STRING) return false;
    // A view into the parsed document, valid no longer than its parser.
    out = std::string_view(*value);
    return true;
}

bool json_get_vec3(const element& object, std::string_view key, float element_default, tavra::float3& out) {
    const auto value = json_find(object, key);
    if (!value || value->type() != element_type::ARRAY) return false;
    const simdjson::dom::array array(*value);
    if (array.size() < 3) return false;
    // Filled as a local so that `out` changes in one step. [1, "x", 3] with a default of 0 gives
    // (1, 0, 3).
    tavra::float3 result{element_default};
    int k = 0;
    for (const element item : array) {
        // Further elements are ignored; the result has three components.
        if (k == 3) break;
        if (json_is_number(item)) result[k] = json_to_float(item);
        ++k;
    }
    out = result;
    return true;
}

}  // namespace qlt

#pragma once
// Typed look-ups in a parsed JSON document. A key names the first member of
// that name in document order, whatever later duplicates say; a value of the
// wrong kind counts as absent and leaves the target unchanged.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavra/core/vector.h"

namespace qlt {

// The first member named `key`; none when `object` is not a JSON object.
std::optional<simdjson::dom::element> json_find(const simdjson::dom::element& object, std::string_view key);

// Reals, negative and non-negative integers are numbers; 2.0 is not an integer.
bool json_is_number(const simdjson::dom::element& value);
bool json_is_integer(const simdjson::dom::element& value);
// A number as a 32-bit float: reals rounded from double, integers from their 64-bit value.
float json_to_float(const simdjson::dom::element& value);

// Each writes `out` and returns true only when the member has the kind:
// bool (true/false only), number, integer (low 32 bits stored, so -1 gives
// 4294967295), string.
bool json_get_bool(const simdjson::dom::element& object, std::string_view key, bool& out);
bool json_get_float(const simdjson::dom::element& object, std::string_view key, float& out);
bool json_get_int(const simdjson::dom::element& object, std::string_view key, uint32_t& out);
bool json_get_string(const simdjson::dom::element& object, std::string_view key, std::string_view& out);
// An array of at least three elements; of those the first three are used,
// each number converted and any other element replaced by `element_default`.
bool json_get_vec3(const simdjson::dom::element& object, std::string_view key, float element_default,
                   tavra::float3& out);

}  // namespace qlt

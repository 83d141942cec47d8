#pragma once
// Pin requests and the scripted default animation of a pin.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavra/core/vector.h"

namespace qlt::Initializer {

// Region methods test the position n normalised to the object's box against
// the request's range r; all comparisons are strict. In the four regions that
// combine Left or Right with Front or Back the z test is the opposite of the
// single-axis one (LeftFront: nz > 1 - r, Front: nz < r): scenes rely on it.
enum class FixedPointsType : uint32_t {
    None = 0,          // rejected
    FromIndices = 1,   // the ids of the selector's index list
    FromFunction = 2,  // every vertex id the selector's function accepts
    Left = 3,          // nx < r
    Right = 4,         // nx > 1 - r
    Front = 5,         // nz < r
    Back = 6,          // nz > 1 - r
    Up = 7,            // ny > 1 - r
    Down = 8,          // ny < r
    LeftUp = 9,
    LeftDown = 10,
    LeftFront = 11,    // nx < r and nz > 1 - r
    LeftBack = 12,     // nx < r and nz < r
    RightUp = 13,
    RightDown = 14,
    RightFront = 15,   // nx > 1 - r and nz > 1 - r
    RightBack = 16,    // nx > 1 - r and nz < r
    FrontUp = 17,
    FrontDown = 18,
    BackUp = 19,
    BackDown = 20,
    All = 21,
};

struct FixedPointDefaultAnimation {
    uint32_t vid = 0;  // object-local id of the pinned vertex
    bool use_translate = false;
    tavra::float3 translate;  // velocity [m/s]
    bool use_scale = false;
    tavra::float3 scale{1.0f, 1.0f, 1.0f};  // per-axis scale reached at t = 1 s, growing linearly from 1 at t = 0
    bool use_rotate = false;
    tavra::float3 rotCenter;  // [m]
    tavra::float3 rotAxis;    // normalised when used
    float rotAngVelDeg = 0.0f;  // [deg/s]
    bool use_setting_position = false;  // carried, not evaluated
    tavra::float3 setting_position;
};

// Non-owning: the index list or function must outlive the pinning call.
using FixedPointSelector =
    std::variant<std::monostate, const std::vector<uint32_t>*, const std::function<bool(uint32_t)>*>;

struct MakeFixedPointsInterface {
    FixedPointsType method = FixedPointsType::All;
    FixedPointDefaultAnimation fixed_info;
    float range = 0.001f;
    FixedPointSelector selector;  // FromIndices and FromFunction only
};

// Exact, case-sensitive names of the methods a script may name; any other
// text names none.
std::optional<FixedPointsType> parse_fixed_method_py(std::string_view name);
// Those names in order, comma-separated, for the messages that refuse a text.
std::string known_fixed_methods();

}  // namespace qlt::Initializer

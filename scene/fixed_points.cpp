/*
 * Turns pin requests into lists of pinned vertices, and those lists into target positions for a
 * given time. A request picks vertices by id, by a selector function or by a region of the mesh's
 * bounding box; all three routes check the animation first and end in pin_vertex, which appends to
 * three parallel lists. The update functions later evaluate each stored animation from the rest
 * pose, so a target depends only on the time passed in and no error builds up from step to step.
 */
#include "scene/fixed_points.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"
#include "scene/world_data.h"
#include "tavra/core/logging.h"
#include "tavra/core/math.h"

namespace qlt::Initializer {

namespace {

// The names a script may use. Both the parser and the list shown in its error message read this
// table, so a new row reaches both. Corner methods that in_region handles but that have no row
// here cannot be reached by name.
constexpr std::array<std::pair<std::string_view, FixedPointsType>, 14> method_names{{
    {"None", FixedPointsType::None},
    {"FromIndices", FixedPointsType::FromIndices},
    {"FromFunction", FixedPointsType::FromFunction},
    {"Left", FixedPointsType::Left},
    {"Right", FixedPointsType::Right},
    {"Front", FixedPointsType::Front},
    {"Back", FixedPointsType::Back},
    {"Up", FixedPointsType::Up},
    {"Down", FixedPointsType::Down},
    {"LeftBack", FixedPointsType::LeftBack},
    {"LeftFront", FixedPointsType::LeftFront},
    {"RightBack", FixedPointsType::RightBack},
    {"RightFront", FixedPointsType::RightFront},
    {"All", FixedPointsType::All},
}};

// Region tests on the normalised position; r is the request's range.
bool in_region(FixedPointsType method, const tavra::float3& n, float r) {
    // n runs from 0 to 1 across the box and the comparisons are strict, so a range of 0 selects
    // nothing on any side. On a mesh 2 m wide, a range of 0.001 takes in the first 2 mm.
    const bool left = n.x < r, right = n.x > 1.0f - r;
    const bool down = n.y < r, up = n.y > 1.0f - r;
    const bool z_low = n.z < r, z_high = n.z > 1.0f - r;
    switch (method) {
        case FixedPointsType::Left: return left;
        case FixedPointsType::Right: return right;
        case FixedPointsType::Front: return z_low;
        case FixedPointsType::Back: return z_high;
        case FixedPointsType::Up: return up;
        case FixedPointsType::Down: return down;
        case FixedPointsType::LeftUp: return left && up;
        case FixedPointsType::LeftDown: return left && down;
        case FixedPointsType::LeftFront: return left && z_high;
        case FixedPointsType::LeftBack: return left && z_low;
        case FixedPointsType::RightUp: return right && up;
        case FixedPointsType::RightDown: return right && down;
        case FixedPointsType::RightFront: return right && z_high;
        case FixedPointsType::RightBack: return right && z_low;
        case FixedPointsType::FrontUp: return z_low && up;
        case FixedPointsType::FrontDown: return z_low && down;
        case FixedPointsType::BackUp: return z_high && up;
        case FixedPointsType::BackDown: return z_high && down;
        case FixedPointsType::All: return true;
        default: break;
    }
    // Reached only with a method that selects by other means or with none at all.
    // add_fixed_point_info sorts those out before it builds the predicate.
    fatal("in_region called with non-region method {}", static_cast<uint32_t>(method));
}

// Scale, then rotation about rotCenter, then translation, all at time t. The
// scale grows linearly from 1 at t = 0, about the object's world origin, so a
// pin starts at its rest position whatever the animation.
tavra::float3 animate(const FixedPointDefaultAnimation& a, const tavra::float3& origin, tavra::float3 x, float t) {
    if (a.use_scale) {
        // Works per axis and is not clamped. A scale of 2 gives a factor of 1.5 at t = 0.5 and 3
        // at t = 2; a scale of 0.5 reaches 0 at t = 2.
        const tavra::float3 factor = tavra::float3{1.0f} + (a.scale - tavra::float3{1.0f}) * t;
        x = origin + (x - origin) * factor;
    }
    if (a.use_rotate) {
        // Degrees per unit of time become radians: 90 at t = 2 gives 180 degrees, about 3.14159.
        const float angle = ((a.rotAngVelDeg * t) / 180.0f) * 3.1415927f;
        // Skipping a zero angle also protects the division below: check_animation lets a zero axis
        // pass when the speed is zero.
        if (angle != 0.0f) {
            // Normalised here, so the axis may be given at any length.
            const tavra::float3 axis = a.rotAxis / tavra::length(a.rotAxis);
            const float c = std::cos(angle), s = std::sin(angle);
            const tavra::float3 d = x - a.rotCenter;
            // c*d + (1 - c)*(a.d)*a + s*(a x d): the rotation about the axis.
            x = d * c + axis * ((1.0f - c) * tavra::dot(axis, d)) + tavra::cross(axis, d) * s + a.rotCenter;
        }
    }
    // Applied last, so the shift is neither scaled nor rotated.
    if (a.use_translate) x = x + a.translate * t;
    return x;
}

}  // namespace

// The match is exact and case-sensitive: \"Left\" is found, \"left\" gives an empty result, and
// the caller decides what error to raise.
std::optional<FixedPointsType> parse_fixed_method_py(std::string_view name) {
    for (const auto& [text, method] : method_names)
        if (text == name) return method;
    return std::nullopt;
}

std::string known_fixed_methods() {
    std::string text;
    for (const auto& [name, method] : method_names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Entry k of the three lists describes the same pin, so they must grow together. The vid in the
// animation passed in is ignored and overwritten in the copy. Nothing looks for an earlier pin of
// the same vertex.
void WorldData::pin_vertex(uint32_t vid, float stiffness, const FixedPointDefaultAnimation& animation) {
    fixed_point_indices.push_back(vid);
    fixed_point_stiffness.push_back(stiffness);
    FixedPointDefaultAnimation entry = animation;
    entry.vid = vid;
    fixed_point_animations.push_back(entry);
}

// Refuses a rotation that animate could not normalise. The test is written as a negation so that a
// NaN length fails too; an axis that is never used, because rotation is off or its speed is zero,
// is let through.
void WorldData::check_animation(const FixedPointDefaultAnimation& animation) const {
    const float axis_length = tavra::length(animation.rotAxis);
    if (animation.use_rotate && animation.rotAngVelDeg != 0.0f && !(axis_length > 0.0f && std::isfinite(axis_length)))
        throw_error("Mesh '{}': pin animation rotates about the axis {}, which has no direction.", model_name,
                    animation.rotAxis);
}

void WorldData::set_pinned_verts_from_indices(const std::vector<uint32_t>& ids, float stiffness,
                                              const FixedPointDefaultAnimation& animation) {
    check_animation(animation);
    // The whole list is checked before the first pin. With ids 0 and 5 on a mesh of 4 vertices the
    // call throws at 5, and vertex 0 is not pinned either.
    for (uint32_t id : ids)
        if (id >= mesh.vertices.size())
            throw_error("Mesh '{}': pinned vertex {} is out of range, the mesh has {} vertices.", model_name, id,
                        mesh.vertices.size());
    for (uint32_t id : ids) pin_vertex(id, stiffness, animation);
}

void WorldData::set_pinned_verts_from_functions(const std::function<bool(uint32_t)>& selector, float stiffness,
                                                const FixedPointDefaultAnimation& animation) {
    check_animation(animation);
    const auto n = static_cast<uint32_t>(mesh.vertices.size());
    // The selector runs once per vertex in ascending order. If it throws midway, the pins made so
    // far remain.
    for (uint32_t i = 0; i < n; ++i)
        if (selector(i)) pin_vertex(i, stiffness, animation);
}

// Pins by position within the bounding box of the stored mesh vertices, before translation,
// rotation and scale. A region such as Left therefore stays with the same vertices however the
// object is turned.
void WorldData::set_pinned_verts_from_norm_position(const std::function<bool(const tavra::float3&)>& predicate,
                                                    float stiffness, const FixedPointDefaultAnimation& animation) {
    check_animation(animation);
    using Box = std::array<tavra::float3, 2>;
    // The starting value for min and max: any real point replaces both corners.
    const Box empty{tavra::float3{std::numeric_limits<float>::max()},
                    tavra::float3{-std::numeric_limits<float>::max()}};
    const auto n = static_cast<uint32_t>(mesh.vertices.size());
    // Min and max give the same box however the vertices are split among threads.
    const Box box = CpuParallel::parallel_for_and_reduce(
        0u, n,
        [&](uint32_t i) {
            const auto& p = mesh.vertices[i];
            const tavra::float3 q{p[0], p[1], p[2]};
            return Box{q, q};
        },
        [](const Box& a, const Box& b) { return Box{tavra::min(a[0], b[0]), tavra::max(a[1], b[1])}; }, empty, 256u);
    // The floor of 1e-4 keeps a flat mesh from dividing by zero. With no extent in y, each vertex
    // gets n.y = 0, so at a range of 0.001 Down takes them all and Up none. In the usual case, x
    // from -1 to 3 puts x = 0 at 0.25.
    const tavra::float3 inv = tavra::float3{1.0f} / tavra::max(tavra::float3{1e-4f}, box[1] - box[0]);
    // Stays serial because pin_vertex appends to shared lists; it also keeps the pins in vertex
    // order.
    for (uint32_t i = 0; i < n; ++i) {
        const auto& p = mesh.vertices[i];
        const tavra::float3 normalized = (tavra::float3{p[0], p[1], p[2]} - box[0]) * inv;
        if (predicate(normalized)) pin_vertex(i, stiffness, animation);
    }
}

void WorldData::add_fixed_point_info(const MakeFixedPointsInterface& request, float stiffness) {
    const auto value = static_cast<uint32_t>(request.method);
    switch (request.method) {
        case FixedPointsType::FromIndices: {
            // get_if yields null when the selector holds something else, and the pointer it holds
            // may itself be null; both are refused. The list is borrowed only for this call.
            const auto* ids = std::get_if<const std::vector<uint32_t>*>(&request.selector);
            if (ids == nullptr || *ids == nullptr)
                throw_error("Mesh '{}': a FromIndices pin request needs an index list.", model_name);
            set_pinned_verts_from_indices(**ids, stiffness, request.fixed_info);
            return;
        }
        case FixedPointsType::FromFunction: {
            const auto* f = std::get_if<const std::function<bool(uint32_t)>*>(&request.selector);
            if (f == nullptr || *f == nullptr)
                throw_error("Mesh '{}': a FromFunction pin request needs a selector function.", model_name);
            set_pinned_verts_from_functions(**f, stiffness, request.fixed_info);
            return;
        }
        default: break;
    }
    // Catches numbers cast into the enum from outside its range, so they end in an error here and
    // not in in_region's fatal.
    if (value == 0 || value > static_cast<uint32_t>(FixedPointsType::All))
        throw_error("Unsupported FixedPointsType {} in provided fix point info.", value);
    const float r = request.range;
    set_pinned_verts_from_norm_position(
        [method = request.method, r](const tavra::float3& n) { return in_region(method, n, r); }, stiffness,
        request.fixed_info);
}

// Writes one world-space target per pin, in pin order, whatever size out had before. A vertex
// pinned twice gets two targets.
void WorldData::update_default_vertex_animations(float t, std::vector<Animation::PerVertexAnimation>& out) const {
    const tavra::float4x4 m = make_model_matrix(translation, rotation, scale);
    out.resize(fixed_point_animations.size());
    for (size_t k = 0; k < fixed_point_animations.size(); ++k) {
        const FixedPointDefaultAnimation& a = fixed_point_animations[k];
        // A mesh reloaded after pinning may have fewer vertices than its pins name.
        if (a.vid >= mesh.vertices.size())
            throw_error("Mesh '{}': pinned vertex {} is out of range, the mesh has {} vertices.", model_name, a.vid,
                        mesh.vertices.size());
        const auto& p = mesh.vertices[a.vid];
        // The 1 in the fourth component makes the matrix apply its translation to the point.
        const tavra::float3 rest = (m * tavra::float4{p[0], p[1], p[2], 1.0f}).xyz();
        out[k] = {a.vid, animate(a, translation, rest, t)};
    }
}

// Treats the object's origin as a point moved by the first pin's animation; later pins have no
// say. Without pins, the target is the object's own translation. Scaling cannot move this point,
// since it is the centre of the scaling.
void WorldData::update_default_body_animations(float t, Animation::PerBodyAnimation& out) const {
    tavra::float3 origin = translation;
    if (!fixed_point_animations.empty()) origin = animate(fixed_point_animations.front(), translation, origin, t);
    out = {registration_id, origin, rotation, tavra::float3{}};
}

}  // namespace qlt::Initializer

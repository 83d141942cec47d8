#pragma once
// The force an object's contacts leave unbalanced at the end of a Newton
// step: for each contact, the gradient of its barrier and friction there minus
// the gradient the step's linearisation predicts, summed per object into a net
// force and a net torque about the object's centre.
//
// A contact's miss moves its vertex alone by little when the object's own
// stiffness spreads it (a landing cloth's misses point every way and cancel),
// but a miss shared by every contact of an object moves the whole object: a
// cloth whose contacts all sit in the stiff stick spring about zero slip is
// one. The net force F moves an object of mass M by about F h^2 / M over the
// step, the net torque T turns it by about T h^2 / (M R^2) (R its radius): a
// step whose sums move no object by a hundredth of the step length, the
// fraction the Newton loop's small step is, leaves nothing that matters.
//
// The sums are fixed point, in 2^-20 of each object's unit, so that they do
// not depend on the order in which the contacts add to them; they are kept
// as unsigned words, whose wrapping sum is the two's complement one.
#include <cmath>
#include <cstdint>

#include "Solver/Core/float_n.h"
#include "tavra/compute.h"

namespace qlt::object_residual {

// One object's scale for the sums: the step-start centre its torque is taken
// about, and the inverses of the force and torque that count as one unit
// (zero for an object that cannot move, whose sums stay zero).
struct ObjectScale {
    tavra::float3 centre;
    float inverse_force_unit = 0.0f;
    float inverse_torque_unit = 0.0f;
};

// Six sums per object: force x, y, z, then torque x, y, z.
inline constexpr uint32_t sums_per_object = 6;
inline constexpr double quanta_per_unit = double(1 << 20);
// Fraction of the step length that the net force or torque may move an object by.
inline constexpr float step_fraction = 0.01f;

// The force unit of an object of mass m over a step of length h.
inline float force_unit(float m, float h) { return step_fraction * m / h; }

// One value in quanta, saturated so that millions of them cannot overflow.
inline int64_t quantize(float value, float inverse_unit) {
    constexpr double limit = double(int64_t(1) << 40);
    const double q = double(value) * double(inverse_unit) * quanta_per_unit;
    return std::llround(q > limit ? limit : (q < -limit ? -limit : q));
}

// Adds the miss `force` acting at `position` to the sums of `object`.
template <typename Sums, typename Scales>
inline void add_miss(Sums& sums, const Scales& scales, uint32_t object, const tavra::float3& position,
                     const tavra::float3& force) {
    const ObjectScale& s = scales[object];
    if (s.inverse_force_unit == 0.0f) return;
    const tavra::float3 torque = tavra::cross(position - s.centre, force);
    const uint32_t base = sums_per_object * object;
    for (uint32_t k = 0; k < 3; ++k) {
        if (const int64_t q = quantize(force[k], s.inverse_force_unit); q != 0)
            tavra::compute::atomic_fetch_add(sums[base + k], uint64_t(q));
        if (const int64_t q = quantize(torque[k], s.inverse_torque_unit); q != 0)
            tavra::compute::atomic_fetch_add(sums[base + 3 + k], uint64_t(q));
    }
}

// Whether the six sums of one object stay within one unit each in length.
inline bool balanced(const uint64_t* sums) {
    const auto length = [](const uint64_t* v) {
        const double a = double(int64_t(v[0])), b = double(int64_t(v[1])), c = double(int64_t(v[2]));
        return std::sqrt(a * a + b * b + c * c);
    };
    return length(sums) <= quanta_per_unit && length(sums + 3) <= quanta_per_unit;
}

}  // namespace qlt::object_residual

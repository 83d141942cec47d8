#pragma once
// The time-of-impact bound one moving pair gives the line search: never later
// than the first time the pair comes within its thickness. Wraps the additive
// CCD loop, which needs three guards to stay conservative:
//  - a pair that starts inside its thickness shell has no shell to approach;
//    it is bounded against half its current distance instead, so it may not
//    get closer than that within the step (the barrier pushes it out);
//  - a loop that runs out of passes reports 0.001 without the time it reached;
//    the first 0.001 of the motion is then searched again on its own, where
//    the same loop moves a thousand times faster, down to 1e-9 of the step,
//    and below that the bound is 0;
//  - a rigid motion (all displacements equal) never changes the distance.
#include "Solver/CollisionDetector/geometry/accd.h"
#include "Solver/Core/float_n.h"

namespace qlt::contact {

inline constexpr uint32_t ccd_prefix_levels = 3;

// start: the four points at the start of the step (point, t0, t1, t2 or
// p0, p1, q0, q1); motion: their displacements over the step. Returns a
// fraction of the step in [0, 1]; 1 when the pair stays out of its shell.
template <typename Tag>
inline float conservative_toi(XMatrix<4, 3> start, XMatrix<4, 3> motion, float thickness) {
    accd::centerize(start);
    accd::centerize(motion);
    const float l = accd::max_relative_u(motion);
    if (l == 0.0f) return 1.0f;
    const float d0 = Tag::eval(start);
    float s = thickness;
    if (!(d0 > s * s)) s = 0.5f * std::sqrt(d0 > 0.0f ? d0 : 0.0f);
    float span = 1.0f;
    for (uint32_t level = 0; level <= ccd_prefix_levels; ++level) {
        const float t = accd::ccd_helper(start, mult(span, motion), span * l, Tag{}, s);
        if (t != accd::detail::exhausted_toi) return t >= 0.0f ? (t < 1.0f ? span * t : span) : 0.0f;
        span *= accd::detail::exhausted_toi;
    }
    return 0.0f;
}

}  // namespace qlt::contact

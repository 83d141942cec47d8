#pragma once
// The time-of-impact bound one moving pair gives the line search: never later
// than the first time the pair comes within its thickness plus min_step_gap.
// Wraps the additive CCD loop, which needs two guards to stay conservative:
//  - a pair that starts inside its thickness shell has no shell to approach;
//    it is bounded against half its current distance instead, so it may not
//    get closer than that within the step (the barrier pushes it out);
//  - a rigid motion (all displacements equal) never changes the distance.
// A loop that runs out of passes returns the time it reached, still a bound.
#include "Solver/CollisionDetector/geometry/accd.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/Core/float_n.h"

namespace qlt::contact {

// No step closes a pair to less than this beyond its thickness. Closer, the
// log barrier finds no direction and drops the pair, so the next Newton step
// no longer sees it and each CCD-clipped step closes it further: a cloth
// pulled over a box's edge was pressed onto it at zero distance that way.
inline constexpr float min_step_gap = 1e-5f;
static_assert(min_step_gap * min_step_gap >= min_direction_distance_squared);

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
    float s = thickness + min_step_gap;
    if (!(d0 > s * s)) s = 0.5f * std::sqrt(d0 > 0.0f ? d0 : 0.0f);
    const float t = accd::ccd_helper(start, motion, l, Tag{}, s);
    return t >= 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
}

}  // namespace qlt::contact

#pragma once
// The time-of-impact bound one moving pair gives the line search. A pair that
// starts outside its thickness keeps part of its gap beyond it (kept_shell),
// so no step brings it within its thickness at any scale, and goes no deeper
// into its barrier's reach than the step's model of the barrier follows it
// (depth_growth). Wraps the additive
// CCD loop, which needs two guards to stay conservative:
//  - a pair that starts inside its thickness shell has no shell to approach;
//    it is bounded against half its current distance instead, so it may not
//    get closer than that within the step (the barrier pushes it out);
//  - a rigid motion (all displacements equal) never changes the distance.
// A loop that runs out of passes returns the time it reached, still a bound.
#include "Solver/CollisionDetector/geometry/accd.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/Core/float_n.h"

namespace qlt::contact {

// Fraction of its gap beyond the thickness that a step leaves a pair.
inline constexpr float kept_gap_fraction = 0.1f;
// The most of its gap a step leaves a pair: a head-on pair keeps over half
// its time to impact, as the loop converges within a hundredth of the
// distance to the shell.
inline constexpr float most_kept_gap_fraction = 0.45f;
// Distance below which the log barrier finds no direction and drops a pair:
// the next Newton step would no longer see it, and each CCD-clipped step
// would close it further (a cloth pulled over a box's edge was pressed onto
// it at zero distance that way). A step keeps a pair of a thinner shell this
// far apart where that leaves it most_kept_gap_fraction of its gap or less.
inline constexpr float min_step_distance = 1e-5f;
static_assert(min_step_distance * min_step_distance >= min_direction_distance_squared);

// Near the edge of its reach a barrier's force grows as the square of the
// depth into the reach, from zero: the step's linearisation about depth d
// predicts the force up to about 2 d, and a pair at the edge or beyond it is
// not in the system the step was solved with at all. A step may take a pair
// to depth_growth times its start depth, or to entry_depth_fraction of the
// reach where that is deeper. Taken deeper in one step, a pair met a force its
// step never saw, and Newton's steps on a square force halve the excess
// depth each: a cloth that slid over a box's edge pressed its edge pairs to
// half the reach and took five more iterations to let them out.
inline constexpr float depth_growth = 2.0f;
inline constexpr float entry_depth_fraction = 0.1f;

// The distance a step from start distance d0 may not cross, for a pair of
// summed offsets `thickness` and barrier reach `reach`: half the distance
// from inside the thickness; from outside, the thickness plus a tenth of the
// gap, or min_step_distance where that lies within most_kept_gap_fraction of
// the gap, and no less than the depth the barrier's model reaches (above).
inline float kept_shell(float d0, float thickness, float reach = 0.0f) {
    if (!(d0 > thickness)) return 0.5f * d0;
    const float gap = d0 - thickness;
    const float relative = thickness + kept_gap_fraction * gap, most = thickness + most_kept_gap_fraction * gap;
    const float floor = min_step_distance < most ? min_step_distance : most;
    const float kept = relative > floor ? relative : floor;
    const float depth = thickness + reach - d0;  // into the reach; negative beyond it
    const float grown = depth_growth * depth, entry = entry_depth_fraction * reach;
    const float modelled = thickness + reach - (grown > entry ? grown : entry);
    return modelled > kept ? modelled : kept;
}

// start: the four points at the start of the step (point, t0, t1, t2 or
// p0, p1, q0, q1); motion: their displacements over the step. Returns a
// fraction of the step in [0, 1]; 1 when the pair stays out of its shell.
template <typename Tag>
inline float conservative_toi(XMatrix<4, 3> start, XMatrix<4, 3> motion, float thickness, float reach = 0.0f) {
    accd::centerize(start);
    accd::centerize(motion);
    const float l = accd::max_relative_u(motion);
    if (l == 0.0f) return 1.0f;
    const tavra::float3 v0 = Tag::closest_vector(start);
    const float d0 = tavra::dot(v0, v0);  // Tag::eval(start)
    const float s = kept_shell(std::sqrt(d0 > 0.0f ? d0 : 0.0f), thickness, reach);
    const float t = accd::ccd_helper(start, motion, l, Tag{}, s, v0);
    return t >= 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
}

}  // namespace qlt::contact

#pragma once
// The slot weights of the closest points of a point-triangle or edge-edge
// pair's primitives, found as the proximity query finds them, in the layout
// of CollisionPairTemplate::get_weight (side A's weights positive).
#include <array>
#include <cstdint>

#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/Core/collision_pair.h"

namespace qlt::contact {

// type is CollisionPair::PT (p, t0, t1, t2) or CollisionPair::EE (p0, p1, q0,
// q1); other types keep the weights their coefficients in `pair` give.
inline tavra::float4 closest_point_weight(CollisionPair::CollisionPairTemplate pair, const tavra::float3& x0,
                                          const tavra::float3& x1, const tavra::float3& x2, const tavra::float3& x3) {
    if (pair.get_collision_type() == CollisionPair::PT) {
        const tavra::float3 w = distance::point_triangle_distance_coeff_unclassified(x0, x1, x2, x3);
        pair.coeffs.z = w.x;
        pair.coeffs.w = w.y;
    } else if (pair.get_collision_type() == CollisionPair::EE) {
        const tavra::float4 w = distance::edge_edge_distance_coeff_unclassified(x0, x1, x2, x3);
        pair.coeffs.z = w.x;
        pair.coeffs.w = w.z;
    }
    return pair.get_weight();
}

// The same for a pair of type `type` known only by its four positions.
inline tavra::float4 closest_point_weight(uint32_t type, const std::array<tavra::float3, 4>& x) {
    CollisionPair::CollisionPairTemplate pair{};
    pair.set_collision_type(type);
    return closest_point_weight(pair, x[0], x[1], x[2], x[3]);
}

}  // namespace qlt::contact

#pragma once
// Line drawing of the last untangling pass for a viewer: one segment per PRP
// response pair, between the two points the pair connects, and the
// intersection curves of the contours being processed, as segments between
// adjacent EF pairs. Reads host records only.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt {

using CurvePoint = std::array<float, 3>;
using CurveEdge = std::array<uint32_t, 2>;

// Non-negative weights of the pair's four slots, by type: point-triangle
// (1, |a|, |b|, |a + b - 1|), edge-edge (|a|, |1 - a|, |b|, |b - 1|),
// point-point (1, 0, 1, 0), point-edge (1, 0, |a|, |b|), zeros otherwise.
// Side A is the weighted sum of its slots' positions, side B likewise.
inline tavra::float4 response_pair_weights(const CollisionPair::CollisionPairTemplate& pair) {
    const tavra::float4 w = pair.get_weight();
    return {std::abs(w.x), std::abs(w.y), std::abs(w.z), std::abs(w.w)};
}

// The two points a point-triangle or edge-edge response pair connects, from
// per-vertex positions x; both at the origin for any other type.
inline std::array<CurvePoint, 2> response_pair_points(const CollisionPair::CollisionPairTemplate& pair,
                                                      const std::vector<tavra::float3>& x) {
    const uint32_t type = pair.get_collision_type();
    std::array<CurvePoint, 2> ab{};
    if (type != CollisionPair::PT && type != CollisionPair::EE) return ab;
    const tavra::float4 w = response_pair_weights(pair);
    const tavra::uint4 k = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    const float weights[4] = {w.x, w.y, w.z, w.w};
    const uint32_t ids[4] = {k.x, k.y, k.z, k.w};
    const uint32_t first_b = type == CollisionPair::PT ? 1 : 2;
    for (uint32_t s = 0; s < 4; s++) {
        CurvePoint& p = ab[s < first_b ? 0 : 1];
        for (uint32_t c = 0; c < 3; c++) p[c] += weights[s] * x[ids[s]][c];
    }
    return ab;
}

// Colours of the drawing: the palette of contours and response-pair classes,
// black for a response pair already closer than its contact offsets, grey for
// curves of pairs without contour indices.
inline constexpr std::array<CurvePoint, 10> curve_palette{{{1.0f, 0.0f, 0.0f},
                                                           {0.0f, 1.0f, 0.0f},
                                                           {0.0f, 0.0f, 1.0f},
                                                           {1.0f, 1.0f, 0.0f},
                                                           {1.0f, 0.0f, 1.0f},
                                                           {0.0f, 1.0f, 1.0f},
                                                           {1.0f, 0.5f, 0.0f},
                                                           {0.5f, 0.0f, 1.0f},
                                                           {0.0f, 0.5f, 1.0f},
                                                           {0.5f, 1.0f, 0.0f}}};
inline constexpr CurvePoint curve_black{0.0f, 0.0f, 0.0f};
inline constexpr CurvePoint curve_grey{0.8f, 0.8f, 0.8f};

// Empties the three lists, then appends, in this order:
//  - per response pair: its two points (current positions sa_x), one edge
//    between them, black when they are closer than the contact offsets of
//    slots 0 and 2 plus 1e-6, else the palette colour of its index record;
//  - when EF pairs exist: one vertex per pair (its point on the edge), and for
//    every pair of a contour below untangling_process_contours_count an edge
//    to each adjacent pair (so every segment twice), or to itself, with one
//    info line, when it has none; palette colour of the contour.
// Edges index vertices; colours has one entry per edge. Lists shorter than the
// records they describe, and adjacency entries not below the EF count, are a
// broken record and fatal.
void get_intersection_curve_data(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                                 std::vector<CurvePoint>& colors, const UntanglingData<std::vector>& untangling,
                                 const CollisionData<std::vector>& collision, const SimulationData<std::vector>& sim);

}  // namespace qlt

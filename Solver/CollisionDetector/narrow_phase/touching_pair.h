#pragma once
// A CCD bound of 0 means some candidate pair started the step touching: at
// zero distance the barrier has no direction to push along, so the pair never
// separates and the step can never move. This finds that pair, on the host,
// by the same decisions the CCD queries take, so the caller can name it.
#include <cstdint>
#include <optional>
#include <vector>

#include "Solver/Core/vertex_property.h"
#include "tavra/compute.h"

namespace qlt::contact {

struct TouchingPair {
    bool edge_edge = false;  // false: a = vertex, b = face; true: a and b are edges (global ids)
    uint32_t a = 0;
    uint32_t b = 0;
};

// list_vf / list_ee: the broad-phase lists the bound read, with their counts;
// start / end: the positions at the start and the end of the bounded move.
// Of several such pairs, the smallest (kind, a, b), VF pairs first.
std::optional<TouchingPair> find_touching_pair(const std::vector<uint32_t>& list_vf, uint32_t count_vf,
                                               const std::vector<uint32_t>& list_ee, uint32_t count_ee,
                                               const std::vector<tavra::float3>& start,
                                               const std::vector<tavra::float3>& end,
                                               const std::vector<tavra::uint3>& faces,
                                               const std::vector<tavra::uint2>& edges,
                                               const std::vector<VertexProperty>& properties,
                                               const std::vector<float>& offsets);

}  // namespace qlt::contact

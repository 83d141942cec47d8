#pragma once
// A hit record with only its type and primitives set, for the PRP tests.
#include <cstdint>

#include "Solver/CollisionDetector/geometry/ray_casting.h"

namespace qlt {

inline RayCasting::HitInfo prp_test_hit(int32_t type, uint32_t src, uint32_t dst) {
    RayCasting::HitInfo h{};
    h.type = type;
    h.src_id = src;
    h.dst_id = dst;
    return h;
}

}  // namespace qlt

#pragma once

// Axis-aligned boxes in three forms: the host AABB, the kernel box held in an
// XMatrix<2,3> (vec[0] minimum corner, vec[1] maximum corner), and the packed
// LBVH node box of two float4 that carries one extra scalar in each w.

#include <array>
#include <cstdint>

#include "Solver/Core/float_n.h"
#include "tavra/compute.h"

namespace qlt {

inline XMatrix<2, 3> makeFloat2x3(const tavra::float3& a, const tavra::float3& b) { return XMatrix<2, 3>{{a, b}}; }

struct AABB {
    tavra::float3 min;  // minimum corner
    tavra::float3 max;  // maximum corner

    // Union; each component keeps this box's value unless the other's is
    // strictly smaller (min) or strictly larger (max).
    AABB operator+(const AABB& other) const {
        AABB result;
        for (int k = 0; k < 3; ++k) {
            result.min[k] = other.min[k] < min[k] ? other.min[k] : min[k];
            result.max[k] = max[k] < other.max[k] ? other.max[k] : max[k];
        }
        return result;
    }

    // Kernel boxes of two, three and four points.
    static XMatrix<2, 3> make_aabb(const tavra::float3& p0, const tavra::float3& p1) {
        return makeFloat2x3(tavra::min(p0, p1), tavra::max(p0, p1));
    }
    static XMatrix<2, 3> make_aabb(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& p2) {
        return makeFloat2x3(tavra::min(p0, tavra::min(p1, p2)), tavra::max(p0, tavra::max(p1, p2)));
    }
    static XMatrix<2, 3> make_aabb(const tavra::float3& p0, const tavra::float3& p1, const tavra::float3& p2,
                                   const tavra::float3& p3) {
        return makeFloat2x3(tavra::min(tavra::min(p0, p1), tavra::min(p2, p3)),
                            tavra::max(tavra::max(p0, p1), tavra::max(p2, p3)));
    }

    static XMatrix<2, 3> add_aabb(const XMatrix<2, 3>& a, const XMatrix<2, 3>& b) {
        return makeFloat2x3(tavra::min(a.vec[0], b.vec[0]), tavra::max(a.vec[1], b.vec[1]));
    }

    // Grows the box by t on every side (a negative t shrinks it).
    static XMatrix<2, 3> add_thickness(const XMatrix<2, 3>& box, float t) {
        return makeFloat2x3(box.vec[0] - t, box.vec[1] + t);
    }
};

static_assert(sizeof(AABB) == 32 && alignof(AABB) == 16, "AABB: two 16-byte float3 corners");

// Packed node box: p[0] = (min, s0), p[1] = (max, s1).
inline std::array<tavra::float4, 2> make_compressed_aabb(const XMatrix<2, 3>& box, float s0, float s1) {
    return {tavra::make_float4(box.vec[0], s0), tavra::make_float4(box.vec[1], s1)};
}

inline XMatrix<2, 3> extract_aabb(const std::array<tavra::float4, 2>& packed) {
    return makeFloat2x3(tavra::make_float3(packed[0]), tavra::make_float3(packed[1]));
}

// The identity of box union for coordinates within ±1e8: inverted corners.
inline std::array<tavra::float4, 2> make_default_compressed_aabb() {
    return {tavra::make_float4(1e8f, 1e8f, 1e8f, 0.f), tavra::make_float4(-1e8f, -1e8f, -1e8f, 0.f)};
}

static_assert(sizeof(std::array<tavra::float4, 2>) == 32 && alignof(std::array<tavra::float4, 2>) == 16,
              "packed node box: two float4, one LBVH node per 32 bytes");

// Merges `box` into element `index` of a box buffer with per-component atomic
// minimum on the minimum corner, then maximum on the maximum corner; blocks of
// a reduction may merge into one element concurrently in any order.
inline void atomic_add_aabb(tavra::compute::BufferView<XMatrix<2, 3>> boxes, uint32_t index, const XMatrix<2, 3>& box) {
    XMatrix<2, 3>& target = boxes[index];
    for (int k = 0; k < 3; ++k) tavra::compute::atomic_fetch_min(target.vec[0][k], box.vec[0][k]);
    for (int k = 0; k < 3; ++k) tavra::compute::atomic_fetch_max(target.vec[1][k], box.vec[1][k]);
}

}  // namespace qlt

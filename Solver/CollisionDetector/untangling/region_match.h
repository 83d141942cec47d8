#pragma once
// Whether two mesh elements lie on opposite sides of one intersection contour,
// from the per-element region lists of the untangling pass. A region key is
// 2 x contour + side, so a key and the key with its lowest bit inverted name
// the two sides of one contour.
//
// Region lists are packed index lists, one per element kind, offsets first:
// words 0 .. n-1 give element k's first key position in the same list, word n
// the list's length, keys follow element by element (word 0 is n + 1). A list
// is read only when it covers its elements; an empty list stands for a kind
// that has no region list this pass, and all its elements then have no keys.
//
// One function over value types, so kernels (buffer views) and host code
// (vectors) share it.
#include <cstdint>

#include "Solver/Core/collision_pair.h"
#include "tavra/core/vector.h"

namespace qlt {

// Which lists a pair's two elements are looked up in.
enum class RegionMatchTypeInput : uint32_t {
    VertexFace = 0,       // pair.x a vertex, pair.y a face
    EdgeEdge = 1,         // both edges
    ByCollisionType = 2,  // by the contact pair's type: PT as VertexFace, EE as EdgeEdge, others have no keys
};

// Results of fn_is_matched_invalid_region; callers compare with
// region_matched only.
inline constexpr uint32_t region_no_keys = 0;    // neither element has a key (or the type is not handled)
inline constexpr uint32_t region_matched = 1;    // opposite sides of one contour
inline constexpr uint32_t region_unmatched = 2;  // keys on one or both, but no opposite pair

namespace region_match_detail {

// [begin, end) of element k's keys in the list.
template <typename List>
tavra::uint2 key_range(const List& list, uint32_t k) {
    if (list.size() == 0) return {0u, 0u};
    return {list[k], list[k + 1]};
}

// Some key of a's range equals a key of b's range with its lowest bit inverted.
template <typename List>
bool has_opposite_keys(const List& a, const List& b, tavra::uint2 range_a, tavra::uint2 range_b) {
    for (uint32_t i = range_a.x; i < range_a.y; ++i) {
        const uint32_t key = a[i];
        for (uint32_t j = range_b.x; j < range_b.y; ++j)
            if (key == (b[j] ^ 1u)) return true;
    }
    return false;
}

template <typename List>
uint32_t match_elements(const List& a, const List& b, tavra::uint2 pair) {
    const tavra::uint2 range_a = key_range(a, pair.x), range_b = key_range(b, pair.y);
    const bool keys_a = range_a.y != range_a.x, keys_b = range_b.y != range_b.x;
    if (!keys_a && !keys_b) return region_no_keys;
    return keys_a && keys_b && has_opposite_keys(a, b, range_a, range_b) ? region_matched : region_unmatched;
}

}  // namespace region_match_detail

// Costs at most (keys of the first) x (keys of the second) comparisons; the
// lists are unsorted. The relation is symmetric in the two elements.
// collision_type is read only by ByCollisionType.
template <RegionMatchTypeInput T, typename List>
uint32_t fn_is_matched_invalid_region(const List& vert_lists, const List& edge_lists, const List& face_lists,
                                      const tavra::uint2& pair, uint32_t collision_type) {
    using namespace region_match_detail;
    if constexpr (T == RegionMatchTypeInput::VertexFace) {
        return match_elements(vert_lists, face_lists, pair);
    } else if constexpr (T == RegionMatchTypeInput::EdgeEdge) {
        return match_elements(edge_lists, edge_lists, pair);
    } else {
        if (collision_type == CollisionPair::PT) return match_elements(vert_lists, face_lists, pair);
        if (collision_type == CollisionPair::EE) return match_elements(edge_lists, edge_lists, pair);
        return region_no_keys;
    }
}

}  // namespace qlt

#pragma once
// The block of a block-form kernel and its cooperative primitives. A block kernel
// runs once per block of 256 lanes and keeps the per-lane values of a phase in
// lane arrays; a warp is the 32-lane slice [32w, 32w + 32). The primitives read
// the block's active lanes only (lanes whose thread index is below the dispatch
// size), so the partial last block of a dispatch scans and reduces over the
// threads that exist. Each call is one complete block- or warp-wide step: the
// phases a GPU separates with barriers are the loops inside the call.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "tavra/core/logging.h"
#include "tavra/core/vector.h"

namespace tavra::compute {

inline constexpr uint block_size = 256;
inline constexpr uint warp_size = 32;
inline constexpr uint warps_per_block = block_size / warp_size;

// Per-lane storage of a block ("shared memory" of one value per lane).
template <typename T>
using LaneArray = std::array<T, block_size>;

struct Plus {
    template <typename T>
    T operator()(const T& a, const T& b) const {
        return a + b;
    }
};

namespace detail {
// Combination of 1 to 32 warp lanes as a shuffle-down tree (lane l with lane
// l + half), so the result depends only on the values and the lane count.
template <typename T, typename Op>
T warp_tree_reduce(std::span<const T> lanes, Op op) {
    if (lanes.empty() || lanes.size() > warp_size)
        tavra::fatal("Warp reduction over {} lanes (1 to {} expected)", lanes.size(), warp_size);
    std::array<T, warp_size> v;
    uint n = uint(lanes.size());
    for (uint i = 0; i < n; ++i) v[i] = lanes[i];
    while (n > 1) {
        const uint half = (n + 1) / 2;
        for (uint i = 0; i + half < n; ++i) v[i] = op(v[i], v[i + half]);
        n = half;
    }
    return v[0];
}

// Exclusive scan of lanes [0, n): out[l] = identity op in[0] op ... op in[l - 1];
// returns the combination of all n. out may alias in.
template <typename T, typename Op>
T exclusive_scan(const T* in, T* out, uint n, Op op, T identity) {
    T running = identity;
    for (uint l = 0; l < n; ++l) {
        const T v = in[l];
        out[l] = running;
        running = op(running, v);
    }
    return running;
}

// Block reduction of lanes [0, active_lanes): each warp as a tree, then the
// per-warp partials (in warp order) once more with the same tree.
template <typename T, typename Op>
T block_tree_reduce(const T* lanes, uint active_lanes, Op op) {
    if (active_lanes == 0 || active_lanes > block_size)
        tavra::fatal("Block reduction over {} active lanes (1 to {} expected)", active_lanes, block_size);
    std::array<T, warps_per_block> partials;
    const uint warps = (active_lanes + warp_size - 1) / warp_size;
    for (uint w = 0; w < warps; ++w) {
        const uint first = w * warp_size;
        partials[w] = warp_tree_reduce(std::span<const T>(lanes + first, std::min(warp_size, active_lanes - first)), op);
    }
    return warp_tree_reduce(std::span<const T>(partials.data(), warps), op);
}
}  // namespace detail

struct BlockContext {
    uint block_id;      // first_tid / 256
    uint first_tid;     // thread index of lane 0
    uint active_lanes;  // lanes whose thread index is below the dispatch size
    uint dispatch_size;

    template <typename F>
    void for_each_lane(F&& f) const {
        for (uint lane = 0; lane < active_lanes; lane++) f(lane, first_tid + lane);
    }

    // Warps holding at least one active lane, and the active lanes of warp w.
    uint active_warps() const { return (active_lanes + warp_size - 1) / warp_size; }
    uint active_lanes_of_warp(uint w) const {
        check_warp(w);
        return std::min(warp_size, active_lanes - w * warp_size);
    }

    // Lane read (shuffle): the value that lane src_lane of the warp of `lane`
    // holds in values.
    template <typename T>
    const T& warp_read(const LaneArray<T>& values, uint lane, uint src_lane) const {
        const uint from = lane / warp_size * warp_size + src_lane;
        if (src_lane >= warp_size || lane >= active_lanes || from >= active_lanes)
            tavra::fatal("Warp read of lane {} from lane {}: block {} has {} active lanes", lane, src_lane, block_id,
                         active_lanes);
        return values[from];
    }

    // Exclusive scan over the active lanes of warp w: prefixes[l] combines the
    // warp's lanes before l; returns the warp's combination. Other lanes of
    // prefixes are left untouched; prefixes may alias values.
    template <typename T, typename Op = Plus>
    T warp_scan_exclusive(uint w, const LaneArray<T>& values, LaneArray<T>& prefixes, Op op = {},
                          T identity = T{}) const {
        const uint n = active_lanes_of_warp(w);
        return detail::exclusive_scan(values.data() + w * warp_size, prefixes.data() + w * warp_size, n, op,
                                      identity);
    }
    // The same over every active warp; warp_totals[w] receives warp w's combination.
    template <typename T, typename Op = Plus>
    void warp_scan_exclusive_all(const LaneArray<T>& values, LaneArray<T>& prefixes,
                                 std::array<T, warps_per_block>& warp_totals, Op op = {}, T identity = T{}) const {
        for (uint w = 0; w < active_warps(); ++w) warp_totals[w] = warp_scan_exclusive(w, values, prefixes, op, identity);
    }
    // Exclusive scan over the block's active lanes; returns the block's combination.
    template <typename T, typename Op = Plus>
    T block_scan_exclusive(const LaneArray<T>& values, LaneArray<T>& prefixes, Op op = {}, T identity = T{}) const {
        check_active();
        return detail::exclusive_scan(values.data(), prefixes.data(), active_lanes, op, identity);
    }

    // Reductions as a shuffle-down tree per warp, then over the warp partials.
    template <typename T, typename Op = Plus>
    T warp_reduce(uint w, const LaneArray<T>& values, Op op = {}) const {
        const uint n = active_lanes_of_warp(w);
        return detail::warp_tree_reduce(std::span<const T>(values.data() + w * warp_size, n), op);
    }
    template <typename T, typename Op = Plus>
    T block_reduce(const LaneArray<T>& values, Op op = {}) const {
        return detail::block_tree_reduce(values.data(), active_lanes, op);
    }

private:
    void check_active() const {
        if (active_lanes == 0 || active_lanes > block_size)
            tavra::fatal("Block {} has {} active lanes (1 to {} expected)", block_id, active_lanes, block_size);
    }
    void check_warp(uint w) const {
        check_active();
        if (w >= active_warps())
            tavra::fatal("Warp {} of block {} has no active lane ({} active lanes)", w, block_id, active_lanes);
    }
};

}  // namespace tavra::compute

#pragma once
// The union-find over the compact hits of one batched evaluation: every hit
// starts as its own root, the union kernels hook the larger of two roots
// under the smaller with an atomic minimum, the parent pass points every hit
// at its root, and the convergence check turns an iteration without change
// into the converged flag, after which the union kernels and the parent pass
// do nothing. Parents only ever decrease, so every chain ends at a root and,
// once converged, the root of a component is its smallest hit index whatever
// the thread order.
//
// Root walks read parents that other threads lower at the same time: every
// read beside those atomics is a relaxed atomic load. A parent outside the
// hit range (a broken table) ends a walk at that value: no union hooks it and
// the root-statistics kernels report it through their error flag.
#include <cstdint>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"

namespace qlt {

template <typename Parent>
inline void prp_cc_parent_init_element(uint32_t i, const Parent& parent, uint32_t count) {
    if (i < count) prp_at(parent, i) = i;
}

// The root of hit a, or the first parent at or above count on its chain.
template <typename Parent>
inline uint32_t prp_cc_find_root(const Parent& parent, uint32_t a, uint32_t count) {
    uint32_t x = a;
    while (x < count) {
        const uint32_t p = tavra::compute::atomic_load(prp_at(parent, x));
        if (p == x) break;
        x = p;
    }
    return x;
}

template <typename Parent, typename Converged>
inline void prp_cc_parent_pass_element(uint32_t i, const Parent& parent, const Converged& converged, uint32_t count) {
    using namespace tavra::compute;
    if (i >= count || atomic_load(converged[0]) != 0) return;
    atomic_store(prp_at(parent, i), prp_cc_find_root(parent, atomic_load(prp_at(parent, i)), count));
}

// One thread: an iteration without change sets converged; changed is cleared
// for the next iteration either way.
template <typename Changed, typename Converged>
inline void prp_cc_convergence_check_element(const Changed& changed, const Converged& converged) {
    if (changed[0] == 0) converged[0] = 1;
    changed[0] = 0;
}

// Joins the components of hits a and b: the larger root is hooked under the
// smaller; changed[0] becomes 1 when that lowered a parent. A hook that loses
// to a smaller value another thread wrote reports nothing; the next
// iteration finds the pair apart again.
template <typename Parent, typename Changed>
inline void cc_union_hits(const Parent& parent, const Changed& changed, uint32_t a, uint32_t b, uint32_t count) {
    using namespace tavra::compute;
    const uint32_t ra = prp_cc_find_root(parent, a, count), rb = prp_cc_find_root(parent, b, count);
    if (ra == rb || ra >= count || rb >= count) return;
    const uint32_t hi = ra > rb ? ra : rb, lo = ra > rb ? rb : ra;
    if (atomic_fetch_min(parent[hi], lo) > lo) atomic_exchange(changed[0], 1u);
}

// Host twins over host lists.
void host_cc_parent_init(std::span<uint32_t> parent, uint32_t count);
void host_cc_parent_pass(std::span<uint32_t> parent, std::span<const uint32_t> converged, uint32_t count);
void host_cc_convergence_check(std::span<uint32_t> changed, std::span<uint32_t> converged);

}  // namespace qlt

/*
 * Compacts matching indices in two parallel passes: a count sizes the result, then a prefix scan
 * gives each match its slot.
 */
#include "Solver/SimulationCore/resize_helpers.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt::Initializer {

std::vector<uint32_t> fn_get_active_indices(const std::function<bool(uint32_t)>& predicate, uint32_t n) {
    const uint32_t count =
        CpuParallel::parallel_for_and_reduce_sum(0, n, [&](uint32_t i) { return predicate(i) ? 1u : 0u; });
    std::vector<uint32_t> active(count);
    uint32_t* out = active.data();
    CpuParallel::parallel_for_and_scan(
        0u, n, [&](uint32_t i) { return predicate(i) ? 1u : 0u; },
        [out](uint32_t i, uint32_t running, uint32_t own) {
            // running already includes this index's own 1, so matches at 1 and 3 see 1 and 2 and
            // fill slots 0 and 1.
            if (own) out[running - 1] = i;
        },
        0u);
    return active;
}

}  // namespace qlt::Initializer

/*
 * Runs the union-find steps on the CPU: initialisation and parent pass as parallel loops over the
 * hits, the convergence check as one plain call.
 */
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_union_find.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void host_cc_parent_init(std::span<uint32_t> parent, uint32_t count) {
    CpuParallel::parallel_for(0, count, [&](uint32_t i) { prp_cc_parent_init_element(i, parent, count); });
}

void host_cc_parent_pass(std::span<uint32_t> parent, std::span<const uint32_t> converged, uint32_t count) {
    CpuParallel::parallel_for(0, count, [&](uint32_t i) { prp_cc_parent_pass_element(i, parent, converged, count); });
}

// Sets converged but never clears it, so the caller must zero it before a new run.
void host_cc_convergence_check(std::span<uint32_t> changed, std::span<uint32_t> converged) {
    prp_cc_convergence_check_element(changed, converged);
}

}  // namespace qlt

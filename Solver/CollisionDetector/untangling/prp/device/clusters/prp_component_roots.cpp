/*
 * Runs the reset, statistics and numbering of the component records on the host, in that order,
 * through the element functions the kernels use.
 */
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_roots.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void host_root_stats_reset(const PrpRootStatsResetArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.count, [&](uint32_t i) { prp_root_stats_reset_element(i, a); });
}

void host_root_stats(const PrpRootStatsKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_root_stats_element(i, a); });
}

// Numbers come from a shared atomic counter, so which root gets which depends on thread order.
void host_root_dense_id(const PrpRootDenseIdArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_root_dense_id_element(i, a); });
}

}  // namespace qlt

/*
 * Runs the choice of one component per task on the host, with one parallel loop per step over
 * hits, roots or tasks. The element functions are shared with the kernels, and their atomic minima
 * and maxima make the choice independent of thread order.
 */
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_selection.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void host_task_selection_reset(const PrpTaskSelectionResetKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.n, [&](uint32_t t) { prp_task_selection_reset_element(t, a); });
}

void host_coverage_mask(const PrpCoverageMaskKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_coverage_mask_element(i, a); });
}

// Reads the mask of the current chunk, so it must run before that mask is cleared for the next
// one.
void host_root_coverage_count(const PrpRootCoverageCountArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_root_coverage_count_element(i, a); });
}

void host_root_canonical_key(const PrpRootCanonicalKeyArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_root_canonical_key_element(i, a); });
}

void host_component_selection(const PrpComponentSelectionKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_component_selection_element(i, a); });
}

// A task without a valid component keeps H as its root and gets distance 0.
void host_task_component_stats(const PrpTaskComponentStatsKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.n, [&](uint32_t t) { prp_task_component_stats_element(t, a); });
}

void host_flag_selected_hits(const PrpFlagSelectedHitsArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t i) { prp_flag_selected_hits_element(i, a); });
}

}  // namespace qlt

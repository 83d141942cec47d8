/*
 * Resets and fills the per-task summaries on CPU threads; the reset must come first, because
 * accumulation only adds to or widens what a record holds.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_combo_summary.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void host_reset_combo_summary(std::span<PRPDeviceComboSummary> summaries, uint32_t n) {
    CpuParallel::parallel_for(0, n, [&](uint32_t i) { prp_reset_combo_summary_element(i, summaries, n); });
}

void host_combo_summary(const PrpComboSummaryKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.count, [&](uint32_t i) { prp_combo_summary_element(i, a); });
}

}  // namespace qlt

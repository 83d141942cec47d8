/*
 * Builds the kernels that compact kept hits and summarise hits per task, and runs the same
 * compaction element function in a CPU loop for the host.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_hit_compaction.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_combo_summary.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void DevicePRPPrecomputeShaders::compile_hit_compaction(AsyncCompiler& compiler) {
    shader_compact_valid_hits = compiler.compile_named(
        "prp_compact_valid_hits", [](uint32_t i, const PrpCompactValidHitsKernelArguments<PrpDeviceView>& a) {
            prp_compact_valid_hits_element(i, a);
        });
    shader_reset_combo_summary = compiler.compile_named(
        "prp_reset_combo_summary", [](uint32_t i, PrpDeviceView<PRPDeviceComboSummary> summaries, uint32_t n) {
            prp_reset_combo_summary_element(i, summaries, n);
        });
    shader_combo_summary = compiler.compile_named(
        "prp_combo_summary",
        [](uint32_t i, const PrpComboSummaryKernelArguments<PrpDeviceView>& a) { prp_combo_summary_element(i, a); });
}

// The caller zeroes slot_counter[0] beforehand and compares it with the output capacity
// afterwards: 5 kept hits with room for 3 leave the counter at 5 and three hits written, in an
// order that depends on the threads.
void host_compact_valid_hits(const PrpCompactValidHitsKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.count, [&](uint32_t i) { prp_compact_valid_hits_element(i, a); });
}

}  // namespace qlt

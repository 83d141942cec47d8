/*
 * Compiles the kernels that group hits into components and choose one component per task. Each
 * lambda only forwards its arguments to an element function, and from the root records on the host
 * twins call the same functions, so a changed rule reaches both. Later kernels read what earlier
 * ones wrote: parents, then root records and dense numbers, then coverage and keys, then the
 * choice and the hit flags.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"

namespace qlt {

void DevicePRPPrecomputeShaders::compile_cluster_culling(AsyncCompiler& compiler) {
    shader_cc_parent_init = compiler.compile_named(
        "prp_cc_parent_init",
        [](uint32_t i, View<uint32_t> parent, uint32_t count) { prp_cc_parent_init_element(i, parent, count); });
    shader_cc_parent_pass = compiler.compile_named(
        "prp_cc_parent_pass", [](uint32_t i, View<uint32_t> parent, View<const uint32_t> converged, uint32_t count) {
            prp_cc_parent_pass_element(i, parent, converged, count);
        });
    // The thread index is ignored, since the outcome concerns the whole pass and not one element.
    shader_cc_convergence_check = compiler.compile_named(
        "prp_cc_convergence_check", [](uint32_t, View<uint32_t> changed, View<uint32_t> converged) {
            prp_cc_convergence_check_element(changed, converged);
        });
    shader_root_stats_reset = compiler.compile_named(
        "prp_root_stats_reset", [](uint32_t i, const PrpRootStatsResetArguments<PrpDeviceView>& a) {
            prp_root_stats_reset_element(i, a);
        });
    shader_task_selection_reset = compiler.compile_named(
        "prp_task_selection_reset", [](uint32_t i, const PrpTaskSelectionResetKernelArguments<PrpDeviceView>& a) {
            prp_task_selection_reset_element(i, a);
        });
    shader_root_stats = compiler.compile_named(
        "prp_root_stats", [](uint32_t i, const PrpRootStatsKernelArguments<PrpDeviceView>& a) {
            prp_root_stats_element(i, a);
        });
    shader_root_dense_id = compiler.compile_named(
        "prp_root_dense_id", [](uint32_t i, const PrpRootDenseIdArguments<PrpDeviceView>& a) {
            prp_root_dense_id_element(i, a);
        });
    // Needs a zeroed mask for each chunk. With dense_begin 64 and D 64, dense number 70 uses block
    // 6, while 10 wraps to a huge value and is skipped.
    shader_coverage_mask = compiler.compile_named(
        "prp_coverage_mask", [](uint32_t i, const PrpCoverageMaskKernelArguments<PrpDeviceView>& a) {
            prp_coverage_mask_element(i, a);
        });
    shader_root_coverage_count = compiler.compile_named(
        "prp_root_coverage_count", [](uint32_t i, const PrpRootCoverageCountArguments<PrpDeviceView>& a) {
            prp_root_coverage_count_element(i, a);
        });
    // Relies on the finished minimum of the high words: only hits equal to it compete with their
    // low words.
    shader_root_canonical_key = compiler.compile_named(
        "prp_root_canonical_key", [](uint32_t i, const PrpRootCanonicalKeyArguments<PrpDeviceView>& a) {
            prp_root_canonical_key_element(i, a);
        });
    // Dispatched once per pass, 0 to 4, each after the previous one has finished. Coverages 9, 9,
    // 7 with kept hits 3, 5, 8 leave 9, then 5.
    shader_component_selection = compiler.compile_named(
        "prp_component_selection", [](uint32_t i, const PrpComponentSelectionKernelArguments<PrpDeviceView>& a) {
            prp_component_selection_element(i, a);
        });
    shader_task_component_stats = compiler.compile_named(
        "prp_task_component_stats", [](uint32_t i, const PrpTaskComponentStatsKernelArguments<PrpDeviceView>& a) {
            prp_task_component_stats_element(i, a);
        });
    // Rewrites the hit flags that the statistics, coverage and key kernels read, so it has to come
    // after them.
    shader_flag_selected_hits = compiler.compile_named(
        "prp_flag_selected_hits", [](uint32_t i, const PrpFlagSelectedHitsArguments<PrpDeviceView>& a) {
            prp_flag_selected_hits_element(i, a);
        });
}

}  // namespace qlt

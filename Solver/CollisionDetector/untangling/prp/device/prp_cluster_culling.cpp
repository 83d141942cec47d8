/*
 * Compiles the union-find steps into device kernels that wrap the shared element functions, taking
 * every buffer as a dispatch argument.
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
    // Ignores its thread index and must be dispatched with one thread: another could read changed
    // after it was cleared and set converged too early.
    shader_cc_convergence_check = compiler.compile_named(
        "prp_cc_convergence_check", [](uint32_t, View<uint32_t> changed, View<uint32_t> converged) {
            prp_cc_convergence_check_element(changed, converged);
        });
}

}  // namespace qlt

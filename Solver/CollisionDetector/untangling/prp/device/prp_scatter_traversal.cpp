/*
 * Binds the per-request traversal functions to two back ends: named device kernels over
 * PrpDeviceView arguments and CPU parallel loops over PrpHostView ones. Both instantiate the same
 * templates, so a change to a hit test or cull reaches device and host together.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_scatter_traversal.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void DevicePRPPrecomputeShaders::compile_exact_filter_and_raycast(AsyncCompiler& compiler) {
    shader_indexed_exact_filter = compiler.compile_named(
        "prp_indexed_exact_filter", [](uint32_t i, const PrpExactFilterKernelArguments<PrpDeviceView>& a) {
            prp_indexed_exact_filter_element(i, a);
        });
    shader_vf_scatter_traversal = compiler.compile_named(
        "prp_vf_scatter_traversal", [](uint32_t i, const PrpTraversalKernelArguments<PrpDeviceView>& a) {
            // The template flag must match the kernel name: false casts along the task's direction
            // and records (vertex, face).
            prp_vertex_scatter_traversal_element<false>(i, a);
        });
    shader_ee_scatter_traversal = compiler.compile_named(
        "prp_ee_scatter_traversal", [](uint32_t i, const PrpEdgeTraversalKernelArguments<PrpDeviceView>& a) {
            prp_edge_scatter_traversal_element(i, a);
        });
    shader_fv_scatter_traversal = compiler.compile_named(
        "prp_fv_scatter_traversal", [](uint32_t i, const PrpTraversalKernelArguments<PrpDeviceView>& a) {
            // True negates the direction and tags the face id, so face 5 is stored as 0x80000005.
            prp_vertex_scatter_traversal_element<true>(i, a);
        });
}

void host_vf_scatter_traversal(const PrpTraversalKernelArguments<PrpHostView>& a) {
    // Iterations may share a task, since the atomic add on its counter gives each hit its own
    // slot; with capacity 4, a fifth hit raises the count to 5 but is not stored.
    CpuParallel::parallel_for(0, a.request_count,
                              [&](uint32_t i) { prp_vertex_scatter_traversal_element<false>(i, a); });
}

void host_fv_scatter_traversal(const PrpTraversalKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.request_count,
                              [&](uint32_t i) { prp_vertex_scatter_traversal_element<true>(i, a); });
}

void host_ee_scatter_traversal(const PrpEdgeTraversalKernelArguments<PrpHostView>& a) {
    // A request whose clamped sweep distance is 0 returns before walking the tree.
    CpuParallel::parallel_for(0, a.request_count, [&](uint32_t i) { prp_edge_scatter_traversal_element(i, a); });
}

}  // namespace qlt

/*
 * Compiles the kernels that union related hits, plus the count and fill steps of the table the
 * direct union reads, and runs the two unions on CPU threads through the same element functions.
 */
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_hit_unions.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

// The mesh record is not captured: the direct union takes its topology at
// each dispatch, so a second initialisation with another mesh is safe.
void DevicePRPPrecomputeShaders::compile_product_adjacency_and_union_find(AsyncCompiler& compiler,
                                                                          MeshData<tavra::compute::Buffer>* /*mesh*/) {
    shader_direct_union = compiler.compile_named(
        "prp_direct_union",
        [](uint32_t h, const PrpDirectUnionKernelArguments<PrpDeviceView>& a) { prp_direct_union_element(h, a); });
    shader_adjacency_union = compiler.compile_named(
        "prp_adjacency_union", [](uint32_t h, const PrpAdjacencyUnionKernelArguments<PrpDeviceView>& a) {
            prp_adjacency_union_element(h, a);
        });
    // Building the table also needs the touched-row kernels from compile_batch_keyed_csr, which
    // run between count and fill.
    shader_keyed_csr_count = compiler.compile_named(
        "prp_keyed_csr_count",
        [](uint32_t t, const PrpKeyedCsrCountKernelArguments<PrpDeviceView>& a) { prp_keyed_csr_count_element(t, a); });
    shader_keyed_csr_fill = compiler.compile_named(
        "prp_keyed_csr_fill",
        [](uint32_t t, const PrpKeyedCsrFillKernelArguments<PrpDeviceView>& a) { prp_keyed_csr_fill_element(t, a); });
}

// The keyed table must already be filled from these same hits, because partners are looked up in
// it by row.
void host_direct_union(const PrpDirectUnionKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t h) { prp_direct_union_element(h, a); });
}

// Reads no table: each hit entering a solid scans its task's whole hit range, so work can grow
// with the square of a task's hits.
void host_adjacency_union(const PrpAdjacencyUnionKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.H, [&](uint32_t h) { prp_adjacency_union_element(h, a); });
}

}  // namespace qlt

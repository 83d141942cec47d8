#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"

namespace qlt {

void DevicePRPPrecomputeShaders::compile(AsyncCompiler& compiler, MeshData<tavra::compute::Buffer>* mesh) {
    if (compiled) return;
    compile_normals(compiler);
    compile_buffer_utils(compiler);
    compile_hit_compaction(compiler);
    compile_product_adjacency_and_union_find(compiler, mesh);
    compile_cluster_culling(compiler);
    compile_batch_keyed_csr(compiler);
    compile_exact_filter_and_raycast(compiler);
    compile_task_ray_boxes(compiler);
    compiled = true;
}

void DevicePRPPrecomputeShaders::reset() {
    // Moving an empty kernel into a member releases the one it held.
    *this = DevicePRPPrecomputeShaders{};
}

}  // namespace qlt

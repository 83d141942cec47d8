/*
 * Runs the shared per-element reset and reduction functions both as named device kernels and as
 * host loops, so both sides follow the same rules.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_task_ray_boxes.h"

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void DevicePRPPrecomputeShaders::compile_task_ray_boxes(AsyncCompiler& compiler) {
    shader_reset_task_ray_boxes = compiler.compile_named(
        "prp_reset_task_ray_boxes", [](uint32_t i, PrpDeviceView<PrpNodeBox> boxes, uint32_t count) {
            prp_reset_task_ray_box_element(i, boxes, count);
        });
    shader_task_ray_boxes = compiler.compile_named(
        "prp_task_ray_boxes",
        [](uint32_t g, const PrpTaskRayBoxKernelArguments<PrpDeviceView>& a) { prp_task_ray_box_element(g, a); });
}

void host_task_ray_boxes(const PrpTaskRayBoxKernelArguments<PrpHostView>& a) {
    // Three boxes per task: 5 tasks give 15 boxes to reset.
    const uint32_t boxes = a.task_count * prp_task_box_kinds;
    // The reset is a separate pass because merges can only widen a box; extents left from earlier
    // positions would otherwise stay.
    CpuParallel::parallel_for(0, boxes, [&](uint32_t i) { prp_reset_task_ray_box_element(i, a.task_boxes, boxes); });
    CpuParallel::parallel_for(0, prp_task_box_thread_count(a), [&](uint32_t g) { prp_task_ray_box_element(g, a); });
}

}  // namespace qlt

#pragma once
// The ray casting of one batched combo evaluation: the task list of the
// chunk (each task's contour and the combo's direction), then the VF, EE and
// FV scatter traversals into capacity slots per task, the prefix sum of the
// raw counts and the exact count pass, repeated with room for the largest
// per-task count (prp_next_ray_capacity) while some task found more hits than
// its slots hold, so one retry suffices below prp_max_task_ray_capacity. The
// counts of the last cast are read back for the later steps; the compact hit
// buffers are sized for its valid hits.
//
// Layout of prp_total_counts (R = task count rounded up to 256): [0, R) valid
// hits per task, [R, 2R) their exclusive prefix, [2R, 2R + 4) valid VF, EE, FV
// and all hits, 2R + 4 the prefix total, 2R + 5 the exact filter's overflow
// flag, 2R + 6 the raw total; the later steps use the rest.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_ray_capacity.h"
#include "Solver/CollisionDetector/untangling/prp/driver/prp_task_tables.h"
#include "tavra/compute.h"

namespace qlt {

// The four buffers of a broad-phase tree the traversals walk.
struct PrpTreeViews {
    tavra::compute::BufferView<const PrpNodeBox> node_boxes;
    tavra::compute::BufferView<const tavra::uint2> children;
    tavra::compute::BufferView<const uint32_t> node_primitive;
    tavra::compute::BufferView<const uint32_t> is_healthy;
};

// What the batched evaluation reads and writes on the device.
struct PrpBatchDeviceInputs {
    PrpCapacityContext capacity;
    tavra::compute::Stream* stream = nullptr;
    PrpDeviceBuffers<tavra::compute::Buffer>* buffers = nullptr;
    const DevicePRPPrecomputeShaders* shaders = nullptr;
    tavra::compute::BufferView<const tavra::float3> positions;
    tavra::compute::BufferView<const tavra::uint3> faces;
    tavra::compute::BufferView<const tavra::uint2> edges;
    PrpTreeViews face_tree, edge_tree;
    // First per-task capacity; 0 sizes it from the request counts.
    uint32_t first_capacity = 0;
};

// The counts of the last cast of a batch.
struct PrpBatchRayCounts {
    uint32_t task_count = 0;     // n
    uint32_t padded_tasks = 0;   // R
    uint32_t capacity = 0;       // slots per task of the last cast
    uint32_t attempts = 0;       // casts made
    std::vector<uint32_t> task_contours;     // per task: its contour
    std::vector<tavra::float3> task_dirs;    // per task: the combo's direction
    std::vector<uint32_t> raw_counts;        // per task: hits found (all stored)
    std::vector<uint32_t> valid_counts;      // per task: hits that passed the exact filter
    std::vector<uint32_t> valid_offsets;     // per task: exclusive prefix of valid_counts
    std::array<uint32_t, 4> type_counts{};   // valid VF, EE, FV, all
    uint32_t raw_total = 0;
    uint32_t prefix_total = 0;
    // Traversal reports of this batch (full stack, spent budget): hits lost.
    unsigned long long dropped_traversal_reports = 0;
};

// The exact filter's bindings over the batch buffers (R padded tasks, capacity
// slots per task, n tasks): count pass over thread_limit = min(raw total,
// capacity * n) raw hits, scatter pass over the raw total into compact_capacity compact slots.
PrpExactFilterKernelArguments<PrpDeviceView> prp_exact_filter_arguments(
    const PrpDeviceBuffers<tavra::compute::Buffer>& d, uint32_t R, uint32_t capacity, uint32_t n,
    uint32_t thread_limit, uint32_t compact_capacity, uint32_t mode);

// Casts the rays of the packed chunk `active` for combo and checks the counts;
// raises the scene statistics "prp_ray_retry_count", "prp_ray_max_task_hits"
// and "prp_ray_max_task_capacity". A combo not active for a task, an already
// converged one with the k-ring flag, a cast that overflows at the largest
// capacity, and inconsistent totals are fatal.
// Traversals that dropped hits are warned about with their counts.
PrpBatchRayCounts prp_cast_batch_rays(const PrpBatchDeviceInputs& inputs, const PrpPackUploadState& requests,
                                      const std::vector<PrpStandardContourRuntime>& runtimes,
                                      const std::vector<uint32_t>& active, uint32_t combo, bool kring);

}  // namespace qlt

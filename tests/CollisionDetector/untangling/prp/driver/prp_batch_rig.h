/*
 * Prepares all that a driver cast needs on the host and the device, so that a test can construct
 * the rig and call cast with a chosen first capacity. The member initialisers build the batch and
 * upload the geometry and trees; the constructor then uploads the task tables and requests, fills
 * the runtimes and points the inputs at all of it. The order of the members matters, because later
 * ones are built from the device and the batch declared before them.
 */
#pragma once
// The two-task cast batch of the device kernel tests (a cloth folded through
// itself), packed into the driver's buffers, with one runtime per task holding
// the task's direction as combo 0, and the driver's device inputs over it.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_ray_casting.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cast_fixture.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt::prp_driver_test {

using namespace qlt::prp_kernel_test;
using tavra::compute::Buffer;

struct BatchRig {
    // Declared first because the batch and the uploads below use it during initialisation; being
    // destroyed last, it also outlives the buffers.
    PrpKernelDevice d;
    // The capacity contexts hold the address of this counter, so a test can read it after a cast.
    uint32_t resizes = 0;
    std::shared_ptr<qlt::SceneParams> params = std::make_shared<qlt::SceneParams>();
    PrpCastBatch b = prp_cast_batch(d, qlt::untangling_scenes::cloth_folded_through_itself(6));
    qlt::PrpDeviceBuffers<Buffer> buffers;
    qlt::PrpPackUploadState requests;
    // Two default runtimes, one for each task of the batch; the constructor fills them in.
    std::vector<qlt::PrpStandardContourRuntime> runtimes{2};
    Buffer<tavra::float3> x = d.upload(b.x);
    Buffer<tavra::uint3> faces = d.upload(b.mesh.sa_faces);
    Buffer<tavra::uint2> edges = d.upload(b.mesh.sa_edges);
    // In this and the next three arrays index 0 is the face tree and index 1 the edge tree.
    std::array<Buffer<qlt::PrpNodeBox>, 2> boxes{d.upload(b.trees.faces.boxes), d.upload(b.trees.edges.boxes)};
    std::array<Buffer<tavra::uint2>, 2> children{d.upload(b.trees.faces.children), d.upload(b.trees.edges.children)};
    std::array<Buffer<uint32_t>, 2> primitive{d.upload(b.trees.faces.primitive), d.upload(b.trees.edges.primitive)};
    std::array<Buffer<uint32_t>, 2> healthy{d.upload(b.trees.faces.healthy), d.upload(b.trees.edges.healthy)};
    // Holds addresses of the members above and views of their buffers, so the rig has to stay
    // where it was constructed; a copy would still refer to the first one.
    qlt::PrpBatchDeviceInputs inputs;

    BatchRig() {
        qlt::set_scene_params_ptr(params);
        qlt::PrpCapacityContext capacity{&d.device, &resizes};
        // This context points at the local capacity and serves the constructor's uploads only. The
        // inputs get a capacity context of their own further down.
        const qlt::PrpUploadContext up{&capacity, &d.stream};
        qlt::PrpDeviceBuffers<Buffer>& u = buffers;
        // The task tables come first: ranges as start and count, then the prefix and id pairs that
        // form each task's rows.
        qlt::resize_and_upload(up, u.prp_batch_task_target_face_range, b.dst_face_range, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_target_edge_range, b.dst_edge_range, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_source_face_range, b.src_face_range, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_src_face_prefix, b.src_face_prefix, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_src_face_ids, b.src_face_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_dst_face_prefix, b.dst_face_prefix, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_dst_face_ids, b.dst_face_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_dst_edge_prefix, b.dst_edge_prefix, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_dst_edge_ids, b.dst_edge_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_task_target_edge_proj_min, b.proj_min, "t");
        // The three request lists follow, each with a parallel array of task ids. Only the edge
        // requests also carry a maximum distance per ray.
        qlt::resize_and_upload(up, u.prp_batch_vf_request_src_ids, b.vf_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_vf_request_task_id, b.vf_tasks, "t");
        qlt::resize_and_upload(up, u.prp_batch_ee_request_src_ids, b.ee_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_ee_request_ray_max_dist, b.ee_dist, "t");
        qlt::resize_and_upload(up, u.prp_batch_ee_request_task_id, b.ee_tasks, "t");
        qlt::resize_and_upload(up, u.prp_batch_fv_request_dst_ids, b.fv_ids, "t");
        qlt::resize_and_upload(up, u.prp_batch_fv_request_task_id, b.fv_tasks, "t");
        // The host keeps the same request ids as the device buffers above. Entry i must mean the
        // same request in both, so a test that changes one has to change the other.
        requests.vf_src_ids = b.vf_ids, requests.vf_task_ids = b.vf_tasks;
        requests.ee_src_ids = b.ee_ids, requests.ee_task_ids = b.ee_tasks;
        requests.fv_dst_ids = b.fv_ids, requests.fv_task_ids = b.fv_tasks;
        for (uint32_t t = 0; t < 2; t++) {
            runtimes[t].contour_idx = t;
            // Each task has a single direction, so its combo list has one entry with id 0, and the
            // three combo arrays keep equal lengths.
            runtimes[t].combo_dirs = {b.dirs[t]};
            runtimes[t].combo_ids = {0};
            runtimes[t].combo_terminal = {0};
        }
        inputs.capacity = {&d.device, &resizes};
        inputs.stream = &d.stream;
        inputs.buffers = &buffers;
        inputs.shaders = &d.shaders;
        inputs.positions = x.view();
        inputs.faces = faces.view();
        inputs.edges = edges.view();
        inputs.face_tree = {boxes[0].view(), children[0].view(), primitive[0].view(), healthy[0].view()};
        inputs.edge_tree = {boxes[1].view(), children[1].view(), primitive[1].view(), healthy[1].view()};
    }
    // Casts the given tasks, both by default. The first capacity is written into the inputs before
    // the call, so one rig can be cast repeatedly with different capacities while its buffers are
    // kept between the calls.
    qlt::PrpBatchRayCounts cast(uint32_t first_capacity, std::vector<uint32_t> active = {0, 1}) {
        inputs.first_capacity = first_capacity;
        return qlt::prp_cast_batch_rays(inputs, requests, runtimes, active, 0, true);
    }
};

}  // namespace qlt::prp_driver_test

/*
 * Builds one untangling scene, keeps its host evaluation and uploads the same inputs to device
 * buffers, so a test can ask both evaluators for the same contours and combo and compare the
 * records. Member initializers do the uploading and run in declaration order, each reading members
 * declared above it. The constructor body then builds the k-ring candidates, copies the runtimes
 * and fills a single context with views and addresses of the rig's own members. evaluate() hands
 * that context and the copied runtimes to the device evaluator.
 */
#pragma once
// A shared untangling scene evaluated on both paths: the host evaluation of
// the PRP tests (runtimes with their k-ring candidates) and, over copies of
// the same runtimes, the device evaluator with the scene's mesh, positions,
// normals, contour-side keys and broad-phase trees on the CPU device.
#include <array>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_batch_evaluation.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_kring_candidates.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "tests/CollisionDetector/untangling/prp/prp_test_scene.h"

namespace qlt::prp_driver_test {

using tavra::compute::Buffer;

// Tests take combo numbers from 0 up to this list's size, so the six entries give combos 0 to 5
// and another entry would lengthen those loops.
inline const std::vector<tavra::float3> axis_directions{{0, 1, 0}, {0, -1, 0}, {1, 0, 0},
                                                        {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};

// The rig points into itself: capacity holds the address of resizes, and context those of buffers,
// cache, pack and raycast_ms. A copied or moved rig would keep pointing at the old one, so build
// it in place and leave it there.
struct DeviceEvaluationRig {
    prp_test::Scene scene;
    prp_test::Evaluation host;
    prp_kernel_test::PrpKernelDevice d;
    uint32_t resizes = 0;
    PrpCapacityContext capacity{&d.device, &resizes};
    PrpDeviceBuffers<Buffer> buffers;
    // Kept apart from host.runtimes because k-ring expansion changes levels and stores combo
    // results in the runtimes it is given; a test runs it on both sets and then compares them.
    std::vector<PrpStandardContourRuntime> runtimes;  // the device path's copies
    PrpPackUploadState pack;
    PrpBoundaryTableCache cache;
    std::vector<double> raycast_ms;
    PrpBatchEvalContext context;

    // Called by the initializers below, which works because scene is declared first and is already
    // built by then.
    const MeshData<std::vector>& m() const { return scene.rig.host_mesh; }
    Buffer<tavra::float3> x = d.upload(scene.rig.host_sim.sa_x);
    Buffer<tavra::uint3> faces = d.upload(m().sa_faces), face_edges = d.upload(m().sa_face_edges);
    Buffer<tavra::uint2> edges = d.upload(m().sa_edges);
    // The constructor picks these by index: neighbours of vertices as vertices, faces and edges,
    // then of edges as faces and edges. All five share one type, so a changed order would still
    // compile.
    std::array<Buffer<uint32_t>, 5> adjacency{d.upload(m().sa_vert_adj_verts_csr), d.upload(m().sa_vert_adj_faces_csr),
                                              d.upload(m().sa_vert_adj_edges_csr), d.upload(m().sa_edge_adj_faces_csr),
                                              d.upload(m().sa_edge_adj_edges_csr)};
    std::array<Buffer<uint32_t>, 3> ids{d.upload(m().sa_face_mesh_id), d.upload(m().sa_vert_mesh_id),
                                        d.upload(m().sa_vert_material_type)};
    std::array<Buffer<float>, 4> tables{d.upload(m().sa_vert_area), d.upload(m().sa_edge_area),
                                        d.upload(m().sa_face_area), d.upload(m().sa_vert_mass)};
    std::array<Buffer<tavra::float3>, 3> normals{d.upload(host.face_normals), d.upload(host.edge_normals),
                                                 d.upload(host.vert_normals)};
    // Built over the same positions that x uploads. In the four arrays that follow, index 0 is the
    // face tree and index 1 the edge tree.
    prp_kernel_test::PrpSceneTrees trees = prp_kernel_test::prp_scene_trees(d, m(), scene.rig.host_sim.sa_x);
    std::array<Buffer<PrpNodeBox>, 2> boxes{d.upload(trees.faces.boxes), d.upload(trees.edges.boxes)};
    std::array<Buffer<tavra::uint2>, 2> children{d.upload(trees.faces.children), d.upload(trees.edges.children)};
    std::array<Buffer<uint32_t>, 2> primitive{d.upload(trees.faces.primitive), d.upload(trees.edges.primitive)};
    std::array<Buffer<uint32_t>, 2> healthy{d.upload(trees.faces.healthy), d.upload(trees.edges.healthy)};

    explicit DeviceEvaluationRig(const prp_test::SceneCase& c) : DeviceEvaluationRig(c.build(c.n)) {}
    // The mesh is moved into scene, so later code reads it through m(). raycast_ms gets one zero
    // per contour, a count that is known only once scene exists.
    explicit DeviceEvaluationRig(MeshData<std::vector> mesh, uint32_t ef_capacity = 1024,
                                 const std::function<void(untangling_test::Rig&)>& candidates = {})
        : scene(std::move(mesh), ef_capacity, candidates), host(scene, axis_directions), raycast_ms(scene.contour_count(), 0.0) {
        // Must come before the copy of the runtimes, so that both paths start from the same
        // candidates.
        prp_build_candidates_for_contours(host.runtimes, host.all_contours(), &scene.rig.host_mesh,
                                          &scene.rig.host_sim);
        runtimes = host.runtimes;
        std::vector<uint32_t> keys;
        // Turns the host's contour-side keys into the offset table the device reads. A table of
        // num_verts + 1 zeros in its place would put no vertex on any side, which is how one test
        // gets every hit culled.
        build_csr_offsets(keys, host.keys);
        buffers.prp_vert_adj_contours_csr = d.upload(keys);
        PrpBatchDeviceInputs& in = context.device;
        in.capacity = capacity;
        in.stream = &d.stream;
        in.buffers = &buffers;
        in.shaders = &d.shaders;
        in.positions = x.view();
        in.faces = faces.view();
        in.edges = edges.view();
        in.face_tree = {boxes[0].view(), children[0].view(), primitive[0].view(), healthy[0].view()};
        in.edge_tree = {boxes[1].view(), children[1].view(), primitive[1].view(), healthy[1].view()};
        // Filled by position: face edges, five adjacency tables, three id tables, four area and
        // mass tables, three normal buffers, 16 views in all. Keep the order in step with the
        // arrays above.
        context.mesh_views = {face_edges.view(),   adjacency[0].view(), adjacency[1].view(), adjacency[2].view(),
                              adjacency[3].view(), adjacency[4].view(), ids[0].view(),       ids[1].view(),
                              ids[2].view(),       tables[0].view(),    tables[1].view(),    tables[2].view(),
                              tables[3].view(),    normals[0].view(),   normals[1].view(),   normals[2].view()};
        context.contour_count = scene.contour_count();
        context.scatter = {m().num_verts, m().num_edges, m().num_faces, &scene.rig.host_collision.narrow_phase_list_ef,
                           &scene.rig.host_untangling.ef_pair_mesh_index};
        context.boundary_cache = &cache;
        context.pack_state = &pack;
        context.packing = {PrpUploadContext{&capacity, &d.stream}, &buffers, &scene.rig.host_mesh, &scene.rig.host_sim};
        context.mesh = &scene.rig.host_mesh;
        context.untangling = &scene.rig.host_untangling;
        context.collision = &scene.rig.host_collision;
        context.face_normals = &host.face_normals;
        context.edge_normals = &host.edge_normals;
        context.vert_normals = &host.vert_normals;
        context.contour_raycast_ms = &raycast_ms;
    }

    // The evaluator is made anew on each call, so hints, counters or capacities that a test sets
    // in context between calls take effect. Results are indexed by contour id, not by position in
    // contours: evaluating {3} alone still leaves its record at [3]. With kring false the whole
    // objects are evaluated.
    std::vector<PRPMinContourHitInfo> evaluate(const std::vector<uint32_t>& contours, uint32_t combo,
                                               bool kring = true) {
        return prp_device_combo_evaluator(context, runtimes)(contours, combo, kring);
    }
};

}  // namespace qlt::prp_driver_test

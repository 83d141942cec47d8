// The contact pass of one Newton iteration (broad phase, proximity queries,
// adjacency, triplet layout, per-pair evaluation and assembly) on a cloth
// folded onto itself, at 1e4, 1e5 and 1e6 faces: ms per stage, candidates and
// pairs per second, ns per candidate of the narrow phase, and the CCD and
// host-assembly passes, beside a streaming triad measured in the same run.
// A last run at 1e4 faces takes a contact distance of 0.7 cells, which gives
// about 20 pairs per vertex, as in the stepper's fold at rest.
//   contact_bench [all | dense]
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/contact_pass.h"
#include "Solver/SimulationCore/scene_params.h"
#include "bench_timer.h"

using namespace tavra;
using namespace tavra::compute;
using namespace qlt;

namespace {

// An n x n cloth folded in the middle of its x range: the upper half lies
// back over the lower one at about half a cell above it, rippled so that the
// layers come within the contact range in places, as in resting contact.
struct FoldedCloth {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    float spacing = 0;
};

FoldedCloth make_folded_cloth(uint32_t n) {
    FoldedCloth c;
    c.spacing = 1.0f / float(n - 1);
    const float h = 0.5f * c.spacing;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) {
            const float u = float(i) * c.spacing, v = float(j) * c.spacing;
            if (u <= 0.5f) {
                c.x.push_back({u, 0.0f, v});
            } else {
                const float ripple = 0.3f * c.spacing * std::sin(37.0f * u) * std::cos(29.0f * v);
                // Without the extra 0.3 cells, 1 - u would put each upper vertex straight above a
                // lower one, because both halves share the same grid columns.
                c.x.push_back({1.0f - u + 0.3f * c.spacing, h + ripple, v});
            }
        }
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            // Corners of one cell: b follows a along i, cc follows a along j, and d lies opposite
            // a. The two faces run through their shared diagonal b-cc in opposite directions, so
            // their normals agree.
            const uint32_t a = j * n + i, b = a + 1, cc = a + n, d = cc + 1;
            c.faces.push_back({a, cc, b});
            c.faces.push_back({b, cc, d});
            // A cell adds only its two near sides and the diagonal, so a side shared by two cells
            // is listed once. The loops below close the far row and the far column. For n = 72
            // this gives 3 * 71 * 71 + 2 * 71 = 15265 edges.
            c.edges.push_back({a, b});
            c.edges.push_back({a, cc});
            c.edges.push_back({b, cc});
        }
    for (uint32_t i = 0; i + 1 < n; ++i) c.edges.push_back({(n - 1) * n + i, (n - 1) * n + i + 1});
    for (uint32_t j = 0; j + 1 < n; ++j) c.edges.push_back({j * n + n - 1, (j + 1) * n + n - 1});
    return c;
}

// An empty vector still gets a buffer of one element.
template <typename T>
Buffer<T> upload(const Device& device, Stream& stream, const std::vector<T>& v) {
    Buffer<T> b = device.create_buffer<T>(std::max<size_t>(v.size(), 1));
    stream << b.copy_from(v);
    return b;
}

double triad_gbs(const Device& device, Stream& stream) {
    const size_t n = 16u << 20;
    Buffer<float> a = device.create_buffer<float>(n), b = device.create_buffer<float>(n), c = device.create_buffer<float>(n);
    auto triad = device.compile(Kernel1D{[](uint i, BufferView<float> x, BufferView<const float> y,
                                            BufferView<const float> z, float s) { x[i] = y[i] + s * z[i]; }});
    // One untimed dispatch first, to keep the one-time costs of first use out of the timings.
    stream << triad(a.view(), b.view(), c.view(), 3.0f).dispatch(n);
    const double t = best_seconds(10, [&] { stream << triad(a.view(), b.view(), c.view(), 3.0f).dispatch(n); });
    // Two floats read and one written per element: 12 * 16777216 bytes are about 201 MB, so a best
    // pass of 10 ms gives 20.1 GB/s.
    return 3.0 * 4.0 * double(n) / t * 1e-9;
}

// Builds the scene and trees, warms up, times ten repeats of the seven stages, then times the CCD
// bound and the host assembly. The detector and the trees hold raw pointers to record, host,
// face_data and edge_data, so these locals must stay in place until the last pass is done.
void run(uint32_t n, float d_hat_cells, const Device& device_const, Stream& stream) {
    // The cast is valid because main passes a Device that is not itself const.
    Device& device = const_cast<Device&>(device_const);
    const FoldedCloth cloth = make_folded_cloth(n);
    const uint32_t V = uint32_t(cloth.x.size()), F = uint32_t(cloth.faces.size()), E = uint32_t(cloth.edges.size());
    const float area = cloth.spacing * cloth.spacing;

    auto x = upload(device, stream, cloth.x);
    auto faces = upload(device, stream, cloth.faces);
    auto edges = upload(device, stream, cloth.edges);
    // A cell has area spacing squared. It is shared out as one vertex, three edges and two faces
    // per cell, hence the divisors 3 and 2; border vertices get the full share too.
    auto vert_area = upload(device, stream, std::vector<float>(V, area));
    auto edge_area = upload(device, stream, std::vector<float>(E, area / 3));
    auto face_area = upload(device, stream, std::vector<float>(F, area / 2));
    auto props = upload(device, stream, std::vector<VertexProperty>(V));
    std::vector<VertexToDofMap> map(V);
    for (uint32_t v = 0; v < V; ++v) map[v] = VertexToDofMap::make_soft(v);
    auto vert_to_dof = upload(device, stream, map);
    auto body = upload(device, stream, std::vector<uint32_t>(V, 0xFFFFFFFFu));
    // The distance is given in cells and so shrinks with the mesh: 0.3 cells at n = 72 is 0.3 /
    // 71, about 0.0042. The host copies stay around because the margins are built from them.
    const std::vector<float> d_hat_host(V, d_hat_cells * cloth.spacing), offset_host(V, 0.0f);
    auto d_hat = upload(device, stream, d_hat_host);
    auto offsets = upload(device, stream, offset_host);
    auto mu = upload(device, stream, std::vector<float>(V, 0.3f));
    auto rhs = upload(device, stream, std::vector<float3>(V));
    auto diag = upload(device, stream, std::vector<float3x3>(V));
    // End positions for the CCD pass. The test y > 0 picks exactly the upper layer, whose vertices
    // lie at least 0.2 cells up. Sinking by 0.4 cells takes heights of 0.2 to 0.8 cells to -0.2 to
    // 0.4, so the lowest vertices pass through the lower layer.
    std::vector<float3> end_host = cloth.x;
    for (uint32_t v = 0; v < V; ++v)
        if (cloth.x[v].y > 0.0f) end_host[v].y -= 0.4f * cloth.spacing;  // the upper layer sinks
    auto x_end = upload(device, stream, end_host);

    CollisionData<Buffer> record;
    CollisionData<std::vector> host;
    allocate_collision_buffers(device, record, host, V, 1024);
    NarrowPhasesDetector detector;
    detector.collision_data = &record;
    detector.host_collision_data = &host;
    AsyncCompiler compiler{device};
    detector.compile(compiler);
    LbvhDeviceData face_data, edge_data;
    face_data.allocate(device, F, LBVHTreeType::Face);
    edge_data.allocate(device, E, LBVHTreeType::Edge);
    stream << face_data.sa_num_leaves.copy_from(std::span(&face_data.num_leaves, 1))
           << edge_data.sa_num_leaves.copy_from(std::span(&edge_data.num_leaves, 1));
    LBVH face_tree, edge_tree;
    face_tree.lbvh_data = &face_data;
    edge_tree.lbvh_data = &edge_data;
    face_tree.compile(compiler);
    edge_tree.compile(compiler);
    BroadPhaseMargins margins;
    margins.build(device, stream, d_hat_host, offset_host);
    // The first three slots all take x: the timed stages look at the cloth at rest, and only the
    // CCD pass below gets different end positions.
    const ContactSceneViews scene{x,         x,     x,    faces, edges, vert_area, edge_area, face_area, props.view(),
                                  vert_to_dof, body, d_hat, offsets, mu, V};
    const float kappa = 1e5f;

    const double t_build = best_seconds(3, [&] { build_contact_trees(stream, face_tree, edge_tree, x, faces, edges); });
    // Warm-up pass: grows every buffer, so the timed passes allocate nothing.
    detect_contact_pairs(device, stream, detector, face_tree, edge_tree, margins, scene, kappa, nullptr);
    assemble_contacts_on_device(device, stream, detector, scene, rhs, diag);

    struct Stage {
        const char* name;
        double ms = 1e30;
    };
    // The order is fixed: the timed calls below and the throughput figures pick stages by index,
    // so a stage added or moved here needs those indices changed as well.
    Stage stages[] = {{"leaf boxes + refit"}, {"VF + EE queries"}, {"proximity (DCD)"}, {"adjacency"},
                      {"triplet layout"},     {"friction + per pair"}, {"assembly"}};
    auto timed = [&](Stage& s, auto&& f) {
        const auto t0 = Clock::now();
        f();
        s.ms = std::min(s.ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    const auto& B = host.broad_phase_collision_count;
    for (int rep = 0; rep < 10; ++rep) {
        // The resets come before the first timed stage and count towards none of them.
        detector.reset_broadphase_count(stream);
        detector.reset_narrowphase_count(stream);
        detector.reset_pervert_collision_count(stream);
        // Only the leaf boxes and their ancestors are recomputed; the tree structure is still the
        // one from the build above, which stays fitting because x does not change.
        timed(stages[0], [&] {
            face_tree.update_face_tree_leave_aabb(stream, margins.leaf_thickness(), x, x, faces);
            face_tree.refit(stream);
            edge_tree.update_edge_tree_leave_aabb(stream, margins.leaf_thickness(), x, x, edges);
            edge_tree.refit(stream);
        });
        // VF candidates are counted in slot 2 and EE candidates in slot 3, the slots read back as
        // B[2] and B[3] for the report. A misfit is only printed, and the repeat goes on.
        timed(stages[1], [&] {
            face_tree.broad_phase_query_from_verts(stream, x, x, faces, props, record.broad_phase_collision_count.view(2, 1),
                                                   record.broad_phase_list_vf.view(), margins.query_d_hat(), offsets);
            edge_tree.broad_phase_query_from_edges(stream, edges, record.broad_phase_collision_count.view(3, 1),
                                                   record.broad_phase_list_ee.view());
            if (!detector.download_broadphase_collision_count(stream)) fmt::print("unexpected broad-phase misfit\n");
        });
        timed(stages[2], [&] {
            // VF and EE pairs are both found before the counts are downloaded, so one download
            // covers the two.
            detector.vf_dcd_query_repulsion(stream, x, x, vert_area, face_area, faces, props, d_hat, offsets, kappa);
            detector.ee_dcd_query_repulsion(stream, x, x, edge_area, edges, props, d_hat, offsets, kappa);
            if (!detector.download_narrowphase_collision_count(stream)) fmt::print("unexpected narrow misfit\n");
            detector.snapshot_friction_pair_count(stream);
        });
        timed(stages[3], [&] {
            // Sizes first, contents second: the counts after the prescan come to the host, the
            // buffers are resized from them, and only then is the adjacency list filled.
            detector.prescan_pervert_adj_list(stream, body, V);
            detector.download_narrowphase_collision_count(stream);
            detector.resize_buffers(device, stream);
            detector.construct_pervert_adj_list(stream, body, V);
        });
        timed(stages[4], [&] {
            detector.device_sort_contact_triplet(stream);
            detector.resize_buffers(device, stream);
        });
        timed(stages[5], [&] {
            detector.device_perPair_evaluate_gradient_hessian(stream, x, x, mu, d_hat, offsets);
        });
        timed(stages[6], [&] { detector.device_assemble_contact_triplet(stream, x, V, rhs, diag); });
    }
    const auto& N = host.narrow_phase_collision_count;
    // Widened before adding, so that two large 32-bit counts cannot wrap.
    const uint64_t candidates = uint64_t(B[2]) + B[3];
    // Adds up the best time of each stage, which may come from different repeats. With two stages
    // taking 2 + 5 ms and then 3 + 4 ms, the total is 6 ms although each repeat took 7.
    double total = 0;
    for (const Stage& s : stages) total += s.ms;
    fmt::print("\n{} faces, {} vertices, {} edges, contact distance {} cells: {} candidates ({} VF, {} EE), {} pairs, "
               "{} entries, {} triplets\n",
               F, V, E, d_hat_cells, candidates, B[2], B[3], N[0], N[4], N[5]);
    fmt::print("  tree build (per time step)   {:9.2f} ms\n", t_build * 1e3);
    for (const Stage& s : stages) fmt::print("  {:<28} {:9.2f} ms\n", s.name, s.ms);
    fmt::print("  contact pass total           {:9.2f} ms\n", total);
    // Items per ms times 1e-3 are millions per second: 200000 candidates in 2 ms give 100 M/s, and
    // 2 ms of proximity tests over them give 10 ns each. The maximum with 1 avoids a division by
    // zero when there are no candidates.
    fmt::print("  queries: {:.1f} M candidates/s; proximity: {:.1f} ns per candidate, {:.1f} M pairs/s\n",
               double(candidates) / stages[1].ms * 1e-3, stages[2].ms * 1e6 / double(std::max<uint64_t>(candidates, 1)),
               double(N[0]) / stages[2].ms * 1e-3);

    // The line search's CCD bound and the deterministic host assembly.
    const double t_ccd = best_seconds(3, [&] {
        // Sweeps from x to x_end. A vertex starting 0.2 cells up and sinking 0.4 reaches the lower
        // plane halfway through the step.
        bound_step_by_ccd(device, stream, detector, face_tree, edge_tree, margins, {scene}, x_end, true);
    });
    // The CCD pass works with the same detector and trees, so the pairs at x are detected again
    // before the host assembly uses them.
    detect_contact_pairs(device, stream, detector, face_tree, edge_tree, margins, scene, kappa, nullptr);
    std::vector<float3> host_rhs(V);
    std::vector<float3x3> host_diag(V);
    const std::vector<uint32_t> host_body(V, 0xFFFFFFFFu);
    // This time includes the evaluation on the device and the download of the pair list, which has
    // to arrive before the host loop can read it.
    const double t_host = best_seconds(3, [&] {
        detector.device_process_collision_friction(stream, x, x, mu, d_hat, offsets);
        detector.download_narrow_phase_list(stream);
        detector.host_perPair_evaluate_gradient_hessian(host_body, cloth.x, V, host_rhs, host_diag);
        detector.host_assemble_contact_triplet(stream, host_body, cloth.x, V);
    });
    fmt::print("  CCD bound (swept broad phase + queries) {:9.2f} ms, toi {:.4f}\n", t_ccd * 1e3,
               host.ccd_toi_buffer[0]);
    fmt::print("  host assembly (consistent_solve)        {:9.2f} ms\n", t_host * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "all";
    // Checked before a device is created, so a mistyped selection ends with code 1 and measures
    // nothing.
    if (only != "all" && only != "dense") {
        fmt::print(stderr, "contact_bench: unknown selection '{}' (all or dense)\n", only);
        return 1;
    }
    tavra::log_level_warning();
    Context context;
    Device device = context.create_device("cuda");
    Stream stream = device.create_stream();
    auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    fmt::print("contact_bench: {} hardware threads, triad reference {:.2f} GB/s\n", std::thread::hardware_concurrency(),
               triad_gbs(device, stream));
    // An n x n grid has 2 * (n - 1)^2 faces: 10082, 100352 and 999698 for these three sizes.
    if (only == "all")
        for (uint32_t n : {72u, 225u, 708u}) run(n, 0.3f, device, stream);
    run(72u, 0.7f, device, stream);
    return 0;
}

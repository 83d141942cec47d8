/*
 * Prepares on the "cpu" device what the resolver's edge-face intersection query reads, with a
 * plain list of pairs standing in for a broad phase. The Rig constructor uploads the host mesh,
 * creates the collision buffers and points the resolver at the rig's own records before compiling
 * it. The candidates must be in place before detect(), and detect() must have run before the list
 * is downloaded and preprocessed; detect_and_preprocess() keeps that order. Uploads, queries and
 * downloads share one stream, and the counts can be read on the host once detect() has
 * synchronised.
 */
#pragma once
// Device records for the untangling tests: a scene's mesh on the device, the
// collision record's EF lists at a chosen capacity, and a resolver wired to
// them.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/compute.h"

namespace qlt::untangling_test {

// Moves the process into a fresh folder for a test's life, so files a pass
// writes relative to the working directory (the PRP profile) land there.
struct ScratchWorkingDirectory {
    std::filesystem::path previous = std::filesystem::current_path();
    // The process id keeps test processes that run side by side apart. Two objects alive in one
    // process would share the folder, so use one at a time.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("qlt_untangling_scratch_" + std::to_string(::getpid()));
    ScratchWorkingDirectory() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
    }
    ~ScratchWorkingDirectory() {
        // Step out first, so that the process is not left standing in a deleted folder.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

using tavra::compute::Buffer;

template <typename T>
Buffer<T> upload(const tavra::compute::Device& device, tavra::compute::Stream& stream, const std::vector<T>& host) {
    // An empty vector still gets a one-element buffer, whose content is not written here, so
    // callers must take the true length from the host side.
    Buffer<T> b = device.create_buffer<T>(std::max<size_t>(host.size(), 1));
    if (!host.empty()) stream << b.copy_from(host);
    return b;
}

// The resolver holds the addresses of this object's members, so a Rig must stay where it was
// built; the resolver in a copied or moved one would still point at the old records. The context,
// device and stream are initialised from one another and must keep this declaration order.
struct Rig {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    MeshData<std::vector> host_mesh;
    MeshData<Buffer> mesh;
    SimulationData<std::vector> host_sim;
    SimulationData<Buffer> sim;
    CollisionData<std::vector> host_collision;
    CollisionData<Buffer> collision;
    UntanglingData<std::vector> host_untangling;
    UntanglingData<Buffer> untangling;
    IntersectionResolver resolver;

    Buffer<tavra::float3> positions;
    Buffer<tavra::uint2> edges;
    Buffer<tavra::uint3> faces;
    Buffer<VertexProperty> flags;
    Buffer<float> d_hat;

    // A key_capacity of 0 means "same as ef_capacity"; a test passes both to make the pair list
    // and its index list run to different lengths.
    explicit Rig(MeshData<std::vector> md, uint32_t ef_capacity = 1024, uint32_t key_capacity = 0) {
        set_scene_params_ptr(params);
        host_mesh = std::move(md);
        const uint32_t V = host_mesh.num_verts;
        host_sim.sa_x = host_mesh.sa_rest_x;
        positions = upload(device, stream, host_sim.sa_x);
        edges = upload(device, stream, host_mesh.sa_edges);
        faces = upload(device, stream, host_mesh.sa_faces);
        flags = upload(device, stream, std::vector<VertexProperty>(V));
        d_hat = upload(device, stream, std::vector<float>(V, 1e-3f));
        mesh.sa_vert_adj_edges_csr = upload(device, stream, host_mesh.sa_vert_adj_edges_csr);
        mesh.sa_edge_adj_faces_csr = upload(device, stream, host_mesh.sa_edge_adj_faces_csr);

        // The 8 and 12 entries match the device buffers below, since detect() copies the whole
        // narrow-phase count buffer into the host vector.
        host_collision.broad_phase_collision_count.assign(8, 0);
        host_collision.narrow_phase_collision_count.assign(12, 0);
        collision.broad_phase_collision_count = device.create_buffer<uint32_t>(8);
        collision.narrow_phase_collision_count = device.create_buffer<uint32_t>(12);
        collision.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(16);
        collision.narrow_phase_list_indices = device.create_buffer<tavra::uint2>(16);
        collision.vert_scratch = device.create_buffer<uint32_t>(V);
        collision.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(ef_capacity);
        collision.narrow_phase_list_ef_indices =
            device.create_buffer<tavra::uint2>(key_capacity ? key_capacity : ef_capacity);

        resolver.collision_data = &collision;
        resolver.host_collision_data = &host_collision;
        resolver.untangling_data = &untangling;
        resolver.host_untangling_data = &host_untangling;
        resolver.mesh_data = &mesh;
        resolver.host_mesh_data = &host_mesh;
        resolver.sim_data = &sim;
        resolver.host_sim_data = &host_sim;
        AsyncCompiler compiler{device};
        resolver.compile(compiler);
    }

    // Every (edge, face) pair of the mesh as a broad-phase candidate.
    void all_candidates() {
        // Pairs lie flat as e, f, e, f, so 2 edges and 3 faces give 12 numbers and a count of 6.
        // Edges are also paired with the faces they belong to.
        std::vector<uint32_t> list;
        for (uint32_t e = 0; e < host_mesh.num_edges; e++)
            for (uint32_t f = 0; f < host_mesh.num_faces; f++) list.insert(list.end(), {e, f});
        collision.broad_phase_list_ef = upload(device, stream, list);
        host_collision.broad_phase_collision_count[4] = uint32_t(list.size() / 2);
    }

    // Zeroes the counts, runs the detection and downloads the counts.
    void detect() {
        // Without the reset a second detect() would start from the counts of the run before.
        std::vector<uint32_t> zero(12, 0);
        stream << collision.narrow_phase_collision_count.copy_from(zero);
        resolver.ef_dcd_intersection_query(stream, positions.view(), edges.view(), faces.view(), flags.view(),
                                           d_hat.view());
        stream << collision.narrow_phase_collision_count.copy_to(host_collision.narrow_phase_collision_count)
               << tavra::compute::synchronize();
    }

    // Detection over every candidate, download and host preprocessing.
    void detect_and_preprocess() {
        all_candidates();
        detect();
        resolver.download_intersection_list(stream);
        resolver.host_preprocess_ef_pairs(device, stream);
    }

    // Holds 0 until detect() has run, then the count as downloaded, with no clamp to ef_capacity
    // here.
    uint32_t ef_count() const { return host_collision.narrow_phase_collision_count[1]; }

    template <typename T>
    std::vector<T> download(const Buffer<T>& b, size_t n) {
        // n must not exceed the buffer's length; 0 returns an empty vector without touching the
        // stream.
        std::vector<T> host(n);
        if (n) stream << b.view(0, n).copy_to(host) << tavra::compute::synchronize();
        return host;
    }
};

}  // namespace qlt::untangling_test

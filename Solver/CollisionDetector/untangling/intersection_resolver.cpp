#include "Solver/CollisionDetector/untangling/intersection_resolver.h"

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/resize_helpers.h"

namespace qlt {

void IntersectionResolver::compile(AsyncCompiler& compiler) {
    if (host_untangling_data == nullptr || host_mesh_data == nullptr)
        fatal("IntersectionResolver::compile before its record pointers were set");
    // One lock byte per vertex is enough; whole 32-bit entries keep the list
    // word-aligned for the byte spin locks of the host accumulation.
    host_untangling_data->vertex_locks.resize(host_mesh_data->num_verts);

    tavra::compute::ShaderOption option = compiler.option;
    option.name = "intersection_clear_uint_buffer";
    clear_uint_buffer_shader = compiler.device.compile(
        tavra::compute::Kernel1D{[](uint32_t i, tavra::compute::BufferView<uint32_t> buffer) { buffer[i] = 0u; }},
        option);
    compile_detection(compiler);
    compile_resolve(compiler);
    icm_assemble_shader = icm::compile_assemble_shader(compiler.device, compiler.option);
    device_prp_shaders.compile(compiler, mesh_data);
}

void IntersectionResolver::size_records(const tavra::compute::Device& device) {
    // The contour count's one word is the first member any pass writes.
    if (untangling_data->contour_count.valid()) return;
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const UntanglingCounts counts{.V = mesh.num_verts, .F = mesh.num_faces, .E = mesh.num_edges};
    for_each_capacity([](const RecordField&, uint32_t n, auto& v) { v.resize(n); }, *host_untangling_data, counts);
    // A kind the mesh has none of gets no buffer: the compute layer refuses size 0.
    for_each_capacity(
        [&](const RecordField&, uint32_t n, auto& buffer) {
            if (n != 0) Initializer::resize_buffer(device, buffer, n);
        },
        *untangling_data, counts);
}

void IntersectionResolver::host_clear() {
    UntanglingData<std::vector>& u = *host_untangling_data;
    if (!u.contour_count.empty()) u.contour_count[0] = 0;
    u.intersection_contours.clear();
    u.contour_infos.clear();
    u.target_point_template_pairs.clear();
    u.vert_region_indices_csr.clear();
    u.edge_region_indices_csr.clear();
    u.face_region_indices_csr.clear();
}

}  // namespace qlt

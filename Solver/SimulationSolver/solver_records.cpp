// Ordering and validation of the registered objects, record initialisation and
// the first capacities of the collision and untangling buffers.
#include <algorithm>
#include <tuple>
#include <variant>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationSolver/solver_interface.h"

namespace qlt {

using Material::MaterialType;

namespace {

// Rigid bodies sort last: their DOFs follow every soft vertex. Rods (type 3)
// therefore come before rigid bodies (type 2).
auto sort_key(const Initializer::WorldData& w) {
    const bool rigid = w.material_type == MaterialType::Rigid;
    return std::tuple{rigid, int32_t(w.material_type), w.registration_id};
}

// Replaces a material of another kind by the defaults of M.
template <typename M>
M& material_of_kind(Initializer::WorldData& w) {
    if (!std::holds_alternative<M>(w.physics_material)) w.physics_material = M{};
    return std::get<M>(w.physics_material);
}

// Device buffer of exactly n elements; no buffer for n = 0 (a scene without
// elements of a kind), which the compute layer would refuse.
template <typename T>
void size_device_buffer(const tavra::compute::Device& device, tavra::compute::Buffer<T>& member, uint64_t n) {
    if (n == 0) {
        member.release();
        return;
    }
    if (n > UINT32_MAX) fatal("Buffer of {} elements exceeds the 32-bit element count", n);
    Initializer::resize_buffer(device, member, uint32_t(n));
}

void log_collision_bytes(uint64_t bytes) {
    tavra::log_info("Allocated collision buffer size {} MB", bytes >> 20);
    const float gigabytes = float(bytes) * 0x1p-30f;
    if (gigabytes > 1.0f) tavra::log_info("Allocated buffer size for collision pair = {} GB", gigabytes);
}

// The members whose first capacity depends only on the DOF and vertex counts;
// the same on the host and the device.
template <typename Record, typename Size>
void size_fixed_collision_members(Record& r, uint32_t num_dof, uint32_t num_verts, Size&& size) {
    size(r.broad_phase_collision_count, 8);
    size(r.narrow_phase_collision_count, 12);
    size(r.friction_pair_count, 1);
    size(r.contact_energy, 4);
    size(r.ccd_toi_buffer, num_dof);
    size(r.vert_scratch, num_verts);
    size(r.pervert_adj_scratch, num_dof);
    size(r.pervert_adj_scratch2, num_dof);
    size(r.pervert_collision_count, num_dof);
    size(r.pervert_collision_count2, num_dof);
    size(r.pervert_adj_offset, uint64_t(num_dof) + 1);
    size(r.pervert_adj_offset2, uint64_t(num_dof) + 1);
}

// First capacity of a list that grows with the contacts: its worst case for
// the scene's size, up to a fixed number of entries. A frame that needs more
// grows the list (NarrowPhasesDetector::resize_buffers) and runs again the
// stage that overflowed it, so the capacity never changes a result; sizing a
// large scene's lists for its worst case would hold kilobytes a vertex that
// resting contact never fills.
constexpr uint64_t first_list_capacity_limit = uint64_t(1) << 14;
uint64_t first_list_capacity(uint64_t worst_case) { return std::min(worst_case, first_list_capacity_limit); }

uint64_t contact_triplet_capacity(uint32_t num_verts, uint32_t num_edges) {
    return first_list_capacity(std::max<uint64_t>(2 * (uint64_t(num_verts) + num_edges), 256));
}

}  // namespace

void SolverInterface::init_world_data() {
    if (world_data.empty())
        throw_error("Cannot initialise the solver: no objects are registered. Register at least one object first.");
    std::sort(world_data.begin(), world_data.end(),
              [](const Initializer::WorldData& a, const Initializer::WorldData& b) { return sort_key(a) < sort_key(b); });
    for (uint32_t i = 0; i < world_data.size(); ++i) world_data[i].sorted_index = i;

    for (Initializer::WorldData& w : world_data) {
        if (w.mesh.vertices.empty()) throw_error("Mesh {} has no vertex positions.", w.model_name);
        switch (w.material_type) {
            case MaterialType::Cloth: material_of_kind<Initializer::ClothMaterial>(w).is_shell = true; break;
            case MaterialType::Tetrahedral: material_of_kind<Initializer::TetMaterial>(w).is_shell = false; break;
            case MaterialType::Rigid: {
                // A boundary edge has no dihedral edge.
                const bool closed = w.mesh.dihedral_edges.size() == w.mesh.edges.size();
                Initializer::RigidMaterial& m = material_of_kind<Initializer::RigidMaterial>(w);
                m.is_shell = !m.is_solid;
                if (m.is_solid) {
                    if (!closed) throw_error("The solid mesh is not closed");
                    m.thickness = 0.0f;
                } else if (!closed) {
                    throw_error("Non-closed mesh simulation is currently not supported for rigid body ");
                }
                break;
            }
            case MaterialType::Rod: material_of_kind<Initializer::RodMaterial>(w).is_shell = true; break;
            default: break;
        }
    }
}

void SolverInterface::init_data(tavra::compute::Device& device, tavra::compute::Stream& stream) {
    // Settings no step could run with are refused before anything is
    // released or built.
    scene_params->validate_step_configuration();
    const tavra::fiber::SchedulerBinding binding{scheduler};
    // Built from empty records: the set-up appends adjacency and pins, so a
    // second initialisation must not start from the first one's records.
    release_solver_state();
    set_data_pointer(solver_data, solver_helper);
    init_world_data();

    MeshData<std::vector>& host_mesh = *data.host_mesh_data;
    SimulationData<std::vector>& host_sim = *data.host_sim_data;
    Initializer::init_mesh_data(world_data, &host_mesh);
    Initializer::upload_mesh_buffers(device, stream, &host_mesh, data.mesh_data);
    Initializer::init_sim_data(world_data, &host_mesh, &host_sim, Initializer::StencilWork::on_first_use);
    Initializer::upload_sim_buffers(device, stream, &host_sim, data.sim_data);
    Initializer::release_setup_lists(host_sim);
    Initializer::resize_pcg_data(device, stream, &host_mesh, &host_sim, data.sim_data);
    Initializer::init_collision_data(world_data, &host_mesh, &host_sim, data.host_collision_data);
    Initializer::upload_collision_buffers(device, stream, &host_sim, data.sim_data, data.host_collision_data,
                                          data.collision_data);

    data.lbvh_data_face->allocate(device, host_mesh.num_faces, LBVHTreeType::Face);
    data.lbvh_data_edge->allocate(device, host_mesh.num_edges, LBVHTreeType::Edge);
    for (LbvhData<Buffer>* tree : {data.lbvh_data_face, data.lbvh_data_edge})
        stream << tree->sa_num_leaves.view(0, 1).copy_from(std::span(&tree->num_leaves, 1));

    const uint32_t V = host_mesh.num_verts, E = host_mesh.num_edges;
    const uint32_t D = host_sim.num_dof;
    CollisionData<std::vector>& host_collision = *data.host_collision_data;
    size_fixed_collision_members(host_collision, D, V, [](auto& v, uint64_t n) { v.resize(n); });
    size_fixed_collision_members(*data.collision_data, D, V,
                                 [&](auto& b, uint64_t n) { size_device_buffer(device, b, n); });
    host_collision.contact_triplet_data.sa_cgA_contact_offdiag_triplet.resize(contact_triplet_capacity(V, E));
    log_collision_bytes(host_collision.get_momery_bytes());
    allocate_collision_buffers(*data.collision_data, device, V, E, true, true);
    // The untangling records are sized by the first pass that finds intersecting pairs.

    init_animation();
    Initializer::release_setup_members(host_mesh);
}

void allocate_collision_buffers(CollisionData<tavra::compute::Buffer>& record, const tavra::compute::Device& device,
                                uint32_t num_verts, uint32_t num_edges, bool alloc_pair_lists,
                                bool alloc_contact_triplets) {
    const uint64_t V = num_verts, E = num_edges, S = V + E;
    auto& triplets = record.contact_triplet_data;
    if (alloc_pair_lists) {
        size_device_buffer(device, record.broad_phase_list_vf, first_list_capacity(4 * V));
        size_device_buffer(device, record.broad_phase_list_ee, first_list_capacity(4 * E));
        size_device_buffer(device, record.broad_phase_list_ef, first_list_capacity(4 * E));
        size_device_buffer(device, record.narrow_phase_list, first_list_capacity(2 * S));
        size_device_buffer(device, record.narrow_phase_list_indices, first_list_capacity(2 * S));
        size_device_buffer(device, record.narrow_phase_list_block, first_list_capacity(2 * S));
        size_device_buffer(device, record.narrow_phase_list_anchor, first_list_capacity(2 * S));
        size_device_buffer(device, triplets.sa_triplet_info, first_list_capacity(8 * S));
        size_device_buffer(device, triplets.sa_cgA_contact_offdiag_triplet_indices, first_list_capacity(24 * S));
        size_device_buffer(device, triplets.sa_cgA_contact_offdiag_triplet_indices2, first_list_capacity(24 * S));
        size_device_buffer(device, record.narrow_phase_list_ef, first_list_capacity(E));
        size_device_buffer(device, record.narrow_phase_list_ef_indices, first_list_capacity(E));
    }
    if (alloc_contact_triplets)
        size_device_buffer(device, triplets.sa_cgA_contact_offdiag_triplet, contact_triplet_capacity(num_verts, num_edges));
    log_collision_bytes(record.get_momery_bytes());
}

}  // namespace qlt

// The Newton system of one iteration: its resets on both sides, the device
// evaluation and scatter assembly of every element kind, and the host
// assembly, which gathers per row so that no two tasks write one entry.
#include <atomic>

#include "Solver/Core/assembly_template.h"
#include "Solver/SimulationSolver/newton_solver.h"

#include "tavra/core/format.h"

namespace qlt {

using tavra::float3;
using tavra::float3x3;

void NewtonSolver::host_reset_cgB_cgX_diagA() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    CpuParallel::parallel_set(sim.sa_cgA_diag, float3x3{});
    CpuParallel::parallel_set(sim.sa_cgB, float3{});
    CpuParallel::parallel_set(sim.sa_cgX, float3{});
}

void NewtonSolver::host_reset_off_diag() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const uint32_t n = parallel_detail::checked_loop_size(sim.sa_cgA_offdiag_triplet.size(), "host_reset_off_diag");
    const tavra::uint3* info = sim.sa_cgA_offdiag_triplet_info.data();
    MatrixTriplet3x3* triplets = sim.sa_cgA_offdiag_triplet.data();
    CpuParallel::parallel_for(0, n, [=](uint32_t i) {
        triplets[i] = make_matrix_triplet(info[i].x, info[i].y, info[i].z, float3x3{});
    });
}

void NewtonSolver::device_reset_system(Stream& stream) {
    SimulationData<Buffer>& sim = *data.sim_data;
    stream << fn_reset_float3(sim.sa_cgX).dispatch(sim.sa_cgX.size())
           << fn_reset_float3(sim.sa_cgB).dispatch(sim.sa_cgB.size())
           << fn_reset_float3x3(sim.sa_cgA_diag).dispatch(sim.sa_cgA_diag.size())
           << fn_reset_offdiag_triplets().dispatch(sim.sa_cgA_offdiag_triplet.size());
}

void NewtonSolver::device_evaluate_and_assemble(Stream& stream, float h) {
    SimulationData<Buffer>& sim = *data.sim_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    const SceneParams& p = *scene_params;
    const float floor_y = p.floor.y;
    using energy_detail::record_views;

    if (sim.soft_inertia.elements.valid()) {
        auto& block = sim.soft_inertia;
        soft_inertia_energy->device_evaluate(stream, block, sim.sa_q, h, block.elements.size());
        ground_collision_energy->device_compute_energy(stream, block, floor_y, p.use_floor, p.stiffness_collision,
                                                       p.contact_energy_type, host.num_verts_soft);
        stream << fn_assemble_soft_inertia(record_views(block)).dispatch(host.num_verts_soft);
    }
    if (sim.stretch_springs.elements.valid())
        stream << fn_assemble_stretch_spring(record_views(sim.stretch_springs), sim.sa_x.view())
                      .dispatch(sim.stretch_springs.elements.size());
    if (sim.stretch_faces.elements.valid())
        stream << fn_assemble_stretch_face(record_views(sim.stretch_faces), sim.sa_x.view())
                      .dispatch(sim.stretch_faces.elements.size());
    if (sim.bending_edges.elements.valid())
        stream << fn_assemble_bending_edge(record_views(sim.bending_edges), sim.sa_x.view(), p.stiffness_bending_ui)
                      .dispatch(sim.bending_edges.elements.size());
    if (sim.affine_inertia.elements.valid()) {
        auto& block = sim.affine_inertia;
        abd_inertia_energy->device_evaluate(stream, block, sim.sa_q, h, block.elements.size());
        ground_collision_energy->device_compute_energy(stream, block, floor_y, p.use_floor, p.stiffness_collision,
                                                       host.num_verts_soft, p.contact_energy_type,
                                                       host.num_verts_rigid);
        stream << fn_assemble_abd_inertia(record_views(block), host.num_verts_soft).dispatch(block.triplet_slots.size());
    }
    if (sim.affine_orthogonality.elements.valid()) {
        auto& block = sim.affine_orthogonality;
        abd_ortho_energy->device_evaluate(stream, block, sim.sa_q, block.elements.size());
        stream << fn_assemble_abd_orthogonality(record_views(block), host.num_verts_soft)
                      .dispatch(block.triplet_slots.size());
    }
}

namespace {

struct HostSystem {
    float3* rhs;
    float3x3* diag;
    MatrixTriplet3x3* triplets;
    size_t triplet_count;
    // The lowest row whose element gradient was not finite.
    std::atomic<uint32_t>* bad_row;
};

// Assembles row d of one element kind: every element of the row's list adds
// minus its gradient, its diagonal block and its off-diagonal blocks, each
// into the triplet of exactly (d, v_j).
template <typename Block>
void host_assemble_row(uint32_t d, const Block& block, const char* kind, const HostSystem& sys) {
    using Element = std::remove_cvref_t<decltype(block.elements[0])>;
    constexpr uint32_t v = element_vertex_count<Element>::value;
    const uint32_t begin = block.dof_elements_packed[d], end = block.dof_elements_packed[d + 1];
    for (uint32_t q = begin; q < end; ++q) {
        const uint32_t e = block.dof_elements_packed[q];
        uint32_t i = 0;
        if constexpr (v > 1) {
            const Element element = block.elements[e];
            bool found = false;
            for (uint32_t k = 0; k < v; ++k)
                if (element[k] == d) {
                    i = k;
                    found = true;
                }
            if (!found)
                fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}", d, kind,
                      e, element);
        }
        const float3 g = block.gradients[e * v + i];
        if (!pcg::is_finite(g)) {
            uint32_t seen = sys.bad_row->load(std::memory_order_relaxed);
            while (d < seen && !sys.bad_row->compare_exchange_weak(seen, d, std::memory_order_relaxed)) {
            }
            return;
        }
        sys.rhs[d] = sys.rhs[d] - g;
        sys.diag[d] = sys.diag[d] + block.hessians[(e * v + i) * v + i];
        if constexpr (v > 1) {
            const Element element = block.elements[e];
            for (uint32_t k = 0; k + 1 < v; ++k) {
                const uint32_t j = k < i ? k : k + 1;
                const uint32_t s = block.triplet_slots[e * v * (v - 1) + i * (v - 1) + k];
                if (s >= sys.triplet_count)
                    fatal("Error in assembly: triplet_idx {} out of range (size = {})", s, sys.triplet_count);
                MatrixTriplet3x3& t = sys.triplets[s];
                if (t.get_row_idx() != d || t.get_col_idx() != element[j])
                    fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})", s,
                          t.get_row_idx(), t.get_col_idx(), d, element[j]);
                const float3x3& B = block.hessians[(e * v + i) * v + j];
                for (uint32_t c = 0; c < 3; ++c)
                    for (uint32_t r = 0; r < 3; ++r) t.values[3 * c + r] += B[c][r];
            }
        }
    }
}

template <typename Block>
void host_assemble_kind(const Block& block, uint32_t first_row, uint32_t row_count, bool serial,
                        const HostSystem& sys) {
    if (block.elements.empty() || row_count == 0) return;
    const char* kind = std::remove_cvref_t<Block>::name;
    if (serial)
        for (uint32_t d = first_row; d < first_row + row_count; ++d) host_assemble_row(d, block, kind, sys);
    else
        CpuParallel::parallel_for(first_row, first_row + row_count,
                                  [&](uint32_t d) { host_assemble_row(d, block, kind, sys); });
    const uint32_t bad = sys.bad_row->load();
    if (bad != UINT32_MAX) throw_non_finite(bad, "The {} gradient is not finite.", kind);
}

}  // namespace

void NewtonSolver::host_material_energy_assembly() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const bool serial = scene_params->consistent_solve;
    std::atomic<uint32_t> bad_row{UINT32_MAX};
    const HostSystem sys{sim.sa_cgB.data(), sim.sa_cgA_diag.data(), sim.sa_cgA_offdiag_triplet.data(),
                         sim.sa_cgA_offdiag_triplet.size(), &bad_row};
    const uint32_t soft = sim.num_verts_soft, body_rows = 4 * sim.num_affine_bodies;
    host_assemble_kind(sim.soft_inertia, 0, soft, serial, sys);
    host_assemble_kind(sim.stretch_springs, 0, soft, serial, sys);
    host_assemble_kind(sim.stretch_faces, 0, soft, serial, sys);
    host_assemble_kind(sim.bending_edges, 0, soft, serial, sys);
    host_assemble_kind(sim.affine_inertia, soft, body_rows, serial, sys);
    host_assemble_kind(sim.affine_orthogonality, soft, body_rows, serial, sys);
}

}  // namespace qlt

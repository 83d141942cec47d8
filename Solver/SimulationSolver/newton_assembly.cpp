// The Newton system of one iteration: its resets on both sides, and the
// evaluation and assembly of every element kind on the device and on the
// host; both assemblies gather row by row (assemble_row), so that no two
// threads write one entry and both paths sum in one order.
#include <atomic>

#include "Solver/Core/assembly_template.h"
#include "Solver/SimulationSolver/newton_solver.h"

#include "tavra/core/format.h"

namespace qlt {

using tavra::float3;
using tavra::float3x3;

// Several element kinds cover the same rows, so assembly adds onto what the right-hand side and
// the diagonal already hold; both must be zero before the first kind of an iteration runs.
void NewtonSolver::host_reset_cgB_cgX_diagA() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    CpuParallel::parallel_set(sim.sa_cgA_diag, float3x3{});
    CpuParallel::parallel_set(sim.sa_cgB, float3{});
    CpuParallel::parallel_set(sim.sa_cgX, float3{});
}

// Clears each slot through clear_triplet_block instead of assigning an empty triplet, because the
// row and column indices in a slot are still needed: assembly compares them with the pair it
// expects (slot_of_another_pair).
void NewtonSolver::host_reset_off_diag() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const uint32_t n = parallel_detail::checked_loop_size(sim.sa_cgA_offdiag_triplet.size(), "host_reset_off_diag");
    MatrixTriplet3x3* triplets = sim.sa_cgA_offdiag_triplet.data();
    CpuParallel::parallel_for(0, n, [=](uint32_t i) { clear_triplet_block(triplets[i]); });
}

void NewtonSolver::device_reset_system(Stream& stream) {
    SimulationData<Buffer>& sim = *data.sim_data;
    stream << fn_reset_float3(sim.sa_cgX).dispatch(sim.sa_cgX.size())
           << fn_reset_float3(sim.sa_cgB).dispatch(sim.sa_cgB.size())
           << fn_reset_float3x3(sim.sa_cgA_diag).dispatch(sim.sa_cgA_diag.size())
           << fn_reset_offdiag_triplets().dispatch(sim.sa_cgA_offdiag_triplet.size());
}

// Each kind goes through two stages in stream order: an evaluation of its block, then a gather
// kernel with one thread per row. Kinds without a valid element buffer are skipped. Soft kinds
// gather into rows 0 to num_verts_soft - 1, affine kinds into the 4 rows per body that follow;
// with 100 soft vertices and 2 bodies those are rows 100 to 107.
void NewtonSolver::device_evaluate_and_assemble(Stream& stream, float h) {
    SimulationData<Buffer>& sim = *data.sim_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    const SceneParams& p = *scene_params;
    const float floor_y = p.floor.y;
    using energy_detail::record_views;

    if (sim.soft_inertia.elements.valid()) {
        auto& block = sim.soft_inertia;
        soft_inertia_energy->device_evaluate(stream, block, sim.sa_q, h, block.elements.size());
        // The ground term has no gather kernel of its own: it is handed the inertia block and
        // dispatched between that block's evaluation and its gather. Moved after the gather, it
        // would come too late for this iteration's system.
        ground_collision_energy->device_compute_energy(stream, block, floor_y, p.use_floor, p.stiffness_collision,
                                                       p.contact_energy_type, host.num_verts_soft);
        stream << fn_assemble_soft_inertia(record_views(block), 0u).dispatch(host.num_verts_soft);
    }
    if (sim.stretch_springs.elements.valid()) {
        auto& block = sim.stretch_springs;
        // Springs, faces and bending edges are evaluated at the vertex positions sa_x, whereas
        // inertia and orthogonality use the DOFs sa_q; the two have to agree when this runs.
        spring_energy->device_evaluate(stream, block, sim.sa_x, block.elements.size());
        stream << fn_assemble_stretch_spring(record_views(block), 0u).dispatch(host.num_verts_soft);
    }
    if (sim.stretch_faces.elements.valid()) {
        auto& block = sim.stretch_faces;
        stretch_face_energy->device_evaluate(stream, block, sim.sa_x, block.elements.size());
        stream << fn_assemble_stretch_face(record_views(block), 0u).dispatch(host.num_verts_soft);
    }
    if (sim.bending_edges.elements.valid()) {
        auto& block = sim.bending_edges;
        bending_energy->device_evaluate(stream, block, sim.sa_x, p.stiffness_bending_ui, block.elements.size());
        stream << fn_assemble_bending_edge(record_views(block), 0u).dispatch(host.num_verts_soft);
    }
    if (sim.affine_inertia.elements.valid()) {
        auto& block = sim.affine_inertia;
        abd_inertia_energy->device_evaluate(stream, block, sim.sa_q, h, block.elements.size());
        ground_collision_energy->device_compute_energy(stream, block, floor_y, p.use_floor, p.stiffness_collision,
                                                       host.num_verts_soft, p.contact_energy_type,
                                                       host.num_verts_rigid);
        stream << fn_assemble_abd_inertia(record_views(block), host.num_verts_soft).dispatch(4 * host.num_affine_bodies);
    }
    if (sim.affine_orthogonality.elements.valid()) {
        auto& block = sim.affine_orthogonality;
        abd_ortho_energy->device_evaluate(stream, block, sim.sa_q, block.elements.size());
        stream << fn_assemble_abd_orthogonality(record_views(block), host.num_verts_soft)
                      .dispatch(4 * host.num_affine_bodies);
    }
}

namespace {

// Unowned pointers into the host vectors, shared by the worker threads. They hold only while those
// vectors are not resized, and bad_row has to outlive the assembly of the kinds that use it.
struct HostSystem {
    float3* rhs;
    float3x3* diag;
    MatrixTriplet3x3* triplets;
    size_t triplet_count;
    // The lowest row whose element gradient was not finite.
    std::atomic<uint32_t>* bad_row;
};

// Row d of one element kind (assemble_row); a layout fault is fatal, a
// non-finite gradient marks the lowest such row for the script's error.
template <typename Block, typename ElementWork>
void host_assemble_row(uint32_t d, const Block& block, const ElementWork& element_work, const char* kind,
                       const HostSystem& sys) {
    const RowAssembly a = assemble_row(d, block, element_work, sys.rhs, sys.diag, sys.triplets, sys.triplet_count);
    switch (a.fault) {
        case RowAssembly::none:
            break;
        case RowAssembly::dof_not_in_element:
            fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}", d, kind,
                  a.element, block.elements[a.element]);
        // Kept apart from the next case because that one reads triplets[a.slot] for its message,
        // which needs a slot inside the array.
        case RowAssembly::slot_out_of_range:
            fatal("Error in assembly: triplet_idx {} out of range (size = {})", a.slot, sys.triplet_count);
        case RowAssembly::slot_of_another_pair:
            fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})", a.slot,
                  sys.triplets[a.slot].get_row_idx(), sys.triplets[a.slot].get_col_idx(), d, a.column);
    }
    if (a.non_finite) {
        uint32_t seen = sys.bad_row->load(std::memory_order_relaxed);
        // An atomic minimum: when the exchange fails, seen is reloaded and the test runs again. If
        // rows 40 and 12 are both bad, 12 remains whichever thread comes first. Relaxed order is
        // enough, as the value is read after the row loop has ended.
        while (d < seen && !sys.bad_row->compare_exchange_weak(seen, d, std::memory_order_relaxed)) {
        }
    }
}

// Rows first_row.. of one kind; work(block, e) is element e's work as the
// kind stores it.
template <typename Block, typename Work>
void host_assemble_kind(const Block& block, uint32_t first_row, uint32_t row_count, bool serial,
                        const HostSystem& sys, Work work) {
    if (block.elements.empty() || row_count == 0) return;
    const char* kind = std::remove_cvref_t<Block>::name;
    const auto element_work = [&](uint32_t e) { return work(block, e); };
    if (serial)
        for (uint32_t d = first_row; d < first_row + row_count; ++d) host_assemble_row(d, block, element_work, kind, sys);
    else
        CpuParallel::parallel_for(first_row, first_row + row_count,
                                  [&](uint32_t d) { host_assemble_row(d, block, element_work, kind, sys); });
    // Tested after each kind and outside the parallel loop, so the error carries the name of the
    // kind that caused it and is raised on the calling thread. UINT32_MAX means that no row was
    // marked.
    const uint32_t bad = sys.bad_row->load();
    if (bad != UINT32_MAX) throw_non_finite(bad, "The {} gradient is not finite.", kind);
}

// Used for the inertia and orthogonality kinds, whose results are read from the block's records;
// these have to be evaluated before the gather. The stretch and bending kinds go through
// Element::work instead.
const auto stored_work = [](const auto& block, uint32_t e) {
    return StoredElement<std::remove_cvref_t<decltype(block)>>{block, e};
};
template <typename Element>
const auto element_work = [](const auto& block, uint32_t e) { return Element::work(block, e); };

}  // namespace

void NewtonSolver::host_material_energy_assembly() {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const bool serial = scene_params->consistent_solve;
    std::atomic<uint32_t> bad_row{UINT32_MAX};
    const HostSystem sys{sim.sa_cgB.data(), sim.sa_cgA_diag.data(), sim.sa_cgA_offdiag_triplet.data(),
                         sim.sa_cgA_offdiag_triplet.size(), &bad_row};
    const uint32_t soft = sim.num_verts_soft, body_rows = 4 * sim.num_affine_bodies;
    // The kinds run one after another in the same order as on the device, which keeps the
    // floating-point sums of a shared row in one order on both paths.
    host_assemble_kind(sim.soft_inertia, 0, soft, serial, sys, stored_work);
    host_assemble_kind(sim.stretch_springs, 0, soft, serial, sys, element_work<SpringElement>);
    host_assemble_kind(sim.stretch_faces, 0, soft, serial, sys, element_work<StretchFaceElement>);
    host_assemble_kind(sim.bending_edges, 0, soft, serial, sys, element_work<BendingElement>);
    host_assemble_kind(sim.affine_inertia, soft, body_rows, serial, sys, stored_work);
    host_assemble_kind(sim.affine_orthogonality, soft, body_rows, serial, sys, stored_work);
}

}  // namespace qlt

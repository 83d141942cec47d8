// The stepper's kernel set: every kernel is built once on the records of the
// last init_data; record buffers that never change identity are captured, the
// growing collision lists and the vectors of a product are arguments.
#include <cmath>

#include "Solver/Core/assembly_template.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;
using tavra::float3x3;
using tavra::compute::BlockContext;
using tavra::compute::BlockKernel1D;
using tavra::compute::BufferView;
using tavra::compute::Kernel1D;
using tavra::compute::ShaderOption;

namespace {
template <typename T>
using View = BufferView<T>;
template <typename T>
using CView = BufferView<const T>;

ShaderOption named(const ShaderOption& option, const char* name) {
    ShaderOption o = option;
    o.name = name;
    return o;
}
}  // namespace

// Has to run after init_data has set up the buffers, and again when they are replaced, because
// many kernels capture views of them. Values that change between dispatches, such as the time step
// or the vectors of a product, are kernel arguments and need no rebuild.
void NewtonSolver::compile(AsyncCompiler& compiler) {
    const ShaderOption option = compiler.option;
    compile_advancing(compiler, option);
    compile_assembly(compiler, option);
    compile_evaluate(compiler, option);

    const auto& device = compiler.device;
    SimulationData<Buffer>& sim = *data.sim_data;
    fn_fill_float = device.compile(Kernel1D{[](uint32_t i, View<float> b, float v) { b[i] = v; }},
                                   named(option, "fn_fill_float"));
    // An entry of exactly 1 means that nothing limits the step, so it is not shortened: with a
    // factor of 0.8, 0.5 becomes 0.4 while 1 stays 1. The exact comparison works because
    // fn_fill_float writes 1.0f and an atomic minimum leaves it unchanged when no smaller bound
    // arrives.
    fn_scale_toi = device.compile(Kernel1D{[](uint32_t i, View<float> b, float s) {
                                      if (b[i] != 1.0f) b[i] = s * b[i];
                                  }},
                                  named(option, "fn_scale_toi"));
    fn_reset_float3 =
        device.compile(Kernel1D{[](uint32_t i, View<float3> b) { b[i] = float3{}; }}, named(option, "fn_reset_float3"));
    fn_reset_float3x3 = device.compile(Kernel1D{[](uint32_t i, View<float3x3> b) { b[i] = float3x3{}; }},
                                       named(option, "fn_reset_float3x3"));
    fn_spmv_diag = device.compile(Kernel1D{[diag = CView<float3x3>(sim.sa_cgA_diag)](uint32_t i, CView<float3> x,
                                                                                      View<float3> y) {
                                      // Assigns y, while fn_spmv_offdiag_triplet adds to it. The
                                      // diagonal product therefore has to be dispatched first; in
                                      // the other order it would overwrite the off-diagonal part.
                                      y[i] = pcg::block_times(diag[i], x[i]);
                                  }},
                                  named(option, "fn_spmv_diag"));
    fn_reset_offdiag_triplets = device.compile(
        Kernel1D{[triplets = View<MatrixTriplet3x3>(sim.sa_cgA_offdiag_triplet)](uint32_t i) {
            clear_triplet_block(triplets[i]);
        }},
        named(option, "fn_reset_offdiag_triplets"));

    // One block of 256 slots per call. Each row segment is summed on its own,
    // from its first slot: a soft row after a stiff one in the same block keeps
    // its digits (a difference of block-wide prefix sums would not). A row
    // that spans blocks gets one atomic add per block and component.
    fn_spmv_offdiag_triplet = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<MatrixTriplet3x3> triplets, CView<float3> x, View<float3> y) {
            // The sum lives as long as one block and is written out only at a slot with the
            // last-column flag. A row that runs on into the next block thus needs that flag on its
            // last slot in each block. For a row in slots 250 to 260, block 0 adds slots 250 to
            // 255 and block 1 adds 256 to 260.
            float3 sum{};
            blk.for_each_lane([&](uint32_t, uint32_t t) {
                const MatrixTriplet3x3& slot = triplets[t];
                const uint32_t flags = slot.info[2];
                if (flags & MatrixTriplet::flag_is_first_col_in_row) sum = float3{};
                sum = sum + triplet_slot_product(slot, x);
                // Leaves this lane only; the sum carries over to the next slot, which is why the
                // lanes of a block have to be visited in slot order.
                if ((flags & MatrixTriplet::flag_is_last_col_in_row) == 0) return;
                tavra::compute::device_assert(!(std::isnan(sum.x) || std::isnan(sum.y) || std::isnan(sum.z)),
                                              "Error NaN detected in SpMV block rbk!");
                float3& target = y[slot.info[0]];
                // Two blocks can write the target of a spanning row at the same time, hence the
                // atomic add. A row inside one block has a single writer, so a plain add is
                // enough.
                if (flags & MatrixTriplet::flag_is_row_across_blocks) {
                    for (int c = 0; c < 3; ++c) tavra::compute::atomic_fetch_add(target[c], sum[c]);
                } else {
                    target = target + sum;
                }
                sum = float3{};
            });
        }},
        named(option, "fn_spmv_offdiag_triplet"));

    fn_apply_q_to_x = device.compile(
        Kernel1D{[map = CView<VertexToDofMap>(sim.sa_vert_to_dof), templ = CView<float3>(sim.sa_vert_template)](
                     uint32_t i, CView<float3> q, View<float3> x) { x[i] = apply_template_rule(map[i], templ[i], q); }},
        named(option, "fn_apply_q_to_x"));
    fn_step_from_scalar = device.compile(
        Kernel1D{[](uint32_t i, View<float3> out, CView<float3> base, CView<float3> dir, float alpha) {
            out[i] = base[i] + alpha * dir[i];
        }},
        named(option, "fn_step_from_scalar"));
    // A vertex reads the step length at its dof_index, the same slot fn_ground_toi lowers, so
    // vertices that share a slot move by the same fraction.
    fn_step_vertex_from_array = device.compile(
        Kernel1D{[](uint32_t i, View<float3> out, CView<float3> base, CView<float3> dir, CView<float> alpha,
                    CView<VertexToDofMap> map) { out[i] = base[i] + alpha[map[i].dof_index()] * dir[i]; }},
        named(option, "fn_step_vertex_from_array"));
    fn_step_dof_from_array = device.compile(
        Kernel1D{[](uint32_t i, View<float3> out, CView<float3> base, CView<float3> dir, CView<float> alpha,
                    CView<DofProperty> prop) {
            // The low four bits of body_position give the row's place in its body, and subtracting
            // them leads to the body's first row: row 102 at place 2 reads alpha[100]. The rows of
            // a body must share one step length, or its vertices, stepped by
            // fn_step_vertex_from_array, would no longer agree with its DOFs.
            out[i] = base[i] + alpha[i - (prop[i].body_position() & 15u)] * dir[i];
        }},
        named(option, "fn_step_dof_from_array"));

    const SimulationData<std::vector>& host_sim = *data.host_sim_data;
    // Reads the host copies of the contact distances and offsets, so these have to be filled
    // before compile runs.
    contact_margins.build(device, stream(), host_sim.sa_vert_d_hat, host_sim.sa_vert_contact_offset);
}

void NewtonSolver::compile_advancing(AsyncCompiler& compiler, const ShaderOption& option) {
    SimulationData<Buffer>& sim = *data.sim_data;
    fn_predict_position = compiler.device.compile(
        Kernel1D{[prop = CView<DofProperty>(sim.sa_dof_property), x0 = CView<float3>(sim.sa_q_step_start),
                  v = CView<float3>(sim.sa_q_v), x_init = CView<float3>(sim.sa_q_initial),
                  x_tilde = View<float3>(sim.sa_q_tilde)](uint32_t i, float h, float3 gravity, bool quasi_static,
                                                          bool static_mode) {
            x_tilde[i] = predict_dof_position(prop[i], x0[i], v[i], x_init[i], h, gravity, quasi_static, static_mode);
        }},
        named(option, "fn_predict_position"));
    fn_update_velocity = compiler.device.compile(
        Kernel1D{[x0 = View<float3>(sim.sa_q_step_start), x = View<float3>(sim.sa_q), v = View<float3>(sim.sa_q_v)](
                     uint32_t i, float h, bool fix_scene, float damping_rate) {
            // A fixed scene goes back to its start positions and keeps its velocities as they
            // were.
            if (fix_scene) {
                x[i] = x0[i];
                return;
            }
            // The velocity has to be computed before the next line moves x0 up to x; in the other
            // order the displacement would be zero.
            v[i] = updated_dof_velocity(x[i], x0[i], h, damping_rate);
            x0[i] = x[i];
        }},
        named(option, "fn_update_velocity"));
    // A scene built again has other objects: their masses and radii are
    // taken again at the first stopping test.
    object_mass_.clear();
}

namespace {
// The assembly kernel of one element kind: one thread per row DOF from
// first_row, gathering the row (assemble_row) into the system's right-hand
// side, diagonal and triplets, which it captures; Work(block, e) is element
// e's work as its kind stores it.
template <template <template <typename...> typename> typename Record, typename Work>
auto assembly_kernel(SimulationData<tavra::compute::Buffer>& sim, Work work) {
    return Kernel1D{[rhs = View<float3>(sim.sa_cgB), diag = View<float3x3>(sim.sa_cgA_diag),
                     triplets = View<MatrixTriplet3x3>(sim.sa_cgA_offdiag_triplet),
                     work](uint32_t tid, const energy_detail::RecordViews<Record>& block, uint32_t first_row) {
        // With first_row 100, thread 3 gathers row 103. The thread adds only to entries of its own
        // row, so the gather needs no atomics.
        const RowAssembly a = assemble_row(
            first_row + tid, block, [&](uint32_t e) { return work(block, e); }, rhs, diag, triplets,
            triplets.size());
        // Tested first so that a wrong row list gets its own message; the second assert takes the
        // remaining faults, a slot out of range or one of another pair.
        tavra::compute::device_assert(a.fault != RowAssembly::dof_not_in_element,
                                      "Error in assembly: an element of a row's list does not hold the row's DOF.");
        tavra::compute::device_assert(
            a.fault == RowAssembly::none,
            "Error in assembly: triplet index does not match expected (vid, adj_vid) pair.");
    }};
}

template <template <template <typename...> typename> typename Record>
auto assembly_kernel(SimulationData<tavra::compute::Buffer>& sim) {
    // For kinds whose results lie in the block's records: the work handed to the gather is just
    // the block and an element index.
    return assembly_kernel<Record>(sim, [](const auto& block, uint32_t e) {
        return StoredElement<std::remove_cvref_t<decltype(block)>>{block, e};
    });
}

// A vertex-stencil kind, whose element reads its own work.
template <typename Element>
auto stencil_assembly_kernel(SimulationData<tavra::compute::Buffer>& sim) {
    return assembly_kernel<Element::template Block>(
        sim, [](const auto& block, uint32_t e) { return Element::work(block, e); });
}
}  // namespace

// The split matches the host assembly: springs, faces and bending edges go through Element::work,
// the inertia and orthogonality kinds through their stored records. A kind moved from one form to
// the other has to move on both sides to keep the two paths alike.
void NewtonSolver::compile_assembly(AsyncCompiler& compiler, const ShaderOption& option) {
    SimulationData<Buffer>& sim = *data.sim_data;
    const auto& device = compiler.device;
    fn_assemble_stretch_spring = device.compile(stencil_assembly_kernel<SpringElement>(sim),
                                                named(option, "fn_assemble_stretch_spring"));
    fn_assemble_stretch_face = device.compile(stencil_assembly_kernel<StretchFaceElement>(sim),
                                              named(option, "fn_assemble_stretch_face"));
    fn_assemble_bending_edge = device.compile(stencil_assembly_kernel<BendingElement>(sim),
                                              named(option, "fn_assemble_bending_edge"));
    fn_assemble_soft_inertia = device.compile(assembly_kernel<Constitutions::SoftInertia>(sim),
                                              named(option, "fn_assemble_soft_inertia"));
    fn_assemble_abd_inertia = device.compile(assembly_kernel<Constitutions::AbdInertia>(sim),
                                             named(option, "fn_assemble_abd_inertia"));
    fn_assemble_abd_orthogonality = device.compile(assembly_kernel<Constitutions::AbdOrthogonality>(sim),
                                                   named(option, "fn_assemble_abd_orthogonality"));
}

void NewtonSolver::compile_evaluate(AsyncCompiler& compiler, const ShaderOption& option) {
    SimulationData<Buffer>& sim = *data.sim_data;
    fn_ground_toi = compiler.device.compile(
        Kernel1D{[fixed = CView<uint32_t>(data.mesh_data->sa_is_fixed), offset = CView<float>(sim.sa_vert_contact_offset),
                  x = CView<float3>(sim.sa_x), x0 = CView<float3>(sim.sa_x_iter_start),
                  map = CView<VertexToDofMap>(sim.sa_vert_to_dof),
                  toi = View<float>(data.collision_data->ccd_toi_buffer)](uint32_t u, float floor_y, bool use_floor,
                                                                          bool use_global_ccd) {
            // A fixed vertex must not shorten the step of the others, so it is passed over even
            // when it lies at the floor.
            if (!use_floor || fixed[u] != 0) return;
            const float t = ground_time_of_impact(x0[u].y, x[u].y, offset[u], floor_y);
            // A negative time stands for no impact and leaves the bound as it is.
            if (t < 0.0f) return;
            // Many vertices can lower one slot, either slot 0 of the global bound or the slot of a
            // shared body, so the minimum is atomic. From a slot at 1.0, impacts at 0.7 and 0.4
            // leave 0.4 in either order.
            tavra::compute::atomic_fetch_min(toi[use_global_ccd ? 0u : map[u].dof_index()], t);
        }},
        named(option, "fn_ground_toi"));
}

}  // namespace qlt

/*
 * Evaluates contact and friction between mesh vertices and the floor. Separate passes add the two
 * energies to their slots, add derivatives to the inertia blocks of soft vertices and affine
 * bodies, update the slip stored per vertex, and collect the miss of the contact model per object.
 * Since the inertia evaluation overwrites those blocks and the contact passes add to them, inertia
 * has to be evaluated first. Device kernels hold the views given at construction, and each
 * dispatch function checks array sizes before it streams its kernel; the CPU twins work on the
 * host records instead.
 */
#include "Solver/Energies/ground_collision_energy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ranges>

#include "Solver/Utils/buffer_op.h"

namespace qlt {

using tavra::float2;
using tavra::float3;
using tavra::float3x3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

namespace {

// CPU affine pass: vertices per chunk of a body, and bodies per block when
// the chunk sums are combined.
constexpr uint32_t ground_host_chunk_vertices = 256;
constexpr uint32_t ground_host_bodies_per_block = 32;

// Equal sizes pass, because the highest index a pass over needed vertices reads is needed - 1.
void check_vertex_count(size_t needed, size_t available, const char* what) {
    if (needed > available)
        tavra::fatal("GroundCollisionEnergy: {} vertices dispatched, {} holds {}", needed, what, available);
}

// Pairs a size with the array's name so that the error can say which array is too short.
struct ArraySize {
    const char* name;
    size_t size;
};
// Arrays are checked in list order, so the error names the first one that is too short.
void check_vertex_arrays(size_t needed, std::initializer_list<ArraySize> arrays) {
    for (const ArraySize& a : arrays) check_vertex_count(needed, a.size, a.name);
}

// A vertex's body comes from its DOF; every body of the affine block needs
// its 4 gradients and 16 Hessian blocks.
void check_body_blocks(size_t bodies, size_t gradients, size_t hessians) {
    // Body b uses gradients 4 b to 4 b + 3 and blocks 16 b to 16 b + 15. With 3 bodies the last
    // one ends at gradient 11 and block 47, so 12 and 48 entries are required.
    if (gradients < 4 * bodies || hessians < 16 * bodies)
        tavra::fatal("GroundCollisionEnergy: {} affine bodies, their block holds {} gradients and {} Hessian blocks",
                     bodies, gradients, hessians);
}

// Energy slots are fixed entries of sa_energy.
void check_energy_slots(size_t available) {
    // The size must exceed the higher of the two slot indices by one. The friction slot is 7, so
    // fewer than 8 entries never pass.
    const size_t needed = std::max<size_t>(static_cast<uint32_t>(EnergySlot::GroundCollisionEnergy),
                                           ground_friction_energy_slot) + 1;
    if (available < needed)
        tavra::fatal("GroundCollisionEnergy: sa_energy holds {} slots, the ground term writes slot {}", available,
                     needed - 1);
}

}  // namespace

// Several neighbouring parameters have the same view type, so swapping two of them still compiles.
// Note that the current positions sa_x come after the step-start positions and the slip here,
// unlike in the initialiser list.
GroundCollisionEnergy::GroundCollisionEnergy(View<float> sa_vert_area_, View<uint32_t> sa_is_fixed_,
                                             View<float> sa_vert_contact_offset_, View<float> sa_vert_d_hat_,
                                             View<float> sa_vert_friction_mu_, View<float3> sa_x_step_start_,
                                             View<float3> sa_ground_slip_, View<float3> sa_x_, View<float3> sa_vert_template_,
                                             View<VertexToDofMap> sa_vert_to_dof_, View<float> sa_energy_)
    : sa_vert_area(sa_vert_area_),
      sa_is_fixed(sa_is_fixed_),
      sa_vert_contact_offset(sa_vert_contact_offset_),
      sa_vert_d_hat(sa_vert_d_hat_),
      sa_vert_friction_mu(sa_vert_friction_mu_),
      sa_x(sa_x_),
      sa_x_step_start(sa_x_step_start_),
      sa_ground_slip(sa_ground_slip_),
      sa_vert_template(sa_vert_template_),
      sa_energy(sa_energy_),
      sa_vert_to_dof(sa_vert_to_dof_) {}

// Builds the five kernels. Each captures the views by value as they are now, so a kernel keeps
// using these buffers until compile runs again.
void GroundCollisionEnergy::compile(AsyncCompiler& compiler) {
    // Local copies are needed because [=] would otherwise capture the this pointer, and the
    // kernels would reach the views through the host object.
    const View<float> area = sa_vert_area, offset = sa_vert_contact_offset, d_hat = sa_vert_d_hat,
                      mu = sa_vert_friction_mu, energies = sa_energy;
    const View<uint32_t> fixed = sa_is_fixed;
    const View<float3> x = sa_x, x0 = sa_x_step_start, slip = sa_ground_slip, rest = sa_vert_template;
    const View<VertexToDofMap> to_dof = sa_vert_to_dof;

    // Takes the positions as an argument, unlike the other four kernels, which read the bound
    // sa_x. Energies of trial positions can thus be computed without touching sa_x; step-start
    // positions and slip still come from the bound views.
    energy_shader = compiler.compile(tavra::compute::BlockKernel1D{
        [=](const tavra::compute::BlockContext& blk, const View<float3>& positions, float floor_y, bool use_floor,
            float stiffness_collision, uint32_t contact_energy_type) {
            const GroundUniforms u{floor_y, use_floor, stiffness_collision, contact_energy_type};
            ParallelIntrinsic::BlockArray<float2> values;
            blk.for_each_lane([&](uint32_t lane, uint32_t v) {
                values[lane] =
                    ground_contact_energy(gather_ground_vertex(area, fixed, offset, d_hat, mu, positions, x0, slip, v), u);
            });
            const float2 sum = ParallelIntrinsic::block_intrinsic_reduce(values, blk.active_lanes,
                                                                         ParallelIntrinsic::warp_reduce_op_sum);
            // Component x is the contact energy and y the friction energy. Both slots are added to
            // and not reset here, so they must hold their starting values before the dispatch.
            // With 300 vertices two blocks run, which makes 4 atomic adds instead of 600.
            tavra::compute::atomic_fetch_add(energies[static_cast<uint32_t>(EnergySlot::GroundCollisionEnergy)],
                                             sum.x);
            tavra::compute::atomic_fetch_add(energies[ground_friction_energy_slot], sum.y);
        }});

    // Every soft vertex owns its inertia element, so a plain read-add-write.
    soft_shader = compiler.compile(tavra::compute::Kernel1D{
        [=](uint32_t v, const SoftViews& block, float floor_y, bool use_floor, float stiffness_collision,
            uint32_t contact_energy_type) {
            // Thread v serves both as vertex index and as inertia element index, which relies on
            // soft vertices coming first in the per-vertex arrays.
            const GroundContactDerivatives r = ground_contact_gradient_hessian(
                gather_ground_vertex(area, fixed, offset, d_hat, mu, x, x0, slip, v),
                {floor_y, use_floor, stiffness_collision, contact_energy_type});
            // Reported before the active test, so a vertex that starts inside is reported even if
            // it contributes nothing.
            if (r.start_inside) tavra::compute::device_report(ground_start_inside_report);
            if (!r.active) return;
            block.gradients[v] = block.gradients[v] + r.gradient;
            block.hessians[v] = block.hessians[v] + r.hessian;
        }});

    // The vertices of one body share its 4 gradients and 16 blocks. Body
    // vertices are consecutive, so a block sums each run of vertices of one
    // body in lane order and adds the run's sum atomically: one set of atomic
    // adds per body and block instead of one per vertex.
    affine_shader = compiler.compile(tavra::compute::BlockKernel1D{
        [=](const tavra::compute::BlockContext& blk, const AffineViews& block, float floor_y, bool use_floor,
            float stiffness_collision, uint32_t num_verts_soft, uint32_t contact_energy_type) {
            const GroundUniforms u{floor_y, use_floor, stiffness_collision, contact_energy_type};
            // Adds one run's sum to body b. The early return also guards the first call, where b
            // is still UINT32_MAX and the sum is fresh: without it the index 4 b + k would be
            // meaningless.
            auto flush = [&](uint32_t b, const BodyContactSum& sum) {
                if (!sum.any) return;
                for (uint32_t k = 0; k < 4; ++k) {
                    // Atomics are needed because a body's vertices can span several blocks, which
                    // then add to the same entries at the same time. The gradient goes in one
                    // float component at a time.
                    float3& g = block.gradients[4 * b + k];
                    tavra::compute::atomic_fetch_add(g.x, sum.g[k].x);
                    tavra::compute::atomic_fetch_add(g.y, sum.g[k].y);
                    tavra::compute::atomic_fetch_add(g.z, sum.g[k].z);
                }
                for (uint32_t e = 0; e < 16; ++e) BufferOp::atomic_buffer_add(block.hessians, 16 * b + e, sum.H[e]);
            };
            BodyContactSum run;
            // No body has this index, so the first active vertex of the block always opens a new
            // run.
            uint32_t run_body = UINT32_MAX;
            blk.for_each_lane([&](uint32_t, uint32_t i) {
                const uint32_t v = num_verts_soft + i;
                const GroundContactDerivatives r =
                    ground_contact_gradient_hessian(gather_ground_vertex(area, fixed, offset, d_hat, mu, x, x0, slip, v), u);
                if (r.start_inside) tavra::compute::device_report(ground_start_inside_report);
                // Leaves only this lane. The run stays open, so inactive vertices between two
                // active ones of the same body do not split it.
                if (!r.active) return;
                // DOFs are laid out with one per soft vertex first, then four per body. With 100
                // soft vertices, DOFs 100 to 103 give body 0 and DOF 108 gives (108 - 100) / 4 =
                // body 2.
                const uint32_t b = (to_dof[v].dof_index() - num_verts_soft) / 4;
                // For lanes of bodies 2, 2, 3 the first lane flushes the empty start run, the
                // third flushes body 2, and body 3 is left for the flush after the loop. Should a
                // body's vertices not be consecutive, the sums would stay right and only cost more
                // flushes.
                if (b != run_body) {
                    flush(run_body, run);
                    run = BodyContactSum{};
                    run_body = b;
                }
                // The rest position is needed to spread the vertex's derivatives over the body's 4
                // DOFs and their 16 blocks.
                run.add(rest[v], r);
            });
            // The last run has no following body to trigger its flush; without this call its
            // contact would be lost in every block.
            flush(run_body, run);
        }});

    // Each vertex reads and writes only its own slip.
    carry_shader = compiler.compile(tavra::compute::Kernel1D{
        [=](uint32_t v, float floor_y, bool use_floor, float stiffness_collision, uint32_t contact_energy_type) {
            // The old slip[v] is gathered before the result overwrites it, so the update can be
            // done in place.
            slip[v] = ground_slip_to_carry(gather_ground_vertex(area, fixed, offset, d_hat, mu, x, x0, slip, v),
                                           {floor_y, use_floor, stiffness_collision, contact_energy_type});
        }});

    miss_shader = compiler.compile(tavra::compute::Kernel1D{
        [=](uint32_t v, const View<float3>& x_start, const View<uint32_t>& objects,
            const View<object_residual::ObjectScale>& scales, const View<uint64_t>& sums, float floor_y,
            bool use_floor, float stiffness_collision, uint32_t contact_energy_type) {
            const GroundVertex g = gather_ground_vertex(area, fixed, offset, d_hat, mu, x, x0, slip, v);
            const float3 miss = ground_contact_model_miss(
                g, x_start[v], {floor_y, use_floor, stiffness_collision, contact_energy_type});
            // Vertices with a zero miss skip the addition to the shared sums. A NaN miss fails the
            // comparison too and is not added.
            if (tavra::dot(miss, miss) > 0.0f) object_residual::add_miss(sums, scales, objects[v], g.x, miss);
        }});
}

// Dispatches the miss kernel over vertices 0 to count - 1 at the bound sa_x. x_start is passed in
// addition to the bound step-start positions, and the kernel receives both. The objects array
// gives the object index under which each vertex's miss is added.
void GroundCollisionEnergy::device_add_model_residual(tavra::compute::Stream& stream, const Buffer<float3>& x_start,
                                                      const Buffer<uint32_t>& objects,
                                                      const Buffer<object_residual::ObjectScale>& scales,
                                                      Buffer<uint64_t>& sums, float floor_y, bool use_floor,
                                                      float stiffness_collision, uint32_t contact_energy_type,
                                                      ElementCount count) {
    check_gathered_arrays(count.value());
    check_vertex_count(count.value(), sa_x.size(), "sa_x");
    check_vertex_count(count.value(), x_start.size(), "x_start");
    check_vertex_count(count.value(), objects.size(), "objects");
    stream << miss_shader(x_start.view(), objects.view(), scales.view(), sums.view(), floor_y, use_floor,
                          stiffness_collision, contact_energy_type)
                  .dispatch(count.value());
}

// The other four kernels gather the same slip view, so whatever is dispatched after this pass sees
// the carried slip. Passes that still need the old value have to be streamed before it.
void GroundCollisionEnergy::device_carry_slip(tavra::compute::Stream& stream, float floor_y, bool use_floor,
                                              float stiffness_collision, uint32_t contact_energy_type,
                                              ElementCount count) {
    check_gathered_arrays(count.value());
    check_vertex_count(count.value(), sa_x.size(), "sa_x");
    stream << carry_shader(floor_y, use_floor, stiffness_collision, contact_energy_type).dispatch(count.value());
}


// CPU twin of device_carry_slip, with settings read from the live SceneParams instead of
// arguments. It does not return early when the floor is off: use_floor is handed on, and
// ground_slip_to_carry determines the value stored for every vertex.
void GroundCollisionEnergy::host_carry_slip(SimulationData<std::vector>& sim,
                                            const MeshData<std::vector>& mesh) const {
    const SceneParams& params = *get_scene_params();
    const GroundUniforms u{params.floor.y, params.use_floor, params.stiffness_collision, params.contact_energy_type};
    // The loop length comes from sa_x itself, which is why sa_x is missing from the size checks
    // below.
    const size_t V = sim.sa_x.size();
    for (size_t available : {mesh.sa_vert_area.size(), mesh.sa_is_fixed.size(), sim.sa_vert_contact_offset.size(),
                             sim.sa_vert_d_hat.size(), sim.sa_vert_friction_mu.size(), sim.sa_x_step_start.size(),
                             sim.sa_ground_slip.size()})
        check_vertex_count(V, available, "a per-vertex array");
    // Vertex v reads and writes only its own slip entry, so the loop needs no locks.
    CpuParallel::parallel_for(0, uint32_t(V), [&](uint32_t v) {
        sim.sa_ground_slip[v] = ground_slip_to_carry(
            gather_ground_vertex(mesh.sa_vert_area, mesh.sa_is_fixed, sim.sa_vert_contact_offset, sim.sa_vert_d_hat,
                                 sim.sa_vert_friction_mu, sim.sa_x, sim.sa_x_step_start, sim.sa_ground_slip, v),
            u);
    });
}

// Covers the seven bound arrays that every kernel gathers per vertex. Positions are left out
// because the energy pass takes them as an argument; the passes that read sa_x check it
// themselves.
void GroundCollisionEnergy::check_gathered_arrays(size_t needed) const {
    check_vertex_arrays(needed, {{"sa_vert_area", sa_vert_area.size()},
                                 {"sa_is_fixed", sa_is_fixed.size()},
                                 {"sa_vert_contact_offset", sa_vert_contact_offset.size()},
                                 {"sa_vert_d_hat", sa_vert_d_hat.size()},
                                 {"sa_vert_friction_mu", sa_vert_friction_mu.size()},
                                 {"sa_x_step_start", sa_x_step_start.size()},
                                 {"sa_ground_slip", sa_ground_slip.size()}});
}

// Energy pass over vertices 0 to count - 1, soft and rigid alike, at the given positions. It is
// the only one of the three overloads that writes energies.
void GroundCollisionEnergy::device_compute_energy(tavra::compute::Stream& stream, const Buffer<float3>& positions,
                                                  float floor_y, bool use_floor, float stiffness_collision,
                                                  uint32_t contact_energy_type, ElementCount count) {
    check_gathered_arrays(count.value());
    check_vertex_count(count.value(), positions.size(), "the positions");
    check_energy_slots(sa_energy.size());
    stream << energy_shader(positions.view(), floor_y, use_floor, stiffness_collision, contact_energy_type)
                  .dispatch(count.value());
}

// Despite the shared name, this overload computes no energy: it adds contact gradients and Hessian
// blocks to the soft-inertia block, which must already hold the inertia derivatives of this
// evaluation.
void GroundCollisionEnergy::device_compute_energy(tavra::compute::Stream& stream,
                                                  const Constitutions::SoftInertia<Buffer>& block, float floor_y,
                                                  bool use_floor, float stiffness_collision,
                                                  uint32_t contact_energy_type, ElementCount count) {
    // Threads index the block's elements here, so the count is limited by the block as well as by
    // the vertex arrays.
    const uint32_t n = energy_detail::checked_count(block, count, "GroundCollisionEnergy");
    check_gathered_arrays(n);
    check_vertex_arrays(n, {{"sa_x", sa_x.size()},
                            {"the soft-inertia gradients", block.gradients.size()},
                            {"the soft-inertia Hessian blocks", block.hessians.size()}});
    stream << soft_shader(energy_detail::record_views(block), floor_y, use_floor, stiffness_collision,
                          contact_energy_type)
                  .dispatch(n);
}

// Adds the contact derivatives of rigid vertices to their bodies' inertia entries and, like the
// soft overload, computes no energy. Here count is a number of vertices, not of bodies, so it is
// not compared with the block's element count.
void GroundCollisionEnergy::device_compute_energy(tavra::compute::Stream& stream,
                                                  const Constitutions::AbdInertia<Buffer>& block, float floor_y,
                                                  bool use_floor, float stiffness_collision, uint32_t num_verts_soft,
                                                  uint32_t contact_energy_type, ElementCount count) {
    // Thread i handles vertex num_verts_soft + i, so the arrays must reach past the soft range:
    // 1000 soft and 500 rigid vertices need 1500 entries. Adding in size_t keeps the sum from
    // wrapping at 32 bits.
    const size_t end = size_t(num_verts_soft) + count.value();
    check_gathered_arrays(end);
    check_vertex_arrays(end, {{"sa_x", sa_x.size()},
                              {"sa_vert_template", sa_vert_template.size()},
                              {"sa_vert_to_dof", sa_vert_to_dof.size()}});
    check_body_blocks(block.elements.size(), block.gradients.size(), block.hessians.size());
    stream << affine_shader(energy_detail::record_views(block), floor_y, use_floor, stiffness_collision,
                            num_verts_soft, contact_energy_type)
                  .dispatch(count.value());
}

// CPU twin of the soft and the affine derivative passes, run one after the other on the host
// record. With the floor off it returns at once and leaves the inertia derivatives as they are.
// Like the device passes it adds to the blocks, so the host inertia evaluation has to come first.
void GroundCollisionEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh) {
    const SceneParams& params = *get_scene_params();
    if (!params.use_floor) return;
    const GroundUniforms u{params.floor.y, true, params.stiffness_collision, params.contact_energy_type};
    const uint32_t S = sim.num_verts_soft, R = sim.num_verts_rigid;
    const size_t V = size_t(S) + R;
    for (size_t available : {mesh.sa_vert_area.size(), mesh.sa_is_fixed.size(), sim.sa_vert_contact_offset.size(),
                             sim.sa_vert_d_hat.size(), sim.sa_vert_friction_mu.size(), sim.sa_x.size(),
                             sim.sa_x_step_start.size(), sim.sa_ground_slip.size(), sim.sa_vert_template.size(),
                             sim.sa_vert_to_dof.size()})
        check_vertex_count(V, available, "a per-vertex array");

    // Shared by all threads of the loops below, hence atomic. UINT32_MAX in the two index
    // variables means that no such vertex was found.
    std::atomic<uint32_t> inside_count{0}, first_inside{UINT32_MAX}, first_non_finite{UINT32_MAX};
    // Atomic minimum, so the vertex reported does not depend on thread order. If lowest is 40 and
    // v is 17, the exchange stores 17; if another thread stores 9 first, the exchange fails,
    // reloads seen as 9, and the loop ends because 17 is not below 9.
    const auto keep_lowest = [](std::atomic<uint32_t>& lowest, uint32_t v) {
        uint32_t seen = lowest.load(std::memory_order_relaxed);
        while (v < seen && !lowest.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
        }
    };
    // A non-finite term (positions or contact settings a script drove out of
    // range) adds nothing; the step is told once the loops are done.
    auto evaluate = [&](uint32_t v) {
        GroundContactDerivatives r = ground_contact_gradient_hessian(
            gather_ground_vertex(mesh.sa_vert_area, mesh.sa_is_fixed, sim.sa_vert_contact_offset, sim.sa_vert_d_hat,
                                 sim.sa_vert_friction_mu, sim.sa_x, sim.sa_x_step_start, sim.sa_ground_slip, v),
            u);
        if (!r.finite) {
            keep_lowest(first_non_finite, v);
            // Clearing active is enough to keep the term out, because both callers skip inactive
            // results.
            r.active = false;
        }
        if (r.start_inside) {
            inside_count.fetch_add(1, std::memory_order_relaxed);
            keep_lowest(first_inside, v);
        }
        return r;
    };

    auto& soft = sim.soft_inertia;
    if (!soft.elements.empty()) {
        // Element v is vertex v, so there may be no more soft elements than soft vertices; a
        // larger block would reach into the rigid vertices.
        check_vertex_arrays(soft.elements.size(), {{"the soft vertex range", S},
                                                   {"the soft-inertia gradients", soft.gradients.size()},
                                                   {"the soft-inertia Hessian blocks", soft.hessians.size()}});
        // Each vertex adds only to its own element, so plain additions suffice.
        energy_detail::host_loop(soft.elements.size(), [&](uint32_t v) {
            const GroundContactDerivatives r = evaluate(v);
            if (!r.active) return;
            soft.gradients[v] = soft.gradients[v] + r.gradient;
            soft.hessians[v] = soft.hessians[v] + r.hessian;
        });
    }

    auto& affine = sim.affine_inertia;
    if (!affine.elements.empty() && R > 0) {
        // The vertices of body b are consecutive, bodies in order. Each body is
        // cut into fixed chunks of vertices; a chunk sums its vertices in index
        // order, then each body sums its chunks in order and adds once. No
        // locks, parallel within one large body, and the same bits on any
        // number of threads.
        const auto body_vertices = std::views::iota(S, S + R);
        const uint32_t bodies = parallel_detail::checked_loop_size(affine.elements.size(), "GroundCollisionEnergy");
        check_body_blocks(bodies, affine.gradients.size(), affine.hessians.size());
        // One entry more than there are bodies, so that entries b and b + 1 bound the range of
        // every body, the last included. These arrays are members reused from call to call, so two
        // calls on the same object must not overlap.
        host_body_first_vertex.resize(size_t(bodies) + 1);
        host_body_first_chunk.resize(size_t(bodies) + 1);
        host_body_first_vertex[0] = S;
        host_body_first_vertex[bodies] = S + R;
        // Starts at 1 because entry 0 is already fixed. The binary search relies on DOF indices
        // not decreasing along the rigid vertices. With S = 100, body 2 starts at the first vertex
        // whose DOF is at least 108; a body without vertices gets the same start as the next one.
        CpuParallel::parallel_for(1, bodies, [&](uint32_t b) {
            const uint32_t dof = S + 4 * b;
            host_body_first_vertex[b] = *std::ranges::partition_point(
                body_vertices, [&](uint32_t v) { return sim.sa_vert_to_dof[v].dof_index() < dof; });
        });
        // Running sum of chunk counts, kept serial because each entry depends on the one before.
        uint32_t chunks = 0;
        for (uint32_t b = 0; b < bodies; ++b) {
            host_body_first_chunk[b] = chunks;
            const uint32_t n = host_body_first_vertex[b + 1] - host_body_first_vertex[b];
            // Rounds up: 600 vertices give (600 + 255) / 256 = 3 chunks of 256, 256 and 88
            // vertices, and a body without vertices gives none.
            chunks += (n + ground_host_chunk_vertices - 1) / ground_host_chunk_vertices;
        }
        host_body_first_chunk[bodies] = chunks;
        host_chunk_sums.resize(chunks);
        CpuParallel::parallel_for(
            0, chunks,
            [&](uint32_t c) {
                // The body of chunk c: the last one whose first chunk is at most c.
                const uint32_t b = uint32_t(std::upper_bound(host_body_first_chunk.begin(),
                                                             host_body_first_chunk.begin() + bodies, c) -
                                            host_body_first_chunk.begin()) -
                                   1;
                // For bodies with 3, 0 and 1 chunks the first chunks are 0, 3, 3. Chunk 3 maps to
                // body 2, as the search passes over the empty body 1. Chunk 2 maps to body 0 and
                // begins 512 vertices into it.
                const uint32_t begin =
                    host_body_first_vertex[b] + (c - host_body_first_chunk[b]) * ground_host_chunk_vertices;
                // The last chunk of a body may be short; without the minimum it would run on into
                // the next body's vertices.
                const uint32_t end = std::min(begin + ground_host_chunk_vertices, host_body_first_vertex[b + 1]);
                BodyContactSum& sum = host_chunk_sums[c];
                // Resizing keeps old elements, so the sum of an earlier call has to be cleared
                // first.
                sum = BodyContactSum{};
                for (uint32_t v = begin; v < end; ++v) {
                    const GroundContactDerivatives r = evaluate(v);
                    if (r.active) sum.add(sim.sa_vert_template[v], r);
                }
            },
            1);
        // Starts only after all chunk sums are complete. Each body is written by one task, so no
        // atomics are needed.
        CpuParallel::parallel_for(
            0, bodies,
            [&](uint32_t b) {
                BodyContactSum total;
                for (uint32_t c = host_body_first_chunk[b]; c < host_body_first_chunk[b + 1]; ++c)
                    total.add(host_chunk_sums[c]);
                // A body with no active vertex keeps its inertia derivatives untouched.
                if (!total.any) return;
                for (uint32_t k = 0; k < 4; ++k) affine.gradients[4 * b + k] = affine.gradients[4 * b + k] + total.g[k];
                for (uint32_t e = 0; e < 16; ++e) affine.hessians[16 * b + e] = affine.hessians[16 * b + e] + total.H[e];
            },
            ground_host_bodies_per_block);
    }

    // Thrown outside the parallel loops, when the finite contributions have already been added to
    // the blocks. It names the lowest such vertex and passes on its DOF. Coming before the warning
    // below, it also suppresses that one.
    if (const uint32_t v = first_non_finite.load(); v != UINT32_MAX)
        throw_non_finite(sim.sa_vert_to_dof[v].dof_index(), "The ground contact of vertex {} is not finite.", v);
    if (const uint32_t n = inside_count.load())
        tavra::log_warning(
            "Ground contact: {} vertices start the step at or below the floor plus their contact offset (first: "
            "vertex {}); their barrier is evaluated at {} of d_hat",
            n, first_inside.load(), ground_min_gap_ratio);
}

// Returns the contact energy alone; the friction energy sits in its own slot,
// ground_friction_energy_slot, and is not included.
double GroundCollisionEnergy::host_evaluate(const std::vector<float>& energies) const {
    return energy_detail::energy_entry(energies, static_cast<uint32_t>(EnergySlot::GroundCollisionEnergy));
}

}  // namespace qlt

// Contact energy of the line search and the lagged friction pass: both read
// the pair list of the current Newton iteration; the friction pass maintains
// the friction fields of the pairs at the head of the list.
#include "Solver/CollisionDetector/narrow_phase/closest_points.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/narrow_phase/friction_anchor.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/reduce_helper.h"

namespace qlt {

using tavra::compute::atomic_fetch_add;
using tavra::compute::BlockContext;
using tavra::compute::BlockKernel1D;
using tavra::compute::Kernel1D;
using tavra::float2;
using tavra::float3;
using tavra::uint3;
using namespace narrow_detail;

namespace {

// The slip the friction of a pair measures: the pair's displacement since the
// step start plus the slip it carried in from earlier frames.
float3 pair_slip(const CollisionPair::CollisionPairTemplate& pair, const tavra::float4& w, CView<float3> x,
                 CView<float3> x_t, const float3& carried) {
    // Both differences use the same weights, so this is the motion of fixed points on the
    // primitives, not the drift of the closest points. The component along the normal is still in
    // the result: the friction pass stores it as it is, while the recording pass projects it out
    // before carrying it on.
    return contact::pair_difference(pair, w, x) - contact::pair_difference(pair, w, x_t) + carried;
}

// The weights of the closest points of a proximity pair's primitives at x.
// The pair's own weights name the closest points at the iteration's start: a
// step that slides one primitive along the other moves those points apart
// while the primitives close in, and the line search measured a barrier far
// weaker than the next iteration met.
tavra::float4 closest_point_weight(const CollisionPair::CollisionPairTemplate& pair, CView<float3> x) {
    // The index words must be masked before they index positions, here and wherever a pair's
    // vertices are looked up.
    const tavra::uint4 m = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    return contact::closest_point_weight(pair, x[m.x], x[m.y], x[m.z], x[m.w]);
}

// (barrier energy, friction energy) of one pair at positions x, with x_t the
// positions at the start of the time step. The friction measures the slip of
// the points the pair was found with; the barrier, the distance of the
// primitives where they are now.
float2 contact_pair_energy(const CollisionPair::CollisionPairTemplate& pair, const float3& anchor, CView<float3> x,
                           CView<float3> x_t, CView<float> d_hat, CView<float> offset, float kappa, uint32_t model) {
    const tavra::float4 w = pair.get_weight();
    const float3 n = contact::xyz(pair.normal);
    float2 e{0.0f, 0.0f};
    // The friction pass zeroes the coefficients of its pairs after the first iteration, and such a
    // pair then adds friction energy only.
    if (pair.coeffs.x != 0.0f) {
        const float3 p = contact::pair_difference(pair, closest_point_weight(pair, x), x);
        const float d2 = tavra::dot(p, p);
        const tavra::uint2 pv = contact::pair_parameter_vertices(pair);
        const float r_d = 0.5f * (d_hat[pv.x] + d_hat[pv.y]);
        const float o = offset[pv.x] + offset[pv.y];
        // Contact distances are averaged and offsets summed. With d_hat 0.01 and 0.02 and offsets
        // of 0.001 each, r_d is 0.015 and o is 0.002, so a pair counts below a distance of 0.017.
        // At distance 0.010 the gap s is 0.008, and the quadratic model gives 0.5 * K * 0.007 *
        // 0.007. That energy falls to zero at the limit, so leaving the range causes no jump.
        if (d2 < (o + r_d) * (o + r_d)) {
            const float K = pair.normal.w * kappa;
            const float s = std::sqrt(d2) - o;
            if (model == 0) e.x = 0.5f * K * (s - r_d) * (s - r_d);
            // A trial position can put the primitives closer than their summed offsets, which
            // makes s negative. The clamped form continues the barrier along its tangent there, so
            // the line search still gets a finite energy that grows with depth. A model other than
            // 0 or 1 leaves the barrier energy at zero.
            if (model == 1) e.x = K * contact::clamped_barrier(s, r_d);
        }
    }
    if (pair.friction.w != 0.0f) {
        const float3 dx = pair_slip(pair, w, x, x_t, anchor);
        e.y = Friction::ipc_barrier::compute_friction_energy(pair.friction.w, n, dx, contact::friction_eps);
    }
    return e;
}

}  // namespace

// Each block sums its pairs locally and then does one atomic add per energy, which keeps
// contention on the two shared slots low. The kernel only adds, so whatever contact_energy held
// before the dispatch remains in the result.
void NarrowPhasesDetector::compile_energy(AsyncCompiler& compiler) {
    shader_contact_energy = compiler.compile(BlockKernel1D{
        [](const BlockContext& blk, CollisionView c, CView<float3> x, CView<float3> x_t, CView<float> d_hat,
           CView<float> offset, float kappa, uint32_t model) {
            ParallelIntrinsic::BlockArray<float2> energies;
            // Only the friction head has friction, and an anchor.
            const uint32_t head = c.friction_pair_count[0];
            blk.for_each_lane([&](uint32_t lane, uint32_t i) {
                // The friction pass writes anchors for indices below the head count only, so
                // entries past it must not be read as slips.
                const float3 anchor = i < head ? c.narrow_phase_list_anchor[i] : float3{};
                energies[lane] =
                    contact_pair_energy(c.narrow_phase_list[i], anchor, x, x_t, d_hat, offset, kappa, model);
            });
            // The reduction is limited to the active lanes because a block that is not full leaves
            // its other entries unwritten.
            const float2 sum = ParallelIntrinsic::block_intrinsic_reduce(energies, blk.active_lanes,
                                                                          ParallelIntrinsic::warp_reduce_op_sum);
            atomic_fetch_add(c.contact_energy[0], sum.x);
            atomic_fetch_add(c.contact_energy[1], sum.y);
        }});
}

void NarrowPhasesDetector::compute_contact_energy_from_iter_start_list(Stream& stream, CView<float3> positions,
                                                                       CView<float3> step_start_positions,
                                                                       CView<float>, CView<float>, CView<uint3>,
                                                                       CView<float> d_hat, CView<float> offsets,
                                                                       CView<float>, float kappa) {
    // The dispatch size comes from the host's copy of the count, which therefore has to match the
    // device list. With no pairs nothing is dispatched and the energy slots keep their values.
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (n == 0) return;
    stream << shader_contact_energy(kernel_view(), positions, step_start_positions, d_hat, offsets, kappa,
                                    get_scene_params()->contact_energy_type)
                  .dispatch(n);
}

void NarrowPhasesDetector::compile_friction(AsyncCompiler& compiler) {
    // The first iteration of a step fixes the friction weight from the barrier force and loads the
    // carried slip. Later iterations refresh only the slip and reuse both, so the first pass has
    // to run before them, and pair i and anchor i must stay matched.
    shader_friction = compiler.compile(Kernel1D{[](uint32_t i, CollisionView c, CView<float3> x, CView<float3> x_t,
                                                   CView<float> mu, CView<uint32_t> objects, bool first_iteration,
                                                   uint32_t anchor_epoch) {
        CollisionPair::CollisionPairTemplate pair = c.narrow_phase_list[i];
        // The slip since the step start plus the slip the pair carried in
        // from earlier frames.
        const tavra::float4 w = pair.get_weight();
        if (first_iteration) {
            const float3 n = contact::xyz(pair.normal);
            // The lookup's outcome is not tested, so this zero is what a pair goes on with when
            // the lookup writes nothing.
            float3 carried{};
            friction_anchor::find_slip(c.friction_anchor_table, anchor_epoch,
                                       friction_anchor::pair_key(pair, c.narrow_phase_list_indices[i], objects),
                                       carried);
            // The normal may have turned since the slip was recorded, so the part along the
            // present normal is removed. A carried slip of (3, 2, 0) with normal (0, 1, 0) becomes
            // (3, 0, 0).
            carried = carried - tavra::dot(carried, n) * n;
            c.narrow_phase_list_anchor[i] = Friction::ipc_barrier::slip_to_carry(carried, contact::friction_eps);
        }
        // This reads the anchor just stored above in the first iteration, so the store must come
        // first.
        const float3 u = pair_slip(pair, w, x, x_t, c.narrow_phase_list_anchor[i]);
        if (first_iteration) {
            const tavra::uint2 pv = contact::pair_parameter_vertices(pair);
            const float mean_mu = 0.5f * (mu[pv.x] + mu[pv.y]);
            // coeffs.x is the barrier's derivative, negative for a repelling pair, and the minus
            // sign turns it into a positive friction weight. Coefficients 0.4 and 0.6 with
            // coeffs.x = -10 give a weight of 5.
            pair.friction = {u.x, u.y, u.z, -mean_mu * pair.coeffs.x};
        } else {
            pair.friction = {u.x, u.y, u.z, pair.friction.w};
            // With both coefficients zero the pair's gradient and Hessian block keeps only its
            // friction part. The friction weight can no longer be derived from coeffs.x after
            // this, which is why it is carried over unchanged above.
            pair.coeffs.x = 0.0f;
            pair.coeffs.y = 0.0f;
        }
        c.narrow_phase_list[i] = pair;
    }});
}

void NarrowPhasesDetector::compile_friction_anchors(AsyncCompiler& compiler) {
    shader_clear_anchor_table = compiler.compile(
        Kernel1D{[](uint32_t i, View<CollisionPair::FrictionAnchorSlot> table) { table[i] = {}; }});
    shader_record_anchors = compiler.compile(
        Kernel1D{[](uint32_t i, CollisionView c, CView<float3> x, CView<float3> x_t, CView<uint32_t> objects,
                    uint32_t epoch) {
            const CollisionPair::CollisionPairTemplate& pair = c.narrow_phase_list[i];
            // Written as a negated comparison so that a NaN weight is rejected along with zero and
            // negative ones.
            if (!(pair.friction.w > 0.0f)) return;
            const tavra::float4 w = pair.get_weight();
            const float3 n = contact::xyz(pair.normal);
            // The anchor is part of this slip, so the recorded value accumulates over steps
            // instead of restarting with each one. It has to be read before the next step's first
            // iteration overwrites the anchors.
            const float3 slip = pair_slip(pair, w, x, x_t, c.narrow_phase_list_anchor[i]);
            const float3 u =
                Friction::ipc_barrier::slip_to_carry(slip - tavra::dot(slip, n) * n, contact::friction_eps);
            // The key is built from the same arguments as in the friction pass; a change to one
            // must be made to the other, or recorded slips are no longer found.
            friction_anchor::insert_slip(c.friction_anchor_table, epoch,
                                         friction_anchor::pair_key(pair, c.narrow_phase_list_indices[i], objects), u);
        }});
    // A pair's friction fields hold its slip at the iteration's start, and its
    // coefficients the barrier's force and stiffness there: the step's
    // linearisation. Each slot's vertex takes its weight's share of the miss.
    shader_add_model_residual = compiler.compile(Kernel1D{
        [](uint32_t i, CollisionView c, CView<float3> x_start, CView<float3> x, CView<float3> x_t, CView<float> d_hat,
           CView<float> offset, float kappa, uint32_t model, CView<uint32_t> objects,
           CView<object_residual::ObjectScale> scales, View<uint64_t> sums) {
            const CollisionPair::CollisionPairTemplate& pair = c.narrow_phase_list[i];
            const tavra::float4 w = pair.get_weight();
            const float3 n = contact::xyz(pair.normal);
            const tavra::uint2 pv = contact::pair_parameter_vertices(pair);
            float3 miss{};
            // Past the friction head neither the anchor nor the friction fields are maintained, so
            // those pairs contribute no friction miss.
            if (i < c.friction_pair_count[0]) {
                const float3 u_end = pair_slip(pair, w, x, x_t, c.narrow_phase_list_anchor[i]);
                miss = Friction::ipc_barrier::friction_model_miss(pair.friction.w, n, contact::xyz(pair.friction),
                                                                  u_end, contact::friction_eps);
            }
            if (pair.coeffs.x != 0.0f && model == 1) {
                const float t = offset[pv.x] + offset[pv.y], r_d = 0.5f * (d_hat[pv.x] + d_hat[pv.y]);
                // The linearised barrier knows only motion along the stored normal at the stored
                // weights, so its gap change is measured that way. The actual end gap below uses
                // the closest points at x.
                const float gap_change =
                    tavra::dot(n, contact::pair_difference(pair, w, x) - contact::pair_difference(pair, w, x_start));
                const float s_end = tavra::length(contact::pair_difference(pair, closest_point_weight(pair, x), x)) - t;
                // Beyond the contact distance the barrier exerts no force. Below the floor the gap
                // is clamped as it was for the pair's stiffness: with r_d = 0.01 the floor is
                // 0.00001, so a negative end gap is evaluated there and the derivative stays
                // finite.
                const float f_end = s_end < r_d ? pair.normal.w * kappa *
                                                      ipc::barrier_first_derivative(
                                                          std::max(s_end, contact::barrier_floor(r_d)), r_d)
                                                : 0.0f;
                miss = miss + ipc::barrier_model_miss(pair.coeffs.x, pair.coeffs.y, gap_change, f_end) * n;
            }
            const tavra::uint4 ids = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
            for (uint32_t k = 0; k < 4; ++k)  // slots the pair's type leaves out have weight 0
                if (w[k] != 0.0f) object_residual::add_miss(sums, scales, objects[ids[k]], x[ids[k]], w[k] * miss);
        }});
}

void NarrowPhasesDetector::record_friction_anchors(Device& device, Stream& stream, CView<float3> positions,
                                                   CView<float3> step_start_positions) {
    auto& d = dev();
    const auto& h = host();
    // An empty count buffer on the host is treated as no friction pairs.
    const uint32_t n = h.friction_pair_count.empty() ? 0u : h.friction_pair_count[0];
    auto& table = d.friction_anchor_table;
    const uint32_t size = friction_anchor::table_size(n);
    // A new table, and one whose epochs ran out, starts with no slot of any record.
    const bool grow = table.size() < size;
    // The old contents can be dropped because the slips the current pairs carried in are already
    // in the anchor list, and the recording kernel reads them from there.
    if (grow) {
        table.release();
        table = device.create_buffer<CollisionPair::FrictionAnchorSlot>(size);
    }
    // Advancing the epoch makes all earlier records stale without touching the table. Zero is
    // skipped on wrap-around because the friction pass uses it to mean that there are no records.
    if (++anchor_epoch_ == 0) anchor_epoch_ = 1;
    // At epoch 1 the table may hold slots from an earlier use of the same number, which would pass
    // for current ones, so it is cleared before recording.
    if (grow || anchor_epoch_ == 1) stream << shader_clear_anchor_table(table.view()).dispatch(table.size());
    anchors_valid_ = true;
    // With no friction pairs the epoch has still advanced, so slips of contacts that have ended
    // are not picked up later.
    if (n != 0) stream << shader_record_anchors(kernel_view(), positions, step_start_positions, vertex_objects, anchor_epoch_).dispatch(n);
}

// Only the flag changes; table and epoch stay. Until the next recording or restore, the friction
// pass looks up with epoch 0 and a download returns nothing.
void NarrowPhasesDetector::clear_friction_anchors() { anchors_valid_ = false; }

// Covers the whole pair list, not just the friction head, and must run while the pairs still hold
// the fields of the iteration being measured.
void NarrowPhasesDetector::add_model_residual(Stream& stream, CView<float3> iteration_start_positions,
                                              CView<float3> positions, CView<float3> step_start_positions,
                                              CView<float> d_hat, CView<float> offsets, float kappa,
                                              CView<object_residual::ObjectScale> scales, View<uint64_t> sums) {
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (n != 0)
        stream << shader_add_model_residual(kernel_view(), iteration_start_positions, positions, step_start_positions,
                                            d_hat, offsets, kappa, get_scene_params()->contact_energy_type,
                                            vertex_objects, scales, sums)
                      .dispatch(n);
}

std::vector<friction_anchor::CarriedSlip> NarrowPhasesDetector::download_friction_anchors(Stream& stream) const {
    std::vector<friction_anchor::CarriedSlip> slips;
    const auto& table = collision_data->friction_anchor_table;
    if (!anchors_valid_ || table.size() == 0) return slips;
    std::vector<CollisionPair::FrictionAnchorSlot> slots(table.size());
    // The host reads the slots right after this, so the copy has to be complete.
    stream << table.copy_to(slots) << tavra::compute::synchronize();
    // Slots left from earlier epochs are still in the table and are filtered out here.
    for (const CollisionPair::FrictionAnchorSlot& slot : slots)
        if (slot.epoch == anchor_epoch_) slips.push_back({slot.key, slot.slip});
    return slips;
}

void NarrowPhasesDetector::restore_friction_anchors(Device& device, Stream& stream,
                                                    const std::vector<friction_anchor::CarriedSlip>& slips) {
    auto& table = collision_data->friction_anchor_table;
    const uint32_t size = friction_anchor::table_size(uint32_t(slips.size()));
    // The table never shrinks, so a larger one is kept and the host copy below is sized to the
    // table, not to the number of slips.
    if (table.size() < size) {
        table.release();
        table = device.create_buffer<CollisionPair::FrictionAnchorSlot>(size);
    }
    // Every slot of the new table is written, so no earlier epoch survives.
    std::vector<CollisionPair::FrictionAnchorSlot> slots(table.size(), CollisionPair::FrictionAnchorSlot{});
    anchor_epoch_ = 1;
    // The host inserts with the same function as the recording kernel, so slots land where the
    // device lookup expects them for this table size.
    for (const friction_anchor::CarriedSlip& s : slips) friction_anchor::insert_slip(slots, anchor_epoch_, s.key, s.slip);
    // The upload reads from a local vector, so it must finish before the function returns.
    stream << table.copy_from(slots) << tavra::compute::synchronize();
    anchors_valid_ = true;
}

void NarrowPhasesDetector::device_process_collision_friction(Stream& stream, CView<float3> positions,
                                                             CView<float3> step_start_positions,
                                                             CView<float> friction_mu, CView<float>, CView<float>) {
    const auto& h = host();
    const uint32_t n = h.friction_pair_count.empty() ? 0u : h.friction_pair_count[0];
    if (n == 0) return;
    // The iteration counter selects the branch of the kernel, and the epoch matters only in the
    // first iteration, where carried slips are looked up.
    stream << shader_friction(kernel_view(), positions, step_start_positions, friction_mu, vertex_objects,
                              get_scene_params()->current_nonlinear_iter == 0, anchors_valid_ ? anchor_epoch_ : 0u)
                  .dispatch(n);
}

}  // namespace qlt

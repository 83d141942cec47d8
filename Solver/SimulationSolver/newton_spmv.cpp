// y = A x for the linear solver, A = diagonal blocks + material triplets +
// contact triplets (+ the untangling coupling when untangling is on), on the
// device and on the host. The matrix is never formed: the solver sees it
// only through these products.
#include <sched.h>

#include <atomic>

#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

namespace {

// Slots of a contact dispatch: the count rounded up to whole blocks of 256.
uint32_t whole_blocks(uint32_t count) { return ((count - 1) & ~255u) + 256u; }

// Byte lock of one row; a waiting thread yields instead of spinning hard.
class RowLock {
public:
    // Spins until the exchange returns 0, meaning this thread turned the byte from free to held.
    // The acquire order pairs with the release store in the destructor, so the holder sees the sum
    // the previous holder wrote to the row.
    explicit RowLock(uint8_t& byte) : byte_(byte) {
        while (tavra::compute::atomic_exchange(byte_, uint8_t{1}, std::memory_order_acquire) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            while (tavra::compute::atomic_load(byte_) != 0) sched_yield();
        }
    }
    ~RowLock() { tavra::compute::atomic_store(byte_, uint8_t{0}, std::memory_order_release); }
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;

private:
    uint8_t& byte_;
};

// Walks slots [first, last) with a running sum per row segment.
template <typename Commit>
void walk_triplet_slots(const MatrixTriplet3x3* slots, uint32_t first, uint32_t last, const float3* x,
                        Commit&& commit) {
    // A segment reaches commit only at its last-column flag, so a segment without one inside
    // [first, last) would be dropped. Slots of one row must therefore be adjacent.
    float3 sum{};
    for (uint32_t t = first; t < last; ++t) {
        const MatrixTriplet3x3& slot = slots[t];
        const uint32_t flags = slot.info[2];
        if (flags & MatrixTriplet::flag_is_first_col_in_row) sum = float3{};
        sum = sum + triplet_slot_product(slot, x);
        if (flags & MatrixTriplet::flag_is_last_col_in_row) {
            // The flags passed on are those of the segment's last slot, so that slot must carry
            // the across-blocks mark.
            commit(slot.info[0], flags, sum);
            sum = float3{};
        }
    }
}

// Adds to y and never clears it, so the diagonal product has to be in y beforehand.
void host_triplet_product(const MatrixTriplet3x3* slots, uint32_t n, const float3* x, float3* y, uint8_t* locks,
                          bool serial) {
    if (n == 0) return;
    if (serial) {
        // One thread adds in slot order, which fixes the order of the floating-point sums and
        // needs no locks.
        walk_triplet_slots(slots, 0, n, x, [&](uint32_t row, uint32_t, const float3& s) { y[row] = y[row] + s; });
        return;
    }
    // One task per block of 256 slots; only rows that span blocks are shared.
    const uint32_t blocks = (n + 255) / 256;
    tavra::fiber::parallel(blocks, [&](size_t b) {
        // With n = 600 there are 3 blocks, and the last one walks slots 512 to 599.
        const uint32_t first = uint32_t(b) * 256, last = std::min(first + 256, n);
        walk_triplet_slots(slots, first, last, x, [&](uint32_t row, uint32_t flags, const float3& s) {
            // Such a row is committed by more than one task, and the unlocked read-add-write could
            // lose a part of its sum.
            if (flags & MatrixTriplet::flag_is_row_across_blocks) {
                RowLock lock(locks[row]);
                y[row] = y[row] + s;
            } else {
                y[row] = y[row] + s;
            }
        });
    });
}

}  // namespace

// The diagonal product overwrites y and so goes first; the other terms add to it. x and y must be
// different buffers, as the later products still read x.
void NewtonSolver::device_SpMV(Stream& stream, const Buffer<float3>& x, Buffer<float3>& y) {
    const SimulationData<Buffer>& sim = *data.sim_data;
    stream << fn_spmv_diag(x, y).dispatch(x.size());
    const auto& material = sim.sa_cgA_offdiag_triplet;
    if (material.valid()) stream << fn_spmv_offdiag_triplet(material, x, y).dispatch(material.size());
    const uint32_t contacts = data.host_collision_data->narrow_phase_collision_count.empty()
                                  ? 0u
                                  : data.host_collision_data->narrow_phase_collision_count[5];
    if (contacts > 0) {
        const auto& triplets = data.collision_data->contact_triplet_data.sa_cgA_contact_offdiag_triplet;
        // 300 contacts give 512 threads, so the dispatch runs past the count and the buffer is
        // checked against the rounded number.
        const uint32_t threads = whole_blocks(contacts);
        if (threads > triplets.size())
            fatal("Contact triplets hold {} slots, fewer than the {} of a product over {} triplets", triplets.size(),
                  threads, contacts);
        stream << fn_spmv_offdiag_triplet(triplets, x, y).dispatch(threads);
    }
    if (scene_params->use_untangling) data.intersection_resolver->device_spmv(stream, x.view(), y.view());
}

// Same order of terms as device_SpMV, on the host copies.
void NewtonSolver::host_SpMV(Stream& stream, const std::vector<float3>& x, std::vector<float3>& y) {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const tavra::float3x3* diag = sim.sa_cgA_diag.data();
    const float3* xp = x.data();
    float3* yp = y.data();
    // Each index writes only its own entry of y, so no lock is needed here.
    CpuParallel::parallel_for(0, uint32_t(x.size()), [=](uint32_t i) { yp[i] = pcg::block_times(diag[i], xp[i]); });

    const bool serial = scene_params->consistent_solve;
    // One lock byte per row, packed in 4-byte words: 10 rows take 3 words. New bytes start at 0,
    // which is unlocked, and each RowLock puts its byte back to 0, so later products reuse them
    // without clearing.
    if (sim.sa_row_spin_lock.size() < (sim.num_dof + 3) / 4) sim.sa_row_spin_lock.assign((sim.num_dof + 3) / 4, 0u);
    uint8_t* locks = reinterpret_cast<uint8_t*>(sim.sa_row_spin_lock.data());
    host_triplet_product(sim.sa_cgA_offdiag_triplet.data(), uint32_t(sim.sa_cgA_offdiag_triplet.size()), xp, yp,
                         locks, serial);
    const CollisionData<std::vector>& collision = *data.host_collision_data;
    const uint32_t contacts =
        collision.narrow_phase_collision_count.empty() ? 0u : collision.narrow_phase_collision_count[5];
    const auto& contact_triplets = collision.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    // The host walk stops at the exact count, so unlike the device dispatch it needs no rounding
    // to whole blocks.
    if (contacts > contact_triplets.size())
        fatal("Host contact triplets hold {} slots, fewer than the count {}", contact_triplets.size(), contacts);
    host_triplet_product(contact_triplets.data(), contacts, xp, yp, locks, serial);
    if (scene_params->use_untangling) data.intersection_resolver->host_spmv(stream, x, y);
}

}  // namespace qlt

#pragma once
// The keyed primitive CSR: every compact hit is filed under the key (task,
// source element of the hit) in an open-addressing hash table whose occupied
// slots are the rows of a CSR list. The count kernel claims slots and counts
// hits per slot, appending each newly claimed slot to the touched-row list;
// the touched-row kernels gather the counts of the touched rows (for the
// block scan), scatter the scanned starts back to their slots and clear the
// slots' fill cursors; the fill kernel writes each hit index into its row.
// The order of the touched rows and of the hits inside a row follows the
// atomics and is not reproducible: readers treat a row as a set.
//
// Keys: task * E + unified id of the source element (vertex i, edge nv + i,
// face nv + ne + i: prp_type_section_offset forward), E = nv + ne + nf, so the
// keys of one task never meet another task's and stay below tasks * E. They
// are 32-bit words with 0xFFFFFFFF as the empty marker: the caller keeps
// tasks * E at most 0xFFFFFFFE, and a key formed (in 64 bits) at or above the
// marker is a broken invariant.
//
// A key that finds neither its slot nor an empty one within 64 probes, or a
// touched row that finds the list full, sets the overflow flag; a hit whose
// key the fill cannot find, or whose row position lies outside the row list,
// sets the fill-failure flag. Neither writes outside its buffers; the caller
// reads the flags back and builds the table again with a larger capacity.
// The kernels and the host twins are loops around the element functions below.
#include <cstdint>
#include <span>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "tavra/compute/atomic.h"
#include "tavra/compute/device_assert.h"
#include "tavra/core/vector.h"

namespace qlt {

inline constexpr uint32_t prp_keyed_csr_empty = 0xFFFFFFFFu;
inline constexpr uint32_t prp_keyed_csr_probe_limit = 64;
// The table mode the kernels build: rows are hash slots. Rows addressed by
// the key itself are not built (no reader looks rows up that way).
inline constexpr uint32_t prp_keyed_csr_hashed_mode = 0;

// Key of an element of the given kind (0 vertex, 1 edge, 2 face) of task t.
inline uint32_t prp_keyed_csr_key(uint32_t task, uint32_t kind, uint32_t index, uint32_t nv, uint32_t ne,
                                  uint32_t E) {
    const uint64_t key = uint64_t(task) * E + prp_type_section_offset(kind, index, nv, ne, true);
    tavra::compute::device_assert(key < prp_keyed_csr_empty, "PRP keyed CSR key outside the 32-bit key space");
    return uint32_t(key);
}
// Key of a hit: its source element, by the type in its identifier.
inline uint32_t prp_keyed_csr_hit_key(uint32_t task, uint32_t source_id, uint32_t nv, uint32_t ne, uint32_t E) {
    return prp_keyed_csr_key(task, source_id >> prp_hit_type_shift, prp_primitive_index_of(source_id), nv, ne, E);
}

inline uint32_t prp_keyed_csr_home_slot(uint32_t key, uint32_t C) {
    uint32_t h = key;
    prp_hash_uint(h);
    return h % C;
}
inline uint32_t prp_keyed_csr_next_slot(uint32_t slot, uint32_t C) { return slot + 1 == C ? 0 : slot + 1; }

// The slot holding key, probing as the count kernel claims: found at the key,
// absent at an empty slot or after the probe limit. Relaxed loads: the table
// may be read beside the count kernel's claims.
template <typename Keys>
inline bool prp_keyed_csr_find(const Keys& hash_keys, uint32_t key, uint32_t C, uint32_t& slot) {
    slot = prp_keyed_csr_home_slot(key, C);
    for (uint32_t probe = 0; probe < prp_keyed_csr_probe_limit; ++probe) {
        const uint32_t k = tavra::compute::atomic_load(prp_at(hash_keys, slot));
        if (k == key) return true;
        if (k == prp_keyed_csr_empty) return false;
        slot = prp_keyed_csr_next_slot(slot, C);
    }
    return false;
}

// The argument list of shader_keyed_csr_count, in binding order (the list
// keyed_csr_kernel_arguments completes in the kernel language).
template <template <typename> typename View>
struct PrpKeyedCsrCountKernelArguments {
    View<const tavra::uint2> hit_ids;  // prp_runtime_uint2_indices
    View<const uint32_t> hit_tasks;    // prp_batch_compact_task_id
    View<uint32_t> hash_keys;          // prp_keyed_csr_hash_keys, C slots filled with the empty marker
    View<uint32_t> slot_counts;        // prp_keyed_csr_count_src, C slots zeroed
    View<uint32_t> touched_rows;       // prp_csr_touched_rows
    View<uint32_t> touched_count;      // [0] touched rows, zeroed
    View<uint32_t> overflow;           // [0] set to 1 on a failed insertion, zeroed
    uint32_t nv, ne, E;                // vertex and edge counts; elements per task
    uint32_t C;                        // hash capacity
    uint32_t H;                        // hits
    uint32_t mode;                     // prp_keyed_csr_hashed_mode
};

// The argument list of shader_keyed_csr_fill, in binding order.
template <template <typename> typename View>
struct PrpKeyedCsrFillKernelArguments {
    View<const tavra::uint2> hit_ids;
    View<const uint32_t> hit_tasks;
    View<const uint32_t> hash_keys;
    View<const uint32_t> slot_prefix;  // prp_keyed_csr_prefix_src
    View<uint32_t> fill_counts;        // prp_keyed_csr_fill_counts, zero at every touched slot
    View<uint32_t> row_data;           // prp_keyed_csr_data_src, H entries
    View<uint32_t> fill_failure;       // [0] set to 1 for a hit left out, zeroed
    uint32_t nv, ne, E, C, H, mode;
};

// Key of hit t of a count or fill record.
template <typename Args>
inline uint32_t prp_keyed_csr_thread_key(uint32_t t, const Args& a) {
    tavra::compute::device_assert(a.mode == prp_keyed_csr_hashed_mode, "PRP keyed CSR builds hashed rows only");
    return prp_keyed_csr_hit_key(a.hit_tasks[t], a.hit_ids[t].x, a.nv, a.ne, a.E);
}

template <typename Args>
inline void prp_keyed_csr_count_element(uint32_t t, const Args& a) {
    using namespace tavra::compute;
    if (t >= a.H) return;
    const uint32_t key = prp_keyed_csr_thread_key(t, a);
    uint32_t slot = prp_keyed_csr_home_slot(key, a.C);
    for (uint32_t probe = 0; probe < prp_keyed_csr_probe_limit; ++probe) {
        const uint32_t prev = atomic_compare_exchange(prp_at(a.hash_keys, slot), prp_keyed_csr_empty, key);
        if (prev == prp_keyed_csr_empty || prev == key) {
            if (prev == prp_keyed_csr_empty) {
                const uint32_t r = atomic_fetch_add(a.touched_count[0], 1u);
                if (r < a.touched_rows.size())
                    a.touched_rows[r] = slot;
                else
                    atomic_exchange(a.overflow[0], 1u);
            }
            atomic_fetch_add(prp_at(a.slot_counts, slot), 1u);
            return;
        }
        slot = prp_keyed_csr_next_slot(slot, a.C);
    }
    atomic_exchange(a.overflow[0], 1u);
}

// Touched row t of the first min(touched count, n): what each row kernel does
// with it. Past the touched-row count the gather writes 0, so that the scan
// runs over all n entries.
template <typename Counts, typename Rows, typename Out, typename Count>
inline void prp_keyed_csr_gather_touched_counts_element(uint32_t t, const Counts& slot_counts, const Rows& touched_rows,
                                                        const Out& touched_counts, const Count& touched_count,
                                                        uint32_t n) {
    if (t >= n) return;
    const uint32_t c = touched_count[0];
    prp_at(touched_counts, t) = t < c ? prp_at(slot_counts, prp_at(touched_rows, t)) : 0u;
}
template <typename Prefix, typename Rows, typename TouchedPrefix, typename Count>
inline void prp_keyed_csr_scatter_touched_prefix_element(uint32_t t, const Prefix& slot_prefix,
                                                         const Rows& touched_rows,
                                                         const TouchedPrefix& touched_prefix,
                                                         const Count& touched_count, uint32_t n) {
    if (t >= n || t >= touched_count[0]) return;
    prp_at(slot_prefix, prp_at(touched_rows, t)) = prp_at(touched_prefix, t);
}
template <typename Fill, typename Rows, typename Count>
inline void prp_keyed_csr_clear_touched_fill_counts_element(uint32_t t, const Fill& fill_counts,
                                                            const Rows& touched_rows,
                                                            const Count& touched_count, uint32_t n) {
    if (t >= n || t >= touched_count[0]) return;
    prp_at(fill_counts, prp_at(touched_rows, t)) = 0u;
}

template <typename Args>
inline void prp_keyed_csr_fill_element(uint32_t t, const Args& a) {
    using namespace tavra::compute;
    if (t >= a.H) return;
    const uint32_t key = prp_keyed_csr_thread_key(t, a);
    uint32_t slot;
    if (prp_keyed_csr_find(a.hash_keys, key, a.C, slot)) {
        const uint32_t pos = atomic_fetch_add(prp_at(a.fill_counts, slot), 1u);
        const size_t at = size_t(prp_at(a.slot_prefix, slot)) + pos;
        if (at < a.row_data.size()) {
            a.row_data[at] = t;
            return;
        }
    }
    atomic_exchange(a.fill_failure[0], 1u);
}

// Host twins over host lists; the row kernels over n threads.
void host_keyed_csr_count(const PrpKeyedCsrCountKernelArguments<PrpHostView>& a);
void host_keyed_csr_gather_touched_counts(std::span<const uint32_t> slot_counts, std::span<const uint32_t> touched_rows,
                                          std::span<uint32_t> touched_counts, std::span<const uint32_t> touched_count,
                                          uint32_t n);
void host_keyed_csr_scatter_touched_prefix(std::span<uint32_t> slot_prefix, std::span<const uint32_t> touched_rows,
                                           std::span<const uint32_t> touched_prefix,
                                           std::span<const uint32_t> touched_count, uint32_t n);
void host_keyed_csr_clear_touched_fill_counts(std::span<uint32_t> fill_counts, std::span<const uint32_t> touched_rows,
                                              std::span<const uint32_t> touched_count, uint32_t n);
void host_keyed_csr_fill(const PrpKeyedCsrFillKernelArguments<PrpHostView>& a);

}  // namespace qlt

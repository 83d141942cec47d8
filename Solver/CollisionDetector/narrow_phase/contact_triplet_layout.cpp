// Per-DOF contact adjacency and the contact triplet layout. Every ordered
// pair (i, j), i != j, of a contact pair's active DOF entries is one
// adjacency entry in the run of its row DOF; the layout then gives every
// distinct (row, column) key one triplet of sa_cgA_contact_offdiag_triplet,
// rows contiguous, columns ascending inside a row.
//
// The adjacency already groups the entries by row, so the layout needs no
// global sort: one thread per row sorts the row's run by column into
// sa_cgA_contact_offdiag_triplet_indices2 (entry, column) and counts the
// distinct columns; a block scan of those counts places the rows. The device
// assembly walks the same sorted runs and writes each triplet whole.
#include <algorithm>
#include <array>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"

namespace qlt {

using tavra::compute::atomic_fetch_add;
using tavra::compute::BlockContext;
using tavra::compute::BlockKernel1D;
using tavra::compute::Kernel1D;
using tavra::uint2;
using namespace narrow_detail;

namespace {

struct ActiveEntries {
    std::array<uint32_t, 8> words{};
    uint32_t count_a = 0, count_b = 0;
    uint32_t total() const { return count_a + count_b; }
};
ActiveEntries active_entries(const CollisionPair::CollisionPairTemplate& pair, CView<uint32_t> body,
                             uint32_t num_verts_soft) {
    ActiveEntries e;
    const tavra::uint4 m = pair.indices & CollisionPair::CollisionPairTemplate::mask_vertex_index;
    pair.get_active_indices(e.words, e.count_a, e.count_b, {body[m.x], body[m.z]}, num_verts_soft);
    return e;
}

// Sorts the adjacency entries [first, first + n) of one row by column:
// keys[k] = (entry, column DOF), ordered by column, then entry, so the
// entries of one triplet stay in entry order. Returns the number of distinct
// columns, the row's triplet count. The device kernel and the host layout
// both call it.
//
// The columns are gathered in a hash table, only they are sorted, and the
// entries are placed by counting, in entry order. A row of cloth contact
// holds a few hundred entries over a few dozen columns, so its table is a
// small one on the stack; a row with more distinct columns than that holds
// (an affine DOF under a whole cloth, tens of thousands of entries) takes a
// table sized to the row, kept by its thread. Sorting such a row's entries
// whole cost n log n comparisons where its distinct columns are a few
// thousand.
inline constexpr uint32_t row_table_bits = 8;
inline constexpr uint32_t row_table_size = 1u << row_table_bits;
inline constexpr uint32_t row_table_columns = row_table_size / 2;
inline constexpr uint32_t row_table_empty = 0xFFFFFFFFu;
inline constexpr uint32_t row_does_not_fit = 0xFFFFFFFFu;

inline uint32_t column_of(uint2 entry) { return entry.y & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx; }

// The placement over a table of 2^bits slots holding at most `capacity`
// columns; row_does_not_fit, with keys untouched, when the row has more.
struct RowTable {
    uint32_t* column_at;  // per slot: column, or row_table_empty
    uint32_t* index_at;   // per slot: the column's index in columns
    uint32_t* columns;    // per distinct column, in order of appearance
    uint32_t* start;      // per distinct column: its count, then its next position
    uint32_t* order;      // distinct column indices by column
    uint32_t bits, capacity;
};
inline uint32_t place_by_column(const uint2* entries, uint32_t first, uint32_t n, uint2* keys, const RowTable& t) {
    const uint32_t mask = (1u << t.bits) - 1u;
    std::fill(t.column_at, t.column_at + mask + 1, row_table_empty);
    auto find = [&](uint32_t col) {
        uint32_t h = (col * 2654435761u) >> (32 - t.bits);
        while (t.column_at[h] != col && t.column_at[h] != row_table_empty) h = (h + 1) & mask;
        return h;
    };
    uint32_t distinct = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t col = column_of(entries[k]);
        const uint32_t h = find(col);
        if (t.column_at[h] != row_table_empty) {
            ++t.start[t.index_at[h]];
            continue;
        }
        if (distinct == t.capacity) return row_does_not_fit;
        t.column_at[h] = col;
        t.index_at[h] = distinct;
        t.columns[distinct] = col;
        t.start[distinct++] = 1;
    }
    // Columns in order; each column's first position in the row follows.
    for (uint32_t i = 0; i < distinct; ++i) t.order[i] = i;
    std::sort(t.order, t.order + distinct, [&](uint32_t a, uint32_t b) { return t.columns[a] < t.columns[b]; });
    uint32_t position = 0;
    for (uint32_t i = 0; i < distinct; ++i) {
        const uint32_t count = t.start[t.order[i]];
        t.start[t.order[i]] = position;
        position += count;
    }
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t col = column_of(entries[k]);
        keys[t.start[t.index_at[find(col)]]++] = {first + k, col};
    }
    return distinct;
}

inline uint32_t sort_row_entries(const uint2* entries, uint32_t first, uint32_t n, uint2* keys) {
    std::array<uint32_t, row_table_size> column_at, index_at;
    std::array<uint32_t, row_table_columns> columns, start, order;
    const uint32_t distinct =
        place_by_column(entries, first, n, keys,
                        {column_at.data(), index_at.data(), columns.data(), start.data(), order.data(),
                         row_table_bits, row_table_columns});
    if (distinct != row_does_not_fit) return distinct;
    struct WideTable {
        std::vector<uint32_t> column_at, index_at, columns, start, order;
    };
    thread_local WideTable wide;
    uint32_t bits = row_table_bits + 1;
    while ((uint64_t(1) << bits) < 2 * uint64_t(n)) ++bits;
    for (auto* v : {&wide.column_at, &wide.index_at})
        if (v->size() < (size_t(1) << bits)) v->resize(size_t(1) << bits);
    for (auto* v : {&wide.columns, &wide.start, &wide.order})
        if (v->size() < n) v->resize(n);
    return place_by_column(entries, first, n, keys,
                           {wide.column_at.data(), wide.index_at.data(), wide.columns.data(), wide.start.data(),
                            wide.order.data(), bits, n});
}

// The adjacency slots one block of pairs takes in each row: a row's slots for
// the whole block are reserved with one atomic add and handed out in lane
// order. An affine body's DOF rows receive entries from every pair with the
// body; reserved pair by pair, every core contended for the same few counters
// and wrote into the same cache lines of those rows.
class BlockRowSlots {
public:
    BlockRowSlots() { row_.fill(empty); }
    // Takes n slots of the row; returns a handle on the first of them.
    uint32_t take(uint32_t row, uint32_t n) {
        uint32_t h = (row * 2654435761u) >> (32 - table_bits);
        while (row_[h] != row && row_[h] != empty) h = (h + 1) & (table_size - 1);
        if (row_[h] == empty) {
            row_[h] = row;
            count_[h] = 0;
            used_[used_count_++] = h;
        }
        const uint32_t first = count_[h];
        count_[h] += n;
        return (h << 16) | first;
    }
    // Adds every row's slots to its count, one atomic add a row, and keeps
    // the count each row had before.
    void add_to(View<uint32_t> counts) {
        for (uint32_t k = 0; k < used_count_; ++k) {
            const uint32_t h = used_[k];
            base_[h] = atomic_fetch_add(counts[row_[h]], count_[h]);
        }
    }
    // The slot of a handle once add_to has run, in the row's run at offsets.
    uint32_t position(uint32_t handle, CView<uint32_t> offsets) const {
        const uint32_t h = handle >> 16;
        return offsets[row_[h]] + base_[h] + (handle & 0xFFFFu);
    }

private:
    // A pair has at most 8 active entries, each taking at most 7 slots of its
    // row: a block holds at most 2048 rows, and a row's share stays below 2^16.
    static constexpr uint32_t table_bits = 12, table_size = 1u << table_bits;
    static constexpr uint32_t empty = 0xFFFFFFFFu;
    static_assert(2 * tavra::compute::block_size * 8 <= table_size &&
                  tavra::compute::block_size * 8 * 7 < (1u << 16));
    std::array<uint32_t, table_size> row_, count_, base_;
    std::array<uint16_t, table_size / 2> used_;
    uint32_t used_count_ = 0;
};

// Exclusive scan of per-row counts over one 256-row block, one atomic add per
// block on the narrow count slot; rows of a block stay consecutive.
void block_offsets(const BlockContext& blk, View<uint32_t> counts, View<uint32_t> offsets, uint32_t& total_slot) {
    ParallelIntrinsic::BlockArray<uint32_t> values;
    blk.for_each_lane([&](uint32_t lane, uint32_t v) { values[lane] = counts[v]; });
    uint32_t total = 0;
    ParallelIntrinsic::block_intrinsic_scan_exclusive(values, blk.active_lanes, values, total);
    const uint32_t base = atomic_fetch_add(total_slot, total);
    blk.for_each_lane([&](uint32_t lane, uint32_t v) { offsets[v] = base + values[lane]; });
}

}  // namespace

void NarrowPhasesDetector::compile_construct_pervert_adj_collision_list(AsyncCompiler& compiler) {
    shader_adj_count = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c,
                                                         CView<uint32_t> body, uint32_t num_verts_soft) {
        BlockRowSlots slots;
        blk.for_each_lane([&](uint32_t, uint32_t p) {
            const ActiveEntries e = active_entries(c.narrow_phase_list[p], body, num_verts_soft);
            for (uint32_t i = 0; i < e.total(); ++i)
                slots.take(e.words[i] & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx, e.total() - 1);
        });
        slots.add_to(c.pervert_collision_count);
    }});
    shader_adj_offset = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c) {
        block_offsets(blk, c.pervert_collision_count, c.pervert_adj_offset,
                      c.narrow_phase_collision_count[contact::count_slot_adjacency]);
    }});
    shader_adj_fill = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c, TripletView t,
                                                        CView<uint32_t> body, uint32_t num_verts_soft) {
        BlockRowSlots slots;
        tavra::compute::LaneArray<ActiveEntries> active;
        tavra::compute::LaneArray<std::array<uint32_t, 8>> first;  // per lane and entry: the entry's first slot
        blk.for_each_lane([&](uint32_t lane, uint32_t p) {
            const auto& pair = c.narrow_phase_list[p];
            if ((pair.indices.x & CollisionPair::CollisionPairTemplate::mask_vertex_index) ==
                (pair.indices.z & CollisionPair::CollisionPairTemplate::mask_vertex_index))
                tavra::compute::device_report("Invalid contact pair detect from narrow phase!");
            const ActiveEntries e = active_entries(pair, body, num_verts_soft);
            active[lane] = e;
            for (uint32_t i = 0; i < e.total(); ++i)
                first[lane][i] = slots.take(e.words[i] & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx,
                                            e.total() - 1);
        });
        slots.add_to(c.pervert_collision_count);
        blk.for_each_lane([&](uint32_t lane, uint32_t p) {
            const ActiveEntries& e = active[lane];
            for (uint32_t i = 0; i < e.total(); ++i) {
                uint32_t position = slots.position(first[lane][i], c.pervert_adj_offset);
                for (uint32_t j = 0; j < e.total(); ++j) {
                    if (j == i) continue;
                    t.sa_cgA_contact_offdiag_triplet_indices[position] = {e.words[i], e.words[j]};
                    t.sa_triplet_info[position] =
                        p | (((2u * uint32_t(i >= e.count_a)) + uint32_t(j >= e.count_a)) << 30);
                    ++position;
                }
            }
        });
    }});
}

void NarrowPhasesDetector::prescan_pervert_adj_list(Stream& stream, CView<uint32_t> vert_affine_body,
                                                    uint32_t num_verts_soft) {
    auto& d = dev();
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (n != 0) {
        clear(stream, d.narrow_phase_collision_count.view(contact::count_slot_adjacency, 1));
        clear(stream, d.pervert_collision_count.view());
        stream << shader_adj_count(kernel_view(), vert_affine_body, num_verts_soft).dispatch(n);
    }
    stream << shader_adj_offset(kernel_view()).dispatch(d.pervert_collision_count.size());
}

void NarrowPhasesDetector::construct_pervert_adj_list(Stream& stream, CView<uint32_t> vert_affine_body,
                                                      uint32_t num_verts_soft) {
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (n == 0) return;
    clear(stream, dev().pervert_collision_count.view());
    stream << shader_adj_fill(kernel_view(), triplet_view(), vert_affine_body, num_verts_soft).dispatch(n);
    stream.synchronize();
}

void NarrowPhasesDetector::compile_make_contact_triplet(AsyncCompiler& compiler) {
    shader_triplet_padding = compiler.compile(Kernel1D{[](uint32_t i, View<MatrixTriplet3x3> triplets) {
        triplets[i] = make_matrix_triplet(0xFFFFFFFFu, 0xFFFFFFFFu, 0u, tavra::float3x3{});
    }});
    shader_triplet_row_sort = compiler.compile(
        BlockKernel1D{[](const BlockContext& blk, CollisionView c, TripletView t, RowPasses passes,
                         uint32_t chunk_offset) {
            const RowRun run = pass_rows((blk.first_tid + chunk_offset) / 256u, passes, c.pervert_collision_count,
                                         c.pervert_adj_offset);
            for (uint32_t row = run.first; row < run.end; ++row) {
                const uint32_t first = c.pervert_adj_offset[row], n = c.pervert_collision_count[row];
                c.pervert_collision_count2[row] =
                    sort_row_entries(t.sa_cgA_contact_offdiag_triplet_indices.subview(first, n).data(), first, n,
                                     t.sa_cgA_contact_offdiag_triplet_indices2.subview(first, n).data());
            }
        }});
    shader_triplet_offset = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c) {
        block_offsets(blk, c.pervert_collision_count2, c.pervert_adj_offset2,
                      c.narrow_phase_collision_count[contact::count_slot_triplets]);
    }});
}

void NarrowPhasesDetector::device_sort_contact_triplet(Stream& stream) {
    auto& d = dev();
    const uint32_t entries = host().narrow_phase_collision_count.at(contact::count_slot_adjacency);
    if (entries == 0) return;
    const uint32_t rows = uint32_t(d.pervert_collision_count2.size());
    const CollisionView c = kernel_view();
    const RowPasses passes = row_passes(rows);
    dispatch_in_chunks(stream, shader_triplet_row_sort, passes.threads, c, triplet_view(), passes);
    clear(stream, d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1));
    stream << shader_triplet_offset(c).dispatch(rows);
    download_narrowphase_collision_count(stream);
}

void NarrowPhasesDetector::host_sort_contact_triplet(Device& device, Stream& stream) {
    auto& d = dev();
    auto& h = host();
    auto& ht = h.contact_triplet_data;
    auto& dt = d.contact_triplet_data;
    const uint32_t entries = h.narrow_phase_collision_count.at(contact::count_slot_adjacency);
    const uint32_t rows = uint32_t(d.pervert_collision_count2.size());
    h.pervert_collision_count2.assign(rows, 0u);
    h.pervert_adj_offset2.assign(d.pervert_adj_offset2.size(), 0u);
    if (entries != 0) {
        ht.sa_cgA_contact_offdiag_triplet_indices.resize(entries);
        ht.sa_cgA_contact_offdiag_triplet_indices2.resize(entries);
        h.pervert_collision_count.resize(rows);
        h.pervert_adj_offset.resize(d.pervert_adj_offset.size());
        stream << dt.sa_cgA_contact_offdiag_triplet_indices.view(0, entries)
                      .copy_to(ht.sa_cgA_contact_offdiag_triplet_indices)
               << d.pervert_collision_count.copy_to(h.pervert_collision_count)
               << d.pervert_adj_offset.copy_to(h.pervert_adj_offset) << tavra::compute::synchronize();
        const RowPasses passes = row_passes(rows);
        CpuParallel::parallel_for(0u, passes.threads / 256u, [&](uint32_t pass) {
            const RowRun run = pass_rows(pass, passes, h.pervert_collision_count, h.pervert_adj_offset);
            for (uint32_t r = run.first; r < run.end; ++r) {
                const uint32_t first = h.pervert_adj_offset[r], n = h.pervert_collision_count[r];
                h.pervert_collision_count2[r] =
                    sort_row_entries(ht.sa_cgA_contact_offdiag_triplet_indices.data() + first, first, n,
                                     ht.sa_cgA_contact_offdiag_triplet_indices2.data() + first);
            }
        });
        // Rows in DOF order.
        for (uint32_t r = 0; r < rows; ++r)
            h.pervert_adj_offset2[r + 1] = h.pervert_adj_offset2[r] + h.pervert_collision_count2[r];
    }
    const uint32_t keys_total = h.pervert_adj_offset2[rows];
    h.narrow_phase_collision_count.at(contact::count_slot_triplets) = keys_total;
    // The assembly writes up to keys_total triplets and the padding of their
    // last block; the device count follows the host one.
    if (dt.sa_cgA_contact_offdiag_triplet.size() < uint64_t(keys_total) + 256) {
        dt.sa_cgA_contact_offdiag_triplet.release();
        dt.sa_cgA_contact_offdiag_triplet = device.create_buffer<MatrixTriplet3x3>(2 * (uint64_t(keys_total) + 256));
    }
    stream << d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1)
                  .copy_from(std::span(&h.narrow_phase_collision_count[contact::count_slot_triplets], 1));
    if (entries == 0) return;
    stream << dt.sa_cgA_contact_offdiag_triplet_indices2.view(0, entries)
                  .copy_from(ht.sa_cgA_contact_offdiag_triplet_indices2)
           << d.pervert_collision_count2.copy_from(h.pervert_collision_count2)
           << d.pervert_adj_offset2.copy_from(h.pervert_adj_offset2) << tavra::compute::synchronize();
}

}  // namespace qlt

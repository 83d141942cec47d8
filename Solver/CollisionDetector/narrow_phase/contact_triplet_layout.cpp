// Per-DOF contact adjacency and the contact triplet layout. Every ordered
// pair (i, j), i != j, of a contact pair's active DOF entries is one
// adjacency entry in the run of its row DOF; the layout then gives every
// (row, column) key a triplet of sa_cgA_contact_offdiag_triplet, rows
// contiguous, and maps every entry to it.
//
// Slot words: bits 0-30 the slot of the key inside its row, bit 31 on the
// entry that comes first among the equal keys of its block. 31-bit slots hold
// any row a 32-bit entry count can produce (an affine DOF can couple to far
// more than 65536 cloth vertices).
#include <algorithm>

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

inline constexpr uint32_t mask_slot = 0x7fffffffu;
inline constexpr uint32_t flag_first = 0x80000000u;
inline constexpr uint64_t padding_key = ~uint64_t{0};

inline uint64_t triplet_key(uint2 entry) {
    return (uint64_t(entry.x & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx) << 32) |
           (entry.y & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx);
}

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

// Entry g of the sorted layout, with key e and slot word `slot`: its triplet
// is the row's base plus the slot, and the first entry of its key writes the
// triplet's header (row, column, place in the row's block, zero block).
// Inlined: it is the whole body of both header kernels, one call per entry.
[[gnu::always_inline]] inline void place_triplet(const CollisionView& c, const TripletView& t, uint32_t g, uint2 e,
                                                uint32_t slot) {
    const uint32_t row = e.x & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx;
    const uint32_t col = e.y & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx;
    const uint32_t base = c.pervert_adj_offset2[row];
    const uint32_t f = base + (slot & mask_slot);
    t.sa_cgA_contact_offdiag_triplet_property[g] = f;
    if (slot & flag_first) {
        const uint32_t last = base + c.pervert_collision_count2[row] - 1;
        t.sa_cgA_contact_offdiag_triplet[f] = make_matrix_triplet(
            row, col, MatrixTriplet::make_triplet_property_in_block(f, base, last), tavra::float3x3{});
    }
}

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
    shader_adj_count = compiler.compile(
        Kernel1D{[](uint32_t p, CollisionView c, CView<uint32_t> body, uint32_t num_verts_soft) {
            const ActiveEntries e = active_entries(c.narrow_phase_list[p], body, num_verts_soft);
            for (uint32_t i = 0; i < e.total(); ++i)
                atomic_fetch_add(c.pervert_collision_count[e.words[i] & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx],
                                 e.total() - 1);
        }});
    shader_adj_offset = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c) {
        block_offsets(blk, c.pervert_collision_count, c.pervert_adj_offset,
                      c.narrow_phase_collision_count[contact::count_slot_adjacency]);
    }});
    shader_adj_fill = compiler.compile(Kernel1D{[](uint32_t p, CollisionView c, TripletView t, CView<uint32_t> body,
                                                   uint32_t num_verts_soft) {
        const auto& pair = c.narrow_phase_list[p];
        if ((pair.indices.x & CollisionPair::CollisionPairTemplate::mask_vertex_index) ==
            (pair.indices.z & CollisionPair::CollisionPairTemplate::mask_vertex_index))
            tavra::compute::device_report("Invalid contact pair detect from narrow phase!");
        const ActiveEntries e = active_entries(pair, body, num_verts_soft);
        for (uint32_t i = 0; i < e.total(); ++i) {
            const uint32_t v = e.words[i] & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx;
            uint32_t position = c.pervert_adj_offset[v] + atomic_fetch_add(c.pervert_collision_count[v], e.total() - 1);
            for (uint32_t j = 0; j < e.total(); ++j) {
                if (j == i) continue;
                t.sa_cgA_contact_offdiag_triplet_indices[position] = {e.words[i], e.words[j]};
                t.sa_triplet_info[position] =
                    p | (((2u * uint32_t(i >= e.count_a)) + uint32_t(j >= e.count_a)) << 30);
                ++position;
            }
        }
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
    // Sorts each 256-block of entries by key; the first entry of each distinct
    // key takes the next slot of its row, and every entry gets its key's slot.
    shader_triplet_block_sort = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c,
                                                                  CView<uint2> keys, View<uint32_t> out,
                                                                  uint32_t count, uint32_t chunk_offset) {
        const uint32_t block_start = chunk_offset + blk.first_tid;
        ParallelIntrinsic::BlockArray<uint16_t> start;
        ParallelIntrinsic::BlockArray<uint64_t> key;
        for (uint32_t t = 0; t < ParallelIntrinsic::block_size; ++t) {
            start[t] = uint16_t(t);
            key[t] = block_start + t < count ? triplet_key(keys[block_start + t]) : padding_key;
        }
        ParallelIntrinsic::block_bitonic_sort(start, key, true);
        ParallelIntrinsic::BlockArray<uint32_t> first, group;
        for (uint32_t t = 0; t < ParallelIntrinsic::block_size; ++t)
            first[t] = key[t] != padding_key && (t == 0 || key[t] != key[t - 1]);
        uint32_t groups = 0;
        ParallelIntrinsic::block_intrinsic_scan_exclusive(first, ParallelIntrinsic::block_size, group, groups);
        ParallelIntrinsic::BlockArray<uint32_t> slot;
        for (uint32_t t = 0; t < ParallelIntrinsic::block_size; ++t)
            if (first[t]) slot[group[t]] = atomic_fetch_add(c.pervert_collision_count2[uint32_t(key[t] >> 32)], 1u);
        for (uint32_t t = 0; t < ParallelIntrinsic::block_size && key[t] != padding_key; ++t) {
            const uint32_t u = group[t] + first[t] - 1;
            out[block_start + start[t]] = slot[u] | (first[t] ? flag_first : 0u);
        }
    }});
    shader_triplet_offset = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c) {
        block_offsets(blk, c.pervert_collision_count2, c.pervert_adj_offset2,
                      c.narrow_phase_collision_count[contact::count_slot_triplets]);
    }});
    shader_triplet_mapping = compiler.compile(Kernel1D{[](uint32_t tid, CollisionView c, TripletView t, uint32_t,
                                                          uint32_t first_pass_triplets, uint32_t chunk_offset) {
        const uint32_t g = tid + chunk_offset;
        const uint2 e = t.sa_cgA_contact_offdiag_triplet_indices[g];
        const uint32_t p = t.sa_cgA_contact_offdiag_triplet_property[g];
        const uint32_t target =
            c.pervert_adj_offset2[e.x & CollisionPair::CollisionPairTemplate::mask_entry_dof_idx] + (p & mask_slot);
        if (target >= first_pass_triplets) {
            tavra::compute::device_report("Invalid target triplet index");
            return;
        }
        t.sa_cgA_contact_offdiag_triplet_property[g] = target;
        if (p & flag_first) t.sa_cgA_contact_offdiag_triplet_indices2[target] = e;
    }});
    shader_triplet_header = compiler.compile(
        Kernel1D{[](uint32_t tid, CollisionView c, TripletView t, uint32_t chunk_offset) {
            const uint32_t g = tid + chunk_offset;
            const uint32_t p = t.sa_cgA_contact_offdiag_triplet_property[g];
            place_triplet(c, t, g, t.sa_cgA_contact_offdiag_triplet_indices2[p],
                          t.sa_cgA_contact_offdiag_triplet_property2[p]);
        }});
    shader_triplet_host_header = compiler.compile(Kernel1D{[](uint32_t g, CollisionView c, TripletView t) {
        place_triplet(c, t, g, t.sa_cgA_contact_offdiag_triplet_indices[g],
                      t.sa_cgA_contact_offdiag_triplet_property[g]);
    }});
}

void NarrowPhasesDetector::device_sort_contact_triplet(Stream& stream) {
    auto& d = dev();
    auto& t = d.contact_triplet_data;
    const uint32_t entries = host().narrow_phase_collision_count.at(contact::count_slot_adjacency);
    if (entries == 0) return;
    const uint32_t rows = uint32_t(d.pervert_collision_count2.size());
    const CollisionView c = kernel_view();
    const TripletView tv = triplet_view();
    auto block_sort = [&](View<uint2> keys, View<uint32_t> out, uint32_t count) {
        dispatch_large_thread_template(
            [&](uint32_t threads, uint32_t first) {
                stream << shader_triplet_block_sort(c, keys, out, count, first).dispatch((threads + 255u) & ~255u);
            },
            count);
    };
    clear(stream, d.pervert_collision_count2.view());
    block_sort(t.sa_cgA_contact_offdiag_triplet_indices.view(), t.sa_cgA_contact_offdiag_triplet_property.view(),
               entries);
    stream << shader_triplet_offset(c).dispatch(rows);
    download_narrowphase_collision_count(stream);
    const uint32_t first_pass = host().narrow_phase_collision_count[contact::count_slot_triplets];
    dispatch_in_chunks(stream, shader_triplet_mapping, entries, c, tv, entries, first_pass);
    clear(stream, d.pervert_collision_count2.view());
    block_sort(t.sa_cgA_contact_offdiag_triplet_indices2.view(), t.sa_cgA_contact_offdiag_triplet_property2.view(),
               first_pass);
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
    uint32_t keys_total = 0;
    if (entries != 0) {
        ht.sa_cgA_contact_offdiag_triplet_indices.resize(entries);
        ht.sa_cgA_contact_offdiag_triplet_property.resize(entries);
        stream << dt.sa_cgA_contact_offdiag_triplet_indices.view(0, entries)
                      .copy_to(ht.sa_cgA_contact_offdiag_triplet_indices)
               << tavra::compute::synchronize();
        std::vector<uint32_t> order(entries);
        std::vector<uint64_t> key(entries);
        CpuParallel::parallel_for(0u, entries, [&](uint32_t i) {
            order[i] = i;
            key[i] = triplet_key(ht.sa_cgA_contact_offdiag_triplet_indices[i]);
        });
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
        // Distinct keys take the slots of their rows in sorted order, so rows
        // list their columns ascending; then rows are laid out in DOF order.
        std::vector<uint32_t> slot(entries);
        for (uint32_t i = 0; i < entries; ++i) {
            const uint64_t k = key[order[i]];
            const bool first = i == 0 || k != key[order[i - 1]];
            if (first) slot[i] = h.pervert_collision_count2[uint32_t(k >> 32)]++;
            else slot[i] = slot[i - 1];
            ht.sa_cgA_contact_offdiag_triplet_property[order[i]] = slot[i] | (first ? flag_first : 0u);
        }
        for (uint32_t r = 0; r < rows; ++r) h.pervert_adj_offset2[r + 1] = h.pervert_adj_offset2[r] + h.pervert_collision_count2[r];
        keys_total = h.pervert_adj_offset2[rows];
    }
    h.narrow_phase_collision_count.at(contact::count_slot_triplets) = keys_total;
    // The header kernel writes up to keys_total triplets; the device count
    // follows the host one.
    if (dt.sa_cgA_contact_offdiag_triplet.size() < uint64_t(keys_total) + 256) {
        dt.sa_cgA_contact_offdiag_triplet.release();
        dt.sa_cgA_contact_offdiag_triplet = device.create_buffer<MatrixTriplet3x3>(2 * (uint64_t(keys_total) + 256));
    }
    stream << d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1)
                  .copy_from(std::span(&h.narrow_phase_collision_count[contact::count_slot_triplets], 1));
    if (entries == 0) return;
    stream << dt.sa_cgA_contact_offdiag_triplet_property.view(0, entries)
                  .copy_from(ht.sa_cgA_contact_offdiag_triplet_property)
           << d.pervert_collision_count2.copy_from(h.pervert_collision_count2)
           << d.pervert_adj_offset2.copy_from(h.pervert_adj_offset2);
    stream << shader_triplet_host_header(kernel_view(), triplet_view()).dispatch(entries);
    // The layout is final here, so the padding of its last block is too.
    const uint32_t pad = ((keys_total - 1) & ~0xffu) - keys_total + 256u;
    if (pad != 0)
        stream << shader_triplet_padding(dt.sa_cgA_contact_offdiag_triplet.view(keys_total, pad)).dispatch(pad);
}

}  // namespace qlt

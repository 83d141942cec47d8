// Contact terms of the Newton system: per pair, minus the gradient into the
// right-hand side and the diagonal blocks into the per-DOF diagonal; per
// adjacency entry, the off-diagonal block into its contact triplet. The device
// per-pair pass keeps each pair's Hessian block, which the row-wise device
// assembly reads instead of forming it again per entry;
// the host twins sort the pairs by content and add serially, so their sums do
// not depend on the order the device found the pairs in. The matrix-free
// product uses the same per-pair blocks.
#include <algorithm>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::compute::atomic_fetch_add;
using tavra::compute::BlockContext;
using tavra::compute::BlockKernel1D;
using tavra::compute::Kernel1D;
using tavra::float3;
using tavra::float3x3;
using tavra::uint2;
using namespace narrow_detail;

namespace {

// Adds the three components with separate atomics, so no component loses an update but the vector
// as a whole is not updated in one step. A thread reading the element during the pass could see a
// partly added vector.
void atomic_add_vec3(const View<float3>& buffer, uint32_t i, const float3& v) {
    for (int r = 0; r < 3; ++r) atomic_fetch_add(buffer[i][r], v[r]);
}

// One pair's share of the right-hand side (minus c g) and of the diagonal
// blocks (c^2 H) for the pair's block b, entry by entry; add(d, vector, block)
// does the adding.
template <typename Rest, typename Add>
void scatter_pair(const CollisionPair::CollisionPairTemplate& pair, const contact::PairBlock& b, uint2 bodies,
                  uint32_t num_verts_soft, const Rest& rest, Add&& add) {
    // A DOF's coefficient c says how strongly it moves the pair's gap vector, so its gradient is c
    // g and its own Hessian block c^2 H. With c = -0.5 the pair adds +0.5 g to the right-hand side
    // and 0.25 H to the diagonal. The blocks coupling two different DOFs are left to the triplet
    // assembly.
    const contact::PairDofEntries e = contact::pair_dof_entries(pair, bodies, num_verts_soft, rest);
    for (uint32_t k = 0; k < e.count; ++k) add(e.dof[k], (-e.coef[k]) * b.g, (e.coef[k] * e.coef[k]) * b.H);
}

// Looks up two of the pair's vertices, slots x and z, and returns their bodies in that order. The
// mask drops the bits stored above the vertex index, which would otherwise make the lookup index
// far too large.
template <typename Body>
uint2 pair_bodies(const CollisionPair::CollisionPairTemplate& pair, const Body& body) {
    return {body[pair.indices.x & CollisionPair::CollisionPairTemplate::mask_vertex_index],
            body[pair.indices.z & CollisionPair::CollisionPairTemplate::mask_vertex_index]};
}

// y[d_i] += sum_j c_i c_j H x[d_j] for one pair; add(d, vector) adds.
template <typename Rest, typename X, typename Add>
void pair_product(const CollisionPair::CollisionPairTemplate& pair, uint2 bodies, uint32_t num_verts_soft,
                  const Rest& rest, const X& x, Add&& add) {
    const contact::PairDofEntries e = contact::pair_dof_entries(pair, bodies, num_verts_soft, rest);
    // A pair without DOF entries contributes nothing, so it leaves before its block is formed.
    if (e.count == 0) return;
    // The block is formed from the pair record, not read from narrow_phase_list_block, so the
    // product does not need the per-pair block pass to have run.
    const float3x3 H = contact::contact_pair_block(pair).H;
    for (uint32_t i = 0; i < e.count; ++i) {
        float3 s{0.0f, 0.0f, 0.0f};
        // The sum includes j == i, so the product already holds the pair's diagonal blocks; a
        // caller that also multiplies by the assembled contact diagonal would count them twice.
        // With two entries of coefficients 1 and -1 the first DOF receives H (x0 - x1) and the
        // second H (x1 - x0), so equal motion of both gives zero.
        for (uint32_t j = 0; j < e.count; ++j) s = s + (e.coef[i] * e.coef[j]) * (H * x[e.dof[j]]);
        // One add per row DOF, after its sum is complete, keeps the device version to three
        // atomics per entry instead of three per entry pair.
        add(e.dof[i], s);
    }
}

}  // namespace

// Compiles two kernels that depend on each other's order: the row-wise one reads
// narrow_phase_list_block, so the per-pair one must have filled it for the current pairs earlier
// in the stream.
void NarrowPhasesDetector::compile_assemble_atomic(AsyncCompiler& compiler) {
    // Every pair keeps its block for the row-wise assembly, which adds its
    // diagonal and right-hand-side shares too.
    shader_perpair_gradient_hessian = compiler.compile(Kernel1D{[](uint32_t i, CollisionView c) {
        // Thread i writes slot i alone, so the blocks need no atomics.
        c.narrow_phase_list_block[i] = contact::contact_pair_block(c.narrow_phase_list[i]);
    }});
    // Each row summed whole by one thread, so no atomics. First the row's adjacency run in
    // fill order, where each pair of the row holds one run of entries: the
    // pair's diagonal block and right-hand-side share, once per pair. Then
    // the run in column order: each triplet written whole, header and block,
    // its block summed in entry order, with no zeroing pass before.
    shader_assemble_contact = compiler.compile(BlockKernel1D{[](const BlockContext& blk, CollisionView c,
                                                                TripletView t, CView<float3> rest,
                                                                uint32_t num_verts_soft, View<float3> rhs,
                                                                View<float3x3> diag, RowPasses passes,
                                                                uint32_t chunk_offset) {
        // Each block of 256 threads takes one run of rows. The chunk offset makes the block number
        // count across the whole dispatch: first_tid 256 in a chunk that starts at thread 512
        // gives (256 + 512) / 256 = 3.
        const RowRun run = pass_rows((blk.first_tid + chunk_offset) / 256u, passes, c.pervert_collision_count,
                                     c.pervert_adj_offset);
        for (uint32_t row = run.first; row < run.end; ++row) {
            const uint32_t n = c.pervert_collision_count[row];
            // An empty row must be skipped, not just for speed: below, count2 - 1 would wrap
            // around at zero, and the final commit writes a triplet unconditionally.
            if (n == 0) continue;
            const uint32_t first = c.pervert_adj_offset[row];
            // Coefficient of one vertex word of entry e. The info word holds the pair index in its
            // low 30 bits and one flag for each of the entry's two words above them: side_bit 2
            // tests bit 31, for the row word, and side_bit 1 tests bit 30, for the column word.
            // For example, 0x80000005 means pair 5 with the row flag set and the column flag
            // clear.
            auto entry_coef = [&](uint32_t e, uint32_t word, uint32_t side_bit) {
                const uint32_t info = t.sa_triplet_info[e];
                const auto& pair = c.narrow_phase_list[info & 0x3fffffffu];
                return contact::entry_coefficient(pair, word, ((info >> 30) & side_bit) != 0, num_verts_soft, rest);
            };

            float3 g_sum{0.0f, 0.0f, 0.0f};
            float3x3 d_sum{};
            // A pair index has at most 30 bits, so this start value equals none of them and the
            // first pair of the row is always taken.
            uint32_t previous = 0xFFFFFFFFu;
            for (uint32_t e = first; e < first + n; ++e) {
                const uint32_t p = t.sa_triplet_info[e] & 0x3fffffffu;
                // Comparing with the previous entry is enough only because a pair's entries lie
                // next to each other in fill order. Entries of pairs 4, 4, 4, 9, 9 add pair 4 once
                // and pair 9 once; interleaved entries would add a pair's diagonal block
                // repeatedly.
                if (p == previous) continue;
                previous = p;
                uint32_t lo = 0, hi = 0;
                // Used only as a test of the pair's type: a type without a side range adds nothing
                // to the gradient or the diagonal here. The range itself is not needed.
                if (!contact::pair_side_range(c.narrow_phase_list[p].get_collision_type(), 0, lo, hi)) continue;
                // The row word of the pair's first entry gives the row's coefficient.
                const float coef = entry_coef(e, t.sa_cgA_contact_offdiag_triplet_indices[e].x, 2u);
                const contact::PairBlock& b = c.narrow_phase_list_block[p];
                g_sum = g_sum + (-coef) * b.g;
                d_sum = d_sum + (coef * coef) * b.H;
            }
            // Contact terms are added to what the row already holds, so the other terms of the
            // system survive. A plain read and write suffices because no other thread handles this
            // row.
            rhs[row] = rhs[row] + g_sum;
            diag[row] = diag[row] + d_sum;

            // The first offset and count address adjacency entries, the second pair addresses
            // merged triplets, one per distinct column. Five entries in columns 2, 2, 7, 7, 9 have
            // n = 5 and count2 = 3; with base 10 the row owns triplets 10 to 12.
            const uint32_t base = c.pervert_adj_offset2[row], last = base + c.pervert_collision_count2[row] - 1;
            uint32_t f = base, col = t.sa_cgA_contact_offdiag_triplet_indices2[first].y;
            float3x3 sum{};
            // Captures by reference, so each call writes the f, col and sum of that moment. The
            // triplet's position between base and last determines its property flags.
            auto commit = [&] {
                t.sa_cgA_contact_offdiag_triplet[f] =
                    make_matrix_triplet(row, col, MatrixTriplet::make_triplet_property_in_block(f, base, last), sum);
            };
            for (uint32_t k = first; k < first + n; ++k) {
                const uint2 key = t.sa_cgA_contact_offdiag_triplet_indices2[k];
                // The run is sorted by column, so a change of column means the previous block is
                // complete. In columns 2, 2, 7, 7, 9 this commits at the first 7 and at the 9,
                // moving f from 10 to 12.
                if (key.y != col) {
                    commit();
                    ++f;
                    col = key.y;
                    sum = float3x3{};
                }
                // key.x leads from the column-sorted run back to the entry in fill order, where
                // its vertex words and info word are stored.
                const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[key.x];
                const float coef = entry_coef(key.x, words.x, 2u) * entry_coef(key.x, words.y, 1u);
                sum = sum + coef * c.narrow_phase_list_block[t.sa_triplet_info[key.x] & 0x3fffffffu].H;
            }
            // The last column has no successor to trigger its commit, so it is written here.
            commit();
        }
    }});
}

void NarrowPhasesDetector::compile_SpMV(AsyncCompiler& compiler) {
    shader_contact_spmv = compiler.compile(Kernel1D{[](uint32_t i, CollisionView c, CView<uint32_t> body,
                                                       CView<float3> rest, uint32_t num_verts_soft, CView<float3> x,
                                                       View<float3> y) {
        const auto& pair = c.narrow_phase_list[i];
        // Different pairs can share a DOF and run at the same time, hence the atomic add. The
        // kernel accumulates into y and does not clear it.
        pair_product(pair, pair_bodies(pair, body), num_verts_soft, rest, x,
                     [&](uint32_t d, const float3& s) { atomic_add_vec3(y, d, s); });
    }});
}

void NarrowPhasesDetector::device_perPair_evaluate_gradient_hessian(Stream& stream, CView<float3> positions,
                                                                    CView<float3> step_start_positions,
                                                                    CView<float> friction_mu, CView<float> d_hat,
                                                                    CView<float> offsets) {
    // The count comes from the host copy, which must already match the pairs on the device.
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    device_process_collision_friction(stream, positions, step_start_positions, friction_mu, d_hat, offsets);
    if (n == 0) return;
    // The kernel writes one block per pair, so a shorter buffer would be written past its end;
    // stopping here prevents that.
    if (dev().narrow_phase_list_block.size() < n)
        tavra::fatal("device_perPair_evaluate_gradient_hessian: {} pair blocks for the {} pairs of the adjacency",
                     dev().narrow_phase_list_block.size(), n);
    stream << shader_perpair_gradient_hessian(kernel_view()).dispatch(n);
}

// Fills rhs, diag and the triplets in one pass. The per-pair blocks must be up to date and the
// host counts must describe the current adjacency.
void NarrowPhasesDetector::device_assemble_contact_triplet(Stream& stream, CView<float3> rest_positions,
                                                           uint32_t num_verts_soft, View<float3> rhs,
                                                           View<float3x3> diag) {
    const auto& counts = host().narrow_phase_collision_count;
    const uint32_t entries = counts.at(contact::count_slot_adjacency);
    const uint32_t triplets = counts.at(contact::count_slot_triplets);
    if (entries == 0) return;
    const TripletView t = triplet_view();
    // Number of empty triplets that fill the last block of 256. For 300 triplets it is 256 - 300 +
    // 256 = 212, reaching 512; for 256 it is 0. The intermediate unsigned wrap-around cancels out.
    const uint32_t pad = ((triplets - 1) & ~0xffu) - triplets + 256u;
    if (pad != 0)
        stream << shader_triplet_padding(t.sa_cgA_contact_offdiag_triplet.subview(triplets, pad)).dispatch(pad);
    // The passes are laid out over the whole count buffer, so its size, not the number of touched
    // vertices, sets the rows considered.
    const RowPasses passes = row_passes(uint32_t(dev().pervert_collision_count.size()));
    dispatch_in_chunks(stream, shader_assemble_contact, passes.threads, kernel_view(), t, rest_positions,
                       num_verts_soft, rhs, diag, passes);
}

// Unlike the device function of the same name, this one adds to rhs and diag itself; on the device
// the row-wise assembly does that.
void NarrowPhasesDetector::host_perPair_evaluate_gradient_hessian(const std::vector<uint32_t>& vert_affine_body,
                                                                  const std::vector<float3>& rest_positions,
                                                                  uint32_t num_verts_soft, std::vector<float3>& rhs,
                                                                  std::vector<float3x3>& diag) {
    const auto& h = host();
    const uint32_t count = h.narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (count == 0) return;
    if (h.narrow_phase_list.size() < count)
        tavra::fatal("host_perPair_evaluate_gradient_hessian: pair list size {} < count {}", h.narrow_phase_list.size(),
                     count);
    sort_pair_indices(pair_order_);
    // Float addition depends on the order of its terms, so the loop follows the sorted indices
    // rather than the list.
    for (uint32_t i : pair_order_) {
        const auto& pair = h.narrow_phase_list[i];
        scatter_pair(pair, contact::contact_pair_block(pair), pair_bodies(pair, vert_affine_body), num_verts_soft,
                     rest_positions,
                     [&](uint32_t d, const float3& g, const float3x3& H) {
                         rhs[d] = rhs[d] + g;
                         diag[d] = diag[d] + H;
                     });
    }
}

// Without a device the mirror buffer cannot be grown; if it is too small, the upload of the
// triplets is skipped with a warning.
void NarrowPhasesDetector::host_assemble_contact_triplet(Stream& stream, const std::vector<uint32_t>& vert_affine_body,
                                                         const std::vector<float3>& rest_positions,
                                                         uint32_t num_verts_soft) {
    assemble_host_contact_triplets(nullptr, stream, vert_affine_body, rest_positions, num_verts_soft);
}

void NarrowPhasesDetector::host_assemble_contact_triplet(Device& device, Stream& stream,
                                                         const std::vector<uint32_t>& vert_affine_body,
                                                         const std::vector<float3>& rest_positions,
                                                         uint32_t num_verts_soft) {
    assemble_host_contact_triplets(&device, stream, vert_affine_body, rest_positions, num_verts_soft);
}

// Collects one record per off-diagonal block of every pair, sorts them by row and column, merges
// equal positions into one triplet and uploads the result. It waits for the stream before
// returning.
void NarrowPhasesDetector::assemble_host_contact_triplets(Device* device, Stream& stream,
                                                          const std::vector<uint32_t>& vert_affine_body,
                                                          const std::vector<float3>& rest_positions,
                                                          uint32_t num_verts_soft) {
    auto& h = host();
    auto& d = dev();
    auto& counts = h.narrow_phase_collision_count;
    const uint32_t count = counts.at(contact::count_slot_pairs);
    auto& triplets = h.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    if (count == 0) {
        // Only the counts are reset; the triplet lists keep their old content, so readers must go
        // by the count.
        counts[contact::count_slot_triplets] = 0;
        stream << d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1)
                      .copy_from(std::span(&counts[contact::count_slot_triplets], 1))
               << tavra::compute::synchronize();
        return;
    }
    sort_pair_indices(pair_order_);
    std::vector<contact_block_record>& records = block_records_;
    records.clear();
    // Twelve is the number of ordered pairs of different entries among four, 4 * 3. A pair with
    // more entries only makes the vector grow.
    records.reserve(12 * size_t(count));
    // p is the position in sorted order, not the index in the pair list.
    for (uint32_t p = 0; p < count; ++p) {
        const auto& pair = h.narrow_phase_list[pair_order_[p]];
        const contact::PairDofEntries e =
            contact::pair_dof_entries(pair, pair_bodies(pair, vert_affine_body), num_verts_soft, rest_positions);
        if (e.count == 0) continue;
        const float3x3 H = contact::contact_pair_block(pair).H;
        // Entries of one DOF (possible only in untangling response pairs) keep
        // their block as a triplet on the diagonal, as the device layout does.
        for (uint32_t i = 0; i < e.count; ++i)
            for (uint32_t j = 0; j < e.count; ++j)
                if (i != j) records.push_back({e.dof[i], e.dof[j], p, (e.coef[i] * e.coef[j]) * H});
    }
    // Sorted by (row, column, pair position): records are appended in pair
    // order, so sorting (row << 32 | column, record index) gives that order
    // while moving 16-byte keys instead of the blocks.
    auto& order = block_order_;
    // Sized to the records of this call, so no key from an earlier assembly takes part in the
    // sort.
    order.resize(records.size());
    for (size_t r = 0; r < records.size(); ++r)
        order[r] = {(uint64_t(records[r].row) << 32) | records[r].col, uint32_t(r)};
    // Equal keys fall back to the record index, which makes the order unique without a stable
    // sort.
    std::sort(order.begin(), order.end());
    triplets.clear();
    // Each pass handles one run of equal keys and then jumps to its end, s. Keys (2,5), (2,5),
    // (2,7), (3,1) give three triplets: (2,5) flagged first in its row, (2,7) flagged last, and
    // (3,1) flagged as both.
    for (size_t r = 0; r < order.size();) {
        const contact_block_record& head = records[order[r].second];
        float3x3 sum = head.block;
        size_t s = r + 1;
        for (; s < order.size() && order[s].first == order[r].first; ++s) sum = sum + records[order[s].second].block;
        const bool first_in_row = triplets.empty() || triplets.back().info[0] != head.row;
        // The upper half of the next key is its row, so the end of a row shows without looking up
        // the next record.
        const bool last_in_row = s == order.size() || (order[s].first >> 32) != head.row;
        const uint32_t flags = MatrixTriplet::flag_is_valid | (first_in_row ? MatrixTriplet::flag_is_first_col_in_row : 0u) |
                               (last_in_row ? MatrixTriplet::flag_is_last_col_in_row : 0u);
        triplets.push_back(make_matrix_triplet(head.row, head.col, flags, sum));
        r = s;
    }
    const uint32_t n = uint32_t(triplets.size());
    // The count covers the merged triplets only, not the padding added for the upload.
    counts[contact::count_slot_triplets] = n;
    // The device mirror: the triplets, empty padding to the block end, and the
    // counts, so device consumers see the same matrix.
    const uint32_t padded = n == 0 ? 0u : ((n - 1) & ~0xffu) + 256u;
    if (device != nullptr && d.contact_triplet_data.sa_cgA_contact_offdiag_triplet.size() < padded)
        resize_buffers(*device, stream);
    auto& device_triplets = d.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    // Tested again because nothing was grown when no device was given.
    if (device_triplets.size() < padded) {
        tavra::log_warning(
            "consistent_solve: device contact triplet buffer ({}) smaller than host assembly ({}); skipping device "
            "mirror",
            device_triplets.size(), n);
        const uint32_t none = 0;
        stream << d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1).copy_from(std::span(&none, 1));
    } else {
        // The padding carries invalid indices and no valid flag. It is in the host list only for
        // the upload: 300 triplets are sent as 512, and the list then returns to 300 to agree with
        // its count.
        triplets.resize(padded, make_matrix_triplet(0xFFFFFFFFu, 0xFFFFFFFFu, 0u, float3x3{}));
        stream << device_triplets.view(0, padded).copy_from(triplets);
        triplets.resize(n);
        stream << d.narrow_phase_collision_count.view(contact::count_slot_triplets, 1)
                      .copy_from(std::span(&counts[contact::count_slot_triplets], 1));
    }
    // The pair count is sent whether or not the triplets were mirrored.
    stream << d.narrow_phase_collision_count.view(contact::count_slot_pairs, 1)
                  .copy_from(std::span(&counts[contact::count_slot_pairs], 1))
           << tavra::compute::synchronize();
}

// Adds the contact product to y; the caller sets y's starting value.
void NarrowPhasesDetector::device_perPair_spmv(Stream& stream, CView<uint32_t> vert_affine_body,
                                               CView<float3> rest_positions, uint32_t num_verts_soft,
                                               CView<float3> x, View<float3> y) {
    const uint32_t n = host().narrow_phase_collision_count.at(contact::count_slot_pairs);
    if (n == 0) return;
    stream << shader_contact_spmv(kernel_view(), vert_affine_body, rest_positions, num_verts_soft, x, y).dispatch(n);
}

void NarrowPhasesDetector::host_perPair_spmv(const std::vector<uint32_t>& vert_affine_body,
                                             const std::vector<float3>& rest_positions, uint32_t num_verts_soft,
                                             const std::vector<float3>& x, std::vector<float3>& y) {
    const auto& h = host();
    const uint32_t n = h.narrow_phase_collision_count.at(contact::count_slot_pairs);
    // Pairs are taken in list order, not through pair_order_, so the rounding of the sums follows
    // the list. The serial loop needs no atomics.
    for (uint32_t i = 0; i < n; ++i) {
        const auto& pair = h.narrow_phase_list[i];
        pair_product(pair, pair_bodies(pair, vert_affine_body), num_verts_soft, rest_positions, x,
                     [&](uint32_t d, const float3& s) { y[d] = y[d] + s; });
    }
}

}  // namespace qlt

/*
 * Builds and checks the slot layout of a sparse matrix with one row per DOF. Element DOF tuples
 * first become per-DOF neighbour lists, which are sorted once all elements are in. Their packed
 * form, an offset table followed by the columns, then gives each slot its row, column and segment
 * flags, with the slot count padded to whole blocks of 256. The checker walks the finished headers
 * and reports a fatal error at a segment whose flags disagree with its position.
 */
#include "Solver/SimulationCore/hessian_layout.h"

#include <algorithm>
#include <limits>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/resize_helpers.h"

namespace qlt::Initializer {

namespace {
constexpr uint32_t invalid = 0xFFFFFFFFu;
using MatrixTriplet::flag_is_first_and_last_col_in_same_warp;
using MatrixTriplet::flag_is_first_col_in_row;
using MatrixTriplet::flag_is_last_col_in_row;
using MatrixTriplet::flag_is_valid;
// The byte that holds the first lane or warp of a last slot's segment.
uint32_t start_info(uint32_t flags) { return (flags >> MatrixTriplet::shift_first_lane_or_warp) & 0xFFu; }
}  // namespace

// Adds every ordered pair of one element's DOFs to the lists, so the adjacency stays symmetric; a
// single DOF adds nothing. Calls append to shared lists and must not run concurrently on
// overlapping DOFs.
void build_vertex_adjacency(std::vector<std::vector<uint32_t>>& lists, const uint32_t* dofs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = 0; j < count; ++j) {
            if (j == i) continue;
            if (dofs[i] == dofs[j])
                tavra::fatal("Constraint topology contains a self adjacency at vertex {}.", dofs[i]);
            auto& list = lists[dofs[i]];
            // Elements sharing an edge meet the same pair again: after (0, 1, 2), element (1, 2,
            // 3) adds only 3 to the list of 1.
            if (std::find(list.begin(), list.end(), dofs[j]) == list.end()) list.push_back(dofs[j]);
        }
}

// Run this after the last build_vertex_adjacency, which appends in order of discovery. Each task
// sorts one list, so tasks share no data.
void sort_vertex_adjacency(std::vector<std::vector<uint32_t>>& lists) {
    CpuParallel::parallel_for(0, uint32_t(lists.size()), [&](uint32_t d) { std::sort(lists[d].begin(), lists[d].end()); });
}

HessianNnz aligned_hessian_nnz(size_t packed_length) {
    // Rounds up to whole blocks with a minimum of one: 0 gives 256, 257 gives 512. The 64-bit sum
    // cannot wrap before the range check below.
    const uint64_t aligned = std::max<uint64_t>(256, (uint64_t(packed_length) + 255) & ~uint64_t(255));
    if (aligned > std::numeric_limits<uint32_t>::max())
        tavra::fatal("Hessian layout of {} slots exceeds the 32-bit slot range", aligned);
    return {uint32_t(packed_length), uint32_t(aligned)};
}

// Offsets in packed count from its own start, so a slot number is also the index of its column in
// packed. With two DOFs and packed = {3, 4, 5, 1, 0}, slot 3 becomes (0, 1) and slot 4 becomes (1,
// 0). aligned_nnz must cover the whole of packed.
void write_triplet_headers(const std::vector<uint32_t>& packed, uint32_t num_dof, uint32_t aligned_nnz,
                           std::vector<MatrixTriplet3x3>& triplets, std::vector<tavra::uint3>& headers) {
    assign_zeroed(triplets, aligned_nnz);
    assign_zeroed(headers, aligned_nnz);
    // Slots under the offset table and in the tail padding keep this header; its zero flags make
    // the checker pass over them.
    CpuParallel::parallel_set(headers, tavra::uint3{invalid, invalid, 0u});
    CpuParallel::parallel_for(0, num_dof, [&](uint32_t d) {
        const uint32_t first = packed[d], end = packed[d + 1];
        for (uint32_t s = first; s < end; ++s)
            headers[s] = tavra::uint3{d, packed[s], MatrixTriplet::make_triplet_property_in_block(s, first, end - 1)};
    });
    CpuParallel::parallel_for(0, aligned_nnz, [&](uint32_t s) {
        triplets[s].info = {headers[s].x, headers[s].y, headers[s].z};
    });
}

void check_triplet_block_layout(const std::vector<tavra::uint3>& headers, const std::vector<uint32_t>& packed,
                                uint32_t original_nnz) {
    const uint32_t slots = uint32_t(headers.size());
    std::vector<uint16_t> accessed;
    assign_zeroed(accessed, slots);
    // A segment never leaves its block of 256 slots, so blocks are checked
    // independently.
    CpuParallel::parallel_for(0, slots / 256, [&](uint32_t block) {
        uint8_t warp_mask = 0;
        bool open = false;
        uint32_t start = 0;
        for (uint32_t k = block * 256; k < (block + 1) * 256; ++k) {
            const uint32_t flags = headers[k].z;
            if (flags & flag_is_first_col_in_row) {
                if (open) tavra::fatal("Last segment not closed");
                open = true;
                start = k;
            }
            // Not an else branch: a one-slot segment carries both flags and opens and closes here
            // in the same iteration.
            if (!(flags & flag_is_last_col_in_row)) continue;
            if (!open) tavra::fatal("Last segment not started");
            open = false;
            const uint32_t j = start;
            for (uint32_t t = j; t <= k; ++t) {
                // Catches overlapping segments. Tasks write only slots of their own block, so the
                // marks need no locking.
                if (accessed[t]) tavra::fatal("Triplet {} has been accessed", t);
                accessed[t] = 1;
            }
            if (headers[j].x != headers[k].x) tavra::fatal("RowIdx not match");
            const bool same_j = headers[j].z & flag_is_first_and_last_col_in_same_warp;
            const bool same_k = flags & flag_is_first_and_last_col_in_same_warp;
            if (same_j != same_k) {
                const uint32_t row = headers[j].x;
                const uint32_t row_first = row < packed.size() - 1 ? packed[row] : invalid;
                const uint32_t row_last = row < packed.size() - 1 ? packed[row + 1] - 1 : invalid;
                tavra::fatal(
                    "Reduce mode not match : {} - {} : (Triplet Range {} - {}) startTriplet = {} (threadIdx = {}, "
                    "warpIdx = {}), endTriplet = {} (threadIdx = {}, warpIdx = {})",
                    same_j, same_k, row_first, row_last, j, j % 256, (j % 256) / 32, k, k % 256, (k % 256) / 32);
            }
            // Within one warp the last slot stores the start's lane: a segment from 300 to 310
            // lies in warp 9 and must store 300 % 32 = 12.
            if (same_k) {
                if (j / 32 != k / 32) tavra::fatal("Not in the same warp");
                if (j % 32 != start_info(flags)) tavra::fatal("LaneIdx not match!!");
            } else {
                if (j / 32 == k / 32) tavra::fatal("In the same warp");
                const uint32_t w = (j % 256) / 32;
                // A segment that crosses warps is keyed by its starting warp within the block, and
                // each of the eight warps may start one such segment. From 300 to 330 the key is
                // 44 / 32 = 1.
                if (warp_mask & (1u << w)) tavra::fatal("Cache has been used");
                if (start_info(flags) != w)
                    tavra::fatal("WarpIdx not match: startTriplet = {} (threadIdx = {}, warpIdx = {}), endTriplet = {} "
                                 "(threadIdx = {}, Desire for {})",
                                 j, j % 256, w, k, k % 256, start_info(flags));
                warp_mask |= uint8_t(1u << w);
            }
        }
    }, 1);
    // A segment left open at the end of its block marks no slots, so its valid slots are reported
    // here.
    CpuParallel::parallel_for(0, std::min(original_nnz, slots), [&](uint32_t s) {
        if ((headers[s].z & flag_is_valid) && !accessed[s]) tavra::fatal("Triplet {} has not been accessed", s);
    });
}

void fatal_missing_pair(uint32_t di, uint32_t dj, const std::vector<uint32_t>& list_of_di) {
    tavra::fatal("Offset in adjlist not found! pair = ({}, {}), adj_list of {} = {}", di, dj, di, list_of_di);
}

}  // namespace qlt::Initializer

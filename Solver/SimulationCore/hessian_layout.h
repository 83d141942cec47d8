#pragma once
// Sparsity of the Newton Hessian and its warp-aligned triplet layout. The
// off-diagonal block (row d, column c) lives in slot offset[d] + rank of c in
// the ascending neighbour list of d, i.e. at c's position in the packed
// neighbour array; slots 0 .. DOF count hold no block, and the slot count is
// padded to a multiple of 256.
#include <cstdint>
#include <vector>

#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/vector.h"

namespace qlt::Initializer {

// Records every ordered pair of the element's DOFs as neighbours (once each).
// An element naming one DOF twice is fatal.
void build_vertex_adjacency(std::vector<std::vector<uint32_t>>& lists, const uint32_t* dofs, uint32_t count);

// Sorts every neighbour list ascending. Rows may be of any length: a row
// longer than a block of 256 slots spans blocks, which the flags describe.
void sort_vertex_adjacency(std::vector<std::vector<uint32_t>>& lists);

struct HessianNnz {
    uint32_t original;  // DOF count + 1 + all neighbour entries
    uint32_t aligned;   // original raised to a multiple of 256, at least 256
};
HessianNnz aligned_hessian_nnz(size_t packed_length);

// The headers {row, column, flags} of every slot, alone and in zeroed
// triplets; empty slots read {0xFFFFFFFF, 0xFFFFFFFF, 0}.
void write_triplet_headers(const std::vector<uint32_t>& packed, uint32_t num_dof, uint32_t aligned_nnz,
                           std::vector<MatrixTriplet3x3>& triplets, std::vector<tavra::uint3>& headers);

// Self-check of the headers against the rules the matrix-vector product relies
// on; any violation is fatal.
void check_triplet_block_layout(const std::vector<tavra::uint3>& headers, const std::vector<uint32_t>& packed,
                                uint32_t original_nnz);

inline uint32_t element_dof(uint32_t e, uint32_t) { return e; }
template <typename T, size_t N>
uint32_t element_dof(const tavra::Vector<T, N>& e, uint32_t k) {
    return e[k];
}

// The slot of (d_i, d_j) for every ordered pair of every element, pairs in the
// order i = 0.., j = 0.. with j != i. A pair missing from the lists is fatal.
void fatal_missing_pair(uint32_t di, uint32_t dj, const std::vector<uint32_t>& list_of_di);
template <typename Block>
void build_element_triplet_offsets(Block& block, const std::vector<std::vector<uint32_t>>& lists,
                                   const std::vector<uint32_t>& packed) {
    constexpr uint32_t s = Block::stride;
    static_assert(s >= 2);
    const uint32_t n = uint32_t(block.elements.size());
    assign_zeroed(block.triplet_slots, size_t(n) * s * (s - 1));
    CpuParallel::parallel_for(0, n, [&](uint32_t e) {
        const auto& element = block.elements[e];
        uint32_t* out = block.triplet_slots.data() + size_t(e) * s * (s - 1);
        for (uint32_t i = 0; i < s; ++i) {
            const uint32_t di = element_dof(element, i);
            const auto& list = lists[di];
            for (uint32_t j = 0; j < s; ++j) {
                if (j == i) continue;
                const uint32_t dj = element_dof(element, j);
                uint32_t rank = 0;
                while (rank < list.size() && list[rank] != dj) ++rank;
                if (rank == list.size()) fatal_missing_pair(di, dj, list);
                *out++ = packed[di] + rank;
            }
        }
    });
}

}  // namespace qlt::Initializer

#pragma once
// Scatters the per-element gradients and Hessian blocks of one element block
// into the Newton system: the gradient (float3 per DOF, receives minus the
// element gradients), the diagonal blocks (float3x3 per DOF) and the
// off-diagonal triplets. Every update is one atomic float add, so any number of
// threads may add into the same entry; the order of the adds is not fixed.
//
// An element block provides, for n elements of v DOFs each:
//   elements[e]                         the v DOF indices (uint for v = 1, uintN otherwise)
//   gradients[e*v + j]                  float3, gradient of local vertex j
//   hessians[e*v*v + j*v + k]           float3x3, block of local row j, column k
//   triplet_slots[e*v*(v-1) + j*(v-1) + kk]
//                                       slot of the ordered pair (j, k), k the kk-th
//                                       local vertex other than j in ascending order
//   dof_elements_packed                 per-DOF element lists (packed: D + 1 absolute
//                                       offsets, then the lists); read for v = 1 only
// assemble_element takes one element's gradients and Hessian blocks from the
// caller instead, so that a kernel can evaluate and assemble an element
// without the block's work arrays.
#include <type_traits>

#include "tavra/compute.h"

#include "Solver/Core/matrix_triplet.h"
#include "Solver/Utils/buffer_op.h"

namespace qlt {

template <typename T>
struct element_vertex_count;
template <>
struct element_vertex_count<uint32_t> : std::integral_constant<uint32_t, 1> {};
template <size_t N>
struct element_vertex_count<tavra::Vector<uint32_t, N>> : std::integral_constant<uint32_t, N> {};

namespace detail {
// The gradient and diagonal part of one element vertex; the diagonal adds run
// column by column like the triplet adds.
inline void assemble_element_vertex(tavra::compute::BufferView<tavra::float3> gradient,
                                    tavra::compute::BufferView<tavra::float3x3> diagonal, uint32_t dof,
                                    const tavra::float3& g, const tavra::float3x3& h) {
    tavra::float3& gd = gradient[dof];
    for (uint32_t i = 0; i < 3; i++) tavra::compute::atomic_fetch_add(gd[i], -g[i]);
    BufferOp::atomic_buffer_add(diagonal, dof, h);
}

// The off-diagonal block (dof, adj_dof) of an element, added as it is: only
// the slot of exactly that pair may receive it, the transposed slot needs B^T.
inline void assemble_element_pair(tavra::compute::BufferView<MatrixTriplet3x3> triplets, uint32_t slot, uint32_t dof,
                                  uint32_t adj_dof, const tavra::float3x3& block) {
    const MatrixTriplet3x3& triplet = triplets[slot];
    tavra::compute::device_assert(triplet.get_row_idx() == dof && triplet.get_col_idx() == adj_dof,
                                  "Error in assembly: triplet index does not match expected (vid, adj_vid) pair.");
    atomic_add_triplet_matrix(triplets, slot, block);
}
}  // namespace detail

// Thread tid of the assembly of one element block.
//  v = 1: one thread per DOF, which adds every element of its list in list order.
//  v >= 2: v(v-1) threads per element, one per ordered pair (j, k) of distinct
//          local vertices; each adds one off-diagonal block, and the thread of
//          kk = 0 also adds vertex j's gradient and diagonal block, so each
//          element vertex is assembled exactly once.
template <typename Block>
void assembly_template4(uint32_t tid, const Block& block, tavra::compute::BufferView<tavra::float3> gradient,
                        tavra::compute::BufferView<tavra::float3x3> diagonal,
                        tavra::compute::BufferView<MatrixTriplet3x3> triplets) {
    using Element = std::remove_cvref_t<decltype(block.elements[0])>;
    constexpr uint32_t v = element_vertex_count<Element>::value;
    if constexpr (v == 1) {
        const uint32_t dof = tid;
        const uint32_t begin = block.dof_elements_packed[dof];
        const uint32_t end = block.dof_elements_packed[dof + 1];
        for (uint32_t q = begin; q < end; q++) {
            const uint32_t e = block.dof_elements_packed[q];
            detail::assemble_element_vertex(gradient, diagonal, dof, block.gradients[e], block.hessians[e]);
        }
    } else {
        constexpr uint32_t pairs = v * (v - 1);
        const uint32_t e = tid / pairs;
        const uint32_t q = tid - e * pairs;
        const uint32_t j = q / (v - 1);
        const uint32_t kk = q - j * (v - 1);
        const uint32_t k = kk < j ? kk : kk + 1;
        const Element element = block.elements[e];
        const uint32_t dof = element[j];
        const uint32_t adj_dof = element[k];
        if (kk == 0)
            detail::assemble_element_vertex(gradient, diagonal, dof, block.gradients[e * v + j],
                                            block.hessians[e * v * v + j * v + j]);
        detail::assemble_element_pair(triplets, block.triplet_slots[e * pairs + j * (v - 1) + kk], dof, adj_dof,
                                      block.hessians[e * v * v + j * v + k]);
    }
}

// All of element e of a block of v >= 2 DOFs by one thread, from its own
// gradients[j] and Hessian blocks hessians[j v + k] (element-local indices):
// the adds the v(v-1) threads of assembly_template4 make for it, vertex by
// vertex, each vertex's gradient and diagonal block before its off-diagonal
// blocks.
template <typename Block, typename Gradients, typename Hessians>
void assemble_element(uint32_t e, const Block& block, const Gradients& gradients, const Hessians& hessians,
                      tavra::compute::BufferView<tavra::float3> gradient,
                      tavra::compute::BufferView<tavra::float3x3> diagonal,
                      tavra::compute::BufferView<MatrixTriplet3x3> triplets) {
    using Element = std::remove_cvref_t<decltype(block.elements[0])>;
    constexpr uint32_t v = element_vertex_count<Element>::value;
    static_assert(v >= 2, "an element of one DOF is assembled per DOF");
    const Element element = block.elements[e];
    for (uint32_t j = 0; j < v; ++j) {
        detail::assemble_element_vertex(gradient, diagonal, element[j], gradients[j], hessians[j * v + j]);
        for (uint32_t kk = 0; kk + 1 < v; ++kk) {
            const uint32_t k = kk < j ? kk : kk + 1;
            detail::assemble_element_pair(triplets, block.triplet_slots[e * v * (v - 1) + j * (v - 1) + kk],
                                          element[j], element[k], hessians[j * v + k]);
        }
    }
}

}  // namespace qlt

#pragma once
// Gathers the per-element gradients and Hessian blocks of one element block
// into the Newton system, row by row: the gradient (float3 per DOF, receives
// minus the element gradients), the diagonal blocks (float3x3 per DOF) and the
// off-diagonal triplets. Row d is written by one thread only, which adds the
// elements of the row's list in list order; rows need no atomics, and every
// path (device kernel, host loop, any number of tasks) sums in the same order.
// Scattering the blocks with one float atomic add each instead cost a
// compare-and-swap per component: 9 ms an iteration for the bending stencils
// of a 1e4-vertex cloth.
//
// An element block provides, for n elements of v DOFs each:
//   elements[e]                         the v DOF indices (uint for v = 1, uintN otherwise)
//   triplet_slots[e*v*(v-1) + j*(v-1) + kk]
//                                       slot of the ordered pair (j, k), k the kk-th
//                                       local vertex other than j in ascending order
//   dof_elements_packed                 per-DOF element lists (packed: D + 1 absolute
//                                       offsets, then each DOF's elements)
// and the work of element e, element_work(e): gradient(j) (float3, of local
// vertex j) and hessian(j, k) (float3x3, block of local row j, column k). A
// block that stores them in full (StoredElement) keeps
//   gradients[e*v + j], hessians[e*v*v + j*v + k];
// a kind whose derivatives have fewer degrees of freedom stores those and
// builds the entries as the gather reads them.
#include <cmath>
#include <type_traits>
#include <utility>

#include "tavra/compute.h"

#include "Solver/Core/matrix_triplet.h"

namespace qlt {

template <typename T>
struct element_vertex_count;
template <>
struct element_vertex_count<uint32_t> : std::integral_constant<uint32_t, 1> {};
template <size_t N>
struct element_vertex_count<tavra::Vector<uint32_t, N>> : std::integral_constant<uint32_t, N> {};

// The work of element e as a block stores it in full.
template <typename Block>
struct StoredElement {
    static constexpr uint32_t v =
        element_vertex_count<std::remove_cvref_t<decltype(std::declval<const Block&>().elements[0])>>::value;
    const Block& block;
    uint32_t e;
    tavra::float3 gradient(uint32_t j) const { return block.gradients[e * v + j]; }
    tavra::float3x3 hessian(uint32_t j, uint32_t k) const { return block.hessians[(e * v + j) * v + k]; }
};

// What the gather of one row found wrong with the block's layout, if anything:
// an element of the row's list that does not hold the row's DOF, or a slot out
// of range or of another pair (row, column). A non-finite gradient is added like
// any other value and only reported.
struct RowAssembly {
    enum Fault : uint32_t { none, dof_not_in_element, slot_out_of_range, slot_of_another_pair };
    Fault fault = none;
    uint32_t element = 0;  // the element of the fault
    uint32_t slot = 0;     // the slot of a slot fault
    uint32_t column = 0;   // the column DOF that slot was to hold
    bool non_finite = false;
};

// Row d of one element block: each element of d's list adds minus its gradient
// of d to rhs[d], its diagonal block to diag[d], and each of its blocks (d, v_j)
// into the triplet of exactly (d, v_j). Stops at the first layout fault.
template <typename Block, typename ElementWork, typename Rhs, typename Diag, typename Triplets>
RowAssembly assemble_row(uint32_t d, const Block& block, const ElementWork& element_work, Rhs& rhs, Diag& diag,
                         Triplets& triplets, size_t triplet_count) {
    using Element = std::remove_cvref_t<decltype(block.elements[0])>;
    constexpr uint32_t v = element_vertex_count<Element>::value;
    RowAssembly result;
    tavra::float3 g_row = rhs[d];
    tavra::float3x3 h_row = diag[d];
    const uint32_t begin = block.dof_elements_packed[d], end = block.dof_elements_packed[d + 1];
    for (uint32_t q = begin; q < end; ++q) {
        const uint32_t e = block.dof_elements_packed[q];
        uint32_t i = 0;
        if constexpr (v > 1) {
            const Element element = block.elements[e];
            bool found = false;
            for (uint32_t k = 0; k < v; ++k)
                if (element[k] == d) {
                    i = k;
                    found = true;
                }
            if (!found) {
                result.fault = RowAssembly::dof_not_in_element;
                result.element = e;
                break;
            }
        }
        const auto work = element_work(e);
        const tavra::float3 g = work.gradient(i);
        if (!(std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.z))) result.non_finite = true;
        g_row = g_row - g;
        h_row = h_row + work.hessian(i, i);
        if constexpr (v > 1) {
            const Element element = block.elements[e];
            for (uint32_t k = 0; k + 1 < v; ++k) {
                const uint32_t j = k < i ? k : k + 1;
                const uint32_t s = block.triplet_slots[e * v * (v - 1) + i * (v - 1) + k];
                if (s >= triplet_count) {
                    result = {RowAssembly::slot_out_of_range, e, s, element[j], result.non_finite};
                    break;
                }
                MatrixTriplet3x3& t = triplets[s];
                if (t.get_row_idx() != d || t.get_col_idx() != element[j]) {
                    result = {RowAssembly::slot_of_another_pair, e, s, element[j], result.non_finite};
                    break;
                }
                const tavra::float3x3 b = work.hessian(i, j);
                for (uint32_t c = 0; c < 3; ++c)
                    for (uint32_t r = 0; r < 3; ++r) t.values[3 * c + r] += b[c][r];
            }
            if (result.fault != RowAssembly::none) break;
        }
    }
    rhs[d] = g_row;
    diag[d] = h_row;
    return result;
}

// Row d of a block that stores its work in full.
template <typename Block, typename Rhs, typename Diag, typename Triplets>
RowAssembly assemble_row(uint32_t d, const Block& block, Rhs& rhs, Diag& diag, Triplets& triplets,
                         size_t triplet_count) {
    return assemble_row(
        d, block, [&](uint32_t e) { return StoredElement<Block>{block, e}; }, rhs, diag, triplets, triplet_count);
}

}  // namespace qlt

/*
 * Runs qlt::assemble_row on the device, one thread per degree of freedom (DOF), and compares the
 * gradient, diagonal blocks and off-diagonal triplets it gathers with values worked out on the
 * host. AssemblyFixture::assemble uploads one block of elements, dispatches the kernel and returns
 * the result as a System. The gather tests for springs, faces and four-vertex stencils go through
 * check_gather, which adds the same element values serially. The remaining tests use small
 * hand-written systems, including a one-vertex block and triplet slots that do not fit their row.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "Solver/Core/assembly_template.h"

using namespace tavra;
using namespace tavra::compute;
using qlt::MatrixTriplet3x3;

namespace {

// The members assembly reads, as an element block's kernel view provides them.
template <typename Element>
struct TestBlockView {
    // Each entry holds the DOF indices of one element, and its position in this buffer is the
    // element index used by the other arrays.
    BufferView<Element> elements;
    // With v vertices an element, the gradient of local vertex j of element e is at e * v + j.
    BufferView<float3> gradients;
    // There are v * v blocks an element, with block (j, k) at e * v * v + j * v + k, diagonal
    // blocks included.
    BufferView<float3x3> hessians;
    // Only off-diagonal blocks have a slot, v * (v - 1) an element, in row order with k = j left
    // out. For a face the order is (0,1), (0,2), (1,0), (1,2), (2,0), (2,1), so block (1,2) is
    // entry 3.
    BufferView<uint> triplet_slots;
    // Offsets and lists share one array: the list of DOF d runs from packed[d] up to, but not
    // including, packed[d + 1].
    BufferView<uint> dof_elements_packed;
};

template <typename Element>
constexpr uint arity = qlt::element_vertex_count<Element>::value;

// Small integers: every sum is exact, so the oracle may add in any order.
struct IntegerValues {
    std::mt19937 rng{7};
    // The remainder 0..16 is shifted to -8..8, so contributions of both signs meet and may cancel.
    float next() { return float(int(rng() % 17) - 8); }
    float3 vec() { return {next(), next(), next()}; }
    float3x3 mat() { return float3x3{vec(), vec(), vec()}; }
};

struct System {
    std::vector<float3> gradient;
    std::vector<float3x3> diagonal;
    // Indexed by slot, in the order of the headers handed to assemble().
    std::vector<MatrixTriplet3x3> triplets;
    std::vector<uint> faults;  // per DOF: the RowAssembly fault of its row
};

// The packed per-DOF element lists of the elements, each list ascending.
template <typename Element>
std::vector<uint> packed_lists(uint num_dofs, const std::vector<Element>& elements) {
    // Visiting the elements in index order is what leaves each list ascending. A list names the
    // element only, not the local vertex at which the DOF sits.
    std::vector<std::vector<uint>> lists(num_dofs);
    for (uint e = 0; e < elements.size(); e++)
        for (uint j = 0; j < arity<Element>; j++) lists[elements[e][j]].push_back(e);
    std::vector<uint> packed(num_dofs + 1);
    // Offsets count from the start of the whole array, so the first list begins right after the
    // num_dofs + 1 offsets. Springs {0,1} and {1,2} on 3 DOFs give 4, 5, 7, 8 followed by the
    // lists 0 | 0, 1 | 1.
    uint offset = num_dofs + 1;
    for (uint d = 0; d < num_dofs; d++) {
        packed[d] = offset;
        offset += uint(lists[d].size());
    }
    // The closing offset gives the last DOF an end as well; a DOF without elements has two equal
    // offsets.
    packed[num_dofs] = offset;
    for (const auto& l : lists) packed.insert(packed.end(), l.begin(), l.end());
    return packed;
}

struct AssemblyFixture : ::testing::Test {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();

    template <typename T>
    Buffer<T> upload(const std::vector<T>& host) {
        auto b = device.create_buffer<T>(std::max<size_t>(host.size(), 1));
        if (!host.empty()) stream << b.view(0, host.size()).copy_from(host);
        return b;
    }

    // Runs the assembly of one block, one thread per row, into a zeroed system
    // whose triplet headers are given; returns the system downloaded. Blocks of
    // several DOFs an element get their packed lists from the elements.
    template <typename Element>
    System assemble(uint num_dofs, const std::vector<Element>& elements, const std::vector<float3>& gradients,
                    const std::vector<float3x3>& hessians, const std::vector<uint>& triplet_slots,
                    const std::vector<uint>& dof_elements_packed, const std::vector<MatrixTriplet3x3>& headers) {
        auto b_elements = upload(elements);
        auto b_gradients = upload(gradients);
        auto b_hessians = upload(hessians);
        auto b_slots = upload(triplet_slots);
        std::vector<uint> packed = dof_elements_packed;
        // For elements of several vertices the dof_elements_packed argument is replaced, so
        // callers pass {}. The one-vertex form uses the caller's lists.
        if constexpr (arity<Element> > 1) packed = packed_lists(num_dofs, elements);
        auto b_packed = upload(packed);
        auto b_faults = device.create_buffer<uint>(num_dofs);
        auto b_gradient = device.create_buffer<float3>(num_dofs);
        auto b_diagonal = device.create_buffer<float3x3>(num_dofs);
        // The headers are also the starting state of the triplets, so any matrix they carry would
        // be part of the input; the tests pass zero matrices.
        auto b_triplets = upload(headers);
        const TestBlockView<Element> block{b_elements.view(), b_gradients.view(), b_hessians.view(), b_slots.view(),
                                           b_packed.view()};
        auto shader = device.compile(Kernel1D{[](uint tid, const TestBlockView<Element>& blk, BufferView<float3> g,
                                                 BufferView<float3x3> d, BufferView<MatrixTriplet3x3> t,
                                                 BufferView<uint> faults) {
            // The thread index is the row. The triplet count goes in as the bound for slots, and
            // the fault is kept per row so that a test can tell which row met a bad slot.
            faults[tid] = qlt::assemble_row(tid, blk, g, d, t, t.size()).fault;
        }});
        stream << shader(block, b_gradient.view(), b_diagonal.view(), b_triplets.view(), b_faults.view())
                      .dispatch(num_dofs);
        System out{std::vector<float3>(num_dofs), std::vector<float3x3>(num_dofs),
                   std::vector<MatrixTriplet3x3>(headers.size()), std::vector<uint>(num_dofs)};
        // The triplet buffer has at least one element even without headers, so the copy is cut to
        // headers.size(). Synchronising before the return guarantees that the host vectors are
        // filled.
        stream << b_gradient.copy_to(out.gradient) << b_diagonal.copy_to(out.diagonal)
               << b_triplets.view(0, headers.size()).copy_to(out.triplets) << b_faults.copy_to(out.faults)
               << synchronize();
        return out;
    }
};

// Exact comparison, in which -0 equals 0, so a negated zero component still matches.
void expect_vec_eq(const float3& a, const float3& b, const std::string& what) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(a[i], b[i]) << what << " component " << i;
}
// Matrices are indexed by column first, while the message prints row, then column.
void expect_mat_eq(const float3x3& a, const float3x3& b, const std::string& what) {
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) EXPECT_EQ(a[c][r], b[c][r]) << what << " (" << r << ", " << c << ")";
}

template <typename Element>
struct ElementCase {
    const char* name;
    // Must be larger than each index used in elements, since the lists and the expected system are
    // sized by it.
    uint num_dofs;
    std::vector<Element> elements;
};

// Row gather against a serial oracle: one slot per distinct ordered DOF pair,
// slots laid out row by row as the Hessian layout does.
template <typename Element>
void check_gather(AssemblyFixture& fx, const ElementCase<Element>& c) {
    SCOPED_TRACE(c.name);
    constexpr uint v = arity<Element>;
    IntegerValues values;
    // The map is ordered by (row, column), so walking it yields the row-by-row layout, and a pair
    // shared by several elements is entered once.
    std::map<std::pair<uint, uint>, uint> slot_of;
    for (const Element& el : c.elements)
        for (uint j = 0; j < v; j++)
            for (uint k = 0; k < v; k++)
                if (j != k) slot_of[{el[j], el[k]}] = 0;
    std::vector<MatrixTriplet3x3> headers;
    for (auto& [key, slot] : slot_of) {
        // Slots are numbered in map order. The five-spring case below has ten ordered pairs:
        // (0,1), (0,4), (1,0), (1,2), (1,3) take slots 0 to 4, and spring {3, 1} gets slots 7 and
        // 4.
        slot = uint(headers.size());
        headers.push_back(qlt::make_matrix_triplet(key.first, key.second, 8u, float3x3{}));
    }
    std::vector<float3> gradients;
    std::vector<float3x3> hessians;
    std::vector<uint> triplet_slots;
    // The expected triplets start as the headers with zero matrices. The faults stay empty because
    // this check does not compare them.
    System expect{std::vector<float3>(c.num_dofs), std::vector<float3x3>(c.num_dofs), headers, {}};
    for (const Element& el : c.elements) {
        for (uint j = 0; j < v; j++) gradients.push_back(values.vec());
        for (uint j = 0; j < v * v; j++) hessians.push_back(values.mat());
        // Taken after the pushes, so stepping back by v and v * v gives the start of this
        // element's own values.
        const size_t g0 = gradients.size() - v, h0 = hessians.size() - v * v;
        for (uint j = 0; j < v; j++) {
            // The assembled gradient is the negated sum of the element gradients, while Hessian
            // blocks are added with their own sign.
            expect.gradient[el[j]] -= gradients[g0 + j];
            expect.diagonal[el[j]] += hessians[h0 + j * v + j];
            for (uint k = 0; k < v; k++) {
                if (k == j) continue;
                const uint slot = slot_of.at({el[j], el[k]});
                // One slot is pushed for each k other than j, in the same order as the blocks;
                // another order would send blocks to the wrong pair.
                triplet_slots.push_back(slot);
                // A triplet keeps its indices and matrix together, so adding means reading the
                // matrix, summing and rebuilding the triplet with its old header.
                const float3x3 sum = qlt::read_triplet_matrix(expect.triplets[slot]) + hessians[h0 + j * v + k];
                expect.triplets[slot] = qlt::make_matrix_triplet(headers[slot].info[0], headers[slot].info[1],
                                                                 headers[slot].info[2], sum);
            }
        }
    }
    const System got = fx.assemble(c.num_dofs, c.elements, gradients, hessians, triplet_slots, {}, headers);
    for (uint d = 0; d < c.num_dofs; d++) {
        expect_vec_eq(got.gradient[d], expect.gradient[d], "gradient of DOF " + std::to_string(d));
        expect_mat_eq(got.diagonal[d], expect.diagonal[d], "diagonal of DOF " + std::to_string(d));
    }
    for (size_t s = 0; s < headers.size(); s++) {
        // Gathering may change the matrix only; row, column and the third field must come back as
        // they were given.
        for (int i = 0; i < 3; i++) EXPECT_EQ(got.triplets[s].info[i], headers[s].info[i]) << "header of slot " << s;
        expect_mat_eq(qlt::read_triplet_matrix(got.triplets[s]), qlt::read_triplet_matrix(expect.triplets[s]),
                      "triplet " + std::to_string(s));
    }
}

}  // namespace

TEST_F(AssemblyFixture, OneSpringTouchesEachDofOnceAndTwoTriplets) {
    // DOFs 1 and 3 of five; slot 0 = (1, 3), slot 1 = (3, 1), slot 2 an unrelated pair.
    const float3 g0{1, 2, 3}, g1{-4, 5, -6};
    // Four different multiples of the identity, so a block that lands in the wrong place shows up
    // by its value.
    const float3x3 h00 = float3x3::diagonal(2), h01 = float3x3::diagonal(3), h10 = float3x3::diagonal(5),
                   h11 = float3x3::diagonal(7);
    const std::vector<MatrixTriplet3x3> headers{qlt::make_matrix_triplet(1, 3, 8, {}),
                                                qlt::make_matrix_triplet(3, 1, 8, {}),
                                                qlt::make_matrix_triplet(0, 4, 8, {})};
    // Slots {0, 1} send h01, the block of row 1 and column 3, to triplet 0 and h10 to triplet 1.
    const System got =
        assemble<uint2>(5, {uint2{1, 3}}, {g0, g1}, {h00, h01, h10, h11}, {0, 1}, {}, headers);
    expect_vec_eq(got.gradient[1], -g0, "gradient 1");
    expect_vec_eq(got.gradient[3], -g1, "gradient 3");
    expect_mat_eq(got.diagonal[1], h00, "diagonal 1");
    expect_mat_eq(got.diagonal[3], h11, "diagonal 3");
    expect_mat_eq(qlt::read_triplet_matrix(got.triplets[0]), h01, "triplet (1, 3)");
    expect_mat_eq(qlt::read_triplet_matrix(got.triplets[1]), h10, "triplet (3, 1)");
    // No spring names these DOFs, so their rows have empty lists and must come out as zero.
    for (uint d : {0u, 2u, 4u}) {
        expect_vec_eq(got.gradient[d], {}, "untouched gradient");
        expect_mat_eq(got.diagonal[d], {}, "untouched diagonal");
    }
    expect_mat_eq(qlt::read_triplet_matrix(got.triplets[2]), {}, "untouched triplet");
    EXPECT_EQ(got.triplets[0].info[2], 8u);  // flags are never written
}

TEST_F(AssemblyFixture, GatherMatchesSerialOracle) {
    // DOF 1 sits in three springs, as second, first and second vertex, and {3, 1} names the larger
    // index first, so a row has to find its local position in each element.
    const std::vector<ElementCase<uint2>> springs{
        {"chain of springs sharing DOFs", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {4, 0}}},
    };
    // In the first case the slots of (1,2) and (2,1) each receive a block from both faces. In the
    // fan, DOF 0 belongs to all four faces, at local positions 1, 0, 1 and 2.
    const std::vector<ElementCase<uint3>> faces{
        {"two faces sharing an edge", 4, {{0, 1, 2}, {2, 1, 3}}},
        {"fan of faces, unsorted vertices", 6, {{5, 0, 1}, {0, 2, 1}, {3, 0, 2}, {4, 3, 0}}},
    };
    // DOFs 1 and 3 are shared, at local positions 1 and 3 in the first stencil and 0 and 2 in the
    // second.
    const std::vector<ElementCase<uint4>> stencils{
        {"two bending stencils sharing a wing", 6, {{0, 1, 2, 3}, {1, 4, 3, 5}}},
    };
    for (const auto& c : springs) check_gather(*this, c);
    for (const auto& c : faces) check_gather(*this, c);
    for (const auto& c : stencils) check_gather(*this, c);
}

// With one vertex an element there are no off-diagonal blocks and no slots. Row 0 reads entries 4
// and 5 of the packed array, row 1 has the empty range from 6 to 6, and row 2 reads entry 6.
TEST_F(AssemblyFixture, OneVertexFormGathersEachDofList) {
    // DOF 0: elements 0 and 2; DOF 1: none; DOF 2: element 1.
    const std::vector<uint> packed{4, 6, 6, 7, 0, 2, 1};
    const std::vector<float3> gradients{{1, 0, 0}, {0, 2, 0}, {0, 0, 4}};
    const std::vector<float3x3> hessians{float3x3::diagonal(1), float3x3::diagonal(2), float3x3::diagonal(4)};
    const System got =
        assemble<uint>(3, {0, 2, 0}, gradients, hessians, {}, packed, {qlt::make_matrix_triplet(0, 1, 8, {})});
    // Elements 0 and 2 add up to (1, 0, 4), which is then negated; their Hessians give 1 + 4 = 5
    // on the diagonal.
    expect_vec_eq(got.gradient[0], {-1, 0, -4}, "gradient 0");
    expect_mat_eq(got.diagonal[0], float3x3::diagonal(5), "diagonal 0");
    expect_vec_eq(got.gradient[1], {}, "DOF without elements");
    expect_mat_eq(got.diagonal[1], {}, "DOF without elements");
    expect_vec_eq(got.gradient[2], {0, -2, 0}, "gradient 2");
    expect_mat_eq(got.diagonal[2], float3x3::diagonal(2), "diagonal 2");
    expect_mat_eq(qlt::read_triplet_matrix(got.triplets[0]), {}, "no off-diagonal part");
}

// Slots that do not hold exactly (row, column) of the block are the layout's
// fault, found by the row that reads them; the other row assembles.
TEST_F(AssemblyFixture, SlotOfAnotherPairIsAFaultOfItsRow) {
    struct Case {
        const char* name;
        std::vector<MatrixTriplet3x3> headers;
        // For the spring {0, 1}, the first slot is read by row 0 for block (0,1) and the second by
        // row 1 for block (1,0).
        std::vector<uint> slots;
        // One entry per DOF. DOF 2 belongs to no element, reads no slot and so expects none.
        std::vector<uint> faults;
    };
    using F = qlt::RowAssembly;
    const std::vector<Case> cases{
        // The slot of (1, 0) would receive the (0, 1) block untransposed, and the other way round.
        {"transposed slots",
         {qlt::make_matrix_triplet(1, 0, 8, {}), qlt::make_matrix_triplet(0, 1, 8, {})},
         {0, 1},
         {F::slot_of_another_pair, F::slot_of_another_pair, F::none}},
        // The (1, 0) block is pointed at the slot of (0, 2).
        {"slot of another column",
         {qlt::make_matrix_triplet(0, 1, 8, {}), qlt::make_matrix_triplet(0, 2, 8, {})},
         {0, 1},
         {F::none, F::slot_of_another_pair, F::none}},
        {"slot out of range",
         {qlt::make_matrix_triplet(0, 1, 8, {})},
         {0, 5},
         {F::none, F::slot_out_of_range, F::none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gradients and Hessians are zero because only the fault codes are compared here.
        const System got = assemble<uint2>(3, {uint2{0, 1}}, {{}, {}}, {{}, {}, {}, {}}, c.slots, {}, c.headers);
        EXPECT_EQ(got.faults, c.faults);
    }
}

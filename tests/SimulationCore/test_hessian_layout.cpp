/*
 * Checks how element connectivity becomes the sparse layout of the Hessian: neighbour lists,
 * packed offsets, a slot count rounded up to whole blocks, and one header per slot. lay_out() runs
 * these steps in order and ends with the consistency check, so tests that use it also prove that
 * the check accepts sound layouts. The death tests then damage copies of the headers to show that
 * the check stops on them.
 */
#include "Solver/SimulationCore/hessian_layout.h"

#include <gtest/gtest.h>

#include "Solver/SimulationCore/mesh_data.h"

namespace qlt {
namespace {

using namespace Initializer;

struct Layout {
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint32_t> packed;
    std::vector<MatrixTriplet3x3> triplets;
    std::vector<tavra::uint3> headers;
    HessianNnz nnz;
};

// Each step reads the result of the one before: the lists must be complete and sorted before they
// are packed, and the packed size sets the number of headers.
Layout lay_out(uint32_t num_dof, const std::vector<std::vector<uint32_t>>& elements) {
    Layout l;
    l.lists.assign(num_dof, {});
    for (const auto& e : elements) build_vertex_adjacency(l.lists, e.data(), uint32_t(e.size()));
    sort_vertex_adjacency(l.lists);
    build_csr_offsets(l.packed, l.lists);
    l.nnz = aligned_hessian_nnz(l.packed.size());
    write_triplet_headers(l.packed, num_dof, l.nnz.aligned, l.triplets, l.headers);
    check_triplet_block_layout(l.headers, l.packed, l.nnz.original);
    return l;
}

TEST(HessianLayout, OneSpringBetweenDofsZeroAndTwo) {
    const Layout l = lay_out(3, {{0, 2}});
    // Three rows need four offsets, {4, 5, 5, 6}, so the neighbours start at slot 4. Row 0 holds
    // neighbour 2, row 1 is empty and row 2 holds neighbour 0.
    EXPECT_EQ(l.packed, (std::vector<uint32_t>{4, 5, 5, 6, 2, 0}));
    EXPECT_EQ(l.nnz.original, 6u);
    EXPECT_EQ(l.nnz.aligned, 256u);
    const uint32_t single = 1 | 2 | 8 | 16;
    EXPECT_EQ(l.headers[4].x, 0u);
    EXPECT_EQ(l.headers[4].y, 2u);
    // The flags fill the low byte, and the two fields above it both name slot 4, because this row
    // has a single slot.
    EXPECT_EQ(l.headers[4].z, single | (4u << 8) | (4u << 16));
    EXPECT_EQ(l.headers[5].x, 2u);
    EXPECT_EQ(l.headers[5].z, single | (5u << 8) | (5u << 16));
    // Slots 0 and 3 lie under the offset table, 6 and 255 in the padding; they carry no matrix
    // entry and need an invalid row and zero flags.
    for (uint32_t s : {0u, 3u, 6u, 255u}) {
        EXPECT_EQ(l.headers[s].x, 0xFFFFFFFFu);
        EXPECT_EQ(l.headers[s].z, 0u);
    }
    Constitutions::StretchSpring<std::vector> spring;
    spring.elements = {tavra::uint2{0, 2}};
    build_element_triplet_offsets(spring, l.lists, l.packed);
    // Slot 4 is the entry (0, 2) and slot 5 its transpose (2, 0).
    EXPECT_EQ(spring.triplet_slots, (std::vector<uint32_t>{4, 5}));
}

TEST(HessianLayout, NoElementsStillFillsOneBlock) {
    const Layout l = lay_out(5, {});
    // Five empty rows still need six offsets, and these alone are rounded up to a block of 256.
    EXPECT_EQ(l.nnz.original, 6u);
    EXPECT_EQ(l.nnz.aligned, 256u);
    for (const auto& h : l.headers) EXPECT_EQ(h.z, 0u);
}

TEST(HessianLayout, SharedPairsAreRecordedOnce) {
    // Both triangles contain the pair 1 and 2, yet each of the two lists may name the other vertex
    // once.
    const Layout l = lay_out(4, {{0, 1, 2}, {1, 2, 3}});
    EXPECT_EQ(l.lists[1], (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(l.lists[2], (std::vector<uint32_t>{0, 1, 3}));
}

// Rows beyond 255 neighbours span blocks, which the flags describe; a fan
// centre of an ordinary mesh can have that many.
TEST(HessianLayout, LongRowsSpanBlocksAndPassTheCheck) {
    std::vector<std::vector<uint32_t>> springs;
    for (uint32_t k = 1; k <= 600; ++k) springs.push_back({0, k});
    const Layout l = lay_out(601, springs);
    EXPECT_EQ(l.lists[0].size(), 600u);
    // 601 rows take 602 offsets, so row 0 fills slots 602 to 1201, which lie in blocks 2 to 4.
    const uint32_t first = l.packed[0], last = l.packed[1] - 1;
    EXPECT_NE(first / 256, last / 256);
    EXPECT_TRUE(l.headers[last].z & 4u);
}

TEST(HessianLayoutDeath, SelfAdjacencyIsFatal) {
    std::vector<std::vector<uint32_t>> lists(3);
    const uint32_t face[3] = {0, 1, 1};
    EXPECT_DEATH(build_vertex_adjacency(lists, face, 3), "Constraint topology contains a self adjacency at vertex 1\\.");
}

TEST(HessianLayoutDeath, BrokenHeadersAreCaught) {
    Layout l = lay_out(3, {{0, 1}, {1, 2}});
    auto doubled = l.headers;
    // Row 1 owns slots 5 and 6, so the extra start lands on slot 6.
    doubled[l.packed[1] + 1].z |= 1u;  // a second start inside row 1's segment
    EXPECT_DEATH(check_triplet_block_layout(doubled, l.packed, l.nnz.original), "Last segment not closed");
    auto unclosed = l.headers;
    unclosed[l.packed[0]].z = 8u;  // row 0's only slot loses its start and end
    EXPECT_DEATH(check_triplet_block_layout(unclosed, l.packed, l.nnz.original), "Triplet 4 has not been accessed");
}

}  // namespace
}  // namespace qlt

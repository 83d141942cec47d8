#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_kernel_helpers.h"
#include "Solver/Core/async_compiler.h"
#include "tavra/compute.h"

using qlt::prp_bitset_atomic_set;
using qlt::prp_bitset_test;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

namespace {

struct PrpHelperDevice {
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    qlt::AsyncCompiler compiler{device};
};

}  // namespace

TEST(PrpHitIdentifier, TypeAndIndexDecodeFromTheTopTwoBitsAndTheRest) {
    struct Case {
        uint32_t id, type, index;
    };
    const Case cases[] = {
        {0u, 0u, 0u},
        {5u, 0u, 5u},
        {(1u << 30) | 7u, 1u, 7u},
        {(2u << 30) | 0x3FFFFFFFu, 2u, 0x3FFFFFFFu},
        {0xFFFFFFFFu, 3u, 0x3FFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qlt::prp_primitive_index_of(c.id), c.index) << std::hex << c.id;
        EXPECT_EQ(c.id >> qlt::prp_hit_type_shift, c.type) << std::hex << c.id;
        // A matching check leaves no trace.
        if (c.type < 3) qlt::prp_primitive_type_of(c.id, c.type);
    }
}

TEST(PrpHitIdentifierDeathTest, AMismatchingTypeRaisesTheDeviceAssertion) {
    EXPECT_DEATH(qlt::prp_primitive_type_of((1u << 30) | 3u, qlt::prp_hit_type_vf), "Type assertion failed");
    EXPECT_DEATH(qlt::prp_primitive_type_of(3u, qlt::prp_hit_type_fv), "Type assertion failed");
    // Type 3 fails every check.
    for (uint32_t expected : {0u, 1u, 2u})
        EXPECT_DEATH(qlt::prp_primitive_type_of(0xFFFFFFFFu, expected), "Type assertion failed");
}

TEST(PrpReadInverseClamped, SmallZeroNegativeAndNanEntriesGiveTheClampedInverse) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values{0.0f, -3.0f, 1e-9f, 2.0f, 1e-8f, 4e-8f, nan};
    const std::vector<float> expected{1e8f, 1e8f, 1e8f, 0.5f, 1e8f, 2.5e7f, 1e8f};
    PrpHelperDevice d;
    Buffer<float> buffer = d.device.create_buffer<float>(values.size());
    d.stream << buffer.copy_from(values);
    const BufferView<const float> view = buffer.view();
    for (uint32_t i = 0; i < values.size(); ++i)
        EXPECT_FLOAT_EQ(qlt::prp_read_inverse_clamped(view, i), expected[i]) << "entry " << i;
}

TEST(PrpTypeSectionOffset, TypesLieInConsecutiveSectionsInEitherDirection) {
    struct Case {
        uint32_t type;
        bool forward;
        uint32_t offset;
    };
    // Sections of 5 and 7 from base 100.
    const Case cases[] = {
        {0, true, 100}, {1, true, 105}, {2, true, 112}, {3, true, 112},
        {2, false, 100}, {1, false, 105}, {0, false, 112}, {3, false, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qlt::prp_type_section_offset(c.type, 100, 5, 7, c.forward), c.offset)
            << "type " << c.type << " forward " << c.forward;
}

TEST(PrpHashUint, IsLowbias32AndKeepsZero) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0u, 0u}, {1u, 0x688990C0u}, {2u, 0xD1132181u}};
    for (auto [in, out] : cases) {
        uint32_t x = in;
        qlt::prp_hash_uint(x);
        EXPECT_EQ(x, out) << in;
    }
}

TEST(PrpBitset, BitsOfEachKeyLandInItsWordsAcrossWordBoundaries) {
    // Keys of W = 3 words, n = 10 columns: bit i * 10 + j of key k.
    const uint32_t W = 3, n = 10;
    struct Case {
        uint32_t k, i, j, word, bit;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0, 3, 1, 0, 31},  // b = 31: last bit of the first word
        {0, 3, 2, 1, 0},   // b = 32: first bit of the next word
        {1, 0, 5, 3, 5},
        {2, 9, 5, 8, 31},  // b = 95: last bit of key 2
    };
    PrpHelperDevice d;
    for (const Case& c : cases) {
        Buffer<uint32_t> bits = d.device.create_buffer<uint32_t>(9);
        prp_bitset_atomic_set(bits.view(), c.k, W, n, c.i, c.j);
        std::vector<uint32_t> words(9);
        d.stream << bits.copy_to(words);
        std::vector<uint32_t> expected(9, 0u);
        expected[c.word] = 1u << c.bit;
        EXPECT_EQ(words, expected) << "key " << c.k << " bit (" << c.i << ", " << c.j << ")";
        for (uint32_t i = 0; i < 9; ++i)
            for (uint32_t j = 0; j < n; ++j)
                for (uint32_t k = 0; k < 3; ++k)
                    if (i * n + j < 32 * W)
                        EXPECT_EQ(prp_bitset_test(bits.view(), k, W, n, i, j), k == c.k && i == c.i && j == c.j);
    }
}

TEST(PrpBitset, ConcurrentSetsOfOneWordAndMaximaOfOneTargetAreAllKept) {
    PrpHelperDevice d;
    // Thread t sets bit t of a 2048-bit table: 64 words, each set by 32
    // threads of the same block at once.
    Buffer<uint32_t> bits = d.device.create_buffer<uint32_t>(64);
    auto set_shader = d.compiler.compile_named(
        "test_prp_bitset_set", [](uint32_t t, BufferView<uint32_t> b) { prp_bitset_atomic_set(b, t / 1024, 32, 32, (t % 1024) / 32, t % 32); });
    d.stream << set_shader(bits.view()).dispatch(2048);
    std::vector<uint32_t> words(64);
    d.stream << bits.copy_to(words);
    EXPECT_EQ(words, std::vector<uint32_t>(64, 0xFFFFFFFFu));

    // Two rows per key, stride 300: the maximum of key 1's odd row (row 3),
    // never of its even row.
    const uint32_t stride = 300;
    std::vector<float> table(4 * stride);
    for (uint32_t e = 0; e < table.size(); ++e) table[e] = float((e * 7919u) % 1000u) - 500.0f;
    table[2 * stride + 17] = 1e6f;  // even row of key 1: ignored
    float expected = -std::numeric_limits<float>::infinity();
    for (uint32_t j = 0; j < stride; ++j) expected = std::max(expected, table[3 * stride + j]);
    Buffer<float> source = d.device.create_buffer<float>(table.size());
    Buffer<float> target = d.device.create_buffer<float>(2);
    d.stream << source.copy_from(table);
    const std::vector<float> start{-1e9f, -1e9f};
    d.stream << target.copy_from(start);
    auto max_shader = d.compiler.compile_named(
        "test_prp_atomic_max_odd_row", [stride](uint32_t j, BufferView<float> t, BufferView<const float> s) {
            qlt::prp_atomic_max_odd_row(t, 1, s, 1, stride, j);
        });
    d.stream << max_shader(target.view(), source.view()).dispatch(stride);
    std::vector<float> result(2);
    d.stream << target.copy_to(result);
    EXPECT_EQ(result[0], -1e9f);
    EXPECT_EQ(result[1], expected);
}

// Rows of a packed vertex list are read through the checked read: a vertex
// past the offsets, or a row running past the list, ends the process instead
// of reading beyond it.
TEST(PrpVertexInContourSideDeathTest, ReadsOutsideThePackedListAreFatal) {
    // Two vertices: rows {6} and {6, 7}.
    const std::vector<uint32_t> packed{3, 4, 6, 6, 6, 7};
    const std::span<const uint32_t> lists(packed);
    EXPECT_TRUE(qlt::prp_vertex_in_contour_side(lists, 1, 7));
    EXPECT_FALSE(qlt::prp_vertex_in_contour_side(lists, 0, 7));
    EXPECT_DEATH(qlt::prp_vertex_in_contour_side(lists, 5, 6), "PRP kernel index outside its table");
    const std::vector<uint32_t> broken{3, 4, 9, 6, 6, 7};  // vertex 1's row ends at 9
    EXPECT_DEATH(qlt::prp_vertex_in_contour_side(std::span<const uint32_t>(broken), 1, 8),
                 "PRP kernel index outside its table");
}

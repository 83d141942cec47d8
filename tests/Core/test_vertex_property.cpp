/*
 * Fixes the bit patterns of the packed per-dof and per-vertex words, checking both the raw value
 * and the accessors that decode it.
 */
#include <gtest/gtest.h>

#include "Solver/Core/vertex_property.h"

using qlt::DofProperty;
using qlt::VertexProperty;
using qlt::VertexToDofMap;

TEST(PropertyWords, DofWordsOfSoftAndAffineDofs) {
    struct Case {
        DofProperty word;
        uint32_t value;
        bool fixed, rigid, translation;
        uint32_t position;
    };
    // Bit 0 marks a fixed dof, bit 1 a rigid body and bit 2 the translation dof, with the position
    // within the body from bit 16 up. A free affine dof 0 is 2 + 4 = 6; dofs 1 to 3 lack the
    // translation bit, so a fixed dof 3 is 3 + (3 << 16).
    const Case cases[] = {
        {DofProperty::make_soft(false), 0, false, false, false, 0},
        {DofProperty::make_soft(true), 1, true, false, false, 0},
        {DofProperty::make_affine(0, false), 6, false, true, true, 0},
        {DofProperty::make_affine(1, false), 2 + (1 << 16), false, true, false, 1},
        {DofProperty::make_affine(2, false), 2 + (2 << 16), false, true, false, 2},
        {DofProperty::make_affine(3, false), 2 + (3 << 16), false, true, false, 3},
        {DofProperty::make_affine(0, true), 7, true, true, true, 0},
        {DofProperty::make_affine(1, true), 3 + (1 << 16), true, true, false, 1},
        {DofProperty::make_affine(2, true), 3 + (2 << 16), true, true, false, 2},
        {DofProperty::make_affine(3, true), 3 + (3 << 16), true, true, false, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.word.value, c.value);
        EXPECT_EQ(c.word.is_fixed(), c.fixed) << c.value;
        EXPECT_EQ(c.word.is_rigid_body(), c.rigid) << c.value;
        EXPECT_EQ(c.word.is_translation_dof(), c.translation) << c.value;
        EXPECT_EQ(c.word.body_position(), c.position) << c.value;
    }
}

TEST(PropertyWords, VertexWordsAndDofMap) {
    const VertexProperty v = VertexProperty::make(5, true, true);
    // The mesh index sits above the two flag bits, starting at bit 16.
    EXPECT_EQ(v.value, (5u << 16) | 3u);
    EXPECT_TRUE(v.is_fixed());
    EXPECT_TRUE(v.is_rigid_body());
    EXPECT_EQ(v.mesh_index(), 5u);
    EXPECT_EQ(VertexProperty::make(0x7fff, false, false).value, 0x7fffu << 16);  // bit 31 stays clear
    // The mesh index has 15 bits: object 32768 + 5 aliases object 5.
    EXPECT_EQ(VertexProperty::make(0x8005, false, true).mesh_index(), 5u);

    // Bit 31 alone separates the two kinds: a soft vertex stores its plain dof index, an affine
    // one sets the bit as well. Code that uses an affine word as an index must mask that bit off
    // first, as dof_index() does to get 40 back.
    const VertexToDofMap soft = VertexToDofMap::make_soft(17);
    EXPECT_EQ(soft.value, 17u);
    EXPECT_FALSE(soft.is_rigid_body());
    const VertexToDofMap body = VertexToDofMap::make_affine(40);
    EXPECT_EQ(body.value, 0x80000000u | 40u);
    EXPECT_TRUE(body.is_rigid_body());
    EXPECT_EQ(body.dof_index(), 40u);
    EXPECT_EQ(body.value & VertexToDofMap::mask_extract_dof_idx, 40u);
}

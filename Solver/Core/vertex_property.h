#pragma once
// One 32-bit word per vertex or per degree of freedom (DOF). Host set-up builds
// them in std::vector and uploads them byte for byte; kernels read the element
// and test bits with the constants below.
//
// DOF layout they describe: soft vertices own one float3 DOF each, first, with
// vertex i owning DOF i; each affine body then owns four consecutive DOFs, its
// translation t followed by the columns a1, a2, a3 of its linear map, so that a
// vertex with rest coordinates r sits at t + a1 r.x + a2 r.y + a3 r.z.
#include <cstdint>

#include "Solver/Core/errors.h"

namespace qlt {

// Per vertex. Bits: 0 pinned, 1 affine body, 16-30 the object (mesh) index the
// vertex belongs to. Two vertices lie on the same affine body exactly when both
// carry flag_is_rigid_body and their mesh indices are equal.
struct VertexProperty {
    static constexpr uint32_t flag_is_fixex = 1u;
    static constexpr uint32_t flag_is_rigid_body = 2u;
    // 15 bits: a scene of more than 32768 objects makes mesh indices alias.
    static constexpr uint32_t mask_mesh_index = 0x7fffu;
    static constexpr uint32_t mesh_index_shift = 16u;

    uint32_t value = 0;

    static constexpr VertexProperty make(uint32_t mesh_index, bool is_fixed, bool is_rigid_body) {
        return {((mesh_index & mask_mesh_index) << mesh_index_shift) | (is_fixed ? flag_is_fixex : 0u) |
                (is_rigid_body ? flag_is_rigid_body : 0u)};
    }
    constexpr bool is_fixed() const { return (value & flag_is_fixex) != 0; }
    constexpr bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0; }
    constexpr uint32_t mesh_index() const { return (value >> mesh_index_shift) & mask_mesh_index; }
};

// Per DOF. Bits: 0 pinned (a pinned soft vertex, or every DOF of a pinned
// body), 1 affine body, 2 the body's translation DOF, 16-31 the position of the
// DOF inside its body (0 translation, 1-3 the matrix columns; 0 for soft DOFs).
struct DofProperty {
    static constexpr uint32_t flag_is_fixex = 1u;
    static constexpr uint32_t flag_is_rigid_body = 2u;
    static constexpr uint32_t flag_is_translation_dof = 4u;
    static constexpr uint32_t body_position_shift = 16u;

    uint32_t value = 0;

    static constexpr DofProperty make_soft(bool is_fixed) { return {is_fixed ? flag_is_fixex : 0u}; }
    // position: 0 for the translation, 1..3 for the columns of the linear map.
    static constexpr DofProperty make_affine(uint32_t position, bool is_fixed) {
        QLT_ASSERT(position < 4);
        return {(position << body_position_shift) | flag_is_rigid_body |
                (position == 0 ? flag_is_translation_dof : 0u) | (is_fixed ? flag_is_fixex : 0u)};
    }
    constexpr bool is_fixed() const { return (value & flag_is_fixex) != 0; }
    constexpr bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0; }
    constexpr bool is_translation_dof() const { return (value & flag_is_translation_dof) != 0; }
    constexpr uint32_t body_position() const { return value >> body_position_shift; }
};

// Per vertex: the DOF that carries the vertex. A soft vertex maps to its own
// DOF; a vertex of an affine body maps to the body's translation DOF with bit 31
// set, and its position follows from the body's four DOFs.
struct VertexToDofMap {
    static constexpr uint32_t mask_extract_dof_idx = 0x7fffffffu;
    static constexpr uint32_t flag_is_rigid_body = 0x80000000u;

    uint32_t value = 0;

    static constexpr VertexToDofMap make_soft(uint32_t dof) {
        QLT_ASSERT(dof <= mask_extract_dof_idx);
        return {dof};
    }
    static constexpr VertexToDofMap make_affine(uint32_t first_body_dof) {
        QLT_ASSERT(first_body_dof <= mask_extract_dof_idx);
        return {first_body_dof | flag_is_rigid_body};
    }
    constexpr uint32_t dof_index() const { return value & mask_extract_dof_idx; }
    constexpr bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0; }
};

// Uploaded byte for byte and read as one uint in kernels.
static_assert(sizeof(VertexProperty) == 4 && alignof(VertexProperty) == 4);
static_assert(sizeof(DofProperty) == 4 && alignof(DofProperty) == 4);
static_assert(sizeof(VertexToDofMap) == 4 && alignof(VertexToDofMap) == 4);

}  // namespace qlt

#pragma once
// Pair records shared by the contact and untangling stages, on the host and in
// kernels: the 64-byte contact pair and the 48-byte edge-face intersection pair.
#include <array>
#include <cstddef>

#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

#include "Solver/Core/errors.h"

namespace qlt::CollisionPair {

// One-hot type of a contact pair; bit k of the type lives in bit 31 of indices[k].
//   PP: slots 0 | 2       PE: slots 0 | 2, 3
//   PT: slots 0 | 1, 2, 3 EE: slots 0, 1 | 2, 3      (side A | side B)
enum CollisionType : uint32_t {
    PP = 1u,
    PE = 2u,
    PT = 4u,
    EE = 8u,
};

// A contact pair of the narrow phase or a response pair of untangling.
struct alignas(16) CollisionPairTemplate {
    static constexpr uint32_t mask_type_bit = 0x80000000u;
    static constexpr uint32_t mask_vertex_index = 0x7fffffffu;
    // Active DOF entries carry a tag in their top four bits: soft entries their
    // slot k in bits 30-31, affine entries the body DOF j in bits 28-29.
    static constexpr uint32_t mask_entry_dof_idx = 0x0fffffffu;
    static constexpr uint32_t invalid_body = 0xffffffffu;

    // Vertex indices of slots 0-3 in bits 0-30, the type bits in bit 31.
    tavra::uint4 indices;
    // xyz: contact normal or response direction; w: the writer's scalar
    // (response pairs keep the base value their stiffness is scaled from).
    tavra::float4 normal;
    // x: scale of the gradient term, y: scale of the Hessian term,
    // z, w: the weight parameters a and b of the type (see get_weight).
    tavra::float4 coeffs;
    // Written by the friction pass; zero in response pairs.
    tavra::float4 friction;

    uint32_t get_collision_type() const {
        return ((indices.x & mask_type_bit) >> 31) + ((indices.y & mask_type_bit) >> 30) +
               ((indices.z & mask_type_bit) >> 29) + ((indices.w & mask_type_bit) >> 28);
    }

    // Only sets bits: the indices must not carry another type already.
    void set_collision_type(uint32_t type) {
        QLT_ASSERT((get_collision_type() & ~type) == 0);
        for (uint32_t k = 0; k < 4; k++) indices[k] |= ((type >> k) & 1u) << 31;
    }

    // Weights of slots 0-3 whose weighted sum of the slot positions is the
    // distance vector of the pair, side A minus side B.
    tavra::float4 get_weight() const {
        const float a = coeffs.z;
        const float b = coeffs.w;
        switch (get_collision_type()) {
            case PT: return {1.0f, -a, -b, a + b - 1.0f};
            case EE: return {a, 1.0f - a, -b, b - 1.0f};
            case PP: return {1.0f, 0.0f, -1.0f, 0.0f};
            case PE: return {1.0f, 0.0f, -a, -b};
            default: return {0.0f, 0.0f, 0.0f, 0.0f};
        }
    }

    // Fills out[0 .. count_a) with side A's DOF entries and the next count_b
    // with side B's. body_ids holds the affine body of slot 0 (side A) and of
    // slot 2 (side B), invalid_body for a soft side; a body side lists all four
    // body DOFs whatever the type, since the body moves as one unit.
    void get_active_indices(std::array<uint32_t, 8>& out, uint32_t& count_a, uint32_t& count_b,
                            tavra::uint2 body_ids, uint32_t first_body_dof) const {
        const uint32_t type = get_collision_type();
        const tavra::uint4 m = indices & mask_vertex_index;
        count_a = 0;
        if (body_ids.x == invalid_body) {
            out[count_a++] = tagged_soft_entry(m.x, 0);
            if (type != PP && type != PE && type != PT) out[count_a++] = tagged_soft_entry(m.y, 1);
        } else {
            count_a = append_body_entries(out, count_a, first_body_dof, body_ids.x);
        }
        uint32_t end = count_a;
        if (body_ids.y == invalid_body) {
            if (type == PP) {
                out[end++] = tagged_soft_entry(m.z, 2);
            } else if (type == EE || type == PE) {
                out[end++] = tagged_soft_entry(m.z, 2);
                out[end++] = tagged_soft_entry(m.w, 3);
            } else {
                out[end++] = tagged_soft_entry(m.y, 1);
                out[end++] = tagged_soft_entry(m.z, 2);
                out[end++] = tagged_soft_entry(m.w, 3);
            }
        } else {
            end = append_body_entries(out, end, first_body_dof, body_ids.y);
        }
        count_b = end - count_a;
    }

private:
    static uint32_t tagged_soft_entry(uint32_t dof, uint32_t slot) {
        QLT_ASSERT(dof <= mask_entry_dof_idx);
        return dof | (slot << 30);
    }
    static uint32_t append_body_entries(std::array<uint32_t, 8>& out, uint32_t at, uint32_t first_body_dof,
                                        uint32_t body) {
        for (uint32_t j = 0; j < 4; j++) {
            const uint32_t dof = first_body_dof + 4 * body + j;
            QLT_ASSERT(dof <= mask_entry_dof_idx);
            out[at++] = dof | (j << 28);
        }
        return at;
    }
};

// A contact pair's gradient g with respect to its difference vector and its
// 3x3 Hessian block H, barrier and friction together (see contact_pair_block).
struct PairBlock {
    tavra::float3 g;
    tavra::float3x3 H;
};

// A slot of the friction anchor table: a contact pair that stuck through the
// last frame and its tangential slip. A slot belongs to the record whose
// epoch it holds; a slot of any other epoch is empty, so a record needs no
// clearing pass.
struct alignas(16) FrictionAnchorSlot {
    uint32_t epoch;
    uint32_t unused;
    uint64_t key;
    tavra::float3 slip;
};

// An intersecting edge-face pair.
struct EfPair {
    // Edge vertex 0, edge vertex 1, face vertices 0, 1, 2.
    std::array<uint32_t, 5> indices{};
    // t (edge point = t e0 + (1 - t) e1), then u, v (face point weights of face
    // vertices 0 and 1; vertex 2 weighs 1 - u - v).
    std::array<float, 3> weights{};
    // Direction or gradient of the pair, zero at creation.
    std::array<float, 3> gradient{};
    // Filled by the untangling stage, zero at creation.
    float stiffness = 0.0f;

    // The second edge weight and the third face weight follow from the others
    // and are not stored.
    void make_ef_pair(tavra::uint2 edge, tavra::uint3 face, tavra::float2 edge_weights, tavra::float3 face_weights) {
        indices = {edge.x, edge.y, face.x, face.y, face.z};
        weights = {edge_weights.x, face_weights.x, face_weights.y};
        gradient = {0.0f, 0.0f, 0.0f};
        stiffness = 0.0f;
    }
    void set_gradient(tavra::float3 g) { gradient = {g.x, g.y, g.z}; }
};

// 64 bytes: one pair per cache line, the type packed into free index bits
// rather than a field of its own.
static_assert(sizeof(CollisionPairTemplate) == 64 && alignof(CollisionPairTemplate) == 16);
static_assert(offsetof(CollisionPairTemplate, indices) == 0 && offsetof(CollisionPairTemplate, normal) == 16 &&
              offsetof(CollisionPairTemplate, coeffs) == 32 && offsetof(CollisionPairTemplate, friction) == 48);
// 64 bytes: one block per cache line.
static_assert(sizeof(PairBlock) == 64);
// 32 bytes: two slots per cache line, a probe reads key and slip at once.
static_assert(sizeof(FrictionAnchorSlot) == 32);
// 48 bytes, no padding: pair lists are hashed and compared as raw bytes.
static_assert(sizeof(EfPair) == 48 && alignof(EfPair) == 4);
static_assert(offsetof(EfPair, indices) == 0 && offsetof(EfPair, weights) == 20 && offsetof(EfPair, gradient) == 32 &&
              offsetof(EfPair, stiffness) == 44);

}  // namespace qlt::CollisionPair

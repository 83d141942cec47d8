#pragma once
// Element blocks: one per kind of constraint element, each with the elements'
// DOF indices, rest data and material constants, per-element gradient and
// Hessian storage, and the per-DOF lists of the elements touching each DOF.
// A block of n elements of stride s (DOFs per element) over D DOFs begins with
// the common members, then its own members with one entry per element.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Solver/SimulationCore/record_fields.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

#define QLT_CONSTITUTION_COMMON_FIELDS(X)                                                                 \
    X(uint32_t, triplet_slots, upload, main)       /* per element: s(s-1) Hessian slots of its ordered pairs */ \
    X(tavra::float3, gradients, create, main)      /* per element: its work_gradients, element-major; written by the energies */ \
    X(tavra::float3x3, hessians, create, main)     /* per element: its work_hessians, element-major; written by the energies */ \
    X(std::vector<uint32_t>, dof_elements, host_only, main)   /* per DOF: elements of this block containing it, ascending; the set-up's */ \
    X(uint32_t, dof_elements_packed, upload, main) /* packed dof_elements */

#define QLT_STRETCH_SPRING_FIELDS(X)                                                   \
    X(tavra::uint2, elements, upload, main)  /* edge (i0, i1) */                        \
    X(float, rest_length, upload, main)      /* [m], at least 1e-6 */                   \
    X(float, stiffness, upload, main)

#define QLT_STRETCH_FACE_FIELDS(X)                                                    \
    X(tavra::uint3, elements, upload, main)       /* face (i0, i1, i2) */              \
    X(float, rest_area, upload, main)             /* [m^2] */                          \
    X(tavra::float2, lame, upload, main)          /* (mu h, lambda h) */               \
    X(tavra::float2x2, inv_rest_shape, upload, main) /* inverse of the 2D rest shape */

#define QLT_BENDING_EDGE_FIELDS(X)                                                           \
    X(tavra::uint4, elements, upload, main)            /* shared edge (i0, i1), wings i2, i3 */ \
    X(float, rest_angle, upload, main)                 /* signed dihedral angle [rad] */     \
    X(float, bending_stiffness_area, upload, main)                                           \
    X(tavra::float4x4, quadratic_form, host_only, main) /* cotangent stencil matrix; the colouring's, no kernel reads it */ \
    X(float, area_weight, upload, main)                /* (A1 + A2) / (3 |e|) */             \
    X(tavra::float2, work_weights, create, main)       /* (k, k (theta - rest)): the Hessian is k g g^T */

#define QLT_AFFINE_ORTHOGONALITY_FIELDS(X)                                      \
    X(tavra::uint3, elements, upload, main)  /* the body's columns (d+1, d+2, d+3) */ \
    X(float, stiffness, upload, main)                                           \
    X(float, volume, upload, main)           /* [m^3] */

#define QLT_STRESS_TET_FIELDS(X)                                                 \
    X(tavra::uint4, elements, upload, main)                                      \
    X(float, rest_volume, upload, main)              /* signed [m^3] */          \
    X(tavra::float2, lame, upload, main)             /* (mu, lambda) */          \
    X(tavra::float3x3, inv_rest_shape, upload, main)

#define QLT_AFFINE_INERTIA_FIELDS(X)                                                        \
    X(tavra::uint4, elements, upload, main)          /* the body's DOFs (d, d+1, d+2, d+3) */ \
    X(float, inertia_scale, upload, main)            /* 1, or the body's pin stiffness */    \
    X(tavra::float4x4, mass_matrix, upload, main)    /* moments over (t, a1, a2, a3) */      \
    X(AffineMassMatrix, mass_matrix_full, host_only, main) /* mass_matrix (x) I3 */

#define QLT_SOFT_INERTIA_FIELDS(X)                                          \
    X(uint32_t, elements, upload, main)       /* soft vertex = its DOF */    \
    X(float, mass, upload, main)              /* [kg] */                     \
    X(float, inertia_scale, upload, main)     /* 1, or the vertex's pin stiffness */

namespace qlt {

// Full 12x12 mass matrix of an affine body over its twelve scalar DOF
// components (row 3k + a: DOF k, axis a); zero when default-constructed. A
// plain array: the record only stores it, so its header needs no matrix library.
struct AffineMassMatrix {
    float entries[12][12] = {};  // [row][column]
    float& operator()(uint32_t row, uint32_t column) { return entries[row][column]; }
    float operator()(uint32_t row, uint32_t column) const { return entries[row][column]; }
};

namespace Constitutions {

#define QLT_CONSTITUTION_RESIZE_MEMBER(T, name, mirror, group) record.name.resize(n);
#define QLT_DECLARE_CONSTITUTION(Type, set_name, stride_value, gradients_value, hessians_value, FIELDS) \
    template <template <typename...> typename Container>                                                 \
    struct Type {                                                                                        \
        static constexpr const char* name = set_name;                                                    \
        static constexpr uint32_t stride = stride_value;                                                 \
        static constexpr uint32_t work_gradients = gradients_value;                                      \
        static constexpr uint32_t work_hessians = hessians_value;                                        \
        QLT_CONSTITUTION_COMMON_FIELDS(QLT_RECORD_DECLARE_MEMBER)                                        \
        FIELDS(QLT_RECORD_DECLARE_MEMBER)                                                                \
    };                                                                                                   \
    template <typename>                                                                                  \
    inline constexpr bool is_##Type##_v = false;                                                         \
    template <template <typename...> typename C>                                                         \
    inline constexpr bool is_##Type##_v<Type<C>> = true;                                                 \
    template <typename F, typename... Records>                                                           \
        requires(sizeof...(Records) > 0 && (is_##Type##_v<std::remove_cvref_t<Records>> && ...))        \
    constexpr void for_each_field(F&& f, Records&&... records) {                                         \
        QLT_CONSTITUTION_COMMON_FIELDS(QLT_RECORD_VISIT_MEMBER)                                          \
        FIELDS(QLT_RECORD_VISIT_MEMBER)                                                                  \
    }                                                                                                    \
    /* Sizes the block's own members (one entry per element, host-only ones included) to n. */          \
    inline void resize_elements(Type<std::vector>& record, size_t n) { FIELDS(QLT_CONSTITUTION_RESIZE_MEMBER) }

// The stored work of an element (gradients, Hessian blocks) is s and s*s
// entries unless its kind's derivatives have fewer degrees of freedom: a
// spring's are one gradient g and one block H (the others are -g, -H), a
// bending stencil's the four gradients of its angle and work_weights, a
// triangle's its three gradients and the four blocks of its Hessian in the
// deformation gradient's space.
QLT_DECLARE_CONSTITUTION(StretchSpring, "Stretch Spring", 2, 1, 1, QLT_STRETCH_SPRING_FIELDS)
QLT_DECLARE_CONSTITUTION(StretchFace, "Stretch Face", 3, 3, 4, QLT_STRETCH_FACE_FIELDS)
QLT_DECLARE_CONSTITUTION(BendingEdge, "Bending Edge", 4, 4, 0, QLT_BENDING_EDGE_FIELDS)
QLT_DECLARE_CONSTITUTION(AbdOrthogonality, "Affine Body Orthogonality", 3, 3, 9, QLT_AFFINE_ORTHOGONALITY_FIELDS)
QLT_DECLARE_CONSTITUTION(StressTet, "Stress Tet", 4, 4, 16, QLT_STRESS_TET_FIELDS)
QLT_DECLARE_CONSTITUTION(AbdInertia, "Affine Body Inertia", 4, 4, 16, QLT_AFFINE_INERTIA_FIELDS)
QLT_DECLARE_CONSTITUTION(SoftInertia, "Soft Body Inertia", 1, 1, 1, QLT_SOFT_INERTIA_FIELDS)

#undef QLT_DECLARE_CONSTITUTION
#undef QLT_CONSTITUTION_RESIZE_MEMBER

}  // namespace Constitutions
}  // namespace qlt

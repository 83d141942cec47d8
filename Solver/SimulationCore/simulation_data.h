#pragma once
// The simulation record: DOFs and their state, per-vertex state, property
// words, element blocks, Hessian layout, collision values, colouring and the
// linear solver's work arrays.
//
// DOF layout: soft vertices (every object that is not rigid) own DOFs
// 0 .. num_verts_soft - 1 with the identity vertex-to-DOF map; then affine body
// b owns DOFs d .. d + 3, d = num_verts_soft + 4 b: its translation t, then the
// columns a1, a2, a3 of its linear map. A body vertex with template position p
// sits at t + p.x a1 + p.y a2 + p.z a3; templates are centred on their body's
// vertex centroid, so t is the centroid's position (affine_body_frame.h).
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/Core/vertex_property.h"
#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/record_fields.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

// D DOFs, V vertices, B affine bodies, S springs, K bending edges.
#define QLT_SIMULATION_DATA_FIELDS(X)                                                                          \
    X(tavra::float3, sa_q_initial, upload, main)         /* per DOF: rest DOF position */                      \
    X(tavra::float3, sa_q_v_initial, host_only, main)    /* per DOF: initial DOF velocity */                   \
    X(tavra::float3, sa_q, create, main)                 /* per DOF: Newton iterate */                          \
    X(tavra::float3, sa_q_v, create, main)               /* per DOF: velocity */                                \
    X(tavra::float3, sa_q_iter_start, create, main)      /* per DOF: at the start of the Newton iteration */    \
    X(tavra::float3, sa_q_step_start, create, main)      /* per DOF: at the start of the time step */           \
    X(tavra::float3, sa_q_tilde, create, main)           /* per DOF: inertial target */                         \
    X(tavra::float3, sa_dq, create, main)                /* per DOF: Newton step */                             \
    X(VertexProperty, sa_vert_property, upload, main)    /* per vertex: pinned, affine body, object index */    \
    X(tavra::float3, sa_q_frame, host_only, main)        /* per DOF: last completed frame */                    \
    X(tavra::float3, sa_q_v_frame, host_only, main)      /* per DOF: last completed frame */                    \
    X(tavra::float3, sa_vert_template, upload, main)     /* per vertex: scaled object space, about the centroid */ \
    X(tavra::float3, sa_x_initial, host_only, main)      /* per vertex: rest position [m] */                    \
    X(tavra::float3, sa_v_initial, host_only, main)      /* per vertex: initial velocity [m/s] */               \
    X(tavra::float3, sa_x, create, main)                 /* per vertex: current position */                     \
    X(tavra::float3, sa_dx, create, main)                /* per vertex: Newton step displacement */             \
    X(tavra::float3, sa_v, create, main)                 /* per vertex: velocity */                             \
    X(tavra::float3, sa_x_step_start, create, main)      /* per vertex */                                       \
    X(tavra::float3, sa_x_iter_start, create, main)      /* per vertex */                                       \
    X(tavra::float3, sa_ground_slip, create, main)       /* per vertex: ground friction's slip carried from a stick */ \
    X(VertexToDofMap, sa_vert_to_dof, upload, main)      /* per vertex: its DOF, bit 31 for body vertices */    \
    X(uint32_t, sa_dof_is_fixed, upload, main)           /* per DOF: 1 pinned, else 0 */                        \
    X(DofProperty, sa_dof_property, upload, main)        /* per DOF: pinned, affine, translation, position */   \
    X(tavra::float3, sa_x_frame, host_only, main)        /* per vertex: last completed frame */                 \
    X(tavra::float3, sa_v_frame, host_only, main)        /* per vertex: last completed frame */                 \
    X(uint32_t, sa_num_dof, upload, main)                /* one entry: num_dof, for kernels */                  \
    X(float, sa_energy, create, main)                    /* 10240 per-term energy slots */                      \
    X(uint32_t, sa_vert_affine_body_id, upload, main)    /* per vertex: affine body; 0xFFFFFFFF when soft */    \
    X(uint32_t, sa_affine_body_mesh_id, upload_if_any, main) /* per body: sorted object index */                \
    X(tavra::float3, sa_affine_body_centroid, host_only, main) /* per body: template origin, scaled object space */ \
    X(uint32_t, sa_collision_active_verts, upload, collision) /* contact vertices, ascending */                 \
    X(uint32_t, sa_collision_active_edges, upload, collision) /* contact edges, ascending */                    \
    X(uint32_t, sa_collision_active_faces, upload, collision) /* contact faces, ascending */                    \
    X(float, sa_vert_d_hat, upload, collision)           /* per vertex: barrier activation distance [m] */      \
    X(float, sa_vert_contact_offset, upload, collision)  /* per vertex: contact offset [m] */                   \
    X(float, sa_vert_friction_mu, upload, collision)     /* per vertex: friction coefficient */                 \
    X(tavra::uint2, sa_colored_spring_edges, upload, colouring_spring)       /* per spring, colour order */     \
    X(float, sa_colored_spring_rest_lengths, upload, colouring_spring)       /* per spring, colour order */     \
    X(tavra::uint4, sa_colored_bending_stencils, upload, colouring_bending)  /* per bending edge, colour order */ \
    X(float, sa_colored_bending_rest_angles, upload, colouring_bending)     /* per bending edge */              \
    X(tavra::float4x4, sa_colored_bending_quadratic_forms, upload, colouring_bending) /* per bending edge */     \
    X(uint32_t, sa_spring_clusters_packed, upload, colouring_spring)  /* packed clusters of spring indices */   \
    X(uint32_t, sa_spring_cluster_offsets, upload, colouring_spring)  /* per cluster + 1: start in colour order */ \
    X(float, sa_colored_spring_work, upload, colouring_spring)        /* per spring, zero */                     \
    X(uint32_t, sa_bending_clusters_packed, upload, colouring_bending)                                          \
    X(uint32_t, sa_bending_cluster_offsets, upload, colouring_bending)                                          \
    X(float, sa_colored_bending_work, upload, colouring_bending)       /* per bending edge, zero */             \
    X(uint32_t, sa_vert_cluster_offsets, upload, colouring_vert)       /* per DOF cluster + 1 */                \
    X(uint32_t, sa_vert_clusters_packed, upload, colouring_vert)       /* packed DOF clusters */               \
    X(uint32_t, sa_vert_cluster_index, upload, colouring_vert)         /* per DOF: its cluster */              \
    X(float, sa_vert_cluster_work, upload, colouring_vert)             /* 12 per DOF, zero */                  \
    X(ColouringWorkMatrix, sa_vert_cluster_work_matrix, upload, colouring_vert) /* per DOF, zero */            \
    X(uint32_t, sa_row_spin_lock, host_only, main)       /* per DOF: 4 lock bytes of the host product */        \
    X(tavra::float3, sa_cgX, create, linear_solver)      /* per DOF: solution */                                \
    X(tavra::float3, sa_cgB, create, linear_solver)      /* per DOF: right-hand side */                         \
    X(tavra::float3x3, sa_cgA_diag, create, linear_solver) /* per DOF: diagonal block */                        \
    X(MatrixTriplet3x3, sa_cgA_offdiag_triplet, upload, main) /* per slot: header, off-diagonal block (zero) */ \
    X(tavra::uint3, sa_cgA_offdiag_triplet_info, host_only, main) /* per slot: (row, column, flags); the set-up's */ \
    X(tavra::float3x3, sa_cgMinv, create, linear_solver) /* per DOF: inverted diagonal block */                 \
    X(tavra::float3, sa_cgP, create, linear_solver)      /* per DOF: search direction */                        \
    X(tavra::float3, sa_cgAp, create, linear_solver)     /* per DOF: matrix times p */                          \
    X(tavra::float3, sa_cgR, create, linear_solver)      /* per DOF: residual */                                \
    X(tavra::float3, sa_cgZ, create, linear_solver)      /* per DOF: preconditioned residual */                 \
    X(float, sa_block_partial_sums, create, linear_solver) /* three per block of 256 DOFs */                    \
    X(float, sa_pcg_scalars, create, linear_solver)      /* 10240 reduction results and step scalars */         \
    X(std::vector<uint32_t>, hessian_adj_lists, host_only, main)    /* per DOF: neighbour DOFs, ascending, no self; the set-up's */      \
    X(uint32_t, hessian_adj_packed, host_only, main)     /* packed hessian_adj_lists; slot = position here; the set-up's */

#define QLT_SIMULATION_DATA_BLOCKS(B)                     \
    B(Constitutions::StretchSpring, stretch_springs)      \
    B(Constitutions::StretchFace, stretch_faces)          \
    B(Constitutions::BendingEdge, bending_edges)          \
    B(Constitutions::AbdOrthogonality, affine_orthogonality) \
    B(Constitutions::StressTet, stress_tets)              \
    B(Constitutions::AbdInertia, affine_inertia)          \
    B(Constitutions::SoftInertia, soft_inertia)

namespace qlt {

// Four float3 columns of colouring work per DOF.
using ColouringWorkMatrix = XMatrix<4, 3>;

// Slots of sa_energy, one per energy term.
enum class EnergySlot : uint32_t {
    SoftInertiaEnergy = 0,
    GroundCollisionEnergy = 1,
    SpringEnergy = 2,
    StretchFaceEnergy = 3,
    BendingEnergy = 4,
    AbdInertiaEnergy = 5,
    AbdOrthoEnergy = 6,
};
inline constexpr uint32_t energy_slot_count = 10240;

template <template <typename...> typename Container>
struct SimulationData {
    uint32_t num_verts = 0;
    uint32_t num_verts_soft = 0;
    uint32_t num_verts_rigid = 0;
    uint32_t num_affine_bodies = 0;
    uint32_t num_dof = 0;
    uint32_t num_spring_clusters = 0;
    uint32_t num_bending_clusters = 0;
    uint32_t num_vert_clusters = 0;

    QLT_SIMULATION_DATA_FIELDS(QLT_RECORD_DECLARE_MEMBER)

#define QLT_SIMULATION_DATA_DECLARE_BLOCK(Type, name) Type<Container> name;
    QLT_SIMULATION_DATA_BLOCKS(QLT_SIMULATION_DATA_DECLARE_BLOCK)
#undef QLT_SIMULATION_DATA_DECLARE_BLOCK
};

template <typename>
inline constexpr bool is_simulation_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_simulation_data_v<SimulationData<C>> = true;

// f(RecordField, member of each record...) for every mirrored member outside
// the element blocks, in member order.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_simulation_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_field(F&& f, Records&&... records) {
    QLT_SIMULATION_DATA_FIELDS(QLT_RECORD_VISIT_MEMBER)
}

// f(block of each record...) for every element block, in member order.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_simulation_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_block(F&& f, Records&&... records) {
#define QLT_SIMULATION_DATA_VISIT_BLOCK(Type, name) f(records.name...);
    QLT_SIMULATION_DATA_BLOCKS(QLT_SIMULATION_DATA_VISIT_BLOCK)
#undef QLT_SIMULATION_DATA_VISIT_BLOCK
}

// f(name, count of each record...) for the plain counts.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_simulation_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_count(F&& f, Records&&... records) {
    f("num_verts", records.num_verts...);
    f("num_verts_soft", records.num_verts_soft...);
    f("num_verts_rigid", records.num_verts_rigid...);
    f("num_affine_bodies", records.num_affine_bodies...);
    f("num_dof", records.num_dof...);
    f("num_spring_clusters", records.num_spring_clusters...);
    f("num_bending_clusters", records.num_bending_clusters...);
    f("num_vert_clusters", records.num_vert_clusters...);
}

}  // namespace qlt

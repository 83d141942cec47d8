#pragma once
// The untangling record: what one untangling pass derives from the current
// edge-face (EF) intersection pairs: pair adjacency, intersection contours and
// their classes, per-element region lists, PRP response pairs and the
// per-vertex locks of the host accumulation. A class template over its
// container like the other records; one field list declares the members, the
// visitor and the first capacities, so sizing and mirroring cannot miss one.
//
// "Per EF pair" means one entry per pair of the host narrow_phase_list_ef, in
// that list's order after preprocessing (loop-vertex pairs included). The PRP
// pipelines keep further members of their own; they are not listed here.
#include <array>
#include <cstdint>
#include <set>
#include <type_traits>
#include <vector>

#include "Solver/Core/collision_pair.h"
#include "Solver/SimulationCore/record_fields.h"
#include "tavra/core/vector.h"

namespace qlt {

// Shape class of one intersection contour (B boundary pairs, L loop-vertex
// pairs).
enum class ContourType : uint32_t {
    Undefined = 0,  // any combination not listed below
    Closed = 1,     // B = 0, L = 0
    Eight = 2,      // B = 0, L = 1
    LL = 3,         // B = 0, L = 2
    BLI = 4,        // B = 1, L = 1
    Cross = 5,      // B = 2, L = 1
    BIBI = 6,       // B = 2, L = 0, boundary pairs on different sides
    BBII = 7,       // B = 2, L = 0, boundary pairs on the same side
};

struct ContourInfo {
    uint32_t pair_count = 0;                        // pairs in the contour
    ContourType type = ContourType::Undefined;
    std::vector<uint32_t> loop_pairs;               // loop-vertex pairs, contour order
    std::vector<uint32_t> boundary_pairs;           // pairs whose edge is a boundary edge, contour order
    std::array<bool, 2> mesh_closed{};              // per side: the contour cuts that surface into closed parts
    std::vector<uint8_t> loop_pair_boundary_flags;  // per entry of loop_pairs: 1 on a boundary edge
};

// Counts the first capacities are written in: V vertices, F faces, E edges.
struct UntanglingCounts {
    uint32_t V = 0;
    uint32_t F = 0;
    uint32_t E = 0;
};

}  // namespace qlt

// X(element type, member, Mirror kind, MirrorGroup, first capacity over the
// UntanglingCounts `c`). host_only members are std::vector in both forms and
// are not sized by the capacity (0 there); the others are sized with the same
// count in both forms when the solver allocates its buffers.
// clang-format off
#define QLT_UNTANGLING_DATA_FIELDS(X)                                                                              \
    X(tavra::uint2, ef_pair_adj_pairs, create, main, c.E)        /* per EF pair: first two adjacent pairs, 0xFFFFFFFF absent */ \
    X(uint32_t, ef_pair_contour_index, create, main, c.E)        /* per EF pair: its contour, 0xFFFFFFFF none */  \
    X(uint32_t, ef_pair_mesh_index, create, main, c.E)           /* per EF pair: side label 0 / 1 of its edge in its contour */ \
    X(uint32_t, ef_pair_region_code, create, main, c.E)          /* per EF pair: GIA region code */               \
    X(float, ef_pair_curve_length, create, main, c.E)            /* per EF pair: half the distance to its neighbours' points [m] */ \
    X(uint32_t, contour_count, create, main, 1u)                 /* [0] number of contours */                     \
    X(std::vector<uint32_t>, ef_pair_adj_pairs_ext, host_only, main, 0u) /* per EF pair: every adjacent pair */   \
    X(std::vector<uint32_t>, ef_pair_adj_side_flip, host_only, main, 0u) /* per EF pair, parallel to ef_pair_adj_pairs_ext: 1 where the faces differ */ \
    X(std::vector<uint32_t>, intersection_contours, host_only, main, 0u) /* per contour: its EF pairs */           \
    X(ContourInfo, contour_infos, host_only, main, 0u)           /* per contour */                                \
    X(std::set<uint32_t>, region_seed_sets, host_only, main, 0u) /* per GIA region code (four per contour): seed vertices */ \
    X(std::set<uint32_t>, region_vertex_sets, host_only, main, 0u) /* per GIA region code: vertices after flooding */ \
    X(tavra::float4, ef_pair_pos_2d, create, main, c.E)          /* per EF pair: material-space points, edge side (x, y), face side (z, w) */ \
    X(tavra::float3, ef_pair_pos_3d, create, main, c.E)          /* per EF pair: current intersection point on the edge [m] */ \
    X(tavra::uint2, loop_vertex_pairs, host_only, main, 0u)      /* per loop-vertex pair: (loop vertex, EF pair that found it) */ \
    X(tavra::float3, split_vertex_positions, host_only, main, 0u) /* GIA working mesh: vertex positions [m] */    \
    X(tavra::uint2, split_edges, host_only, main, 0u)            /* GIA working mesh: edges */                    \
    X(tavra::uint2, ef_pair_split_edge, host_only, main, 0u)     /* per EF pair: its split edge */                \
    X(CollisionPair::CollisionPairTemplate, target_point_template_pairs, host_only, main, 0u) /* PRP response pairs of the last pass; as many sit at the tail of narrow_phase_list */ \
    X(tavra::uint4, target_point_template_pairs_indices, host_only, main, 0u) /* per response pair: element ids; z = contour * 512 + class * 2 + side */ \
    X(uint32_t, vert_region_indices_csr, create, main, 2u * c.V + 1u) /* packed region keys per vertex */        \
    X(uint32_t, edge_region_indices_csr, create, main, 2u * c.E + 1u) /* packed region keys per edge */          \
    X(uint32_t, face_region_indices_csr, create, main, 2u * c.F + 1u) /* packed region keys per face */          \
    X(tavra::float3, face_normals, create, main, c.F)            /* per face: PRP unit normal of the current positions, 0 when degenerate */ \
    X(tavra::float3, edge_normals, create, main, c.E)            /* per edge: area-weighted average of its face normals */ \
    X(tavra::float3, vert_normals, create, main, c.V)            /* per vertex: area-weighted average of its face normals */ \
    X(uint32_t, vertex_locks, host_only, main, 0u)               /* byte v is the spin lock of vertex v, 0 free; one entry per vertex */
// clang-format on

#define QLT_UNTANGLING_DECLARE_MEMBER(T, name, mirror, group, capacity) \
    QLT_RECORD_DECLARE_MEMBER(T, name, mirror, group)
#define QLT_UNTANGLING_VISIT_MEMBER(T, name, mirror, group, capacity) \
    QLT_RECORD_VISIT_MEMBER(T, name, mirror, group)

namespace qlt {

template <template <typename...> typename Container>
struct UntanglingData {
    QLT_UNTANGLING_DATA_FIELDS(QLT_UNTANGLING_DECLARE_MEMBER)
};

template <typename>
inline constexpr bool is_untangling_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_untangling_data_v<UntanglingData<C>> = true;

// f(RecordField, member of each record...) for every container member (the
// ones with a device form), in member order.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_untangling_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_field(F&& f, Records&&... records) {
    QLT_UNTANGLING_DATA_FIELDS(QLT_UNTANGLING_VISIT_MEMBER)
}

// f(RecordField, first capacity, member) for every container member of one
// record, capacities over c.
template <typename F, typename Record>
    requires is_untangling_data_v<std::remove_cvref_t<Record>>
constexpr void for_each_capacity(F&& f, Record&& record, const UntanglingCounts& c) {
#define QLT_UNTANGLING_VISIT_CAPACITY(T, name, mirror, group, capacity)                            \
    if constexpr (::qlt::Mirror::mirror != ::qlt::Mirror::host_only)                               \
        f(::qlt::RecordField{#name, ::qlt::Mirror::mirror, ::qlt::MirrorGroup::group}, uint32_t(capacity), \
          record.name);
    QLT_UNTANGLING_DATA_FIELDS(QLT_UNTANGLING_VISIT_CAPACITY)
#undef QLT_UNTANGLING_VISIT_CAPACITY
}

}  // namespace qlt

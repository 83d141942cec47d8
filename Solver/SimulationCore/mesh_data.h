#pragma once
// The mesh record: geometry and topology of every registered object flattened
// into global arrays. Objects are concatenated in sorted order; an object's
// elements occupy [prefix_num_*[m], prefix_num_*[m + 1]) and element vertex
// indices are global. Packed lists ("csr") are n + 1 absolute offsets into the
// same array followed by the lists (build_csr_offsets).
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Solver/SimulationCore/record_fields.h"
#include "tavra/core/vector.h"

// V vertices, F faces, E edges, D dihedral edges, T tets, M objects.
#define QLT_MESH_DATA_FIELDS(X)                                                                      \
    X(tavra::float3, sa_rest_x, host_only, main)                /* per vertex: world rest position [m] */ \
    X(tavra::float3, sa_rest_v, host_only, main)                /* per vertex: rest velocity, zero [m/s]; the set-up's */ \
    X(tavra::float3, sa_model_x, host_only, main)               /* per vertex: object-space position, unscaled; the set-up's */ \
    X(tavra::float3, sa_scaled_model_x, host_only, main)        /* per vertex: object space, scaled per axis; the set-up's */ \
    X(tavra::float2, sa_material_x, host_only, main)            /* per vertex: (x, z) of the unscaled position */ \
    X(tavra::uint3, sa_faces, upload, main)                  /* per face: global vertices, mesh winding */ \
    X(tavra::uint2, sa_edges, upload, main)                  /* per edge: global vertices */ \
    X(tavra::uint4, sa_dihedral_edges, host_only, main)      /* per dihedral edge: edge ends, then the two wings; the set-up's */ \
    X(tavra::uint4, sa_tets, upload_if_any, main)            /* per tet: global vertices */ \
    X(uint32_t, sa_mesh_face_orientation, upload, main)      /* per object: 0 unknown, 1 along, 2 against winding */ \
    X(float, sa_body_mass, host_only, main)                     /* per object: body mass [kg] */ \
    X(float, sa_vert_mass, upload, main)                     /* per vertex: mass [kg], at least 1e-7 */ \
    X(float, sa_vert_mass_inv, host_only, main)                 /* per vertex: 1 / mass; 0 when pinned; the set-up's */ \
    X(uint32_t, sa_is_fixed, upload, main)                   /* per vertex: 1 pinned, else 0 */ \
    X(float, sa_fixed_stiffness, host_only, main)               /* per vertex: pin stiffness; 0 when not pinned; the set-up's */ \
    X(uint32_t, sa_vert_material_type, upload, main)         /* per vertex: MaterialType of the object */ \
    X(uint32_t, sa_vert_local_id, host_only, main)              /* per vertex: index inside its object */ \
    X(uint32_t, sa_vert_mesh_id, upload, main)               /* per vertex: sorted object index */ \
    X(uint32_t, sa_face_mesh_id, upload, main)               /* per face: sorted object index */ \
    X(uint32_t, sa_edge_mesh_id, host_only, main)               /* per edge: sorted object index */ \
    X(uint32_t, sa_dihedral_edge_mesh_id, host_only, main) /* per dihedral edge: sorted object index; the set-up's */ \
    X(uint32_t, sa_tet_mesh_id, host_only, main)         /* per tet: sorted object index */ \
    X(float, sa_mesh_surface_area, host_only, main)             /* per object: summed face area [m^2] */ \
    X(float, sa_mesh_volume, host_only, main)                   /* per object: volume [m^3] */ \
    X(float, sa_vert_area, upload, main)                     /* per vertex: a third of its faces' area [m^2] */ \
    X(float, sa_edge_area, upload, main)                     /* per edge: a third of its faces' area [m^2] */ \
    X(float, sa_face_area, upload, main)                     /* per face: area, at least 1e-7 [m^2] */ \
    X(float, sa_tet_volume, host_only, main)             /* per tet: volume, at least 1e-8 [m^3] */ \
    X(float, sa_vert_volume, host_only, main)                   /* per vertex: attributed volume [m^3]; the set-up's */ \
    X(float, sa_vert_thickness, host_only, main)                /* per vertex: shell thickness [m]; the set-up's */ \
    X(float, sa_edge_thickness, host_only, main)                /* per edge: shell thickness [m]; the set-up's */ \
    X(float, sa_face_thickness, host_only, main)                /* per face: shell thickness [m]; the set-up's */ \
    X(tavra::float3, sa_mesh_translation, host_only, main)      /* per object: rest translation [m] */ \
    X(tavra::float3, sa_mesh_scale, host_only, main)            /* per object: rest scale */ \
    X(tavra::float3, sa_mesh_rotation, host_only, main)         /* per object: rest Euler angles [rad] */ \
    X(uint32_t, sa_vert_adj_verts_csr, upload, main)         /* packed vert_adj_verts */ \
    X(uint32_t, sa_vert_adj_faces_csr, upload, main)         /* packed vert_adj_faces */ \
    X(uint32_t, sa_vert_adj_edges_csr, upload, main)         /* packed vert_adj_edges */ \
    X(tavra::uint3, sa_face_edges, upload, main)             /* per face (a, b, c): edges ab, bc, ca */ \
    X(uint32_t, sa_edge_adj_faces_csr, upload, main)         /* packed edge_adj_faces */ \
    X(uint32_t, sa_edge_adj_edges_csr, upload, main)         /* packed edge_adj_edges */

namespace qlt {

template <template <typename...> typename Container>
struct MeshData {
    uint32_t num_meshes = 0;
    uint32_t num_verts = 0;
    uint32_t num_faces = 0;
    uint32_t num_edges = 0;
    uint32_t num_dihedral_edges = 0;
    uint32_t num_tets = 0;

    QLT_MESH_DATA_FIELDS(QLT_RECORD_DECLARE_MEMBER)

    // Host only, never mirrored.
    std::vector<uint32_t> prefix_num_verts;           // per object + 1: first global vertex; last = V
    std::vector<uint32_t> prefix_num_faces;           // per object + 1
    std::vector<uint32_t> prefix_num_edges;           // per object + 1
    std::vector<uint32_t> prefix_num_dihedral_edges;  // per object + 1
    std::vector<uint32_t> prefix_num_tets;            // per object + 1
    std::vector<uint32_t> sorted_to_registration;     // per sorted index: registration id
    std::vector<uint32_t> registration_to_sorted;     // per registration id: sorted index
    std::vector<uint32_t> vert_component_id;          // per vertex: edge-connected component within its object
    std::vector<std::vector<uint32_t>> vert_adj_verts;           // per vertex: other ends of its edges, edge order
    std::vector<std::vector<uint32_t>> vert_adj_faces;           // per vertex: faces containing it, ascending
    std::vector<std::vector<uint32_t>> vert_adj_edges;           // per vertex: edges containing it, ascending
    std::vector<std::vector<uint32_t>> edge_adj_faces;           // per edge: faces with it as a side, ascending
    std::vector<std::vector<uint32_t>> edge_adj_edges;           // per edge: the other two sides of each such face
    std::vector<uint32_t> fixed_verts;                           // per pin: global vertex, objects then pin order
    std::vector<std::vector<uint32_t>> fixed_verts_per_mesh;     // per object: global vertices of its pins
};

template <typename>
inline constexpr bool is_mesh_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_mesh_data_v<MeshData<C>> = true;

// f(RecordField, member of each record...) for every mirrored member, in
// member order; the records may be of different forms.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_mesh_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_field(F&& f, Records&&... records) {
    QLT_MESH_DATA_FIELDS(QLT_RECORD_VISIT_MEMBER)
}

// f(name, count of each record...) for the header counts.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_mesh_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_count(F&& f, Records&&... records) {
    f("num_meshes", records.num_meshes...);
    f("num_verts", records.num_verts...);
    f("num_faces", records.num_faces...);
    f("num_edges", records.num_edges...);
    f("num_dihedral_edges", records.num_dihedral_edges...);
    f("num_tets", records.num_tets...);
}

// Writes lists in the packed form: n + 1 absolute offsets (the first n + 1),
// then the lists in order. No lists pack to {1}.
void build_csr_offsets(std::vector<uint32_t>& packed, const std::vector<std::vector<uint32_t>>& lists);

}  // namespace qlt

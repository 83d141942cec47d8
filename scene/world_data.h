#pragma once
// One scene object before any simulation record exists: name, rest transform,
// auto-scaling, material, pins with their animations, and its mesh.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scene/material.h"
#include "scene/animation.h"
#include "scene/fixed_points.h"
#include "scene/physics_material.h"
#include "scene/triangle_mesh_data.h"
#include "tavra/core/matrix.h"
#include "tavra/core/vector.h"

namespace qlt {

// Rest transform T(t) * Rx(-rx) * Ry(-ry) * Rz(rz) * S(s), acting on column
// vectors. The x and y angles enter negated, the z angle not.
tavra::float4x4 make_model_matrix(const tavra::float3& translation, const tavra::float3& rotation,
                                  const tavra::float3& scale);

namespace Initializer {

class WorldData {
public:
    std::string model_name = "unnamed";
    tavra::float3 translation;                   // [m]
    tavra::float3 rotation;                      // Euler angles [rad]
    tavra::float3 scale{1.0f, 1.0f, 1.0f};       // change through set_scale to keep auto-scaling right
    bool use_auto_scaling = false;               // change through set_auto_scaling
    PhysicsMaterial physics_material;            // alternative index = MaterialType of its kind
    std::vector<uint32_t> fixed_point_indices;   // per pin: local vertex id, in pin order
    std::vector<float> fixed_point_stiffness;    // per pin, parallel to fixed_point_indices
    std::vector<FixedPointDefaultAnimation> fixed_point_animations;  // per pin made by the pinning methods
    Material::MaterialType material_type = Material::MaterialType::Cloth;
    SimMesh::TriangleMeshData mesh;              // object space, after auto-scaling
    uint32_t face_orientation = 0;               // 0 not given, 1 along the winding, 2 against it
    uint32_t registration_id = 0xFFFFFFFFu;      // index in the solver's list at registration
    uint32_t sorted_index = 0xFFFFFFFFu;         // position after the solver sorted its list
    float auto_scale_factor = 1.0f;              // 1 = no scaling applied
    tavra::float3 auto_scale_center;             // [m], object space

    // World rest positions: make_model_matrix(translation, rotation, scale) applied to every vertex.
    void get_rest_positions(std::vector<std::array<float, 3>>& out) const;
    std::vector<std::array<float, 3>> get_rest_positions() const;

    // Auto-scaling shrinks a mesh whose largest scaled extent exceeds 1.5 m to
    // 0.5 m about its box centre; changes of mesh or scale are bracketed by
    // undo_auto_scaling and apply_auto_scaling_if_needed so the loaded positions
    // can always be recovered.
    WorldData& set_auto_scaling(bool enabled);
    void apply_auto_scaling_if_needed();
    void undo_auto_scaling();
    WorldData& set_scale(const tavra::float3& new_scale);

    // Replace the mesh's vertices and faces and derive its edges. Throws when a
    // face names a vertex outside `vertices` or a position is not finite; the
    // object is then unchanged, as after any failed load.
    WorldData& load_mesh_from_array(const std::vector<std::array<float, 3>>& vertices,
                                    const std::vector<std::array<uint32_t, 3>>& faces);
    // Reads an OBJ file into a fresh mesh block; throws when it cannot be read,
    // leaving the object unchanged.
    WorldData& load_mesh_from_path(std::string_view path);

    // Registration's check of the mesh: throws when an edge joins two vertices
    // at one point. Such an edge gives its vertices no room for a contact
    // shell, and the object would never move.
    void check_edge_lengths() const;

    // Pinning appends one entry to each of the three pin lists per selected
    // vertex, in vertex order; an id pinned twice gets two pins. Requests that
    // cannot be honoured (unsupported method, missing or mismatched selector,
    // an id past the vertex count, a rotation about a zero axis) throw before
    // anything is pinned.
    void add_fixed_point_info(const MakeFixedPointsInterface& request, float stiffness);
    void set_pinned_verts_from_indices(const std::vector<uint32_t>& ids, float stiffness,
                                       const FixedPointDefaultAnimation& animation);
    void set_pinned_verts_from_functions(const std::function<bool(uint32_t)>& selector, float stiffness,
                                         const FixedPointDefaultAnimation& animation);
    // The predicate sees each vertex normalised to the mesh's box (extents floored at 1e-4).
    void set_pinned_verts_from_norm_position(const std::function<bool(const tavra::float3&)>& predicate,
                                             float stiffness, const FixedPointDefaultAnimation& animation);

    // Targets of the default animations at time t [s]: one per animation entry,
    // and the body target moved by the first entry (the rest pose when there is
    // none). Pure functions of the stored data.
    void update_default_vertex_animations(float t, std::vector<Animation::PerVertexAnimation>& out) const;
    void update_default_body_animations(float t, Animation::PerBodyAnimation& out) const;

private:
    void pin_vertex(uint32_t vid, float stiffness, const FixedPointDefaultAnimation& animation);
    void check_animation(const FixedPointDefaultAnimation& animation) const;
};

}  // namespace Initializer
}  // namespace qlt

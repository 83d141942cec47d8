/*
 * Places a scene object in the world and keeps its mesh at a workable size. Auto-scaling rewrites
 * the object-space vertices in place, while the rest transform is applied only when world
 * positions are asked for. auto_scale_center and auto_scale_factor record what was done to the
 * vertices, so the two must change together. The loads measure the new mesh before they store
 * anything, then commit the mesh and its record.
 */
#include "scene/world_data.h"

#include <cmath>
#include <limits>

#include "Solver/Core/errors.h"
#include "scene/mesh_edges.h"
#include "scene/mesh_reader.h"
#include "tavra/core/logging.h"

namespace qlt {

tavra::float4x4 make_model_matrix(const tavra::float3& translation, const tavra::float3& rotation,
                                  const tavra::float3& scale) {
    const float cz = std::cos(rotation.z), sz = std::sin(rotation.z);
    const float cy = std::cos(rotation.y), sy = std::sin(rotation.y);
    const float cx = std::cos(rotation.x), sx = std::sin(rotation.x);
    // Rows of Rx(-rx) * Ry(-ry) * Rz(rz), written out.
    const float r[3][3] = {
        {cy * cz, -cy * sz, -sy},
        {sx * sy * cz + cx * sz, -sx * sy * sz + cx * cz, sx * cy},
        {cx * sy * cz - sx * sz, -cx * sy * sz - sx * cz, cx * cy},
    };
    tavra::float4x4 m;
    // Multiplying column c by scale[c] forms R * S, so the scale acts along the object's own axes
    // before the rotation.
    for (int c = 0; c < 3; ++c)
        m[c] = tavra::float4{r[0][c] * scale[c], r[1][c] * scale[c], r[2][c] * scale[c], 0.0f};
    m[3] = tavra::float4{translation.x, translation.y, translation.z, 1.0f};
    return m;
}

namespace Initializer {

void WorldData::get_rest_positions(std::vector<std::array<float, 3>>& out) const {
    const tavra::float4x4 m = make_model_matrix(translation, rotation, scale);
    out.resize(mesh.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const auto& p = mesh.vertices[i];
        const tavra::float4 x = m * tavra::float4{p[0], p[1], p[2], 1.0f};
        out[i] = {x.x, x.y, x.z};
    }
}

std::vector<std::array<float, 3>> WorldData::get_rest_positions() const {
    std::vector<std::array<float, 3>> out;
    get_rest_positions(out);
    return out;
}

WorldData& WorldData::set_auto_scaling(bool enabled) {
    if (enabled == use_auto_scaling) return *this;
    // Switching off restores the loaded positions, and the apply call below then returns at once.
    // Switching on needs the flag set first, because that call does nothing without it.
    if (!enabled) undo_auto_scaling();
    use_auto_scaling = enabled;
    apply_auto_scaling_if_needed();
    return *this;
}

namespace {

// What auto-scaling does to a list of positions: nothing when its scaled
// extent is at most 1.5 m, otherwise scale it about its box centre.
struct AutoScaling {
    bool needed = false;
    float span = 0.0f;
    float factor = 1.0f;
    tavra::float3 center;
};

AutoScaling auto_scaling_of(const std::vector<std::array<float, 3>>& vertices, const tavra::float3& scale,
                            const std::string& model_name) {
    if (vertices.empty()) return {};
    std::array<float, 3> lo, hi;
    lo.fill(std::numeric_limits<float>::max());
    hi.fill(-std::numeric_limits<float>::max());
    for (const auto& p : vertices) {
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(p[k])) throw_error("Mesh '{}' contains a non-finite vertex position.", model_name);
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    AutoScaling s;
    // The extent includes the scale, by magnitude so that a mirroring scale counts alike. Finite
    // positions can still overflow here, such as -3e38 and 3e38 on one axis, hence the test that
    // follows.
    s.span = std::max({std::abs(scale.x) * (hi[0] - lo[0]), std::abs(scale.y) * (hi[1] - lo[1]),
                       std::abs(scale.z) * (hi[2] - lo[2])});
    if (!std::isfinite(s.span))
        throw_error("Mesh '{}' has a non-finite span while applying auto scaling.", model_name);
    if (s.span <= 1.5f) return s;
    s.needed = true;
    // An extent of 2 with scale 1.5 spans 3 m, so the factor is 1/6 and the result 2 / 6 * 1.5 =
    // 0.5 m. A factor chosen here stays below about 1/3, so it cannot be mistaken for the 1 that
    // marks an unscaled mesh.
    s.factor = 0.5f / s.span;
    s.center = tavra::float3{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    return s;
}

// Loads take positions only as real numbers: auto-scaling and every later
// stage compute with them.
void check_finite_positions(const std::vector<std::array<float, 3>>& vertices, const std::string& model_name) {
    for (size_t v = 0; v < vertices.size(); ++v) {
        const auto& p = vertices[v];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw_error("Mesh '{}': vertex {} has the non-finite position ({}, {}, {}).", model_name, v, p[0], p[1],
                        p[2]);
    }
}

// Applies s to the object's unscaled positions.
void commit_auto_scaling(WorldData& w, const AutoScaling& s) {
    // Written even when no scaling is needed, so that a later undo cannot apply a replaced mesh's
    // record to the new one.
    w.auto_scale_center = s.center;
    w.auto_scale_factor = s.factor;
    if (!s.needed) return;
    for (auto& p : w.mesh.vertices)
        for (int k = 0; k < 3; ++k) p[k] = (p[k] - s.center[k]) * s.factor + s.center[k];
    tavra::log_info("Auto-scaled mesh '{}' from max span {} m to {} m (factor {}).", w.model_name, s.span, 0.5f,
                    s.factor);
}

}  // namespace

void WorldData::apply_auto_scaling_if_needed() {
    if (!use_auto_scaling || mesh.vertices.empty()) return;
    // The factor must be measured on the unscaled positions. Without this, a repeated call would
    // find the shrunken mesh small enough and reset the record to 1, losing the way back.
    undo_auto_scaling();
    commit_auto_scaling(*this, auto_scaling_of(mesh.vertices, scale, model_name));
}

void WorldData::undo_auto_scaling() {
    if (auto_scale_factor == 1.0f) return;
    // The negated comparison refuses NaN as well.
    if (!(auto_scale_factor > 0.0f) || !std::isfinite(auto_scale_factor))
        fatal("Mesh '{}' has invalid auto-scaling factor {}.", model_name, auto_scale_factor);
    const float inverse = 1.0f / auto_scale_factor;
    // Inverts the scaling about the same centre. The positions come back to within float rounding,
    // as no copy of them is kept.
    for (auto& p : mesh.vertices)
        for (int k = 0; k < 3; ++k) p[k] = (p[k] - auto_scale_center[k]) * inverse + auto_scale_center[k];
    auto_scale_center = tavra::float3{};
    auto_scale_factor = 1.0f;
}

WorldData& WorldData::set_scale(const tavra::float3& new_scale) {
    // The factor depends on the scale: a 1 m box is left alone at scale 1, but at scale 2 it spans
    // 2 m, gets the factor 0.25 and ends at 1 * 0.25 * 2 = 0.5 m.
    undo_auto_scaling();
    scale = new_scale;
    apply_auto_scaling_if_needed();
    return *this;
}

// Both loads check and prepare everything that can fail before the object
// changes, so a failed load leaves it as it was. The replaced positions need no
// undoing of their scaling.
WorldData& WorldData::load_mesh_from_array(const std::vector<std::array<float, 3>>& vertices,
                                           const std::vector<std::array<uint32_t, 3>>& faces) {
    for (size_t f = 0; f < faces.size(); ++f)
        for (uint32_t id : faces[f])
            if (id >= vertices.size())
                throw_error("Mesh '{}': face {} uses vertex {} but the mesh has {} vertices.", model_name, f, id,
                            vertices.size());
    // Runs even with auto-scaling off, and before the measurement, whose own error names no
    // vertex.
    check_finite_positions(vertices, model_name);
    const AutoScaling s = use_auto_scaling ? auto_scaling_of(vertices, scale, model_name) : AutoScaling{};
    std::vector<std::array<uint32_t, 2>> edges;
    std::vector<std::array<uint32_t, 4>> dihedral_edges;
    // Edges are derived from vertex ids alone, so scaling the positions afterwards leaves them
    // valid.
    SimMesh::extract_edges_from_surface(faces, edges, dihedral_edges, true);
    mesh.vertices = vertices;
    mesh.faces = faces;
    mesh.edges = std::move(edges);
    mesh.dihedral_edges = std::move(dihedral_edges);
    commit_auto_scaling(*this, s);
    return *this;
}

WorldData& WorldData::load_mesh_from_path(std::string_view path) {
    SimMesh::TriangleMeshData loaded;
    SimMesh::read_mesh_file(path, loaded);
    const AutoScaling s = use_auto_scaling ? auto_scaling_of(loaded.vertices, scale, model_name) : AutoScaling{};
    // Replaces the whole block, so uvs, tets and materials of the previous mesh go too.
    mesh = std::move(loaded);
    commit_auto_scaling(*this, s);
    return *this;
}

void WorldData::check_edge_lengths() const {
    for (size_t e = 0; e < mesh.edges.size(); ++e) {
        const auto [a, b] = mesh.edges[e];
        if (a >= mesh.vertices.size() || b >= mesh.vertices.size()) continue;  // the set-up refuses these with its own message
        const auto& p = mesh.vertices[a];
        // The comparison is exact and uses the stored positions, after auto-scaling but before the
        // rest transform; vertices a tiny distance apart pass.
        if (p == mesh.vertices[b])
            throw_error("Object '{}': edge {} has zero length: its vertices {} and {} are both at ({}, {}, {}).",
                        model_name, e, a, b, p[0], p[1], p[2]);
    }
}

}  // namespace Initializer
}  // namespace qlt

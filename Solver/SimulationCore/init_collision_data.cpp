/*
 * Picks the vertices, edges and faces that take part in contact and gives each vertex its contact
 * distance, offset and friction. The work reads rest positions, pins, areas and vertex-face lists
 * from the mesh record, so init_mesh_data has to come first. Rest edge lengths and face heights
 * are reduced to one shortest length per vertex, and that length then caps the material's values.
 * The results live in the host simulation record until the upload function copies them to the
 * device.
 */
#include "Solver/SimulationCore/init_collision_data.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt::Initializer {

using tavra::float3;

namespace {
// Distance from p0 to the line through p1 and p2 (the projection is not
// clamped to the segment; a very short base measures from its midpoint).
float distance_to_line(const float3& p0, const float3& p1, const float3& p2) {
    const float3 base = p2 - p1;
    const float base_sq = tavra::length_squared(base);
    // The limit applies to the squared length, so a base shorter than 1e-4 m takes t = 0.5 instead
    // of dividing by a value near zero.
    const float t = base_sq > 1e-8f ? tavra::dot(p0 - p1, base) / base_sq : 0.5f;
    return tavra::length((1.0f - t) * p1 + t * p2 - p0);
}
}  // namespace

void init_collision_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data,
                         SimulationData<std::vector>* sim_data, CollisionData<std::vector>* collision_data) {
    (void)collision_data;
    const MeshData<std::vector>& md = *mesh_data;
    SimulationData<std::vector>& sd = *sim_data;
    const uint32_t V = md.num_verts;

    // A tetrahedral vertex counts only if a face touches it, which leaves interior vertices out; a
    // vertex of another material type is always in.
    sd.sa_collision_active_verts = fn_get_active_indices(
        [&](uint32_t v) {
            return md.sa_vert_material_type[v] != uint32_t(Material::MaterialType::Tetrahedral) ||
                   !md.vert_adj_faces[v].empty();
        },
        V);
    // One bit per vertex, 64 to a word: vertex 70 is bit 6 of word 1.
    std::vector<uint64_t> active_bits((size_t(V) + 63) / 64, 0);
    for (uint32_t v : sd.sa_collision_active_verts) active_bits[v >> 6] |= uint64_t(1) << (v & 63);
    auto is_active = [&](uint32_t v) { return (active_bits[v >> 6] >> (v & 63)) & 1; };
    sd.sa_collision_active_faces = fn_get_active_indices([](uint32_t) { return true; }, md.num_faces);
    sd.sa_collision_active_edges = fn_get_active_indices(
        [&](uint32_t e) { return is_active(md.sa_edges[e].x) && is_active(md.sa_edges[e].y); }, md.num_edges);

    // Shortest rest length around every vertex, over unpinned elements.
    std::vector<float> min_local_length(V, 1e10f);
    uint32_t ignored = 0;
    const auto& x = md.sa_rest_x;
    auto fixed = [&](uint32_t v) { return md.sa_is_fixed[v] != 0; };
    for (uint32_t e = 0; e < md.num_edges; ++e) {
        const tavra::uint2 ends = md.sa_edges[e];
        // One pinned corner is enough to drop the whole element, here and in the face loop.
        if (fixed(ends.x) || fixed(ends.y)) continue;
        const float length = tavra::length(x[ends.x] - x[ends.y]);
        // The negated test also catches NaN, which would pass a plain "less than".
        if (!(length >= min_contact_local_length)) {
            ++ignored;
            continue;
        }
        min_local_length[ends.x] = std::min(min_local_length[ends.x], length);
        min_local_length[ends.y] = std::min(min_local_length[ends.y], length);
    }
    for (uint32_t f = 0; f < md.num_faces; ++f) {
        const tavra::uint3 t = md.sa_faces[f];
        if (fixed(t.x) || fixed(t.y) || fixed(t.z)) continue;
        const float height = std::min({1e4f, distance_to_line(x[t.x], x[t.y], x[t.z]),
                                       distance_to_line(x[t.y], x[t.z], x[t.x]),
                                       distance_to_line(x[t.z], x[t.x], x[t.y])});
        if (!(height >= min_contact_local_length)) {
            ++ignored;
            continue;
        }
        for (uint32_t v : {t.x, t.y, t.z}) min_local_length[v] = std::min(min_local_length[v], height);
    }
    if (ignored)
        tavra::log_warning("Ignored {} degenerate rest edge(s) or face height(s) below {} m when bounding contact "
                           "distances",
                           ignored, min_contact_local_length);

    sd.sa_vert_d_hat.resize(V);
    sd.sa_vert_contact_offset.resize(V);
    sd.sa_vert_friction_mu.resize(V);
    CpuParallel::parallel_for(0, V, [&](uint32_t v) {
        const auto [contact_offset, d_hat, friction_mu] =
            std::visit([](const auto& m) { return std::tuple{m.contact_offset, m.d_hat, m.friction_mu}; },
                       world_data[md.sa_vert_mesh_id[v]].physics_material);
        // With no counted element around it the vertex keeps 1e10, so the material's own values
        // pass unchanged.
        const float a = 0.9f * min_local_length[v];
        float offset = 0.5f * contact_offset;
        // Keeps a - offset positive. With a = 0.009 and contact_offset = 0.002 the offset is 0.001
        // and d_hat at most 0.008; with contact_offset = 0.02 half of it exceeds a, so the offset
        // becomes 0.0045 and d_hat at most 0.0045.
        if (!(a > offset)) offset = 0.5f * a;
        sd.sa_vert_d_hat[v] = std::min(d_hat, a - offset);
        sd.sa_vert_contact_offset[v] = offset;
        sd.sa_vert_friction_mu[v] = friction_mu;
    });

    const SceneParams* params = get_scene_params();
    const float kappa = params->stiffness_collision, d = params->d_hat, m = 1e-5f;
    // Negative derivative of the log barrier -kappa (m - d)^2 ln(m / d) with respect to the
    // distance m; it is only logged, never stored.
    const float force = -kappa * (d - m) * (2.0f * std::log(m / d) - d / m + 1.0f);
    const float area_sum = CpuParallel::parallel_for_and_reduce_sum(0, V, [&](uint32_t v) { return md.sa_vert_area[v]; });
    const float avg_area = area_sum / float(V);
    tavra::log_info("Max force per area can provided by kappa {:1.2e} in d_hat {:1.2e}m and min_dist {:1.2e}m = "
                    "{:1.2e}N (Multiplied by avgArea {:6.5f} = {}N) ",
                    kappa, d, m, force, avg_area, force * avg_area);
}

void upload_collision_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                              SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data,
                              CollisionData<std::vector>* host_collision,
                              CollisionData<tavra::compute::Buffer>* device_collision) {
    (void)host_collision;
    (void)device_collision;
    mirror_group(device, stream, *host, *device_data, MirrorGroup::collision);
    stream << tavra::compute::synchronize();
}

}  // namespace qlt::Initializer

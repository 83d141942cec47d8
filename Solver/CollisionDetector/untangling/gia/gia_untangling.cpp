/*
 * Gives each host EF pair a direction and a stiffness from the region key lists, then, on request,
 * adds the pairs' terms to the host system. The per-pair loops run in parallel because an
 * iteration writes only its own pair; the BIBI override between them is serial and replaces the
 * directions of whole contours without touching stiffness. The last loop gives stiffness 0 to
 * pairs without a usable direction, the mark by which ICM assembly and product skip them.
 */
#include "Solver/CollisionDetector/untangling/gia/gia_untangling.h"

#include <array>

#include "Solver/CollisionDetector/untangling/icm/icm_untangling.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt::gia {
namespace {

using tavra::float3;

constexpr uint32_t mask = icm::vertex_id_mask;

float3 direction_of(const CollisionPair::EfPair& pair) { return {pair.gradient[0], pair.gradient[1], pair.gradient[2]}; }

// weights[0] belongs to indices[0]: t = 0.25 takes three quarters of indices[1] and one quarter of
// indices[0].
float3 edge_point(const CollisionPair::EfPair& pair, const std::vector<float3>& x) {
    const float t = pair.weights[0];
    return x[pair.indices[1] & mask] * (1.0f - t) + x[pair.indices[0] & mask] * t;
}

// The vector of a BIBI contour from the edge point of its side-0 boundary
// pair to that of its side-1 pair (P and Q per the sides of the two).
float3 bibi_vector(const CollisionPair::EfPair& p, const CollisionPair::EfPair& q, const std::vector<float3>& x) {
    const float3 d = edge_point(p, x) - edge_point(q, x);
    const float d2 = tavra::dot(d, d);
    // Written as a negation so that NaN also yields zero. Points within 1e-6 of each other count
    // as coincident, and the zero vector later drops the contour's pairs.
    if (!(d2 > 1e-12f) || d2 > std::numeric_limits<float>::max()) return {0.0f, 0.0f, 0.0f};
    const float l = std::sqrt(d2);
    // The length is the gap plus 0.001, capped at 0.002: a gap of 0.0005 gives 0.0015, a gap of
    // 0.01 gives 0.002.
    return d * (std::min(l + 0.001f, 0.002f) / l);
}

}  // namespace

void pair_response(CollisionPair::EfPair& pair, tavra::uint2 key, uint32_t contour, uint32_t side,
                   const std::vector<uint32_t>& vert_csr, const std::vector<uint32_t>& face_csr,
                   const MeshData<std::vector>& mesh, const std::vector<float3>& x) {
    // Contour 3, side 1 gives own = 7 and other = 6.
    const uint32_t own = 2 * contour + side, other = 2 * contour + (1 - side);
    std::array<uint32_t, 5> ids{};
    for (int i = 0; i < 5; i++) ids[i] = pair.indices[i] & mask;
    float3 a{0.0f, 0.0f, 0.0f};
    if (has_region_key(face_csr, key.y, other)) {
        const float3 A = x[ids[2]], B = x[ids[3]], C = x[ids[4]];
        if (has_region_key(vert_csr, ids[0], own)) a = a + point_triangle_push(x[ids[0]], A, B, C);
        if (has_region_key(vert_csr, ids[1], own)) a = a + point_triangle_push(x[ids[1]], A, B, C);
    }
    const float t = pair.weights[0];
    // A crossing exactly at an edge end is dropped. Stiffness 0 keeps it out even if the BIBI
    // override later writes a direction.
    if (t == 1.0f || t == 0.0f) {
        pair.gradient = {0.0f, 0.0f, 0.0f};
        pair.stiffness = 0.0f;
        return;
    }
    pair.set_gradient(a);
    pair.stiffness = 0.5f * (mesh.sa_edge_area[key.x] + mesh.sa_face_area[key.y]) * 1e6f;
}

void host_resolve_GIA(CollisionData<std::vector>& collision, const UntanglingData<std::vector>& u,
                      const MeshData<std::vector>& mesh, SimulationData<std::vector>& sim, bool assemble) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    auto& pairs = collision.narrow_phase_list_ef;
    const auto& keys = collision.narrow_phase_list_ef_indices;
    const auto& side = u.ef_pair_mesh_index;
    const std::vector<float3>& x = sim.sa_x;
    CpuParallel::parallel_for(0, n, [&](uint32_t i) {
        pair_response(pairs[i], keys[i], u.ef_pair_contour_index[i], side[i], u.vert_region_indices_csr,
                      u.face_region_indices_csr, mesh, x);
    });

    for (size_t c = 0; c < u.contour_infos.size(); c++) {
        const ContourInfo& info = u.contour_infos[c];
        if (info.type != ContourType::BIBI || info.boundary_pairs.size() != 2) continue;
        uint32_t p = info.boundary_pairs[1], q = info.boundary_pairs[0];
        // After this, p is the side-1 pair and q the side-0 pair whenever the two sides differ, so
        // g points from side 0 to side 1.
        if (side[q] == 1 && side[p] == 0) std::swap(p, q);
        const float3 g = bibi_vector(pairs[p], pairs[q], x);
        for (uint32_t m : u.intersection_contours[c]) pairs[m].set_gradient(side[m] != 0 ? g : g * -1.0f);
    }

    // The pair fields in parallel, then the per-vertex sums in pair order.
    CpuParallel::parallel_for(0, n, [&](uint32_t i) {
        CollisionPair::EfPair& pair = pairs[i];
        const float3 g = direction_of(pair);
        const float g2 = tavra::dot(g, g);
        std::array<uint32_t, 5> ids{};
        for (int j = 0; j < 5; j++) ids[j] = pair.indices[j] & mask;
        // NaN fails both comparisons, so a NaN or overflowing direction counts as missing and
        // drops the pair instead of stopping the run.
        const bool directed = g2 >= 1e-12f && g2 <= std::numeric_limits<float>::max();
        if (directed && !std::isfinite(pair.stiffness)) fatal("GIA-ICM gradient exists NAN");
        if (!directed || !icm::soft_pair(ids, sim.sa_vert_to_dof, sim.sa_cgB.size())) {
            pair.gradient = {0.0f, 1.0f, 0.0f};
            pair.stiffness = 0.0f;
        }
    });
    if (assemble) icm::host_assemble_ICM(collision, sim, -1.0f);
}

}  // namespace qlt::gia

namespace qlt {

void IntersectionResolver::host_resolve_GIA(const tavra::compute::Device&, tavra::compute::Stream&) {
    // A device system takes the terms from the uploaded pairs at the end of
    // the pass instead.
    gia::host_resolve_GIA(*host_collision_data, *host_untangling_data, *host_mesh_data, *host_sim_data,
                          !system_on_device);
}

}  // namespace qlt

/*
 * Computes contour-based directions for EF pairs and applies the pairs to the linear system, on
 * the host or through device kernels. Preparation writes a direction and a stiffness into each
 * pair; assembly then adds right-hand side and diagonal blocks, and the product adds the remaining
 * coupling between a pair's five vertices. Both read the same pair fields, so preparation must
 * come first, and both skip pairs of stiffness 0. The GIA response fills the same fields and
 * reuses assembly and product.
 */
#include "Solver/CollisionDetector/untangling/icm/icm_untangling.h"

#include <span>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/math.h"
#include "tavra/fiber/byte_spin_lock.h"

namespace qlt::icm {
namespace {

using tavra::float3;

constexpr uint32_t absent = 0xFFFFFFFFu;

std::array<uint32_t, 5> masked_ids(const CollisionPair::EfPair& pair) {
    std::array<uint32_t, 5> ids{};
    for (int i = 0; i < 5; i++) ids[i] = pair.indices[i] & vertex_id_mask;
    return ids;
}

float3 gradient_of(const CollisionPair::EfPair& pair) {
    return {pair.gradient[0], pair.gradient[1], pair.gradient[2]};
}

}  // namespace

// True when all five vertices own their row in the system: the id is below num_dof and the map
// neither marks a rigid body nor redirects it. If vertex 9 maps to dof 7, the pair is refused; an
// id past the end of the map counts as its own dof.
bool soft_pair(const std::array<uint32_t, 5>& ids, const std::vector<VertexToDofMap>& vert_to_dof, size_t num_dof) {
    for (uint32_t v : ids) {
        if (v >= num_dof) return false;
        if (v < vert_to_dof.size() && (vert_to_dof[v].is_rigid_body() || vert_to_dof[v].dof_index() != v))
            return false;
    }
    return true;
}

// Sums, over the faces at the edge, the direction c of the line where that face's plane meets the
// plane of the pair's face, plus a correction along the normal n.
void pair_direction_and_stiffness(CollisionPair::EfPair& pair, tavra::uint2 key, const MeshData<std::vector>& mesh,
                                  const std::vector<float3>& x) {
    const tavra::uint2 edge = mesh.sa_edges[key.x];
    const tavra::uint3 face = mesh.sa_faces[key.y];
    const uint32_t a = edge.x, b = edge.y;
    float3 n = tavra::cross(x[face.y] - x[face.x], x[face.z] - x[face.x]);
    if (tavra::length(n) > 1e-8f) n = tavra::normalize(n);
    float3 A{0.0f, 0.0f, 0.0f}, B{0.0f, 0.0f, 0.0f};
    const float3 dE = x[b] - x[a];
    const float w = tavra::dot(dE, n);
    // w divides the normal term, so an edge nearly parallel to the face is skipped and its own
    // direction stays zero. An accumulated contour direction can still replace it in
    // host_prepare_ICM_pairs.
    if (std::abs(w) >= 1e-8f) {
        for (uint32_t g : mesh.edge_adj_faces[key.x]) {
            if (g == absent) continue;
            const tavra::uint3 gv = mesh.sa_faces[g];
            float3 m = tavra::cross(x[gv.y] - x[gv.x], x[gv.z] - x[gv.x]);
            if (!(tavra::length(m) > 1e-8f)) continue;
            m = tavra::normalize(m);
            float3 c = tavra::cross(n, m);
            if (!(tavra::length(c) > 1e-8f)) continue;
            c = tavra::normalize(c);
            // The vertex after a in the winding of face g. For face (4, 7, 9) and a = 7 it is 9,
            // so edge (7, 9) follows the winding and (7, 4) runs against it.
            const uint32_t next = a == gv.x ? gv.y : (a == gv.y ? gv.z : gv.x);
            // The edge lies in face g, so the dot of m and dE is near zero and s is roughly -w.
            // Reversing the edge, or the winding of either face, flips signs in matching places
            // and leaves the final c the same; changing one of these sign tests alone breaks that.
            float s = tavra::dot(n, m) * tavra::dot(m, dE) - w;
            if (b != next) s = -s;
            if (s < 0.0f) c = c * -1.0f;
            A = A + c;
            B = B - n * (2.0f * tavra::dot(c, dE) / w);
        }
    }
    const float t = pair.weights[0];
    // A crossing exactly at an edge end gets stiffness 0, which host_prepare_ICM_pairs does not
    // raise again, so the pair stays out even when its contour hands it a direction.
    if (t == 1.0f || t == 0.0f) {
        pair.gradient = {0.0f, 0.0f, 0.0f};
        pair.stiffness = 0.0f;
        return;
    }
    pair.set_gradient(saturated_direction(A + B));
    pair.stiffness = 0.5f * (mesh.sa_face_area[key.y] + mesh.sa_edge_area[key.x]) * 1e6f;
}

// Works in three steps: a direction per pair, their signed sum per contour, then sign and validity
// for each pair. Each pair's contour index must name a non-empty contour, since front() is read
// unchecked.
void host_prepare_ICM_pairs(CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                            const MeshData<std::vector>& mesh, const SimulationData<std::vector>& sim,
                            bool accumulate_correction) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    auto& pairs = collision.narrow_phase_list_ef;
    const auto& keys = collision.narrow_phase_list_ef_indices;
    CpuParallel::parallel_for(0, n, [&](uint32_t i) { pair_direction_and_stiffness(pairs[i], keys[i], mesh, sim.sa_x); });

    const auto& contours = untangling.intersection_contours;
    const auto& contour_of = untangling.ef_pair_contour_index;
    const auto& side = untangling.ef_pair_mesh_index;
    std::vector<float3> contour_direction(contours.size(), float3{0.0f, 0.0f, 0.0f});
    for (size_t c = 0; c < contours.size(); c++) {
        float3 g{0.0f, 0.0f, 0.0f};
        for (uint32_t p : contours[c]) {
            // The contour's first pair sets the reference side. With sides 0, 0, 1 the sum is g0 +
            // g1 - g2.
            const uint32_t q = contours[contour_of[p]].front();
            g = side[p] == side[q] ? g + gradient_of(pairs[p]) : g - gradient_of(pairs[p]);
        }
        contour_direction[c] = saturated_direction(g);
    }

    CpuParallel::parallel_for(0, n, [&](uint32_t p) {
        CollisionPair::EfPair& pair = pairs[p];
        const uint32_t c = contour_of[p];
        const uint32_t q = contours[c].front();
        if (accumulate_correction) pair.set_gradient(contour_direction[c]);
        // In accumulated mode, pairs on the reference side keep the contour direction and those on
        // the other side get its opposite.
        if (side[q] != side[p]) pair.set_gradient(gradient_of(pair) * -1.0f);
        const float3 d = gradient_of(pair);
        // Directions shorter than 1e-6 count as missing. NaN does not satisfy this comparison and,
        // for a soft pair, goes on to the fatal check below.
        if (tavra::dot(d, d) < 1e-12f || !soft_pair(masked_ids(pair), sim.sa_vert_to_dof, sim.sa_cgB.size())) {
            pair.gradient = {0.0f, 1.0f, 0.0f};
            pair.stiffness = 0.0f;
            return;
        }
        const float3 nrm = tavra::normalize(d);
        if (std::isnan(nrm.x) || std::isnan(nrm.y) || std::isnan(nrm.z) || std::isnan(pair.stiffness))
            fatal("ICM gradient exists NAN");
    });
}

// rhs_sign scales only the right-hand side, 1 for ICM and -1 for GIA; the diagonal is added as it
// is. The loop is serial because pairs share vertices. Skipping stiffness 0 also matters for
// indexing, since excluded pairs may hold ids past the end of sa_cgB.
void host_assemble_ICM(const CollisionData<std::vector>& collision, SimulationData<std::vector>& sim,
                       float rhs_sign) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    for (uint32_t p = 0; p < n; p++) {
        const CollisionPair::EfPair& pair = collision.narrow_phase_list_ef[p];
        if (pair.stiffness == 0.0f) continue;
        const std::array<VertexTerms, 5> t = pair_system_terms(pair);
        for (int i = 0; i < 5; i++) {
            const uint32_t v = pair.indices[i] & vertex_id_mask;
            sim.sa_cgB[v] = sim.sa_cgB[v] + t[i].rhs * rhs_sign;
            for (int col = 0; col < 3; col++) sim.sa_cgA_diag[v][col] = sim.sa_cgA_diag[v][col] + t[i].diag[col];
        }
    }
}

void host_resolve_ICM(CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                      const MeshData<std::vector>& mesh, SimulationData<std::vector>& sim,
                      bool accumulate_correction) {
    host_prepare_ICM_pairs(collision, untangling, mesh, sim, accumulate_correction);
    host_assemble_ICM(collision, sim, 1.0f);
}

// Adds the off-diagonal part of the product to y without clearing it; the diagonal blocks already
// sit in sa_cgA_diag. x and y must be different vectors, because x is still read while rows are
// written.
void host_spmv_ICM(const CollisionData<std::vector>& collision, UntanglingData<std::vector>& untangling,
                   const std::vector<float3>& x, std::vector<float3>& y, bool serial) {
    const uint32_t n = collision.narrow_phase_collision_count[1];
    const auto rows = [&](uint32_t p) {
        const CollisionPair::EfPair& pair = collision.narrow_phase_list_ef[p];
        return pair.stiffness == 0.0f ? std::array<float3, 5>{}
                                      : offdiag_rows(pair, [&](uint32_t v) { return x[v]; });
    };
    const auto vertex = [&](uint32_t p, int r) { return collision.narrow_phase_list_ef[p].indices[r] & vertex_id_mask; };
    // A fixed order of float additions makes the result repeatable, which the locked version below
    // cannot promise.
    if (serial) {
        for (uint32_t p = 0; p < n; p++) {
            if (collision.narrow_phase_list_ef[p].stiffness == 0.0f) continue;
            const std::array<float3, 5> z = rows(p);
            for (int r = 0; r < 5; r++) y[vertex(p, r)] = y[vertex(p, r)] + z[r];
        }
        return;
    }
    std::span<uint32_t> locks(untangling.vertex_locks);
    CpuParallel::parallel_for(0, n, [&](uint32_t p) {
        if (collision.narrow_phase_list_ef[p].stiffness == 0.0f) return;
        const std::array<float3, 5> z = rows(p);
        for (int r = 0; r < 5; r++) {
            const uint32_t v = vertex(p, r);
            // Each lock covers one row and is released before the next is taken, so a thread
            // holding one never waits for another and no deadlock arises.
            auto lock = tavra::fiber::ByteSpinLock::in_words(locks, v);
            std::lock_guard guard(lock);
            y[v] = y[v] + z[r];
        }
    });
}

SpmvShader compile_spmv_shader(const tavra::compute::Device& device, tavra::compute::ShaderOption option) {
    option.name = "icm_spmv";
    return device.compile(
        tavra::compute::Kernel1D{[](uint32_t i, tavra::compute::BufferView<const CollisionPair::EfPair> pairs,
                                    tavra::compute::BufferView<const float3> x, tavra::compute::BufferView<float3> y) {
            const CollisionPair::EfPair pair = pairs[i];
            // Left-out pairs may touch body vertices, which are no rows of y.
            if (pair.stiffness == 0.0f) return;
            const std::array<float3, 5> z = offdiag_rows(pair, [&](uint32_t v) { return x[v]; });
            for (int r = 0; r < 5; r++) {
                const uint32_t v = pair.indices[r] & vertex_id_mask;
                // Pairs run at the same time and share vertices, so a plain addition would lose
                // updates. The order of the atomic additions is not fixed.
                for (int c = 0; c < 3; c++) tavra::compute::atomic_fetch_add(y[v][c], z[r][c]);
            }
        }},
        option);
}

AssembleShader compile_assemble_shader(const tavra::compute::Device& device, tavra::compute::ShaderOption option) {
    option.name = "icm_assemble";
    return device.compile(
        tavra::compute::Kernel1D{[](uint32_t i, tavra::compute::BufferView<const CollisionPair::EfPair> pairs,
                                    tavra::compute::BufferView<float3> rhs,
                                    tavra::compute::BufferView<tavra::float3x3> diag, float rhs_sign) {
            const CollisionPair::EfPair pair = pairs[i];
            if (pair.stiffness == 0.0f) return;
            const std::array<VertexTerms, 5> t = pair_system_terms(pair);
            for (int r = 0; r < 5; r++) {
                const uint32_t v = pair.indices[r] & vertex_id_mask;
                for (int c = 0; c < 3; c++) tavra::compute::atomic_fetch_add(rhs[v][c], rhs_sign * t[r].rhs[c]);
                for (int col = 0; col < 3; col++)
                    for (int c = 0; c < 3; c++) tavra::compute::atomic_fetch_add(diag[v][col][c], t[r].diag[col][c]);
            }
        }},
        option);
}

void device_assemble_ICM(tavra::compute::Stream& stream, const AssembleShader& shader,
                         tavra::compute::BufferView<const CollisionPair::EfPair> pairs, uint32_t n,
                         tavra::compute::BufferView<float3> rhs, tavra::compute::BufferView<tavra::float3x3> diag,
                         float rhs_sign) {
    if (n == 0) return;
    stream << shader(pairs, rhs, diag, rhs_sign).dispatch(n);
}

void device_spmv_ICM(tavra::compute::Stream& stream, const SpmvShader& shader,
                     tavra::compute::BufferView<const CollisionPair::EfPair> pairs, uint32_t n,
                     tavra::compute::BufferView<const float3> x, tavra::compute::BufferView<float3> y) {
    if (n == 0) return;
    stream << shader(pairs, x, y).dispatch(n);
}

}  // namespace qlt::icm

namespace qlt {
namespace {

// GIA alone is not enough: without GIA_use_EF_response its pass skips the response that writes
// direction and stiffness into the pairs, so the product would read unprepared fields.
bool untangling_product_wanted() {
    const SceneParams& params = *get_scene_params();
    return params.use_untangling_ICM || (params.use_untangling_GIA && params.GIA_use_EF_response);
}

}  // namespace

void IntersectionResolver::host_resolve_ICM(const tavra::compute::Device&, tavra::compute::Stream&) {
    const bool accumulate = get_scene_params()->accumulate_ICM_correction;
    // A device system takes the terms from the uploaded pairs at the end of
    // the pass instead.
    if (system_on_device)
        icm::host_prepare_ICM_pairs(*host_collision_data, *host_untangling_data, *host_mesh_data, *host_sim_data,
                                    accumulate);
    else
        icm::host_resolve_ICM(*host_collision_data, *host_untangling_data, *host_mesh_data, *host_sim_data,
                              accumulate);
}

void IntersectionResolver::host_spmv(tavra::compute::Stream&, const std::vector<tavra::float3>& x,
                                     std::vector<tavra::float3>& y) {
    // The deterministic step adds the pairs in their order.
    if (untangling_product_wanted())
        icm::host_spmv_ICM(*host_collision_data, *host_untangling_data, x, y, get_scene_params()->consistent_solve);
}

void IntersectionResolver::device_spmv(tavra::compute::Stream& stream, BufferView<const tavra::float3> x,
                                       BufferView<tavra::float3> y) {
    if (!untangling_product_wanted()) return;
    // The count comes from the host copy and the pairs from the device buffer, so both must belong
    // to the same pass.
    const uint32_t n = host_collision_data->narrow_phase_collision_count[1];
    icm::device_spmv_ICM(stream, icm_spmv_shader, collision_data->narrow_phase_list_ef.view(0, n), n, x, y);
}

}  // namespace qlt

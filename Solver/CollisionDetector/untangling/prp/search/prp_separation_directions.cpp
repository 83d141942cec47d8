/*
 * Turns one contour's points and boundary vertices into a list of unit directions to try for
 * separating its two sides. The contour's weighted mean is the reference point: one scatter matrix
 * gathers both sides' boundary vertices about it, and the eigenvectors of that matrix give the
 * first directions. Offsets from the side centroids and the mesh centroid to that mean supply the
 * rest. Degenerate input is replaced by fixed axes instead of being passed on, except an empty
 * point list or mismatched weights, which are fatal. The functions keep no state between calls.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_separation_directions.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "Solver/Core/errors.h"

namespace qlt {

namespace {

using tavra::float3;

float3 column(const Eigen::Matrix3f& m, int k) { return float3{m(0, k), m(1, k), m(2, k)}; }

Eigen::Matrix3f fallback_basis() {
    Eigen::Matrix3f b;
    b << 0, 1, 0,  //
        1, 0, 0,   //
        0, 0, 1;
    return b;
}

bool all_finite(const Eigen::Matrix3f& m) { return m.allFinite(); }

// Has no guard against a zero length, so callers test is_usable_direction first.
float3 unit(const float3& d) { return d * (1.0f / std::sqrt(tavra::dot(d, d))); }

// Adds the outer product w d d^T, which raises the trace by w times the squared length of d. The
// trace is thus the total weighted squared spread, which the callers compare with 1e-10.
void add_scatter(Eigen::Matrix3f& m, const float3& d, float w) {
    const Eigen::Vector3f v(d.x, d.y, d.z);
    m += w * (v * v.transpose());
}

float vertex_weight(const MeshData<std::vector>* mesh, uint32_t v) { return std::max(mesh->sa_vert_area[v], 1e-8f); }

}  // namespace

bool is_usable_direction(const float3& d) {
    return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z) && tavra::dot(d, d) > 1e-12f;
}

void append_normalized_direction(std::vector<float3>& list, const float3& d) {
    if (!is_usable_direction(d)) return;
    const float3 u = unit(d);
    list.push_back(u);
    list.push_back(-u);
}

float3 get_weighted_mean(const std::vector<float3>& values, const std::vector<float>& weights) {
    if (values.empty()) fatal("get_weighted_mean requires at least one value.");
    float3 plain{0.0f, 0.0f, 0.0f};
    const auto plain_mean = [&] {
        for (const float3& v : values) plain = plain + v;
        return plain * (1.0f / float(values.size()));
    };
    if (weights.empty()) return plain_mean();
    if (weights.size() != values.size())
        fatal("get_weighted_mean value count {} != weight count {}.", values.size(), weights.size());
    float total = 0.0f;
    float3 sum{0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < values.size(); i++) {
        total += weights[i];
        sum = sum + values[i] * weights[i];
    }
    if (total == 0.0f) return plain_mean();
    return sum * (1.0f / total);
}

bool eigen_decomposition_symmetric(const Eigen::Matrix3f& matrix, Eigen::Matrix3f& eigenvectors,
                                   Eigen::Vector3f& eigenvalues) {
    const auto fallback = [&] {
        eigenvectors.setIdentity();
        eigenvalues.setZero();
        return false;
    };
    // Tested before the solver runs, so bad input takes the fallback without a warning.
    if (!all_finite(matrix)) return fallback();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.computeDirect(matrix, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        tavra::log_warning("Eigen decomposition failed (status={}), falling back to identity.", int(solver.info()));
        std::cout << "Input matrix S:\n" << matrix << "\n";
        return fallback();
    }
    eigenvectors = solver.eigenvectors();
    eigenvalues = solver.eigenvalues();
    return true;
}

Eigen::Matrix3f compute_all_eigenvectors(const Eigen::Matrix3f& m) {
    const Eigen::Matrix3f basis = fallback_basis();
    // The finite test comes first because comparisons with NaN are false and would let it through.
    // The norm test still catches small, even spreads: a diagonal of three 4e-11 has trace 1.2e-10
    // and passes, but its squared norm of 4.8e-21 is below 1e-20.
    if (!all_finite(m) || m.trace() < 1e-10f || m.squaredNorm() < 1e-20f) return basis;
    Eigen::Matrix3f vectors;
    Eigen::Vector3f values;
    if (!eigen_decomposition_symmetric(m, vectors, values)) return basis;
    Eigen::Matrix3f out;
    for (int k = 0; k < 3; k++) {
        const float n2 = vectors.col(k).squaredNorm();
        out.col(k) = n2 > 1e-12f ? Eigen::Vector3f(vectors.col(k) / std::sqrt(n2)) : Eigen::Vector3f(basis.col(k));
    }
    return out;
}

float3 compute_inner_lda_direction(const std::vector<float3>& points, const std::vector<float>& weights) {
    if (points.empty()) fatal("Cannot compute LDA direction with zero points.");
    const float3 mean = get_weighted_mean(points, weights);
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (size_t i = 0; i < points.size(); i++) add_scatter(scatter, points[i] - mean, weights.empty() ? 1.0f : weights[i]);
    const float3 up{0.0f, 1.0f, 0.0f};
    if (!all_finite(scatter) || scatter.trace() < 1e-10f) return up;
    Eigen::Matrix3f vectors;
    Eigen::Vector3f values;
    if (!eigen_decomposition_symmetric(scatter, vectors, values)) return up;
    // Column 0 belongs to the smallest eigenvalue. Points spread over the xz plane have no
    // variance along y, so the result is (0, 1, 0) or its opposite.
    const float3 v = column(vectors, 0);
    if (tavra::dot(v, v) < 1e-12f) return up;
    return v * (1.0f / tavra::length(v));
}

PrpMeshCentroid prp_mesh_weighted_centroid(const SimulationData<std::vector>* sim, const MeshData<std::vector>* mesh) {
    PrpMeshCentroid out;
    if (mesh->num_verts == 0) return out;
    float total = 0.0f;
    float3 sum{0.0f, 0.0f, 0.0f};
    for (uint32_t v = 0; v < mesh->num_verts; v++) {
        const float w = vertex_weight(mesh, v);
        total += w;
        sum = sum + sim->sa_x[v] * w;
    }
    out.usable = total > 1e-8f;
    // When the weights sum too low, position is not computed, so callers must check usable before
    // reading it.
    if (out.usable) out.position = sum * (1.0f / total);
    return out;
}

std::vector<float3> get_raycasting_direction(const std::vector<float3>& points, const std::vector<float>& weights,
                                             const std::array<std::vector<uint32_t>, 2>& boundary_verts,
                                             const SimulationData<std::vector>* sim, const MeshData<std::vector>* mesh) {
    return get_raycasting_direction(points, weights, boundary_verts, sim, mesh, prp_mesh_weighted_centroid(sim, mesh));
}

std::vector<float3> get_raycasting_direction(const std::vector<float3>& points, const std::vector<float>& weights,
                                             const std::array<std::vector<uint32_t>, 2>& boundary_verts,
                                             const SimulationData<std::vector>* sim, const MeshData<std::vector>* mesh,
                                             const PrpMeshCentroid& mesh_centroid) {
    const float3 c = get_weighted_mean(points, weights);
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    float3 side_centroid[2];
    for (uint32_t s = 0; s < 2; s++) {
        float total = 0.0f;
        float3 sum{0.0f, 0.0f, 0.0f};
        for (const uint32_t v : boundary_verts[s]) {
            const float3 x = sim->sa_x[v];
            const float w = vertex_weight(mesh, v);
            sum = sum + x * w;
            total += w;
            // Both sides add to the same matrix and measure from c, not from their own centroids,
            // so a side's offset from the contour shapes the axes as well.
            add_scatter(scatter, x - c, w);
        }
        // A side without vertices, or with a single one at the 1e-8 weight floor, does not exceed
        // the threshold. Its centroid becomes c, which makes the offset below zero and selects the
        // axis fallback.
        side_centroid[s] = total > 1e-8f ? sum * (1.0f / total) : c;
    }
    const float3 least_spread = compute_inner_lda_direction(points, weights);
    const Eigen::Matrix3f axes = compute_all_eigenvectors(scatter);

    std::vector<float3> dirs;
    // Three axes with opposites make 6, the two sides add 1 each and the mesh centroid adds 2, so
    // 10 is the maximum.
    dirs.reserve(10);
    for (int k = 0; k < 3; k++) append_normalized_direction(dirs, column(axes, k));
    for (uint32_t s = 0; s < 2; s++) {
        float3 d = c - side_centroid[s];
        // Side 0 takes the middle axis and side 1 the axis of largest variance, repeating entries
        // 2 and 4. This keeps the side directions at indices 6 and 7 even when a centroid
        // coincides with c.
        if (!is_usable_direction(d)) d = column(axes, int(s) + 1);
        if (is_usable_direction(d)) dirs.push_back(unit(d));
    }
    // Adds nothing when the mesh centroid coincides with c, so a usable centroid can still leave
    // eight directions.
    if (mesh_centroid.usable) append_normalized_direction(dirs, c - mesh_centroid.position);
    if (dirs.empty()) append_normalized_direction(dirs, least_spread);
    return dirs;
}

}  // namespace qlt

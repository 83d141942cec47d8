#pragma once
// Candidate separation directions of a PRP contour, one combo each: the
// principal axes of both sides' boundary vertices about the contour centre
// (smallest variance first, each with its opposite), the direction from each
// side's centroid to the centre, the direction from the mesh's centroid to
// the centre with its opposite, and, when nothing else is usable, the normal
// of the plane that fits the contour points best. Every direction has unit
// length. Vertex weights are max(rest area, 1e-8); positions are current ones.
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "tavra/core/vector.h"

namespace qlt {

// Finite components and a squared length above 1e-12.
bool is_usable_direction(const tavra::float3& d);

// d scaled to unit length and then its opposite, when d is usable.
void append_normalized_direction(std::vector<tavra::float3>& list, const tavra::float3& d);

// Weighted mean in list order; the plain mean without weights or when they sum
// to exactly 0. No values, or a weight list of another length, is fatal.
tavra::float3 get_weighted_mean(const std::vector<tavra::float3>& values, const std::vector<float>& weights);

// Eigenvectors (columns, ascending eigenvalues) and eigenvalues of a symmetric
// matrix by the closed-form solver; the identity and zeros, and false, for a
// matrix with a non-finite entry or when the solver fails (then with a warning
// and the matrix on standard output).
bool eigen_decomposition_symmetric(const Eigen::Matrix3f& matrix, Eigen::Matrix3f& eigenvectors,
                                   Eigen::Vector3f& eigenvalues);

// Unit eigenvector columns of a symmetric matrix, ascending eigenvalues. The
// fallback basis (0, 1, 0), (1, 0, 0), (0, 0, 1) stands in for a matrix that
// is not finite or nearly zero, or whose decomposition fails, and for a
// vanishing column its own column.
Eigen::Matrix3f compute_all_eigenvectors(const Eigen::Matrix3f& matrix);

// Unit direction of least weighted spread of the points (the eigen solver's
// sign); (0, 1, 0) when they do not spread. No points is fatal.
tavra::float3 compute_inner_lda_direction(const std::vector<tavra::float3>& points, const std::vector<float>& weights);

// The weighted centroid of every mesh vertex, and whether it is usable (the
// mesh has vertices and their weights sum above 1e-8).
struct PrpMeshCentroid {
    bool usable = false;
    tavra::float3 position;
};
PrpMeshCentroid prp_mesh_weighted_centroid(const SimulationData<std::vector>* sim, const MeshData<std::vector>* mesh);

// The directions of a contour with intersection points `points` weighted by
// their curve lengths, in the order above: ten, or eight without a usable
// global direction. The centroid form takes the mesh centroid computed once
// per pass.
std::vector<tavra::float3> get_raycasting_direction(const std::vector<tavra::float3>& points,
                                                    const std::vector<float>& weights,
                                                    const std::array<std::vector<uint32_t>, 2>& boundary_verts,
                                                    const SimulationData<std::vector>* sim,
                                                    const MeshData<std::vector>* mesh);
std::vector<tavra::float3> get_raycasting_direction(const std::vector<tavra::float3>& points,
                                                    const std::vector<float>& weights,
                                                    const std::array<std::vector<uint32_t>, 2>& boundary_verts,
                                                    const SimulationData<std::vector>* sim,
                                                    const MeshData<std::vector>* mesh,
                                                    const PrpMeshCentroid& mesh_centroid);

}  // namespace qlt

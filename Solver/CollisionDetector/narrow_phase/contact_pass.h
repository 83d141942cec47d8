#pragma once
// The contact pass of one Newton iteration and the CCD bound of its line
// search, in the order the stepper runs them: broad phase over the face and
// edge trees, count download with growth and rerun, proximity queries with
// the same retry, the friction-count snapshot, adjacency and triplet layout;
// then either the device assembly or the CCD queries.
//
// Broad-phase margins: a leaf box grows by its first vertex's offset + d_hat/2
// and a query box by the query vertex's offset + d_hat/2, so two boxes meet
// whenever the proximity range of the pair (summed offsets plus mean d_hat)
// is reached, whichever side carries the larger d_hat.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"

namespace qlt {

// What the untangling stage adds to the pass. The stepper hands the
// resolver in through this interface, so the contact layer never reaches up
// into the untangling layer.
class ContactPassUntangling {
public:
    // After each round's contact queries: the edge-face intersection query
    // over the broad phase's EF candidates, appending past the capacity so
    // the round's count check catches an overflow.
    virtual void ef_dcd_intersection_query(tavra::compute::Stream& stream,
                                           tavra::compute::BufferView<const tavra::float3> positions,
                                           tavra::compute::BufferView<const tavra::uint2> edges,
                                           tavra::compute::BufferView<const tavra::uint3> faces,
                                           tavra::compute::BufferView<const VertexProperty> vertex_properties,
                                           tavra::compute::BufferView<const float> vertex_d_hat) = 0;
    // Between the CCD bound's broad phase and its queries: marks the
    // candidates the queries skip.
    virtual void filter_broad_phase_pairs(tavra::compute::Stream& stream) = 0;

protected:
    ~ContactPassUntangling() = default;
};

// Views of the records one pass reads; all per vertex unless stated.
struct ContactSceneViews {
    template <typename T>
    using CView = tavra::compute::BufferView<const T>;

    CView<tavra::float3> positions;             // current positions
    CView<tavra::float3> step_start_positions;  // at the start of the time step (friction reference)
    CView<tavra::float3> rest_positions;        // body-frame rest positions (affine weights)
    CView<tavra::uint3> faces;                  // per face
    CView<tavra::uint2> edges;                  // per edge
    CView<float> vert_areas;
    CView<float> edge_areas;  // per edge
    CView<float> face_areas;  // per face
    tavra::compute::BufferView<VertexProperty> properties;
    CView<VertexToDofMap> vert_to_dof;
    CView<uint32_t> vert_affine_body;  // 0xFFFFFFFF for soft vertices
    CView<float> d_hat;
    CView<float> offsets;
    CView<float> friction_mu;
    uint32_t num_verts_soft = 0;
};

class BroadPhaseMargins {
public:
    // From the per-vertex d_hat and offsets of the simulation record.
    void build(const tavra::compute::Device& device, tavra::compute::Stream& stream, const std::vector<float>& d_hat,
               const std::vector<float>& offsets);
    tavra::compute::BufferView<const float> leaf_thickness() const { return leaf_thickness_.view(); }
    tavra::compute::BufferView<const float> query_d_hat() const { return query_d_hat_.view(); }

private:
    tavra::compute::Buffer<float> leaf_thickness_;  // per vertex: offset + d_hat / 2
    tavra::compute::Buffer<float> query_d_hat_;     // per vertex: d_hat / 2
    std::vector<float> host_;
};

// Creates the device buffers of the collision record that the contact stage
// uses (lists at the given capacity, per-DOF buffers at num_dof) and sizes
// the host mirrors; vert_scratch, per vertex and used by the untangling
// stage, is left to its owner.
void allocate_collision_buffers(const tavra::compute::Device& device, CollisionData<tavra::compute::Buffer>& record,
                                CollisionData<std::vector>& host, uint32_t num_dof, uint32_t initial_capacity);

// Per time step: the trees' topology over the positions.
void build_contact_trees(tavra::compute::Stream& stream, LBVH& face_tree, LBVH& edge_tree,
                         tavra::compute::BufferView<const tavra::float3> positions,
                         tavra::compute::BufferView<const tavra::uint3> faces,
                         tavra::compute::BufferView<const tavra::uint2> edges);

// Growth rounds after which a count that still does not fit is fatal.
inline constexpr uint32_t max_resize_rounds = 10;

// Counter resets through the pair lists (everything before the untangling
// pass and the evaluation). With the untangling stage (untangling on) the broad phase
// adds every edge against the face tree and the narrow phase adds the
// edge-face intersection query, under the same growth and retry. Fatal when
// a count still does not fit after max_resize_rounds growths, or when a tree
// is broken. With swept_candidates, the broad phase is left out and the
// narrow phase reads the lists as the last CCD sweep left them: the caller
// vouches that every vertex lies on its segment of that sweep, whose boxes,
// grown as the proximity boxes are, then hold every proximity candidate
// (never with untangling, whose filter marks the lists).
void detect_contact_pairs(tavra::compute::Device& device, tavra::compute::Stream& stream,
                          NarrowPhasesDetector& detector, LBVH& face_tree, LBVH& edge_tree,
                          const BroadPhaseMargins& margins, const ContactSceneViews& scene, float kappa,
                          ContactPassUntangling* untangling, bool swept_candidates = false);

// The device evaluation: the triplet layout of every pair in the list (the
// untangling responses included), friction, per-pair gradient and Hessian,
// triplets.
void assemble_contacts_on_device(tavra::compute::Device& device, tavra::compute::Stream& stream,
                                 NarrowPhasesDetector& detector, const ContactSceneViews& scene,
                                 tavra::compute::BufferView<tavra::float3> rhs,
                                 tavra::compute::BufferView<tavra::float3x3> diag);

// The line search's CCD bound from scene.positions (the iteration start) to
// end_positions: fills the toi buffer with 1, runs the swept broad phase with
// growth and the continuous queries, and downloads the toi buffer; `global`
// as for the queries. With an untangling filter, the candidates it marks
// (penetrating vertices, opposite sides of an intersection contour) are
// skipped by the queries.
void bound_step_by_ccd(tavra::compute::Device& device, tavra::compute::Stream& stream,
                       NarrowPhasesDetector& detector, LBVH& face_tree, LBVH& edge_tree,
                       const BroadPhaseMargins& margins, const ContactSceneViews& scene,
                       tavra::compute::BufferView<const tavra::float3> end_positions, bool global,
                       ContactPassUntangling* untangling_filter = nullptr);

// The candidates of the last bound_step_by_ccd bounded again, for a move to
// end_positions on which every vertex stays on its segment of that step: the
// swept lists hold every pair such a move can bring together. Fills the toi
// buffer with 1 first and downloads it after; the filter's marks still hold.
void bound_candidates_again(tavra::compute::Stream& stream, NarrowPhasesDetector& detector,
                            const ContactSceneViews& scene,
                            tavra::compute::BufferView<const tavra::float3> end_positions, bool global);

}  // namespace qlt

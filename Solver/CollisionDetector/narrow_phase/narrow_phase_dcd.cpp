// Proximity queries: vertex-face and edge-edge candidates within the contact
// range become pair records with their barrier stiffness.
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

using tavra::compute::atomic_fetch_add;
using tavra::compute::atomic_load;
using tavra::compute::Kernel1D;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using namespace narrow_detail;

namespace {

// Everything after the geometry and the range test: stiffness, the shell and
// non-finite counts, and the append.
void append_proximity_pair(const CollisionView& c, const float3& u, float d2, float area, float kappa, float t,
                           float r_d, uint32_t model, uint32_t capacity, const tavra::uint4& vertices, float a,
                           float b, uint32_t type, uint2 primitives, const char* non_finite_message) {
    // In every model but 0, a pair whose squared distance is at or below the minimum is dropped
    // here. The test is negated so that a NaN distance would take this branch too. Model 1 records
    // the dropped pair in the shell counter, and model 0 goes on to the stiffness even at zero
    // distance.
    auto& counts = c.narrow_phase_collision_count;
    if (model != 0 && !(d2 > contact::min_direction_distance_squared)) {
        // Touching within a tenth of a micrometre: no direction to push along.
        if (model == 1) atomic_fetch_add(counts[contact::count_slot_inside_shell], 1u);
        return;
    }
    const contact::DcdStiffness s = contact::dcd_pair_stiffness(d2, u, area, kappa, t, r_d, model);
    if (s.inside_shell) atomic_fetch_add(counts[contact::count_slot_inside_shell], 1u);
    // A non-finite stiffness is counted and dropped before a slot is taken, so it leaves no
    // unwritten hole in the pair list.
    if (!contact::is_finite(s.k1) || !contact::is_finite(s.k2)) {
        tavra::compute::device_report(non_finite_message);
        atomic_fetch_add(counts[contact::count_slot_non_finite], 1u);
        return;
    }
    // The add returns the old count, which gives each thread its own slot. The counter runs on
    // past capacity on purpose: with room for 4 and 6 pairs found, slots 0 to 3 are written, the
    // count ends at 6, and download_narrowphase_collision_count sees that the list is too short.
    const uint32_t slot = atomic_fetch_add(counts[contact::count_slot_pairs], 1u);
    if (slot >= capacity) return;
    CollisionPair::CollisionPairTemplate pair{};
    pair.indices = vertices;
    pair.normal = {s.n.x, s.n.y, s.n.z, area};
    // The last two entries locate the contact: w.x and w.y of the triangle for a vertex-face pair,
    // w.x and w.z, one from each edge, for an edge-edge pair.
    pair.coeffs = {s.k1, s.k2, a, b};
    pair.set_collision_type(type);
    c.narrow_phase_list[slot] = pair;
    // Record and primitive ids share one slot number, so both lists must have the same length and
    // be moved together.
    c.narrow_phase_list_indices[slot] = primitives;
}

}  // namespace

// Builds the two proximity kernels. Both run the cheap rejections first (candidate count, shared
// vertices, range, then property words) and leave stiffness and the append to
// append_proximity_pair. They write into one list through one counter, so vertex-face and
// edge-edge pairs may be mixed in it.
void NarrowPhasesDetector::compile_dcd(AsyncCompiler& compiler) {
    shader_vf_dcd = compiler.compile(Kernel1D{
        [](uint32_t tid, CollisionView c, CView<float3> x, CView<float> vert_area, CView<float> face_area,
           CView<uint3> faces, CView<VertexProperty> prop, CView<float> d_hat, CView<float> offset, float kappa,
           uint32_t model, uint32_t capacity, uint32_t first) {
            // The offset turns a chunk's thread number into a candidate number: with first = 1000,
            // thread 5 reads words 2010 and 2011.
            const uint32_t i = tid + first;
            // The dispatch size comes from the host's copy of the count; this check against the
            // device count keeps threads off entries beyond the current candidates.
            if (i >= atomic_load(c.broad_phase_collision_count[2])) return;
            // Swept candidates carry the CCD's bounded mark.
            const uint32_t v = c.broad_phase_list_vf[2 * i] & ~flag_bounded,
                           f = c.broad_phase_list_vf[2 * i + 1] & ~flag_bounded;
            const uint3 face = faces[f];
            // A vertex lies at distance zero from its own face, so such a candidate would look
            // like a contact.
            if ((face.x == v) | (face.y == v) | (face.z == v)) return;
            const float3 p = x[v], t0 = x[face.x], t1 = x[face.y], t2 = x[face.z];
            const float3 w = distance::point_triangle_distance_coeff_unclassified(p, t0, t1, t2);
            const float3 u = w.x * (p - t0) + w.y * (p - t1) + w.z * (p - t2);
            // The face is represented by its first vertex for both offset and d_hat. With offsets
            // of 0.001 each and d_hat of 0.01 and 0.02, t is 0.002, r_d is 0.015, and the pair is
            // kept below a distance of 0.017. The comparison is done on squares, which avoids a
            // root.
            const float d2 = tavra::dot(u, u), t = offset[v] + offset[face.x], r_d = 0.5f * (d_hat[v] + d_hat[face.x]);
            // Most candidates end at the range test, before the property words are read.
            if (!(d2 < (t + r_d) * (t + r_d))) return;
            if (contact::is_invalid_primitive_pair(std::array{prop[v]},
                                                   std::array{prop[face.x], prop[face.y], prop[face.z]}))
                return;
            append_proximity_pair(c, u, d2, contact::pair_area_weight(vert_area[v], face_area[f]), kappa, t, r_d, model, capacity,
                                  {v, face.x, face.y, face.z}, w.x, w.y, CollisionPair::PT, {v, f},
                                  "NaN/INF stiffness in DCD VF pair");
        }});
    shader_ee_dcd = compiler.compile(Kernel1D{
        [](uint32_t tid, CollisionView c, CView<float3> x, CView<float> edge_area, CView<uint2> edges,
           CView<VertexProperty> prop, CView<float> d_hat, CView<float> offset, float kappa, uint32_t model,
           uint32_t capacity, uint32_t first) {
            const uint32_t i = tid + first;
            if (i >= atomic_load(c.broad_phase_collision_count[3])) return;
            const uint32_t ia = c.broad_phase_list_ee[2 * i] & ~flag_bounded,
                           ib = c.broad_phase_list_ee[2 * i + 1] & ~flag_bounded;
            const uint2 ea = edges[ia], eb = edges[ib];
            // Edges with a common endpoint touch by construction and are no contact.
            if ((ea.y == eb.y) | (ea.x == eb.y) | (ea.y == eb.x) | (ea.x == eb.x)) return;
            const float3 a0 = x[ea.x], a1 = x[ea.y], b0 = x[eb.x], b1 = x[eb.y];
            const tavra::float4 w = distance::edge_edge_distance_coeff_unclassified(a0, a1, b0, b1);
            // The first two weights place a point on edge a and the last two on edge b, so u runs
            // from b to a, as it runs from face to vertex in the other kernel.
            const float3 u = (w.x * a0 + w.y * a1) - (w.z * b0 + w.w * b1);
            const float d2 = tavra::dot(u, u), t = offset[ea.x] + offset[eb.x];
            const float r_d = 0.5f * (d_hat[ea.x] + d_hat[eb.x]);
            if (!(d2 < (t + r_d) * (t + r_d))) return;
            if (contact::is_invalid_primitive_pair(std::array{prop[ea.x], prop[ea.y]},
                                                   std::array{prop[eb.x], prop[eb.y]}))
                return;
            append_proximity_pair(c, u, d2, contact::pair_area_weight(edge_area[ia], edge_area[ib]), kappa, t, r_d, model, capacity,
                                  {ea.x, ea.y, eb.x, eb.y}, w.x, w.z, CollisionPair::EE, {ia, ib},
                                  "NaN/INF stiffness in DCD EE pair");
        }});
}

void NarrowPhasesDetector::vf_dcd_query_repulsion(Stream& stream, CView<float3> positions, CView<float3>,
                                                  CView<float> vert_areas, CView<float> face_areas,
                                                  CView<uint3> faces, View<VertexProperty> properties,
                                                  CView<float> d_hat, CView<float> offsets, float kappa) {
    // The flag is cleared in iteration 0 alone, so whatever is set in it afterwards lasts through
    // the later iterations of the solve.
    const SceneParams& params = *get_scene_params();
    if (params.current_nonlinear_iter == 0)
        stream << shader_clear_vertex_flag(properties).dispatch(properties.size());
    // The host count must have been downloaded after the broad phase, since it sets how many
    // threads run.
    const uint32_t n = host().broad_phase_collision_count.at(2);
    const uint32_t capacity = uint32_t(dev().narrow_phase_list.size());
    const CollisionView c = kernel_view();
    dispatch_in_chunks(stream, shader_vf_dcd, n, c, positions, vert_areas, face_areas, faces, properties, d_hat,
                       offsets, kappa, params.contact_energy_type, capacity);
}

// Appends behind whatever the pair counter already holds, and resets nothing. The counter
// therefore has to be reset before the first of the two queries, not between them.
void NarrowPhasesDetector::ee_dcd_query_repulsion(Stream& stream, CView<float3> positions, CView<float3>,
                                                  CView<float> edge_areas, CView<uint2> edges,
                                                  CView<VertexProperty> properties, CView<float> d_hat,
                                                  CView<float> offsets, float kappa) {
    const uint32_t model = get_scene_params()->contact_energy_type;
    const uint32_t n = host().broad_phase_collision_count.at(3);
    const uint32_t capacity = uint32_t(dev().narrow_phase_list.size());
    // The view is taken on each call, after any growth, because resize_buffers replaces the
    // buffers it would point to.
    const CollisionView c = kernel_view();
    dispatch_in_chunks(stream, shader_ee_dcd, n, c, positions, edge_areas, edges, properties, d_hat, offsets, kappa,
                       model, capacity);
}

}  // namespace qlt

// Continuous queries of the line search: each candidate pair that comes
// within its thickness during the Newton step lowers the time of impact (one
// global value or one per DOF) and marks its broad-phase entries with bit 29.
#include <algorithm>
#include <tuple>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/ccd_bound.h"
#include "Solver/CollisionDetector/narrow_phase/closest_points.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/CollisionDetector/narrow_phase/touching_pair.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::compute::atomic_fetch_min;
using tavra::compute::Kernel1D;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using namespace narrow_detail;

namespace {

// Per-DOF mode: a body vertex lowers its body's entry, a soft vertex its own.
template <size_t N>
void lower_dof_entries(CView<VertexToDofMap> map, const std::array<uint32_t, N>& vertices, float toi,
                       const tavra::compute::BufferView<float>& buffer) {
    const VertexToDofMap m = map[vertices[0]];
    if (m.is_rigid_body()) {
        atomic_fetch_min(buffer[m.dof_index()], toi);
        return;
    }
    for (uint32_t v : vertices) atomic_fetch_min(buffer[v], toi);
}

XMatrix<4, 3> gather(CView<float3> x, const std::array<uint32_t, 4>& v) {
    XMatrix<4, 3> m;
    for (int i = 0; i < 4; ++i) m[i] = x[v[i]];
    return m;
}
XMatrix<4, 3> gather(const std::vector<float3>& a, const std::vector<float3>& b, const std::array<uint32_t, 4>& v,
                     uint32_t count_a) {
    XMatrix<4, 3> m;
    for (uint32_t i = 0; i < 4; ++i) m[i] = i < count_a ? a[v[i]] : b[v[i]];
    return m;
}

template <size_t First, size_t N>
std::array<uint32_t, N> slice(const std::array<uint32_t, 4>& ids) {
    std::array<uint32_t, N> r;
    for (size_t k = 0; k < N; ++k) r[k] = ids[First + k];
    return r;
}
template <size_t N>
std::array<VertexProperty, N> properties_of(CView<VertexProperty> prop, const std::array<uint32_t, N>& vertices) {
    std::array<VertexProperty, N> r;
    for (size_t k = 0; k < N; ++k) r[k] = prop[vertices[k]];
    return r;
}

// The two kinds of candidate: a vertex and a face (VF), two edges (EE). The
// pair's four vertices, side A first (side_a of them), come from vertices(),
// which refuses pairs that share a vertex.
struct VfCandidate {
    using Primitive = uint3;
    using Distance = accd::PointTriangleSquaredDist;
    static constexpr size_t side_a = 1;
    static constexpr uint32_t type = CollisionPair::PT;
    static tavra::compute::BufferView<uint32_t> list(const CollisionView& c) { return c.broad_phase_list_vf; }

    CView<uint3> faces;
    bool vertices(uint32_t v, uint32_t f, std::array<uint32_t, 4>& ids) const {
        const uint3 face = faces[f];
        if ((face.x == v) | (face.y == v) | (face.z == v)) return false;
        ids = {v, face.x, face.y, face.z};
        return true;
    }
};
struct EeCandidate {
    using Primitive = uint2;
    using Distance = accd::EdgeEdgeSquaredDist;
    static constexpr size_t side_a = 2;
    static constexpr uint32_t type = CollisionPair::EE;
    static tavra::compute::BufferView<uint32_t> list(const CollisionView& c) { return c.broad_phase_list_ee; }

    CView<uint2> edges;
    bool vertices(uint32_t a, uint32_t b, std::array<uint32_t, 4>& ids) const {
        const uint2 ea = edges[a], eb = edges[b];
        if ((ea.x == eb.x) | (ea.x == eb.y) | (ea.y == eb.x) | (ea.y == eb.y)) return false;
        ids = {ea.x, ea.y, eb.x, eb.y};
        return true;
    }
};

// The four vertices of candidate i of the kind's broad-phase list, and its
// two primitives; false when it is filtered, shares a vertex or is invalid.
template <typename Candidate>
bool candidate_vertices(uint32_t i, const Candidate& candidate, const CollisionView& c, CView<VertexProperty> prop,
                        std::array<uint32_t, 4>& ids, uint32_t& a, uint32_t& b) {
    const tavra::compute::BufferView<uint32_t> list = Candidate::list(c);
    a = list[2 * i] & ~flag_bounded;
    b = list[2 * i + 1] & ~flag_bounded;
    if (((list[2 * i] | list[2 * i + 1]) & mask_filtered) != 0) return false;
    if (!candidate.vertices(a, b, ids)) return false;
    constexpr size_t na = Candidate::side_a;
    return !contact::is_invalid_primitive_pair(properties_of(prop, slice<0, na>(ids)),
                                               properties_of(prop, slice<na, 4 - na>(ids)));
}

// Candidate i of the kind's broad-phase list: skipped when filtered, sharing a
// vertex or invalid; otherwise its time of impact lowers the global or per-DOF
// entries and its entries are marked bounded.
template <typename Candidate>
void bound_candidate(uint32_t i, const Candidate& candidate, const CollisionView& c, CView<float3> start,
                     CView<float3> end, CView<VertexProperty> prop, CView<VertexToDofMap> map, CView<float> d_hat,
                     CView<float> offset, bool global) {
    std::array<uint32_t, 4> ids;
    uint32_t a, b;
    if (!candidate_vertices(i, candidate, c, prop, ids, a, b)) return;
    constexpr size_t na = Candidate::side_a;
    const std::array<uint32_t, na> side_a = slice<0, na>(ids);
    const std::array<uint32_t, 4 - na> side_b = slice<na, 4 - na>(ids);
    const XMatrix<4, 3> x0 = gather(start, ids);
    // The same vertex per side as the proximity query: the first of each.
    const float toi = contact::conservative_toi<typename Candidate::Distance>(
        x0, add(gather(end, ids), mult(-1.0f, x0)), offset[side_a[0]] + offset[side_b[0]],
        0.5f * (d_hat[side_a[0]] + d_hat[side_b[0]]));
    if (!(toi < 1.0f)) return;
    if (global) {
        atomic_fetch_min(c.ccd_toi_buffer[0], toi);
    } else {
        lower_dof_entries(map, side_a, toi, c.ccd_toi_buffer);
        lower_dof_entries(map, side_b, toi, c.ccd_toi_buffer);
    }
    const tavra::compute::BufferView<uint32_t> list = Candidate::list(c);
    list[2 * i] = a | flag_bounded;
    list[2 * i + 1] = b | flag_bounded;
}

template <typename Candidate>
auto ccd_kernel() {
    return Kernel1D{[](uint32_t tid, CollisionView c, CView<float3> start, CView<float3> end,
                       CView<typename Candidate::Primitive> primitives, CView<VertexProperty> prop,
                       CView<VertexToDofMap> map, CView<float> d_hat, CView<float> offset, bool global,
                       uint32_t first) {
        bound_candidate(tid + first, Candidate{primitives}, c, start, end, prop, map, d_hat, offset, global);
    }};
}

// Candidate i of the swept lists, from beyond its barrier's reach at `start`
// (so not in the pair list the step was taken with), pushing at `end`: a
// contact the step never saw (a vertex sliding past the edge of the face it
// rests on meets the next face that way, and sank into it). Its whole
// barrier gradient is a miss of the step's linearisation, added to the
// objects' sums at the primitives' closest points. areas(a, b) gives the
// pair's area weight.
template <typename Candidate, typename Areas>
void add_unseen_miss(uint32_t i, const Candidate& candidate, const CollisionView& c, CView<float3> start,
                     CView<float3> end, CView<VertexProperty> prop, CView<float> d_hat, CView<float> offset,
                     const Areas& areas, float kappa, CView<uint32_t> objects,
                     CView<object_residual::ObjectScale> scales, View<uint64_t> sums) {
    std::array<uint32_t, 4> ids;
    uint32_t a, b;
    if (!candidate_vertices(i, candidate, c, prop, ids, a, b)) return;
    // The same vertex per side as the proximity query: the first of each.
    const uint32_t pa = ids[0], pb = ids[Candidate::side_a];
    const float t = offset[pa] + offset[pb], r_d = 0.5f * (d_hat[pa] + d_hat[pb]);
    if (std::sqrt(Candidate::Distance::eval(gather(start, ids))) - t < r_d) return;
    const std::array<float3, 4> x{end[ids[0]], end[ids[1]], end[ids[2]], end[ids[3]]};
    const tavra::float4 w = contact::closest_point_weight(Candidate::type, x);
    float3 p{};
    for (uint32_t k = 0; k < 4; ++k) p = p + w[k] * x[k];
    const float length = tavra::length(p), s = length - t;
    if (!(s < r_d) || !(length > 0.0f)) return;
    const float force = areas(a, b) * kappa *
                        ipc::barrier_first_derivative(std::max(s, contact::barrier_floor(r_d)), r_d);
    const float3 miss = (force / length) * p;
    for (uint32_t k = 0; k < 4; ++k)
        if (w[k] != 0.0f) object_residual::add_miss(sums, scales, objects[ids[k]], x[k], w[k] * miss);
}

}  // namespace

void NarrowPhasesDetector::compile_ccd_queries(AsyncCompiler& compiler) {
    shader_vf_ccd = compiler.compile(ccd_kernel<VfCandidate>());
    shader_ee_ccd = compiler.compile(ccd_kernel<EeCandidate>());
    shader_vf_unseen = compiler.compile(
        Kernel1D{[](uint32_t tid, CollisionView c, CView<float3> start, CView<float3> end, CView<uint3> faces,
                    CView<VertexProperty> prop, CView<float> d_hat, CView<float> offset, CView<float> vert_area,
                    CView<float> face_area, float kappa, CView<uint32_t> objects,
                    CView<object_residual::ObjectScale> scales, View<uint64_t> sums, uint32_t first) {
            const auto areas = [&](uint32_t v, uint32_t f) { return contact::pair_area_weight(vert_area[v], face_area[f]); };
            add_unseen_miss(tid + first, VfCandidate{faces}, c, start, end, prop, d_hat, offset, areas, kappa, objects,
                            scales, sums);
        }});
    shader_ee_unseen = compiler.compile(
        Kernel1D{[](uint32_t tid, CollisionView c, CView<float3> start, CView<float3> end, CView<uint2> edges,
                    CView<VertexProperty> prop, CView<float> d_hat, CView<float> offset, CView<float> edge_area,
                    float kappa, CView<uint32_t> objects, CView<object_residual::ObjectScale> scales,
                    View<uint64_t> sums, uint32_t first) {
            const auto areas = [&](uint32_t ea, uint32_t eb) { return contact::pair_area_weight(edge_area[ea], edge_area[eb]); };
            add_unseen_miss(tid + first, EeCandidate{edges}, c, start, end, prop, d_hat, offset, areas, kappa, objects,
                            scales, sums);
        }});
}

void NarrowPhasesDetector::add_unseen_residual(Stream& stream, CView<float3> start, CView<float3> end,
                                               const UnseenContactViews& scene,
                                               CView<object_residual::ObjectScale> scales, View<uint64_t> sums) {
    const SceneParams& params = *get_scene_params();
    if (params.contact_energy_type != 1) return;
    const float kappa = params.stiffness_collision;
    dispatch_in_chunks(stream, shader_vf_unseen, host().broad_phase_collision_count.at(2), kernel_view(), start, end,
                       scene.faces, scene.properties, scene.d_hat, scene.offsets, scene.vert_areas, scene.face_areas,
                       kappa, vertex_objects, scales, sums);
    dispatch_in_chunks(stream, shader_ee_unseen, host().broad_phase_collision_count.at(3), kernel_view(), start, end,
                       scene.edges, scene.properties, scene.d_hat, scene.offsets, scene.edge_areas, kappa,
                       vertex_objects, scales, sums);
}

void NarrowPhasesDetector::vf_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint3> faces,
                                        CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof,
                                        CView<float> d_hat, CView<float> offsets, bool global) {
    dispatch_in_chunks(stream, shader_vf_ccd, host().broad_phase_collision_count.at(2), kernel_view(), start, end,
                       faces, properties, vert_to_dof, d_hat, offsets, global);
}

void NarrowPhasesDetector::ee_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint2> edges,
                                        CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof,
                                        CView<float> d_hat, CView<float> offsets, bool global) {
    dispatch_in_chunks(stream, shader_ee_ccd, host().broad_phase_collision_count.at(3), kernel_view(), start, end,
                       edges, properties, vert_to_dof, d_hat, offsets, global);
}

// ---- host queries -------------------------------------------------------------

namespace {

// The lowest time of impact below 1 over the pairs (ia, ib) of count_a side-A
// and count_b side-B primitives; ids_of(ia, ib, ids) gives a pair's vertices
// (side_a of them from the A arrays) or false to skip it, and log(ia, ib, toi,
// x0, x1) reports each pair that comes within the thickness.
template <typename Distance, uint32_t side_a, typename IdsOf, typename Log>
float host_lowest_toi(uint32_t count_a, size_t count_b, const std::vector<float3>& start_a,
                      const std::vector<float3>& start_b, const std::vector<float3>& end_a,
                      const std::vector<float3>& end_b, float thickness, IdsOf&& ids_of, Log&& log) {
    return CpuParallel::parallel_for_and_reduce(
        0u, count_a,
        [&](uint32_t ia) {
            float lowest = 1.0f;
            for (size_t ib = 0; ib < count_b; ++ib) {
                std::array<uint32_t, 4> ids;
                if (!ids_of(ia, ib, ids)) continue;
                const XMatrix<4, 3> x0 = gather(start_a, start_b, ids, side_a);
                const XMatrix<4, 3> x1 = gather(end_a, end_b, ids, side_a);
                const float toi = contact::conservative_toi<Distance>(x0, add(x1, mult(-1.0f, x0)), thickness);
                if (!(toi < 1.0f)) continue;
                log(ia, ib, toi, x0, x1);
                lowest = std::min(lowest, toi);
            }
            return lowest;
        },
        [](float p, float q) { return std::min(p, q); }, 1.0f);
}

}  // namespace

void NarrowPhasesDetector::host_ee_ccd_query(Stream&, const std::vector<float3>& start_a,
                                             const std::vector<float3>& start_b, const std::vector<float3>& end_a,
                                             const std::vector<float3>& end_b, const std::vector<uint2>& edges_a,
                                             const std::vector<uint2>& edges_b, float thickness_a, float thickness_b) {
    // Equal indices name one vertex only when both sides index one array.
    const bool shared_arrays = &start_a == &start_b;
    using Distance = accd::EdgeEdgeSquaredDist;
    const float result = host_lowest_toi<Distance, 2>(
        uint32_t(edges_a.size()), edges_b.size(), start_a, start_b, end_a, end_b, thickness_a + thickness_b,
        [&](uint32_t ia, size_t ib, std::array<uint32_t, 4>& ids) {
            const uint2 a = edges_a[ia], b = edges_b[ib];
            if (shared_arrays && ((a.x == b.x) | (a.x == b.y) | (a.y == b.x) | (a.y == b.y))) return false;
            ids = {a.x, a.y, b.x, b.y};
            return true;
        },
        [&](uint32_t ia, size_t ib, float toi, const XMatrix<4, 3>& x0, const XMatrix<4, 3>& x1) {
            tavra::log_info("EE pair {}/{}: toi = {}, init dist = {}, end dist = {}", edges_a[ia], edges_b[ib], toi,
                            Distance::eval(x0), Distance::eval(x1));
        });
    float& global = host().ccd_toi_buffer.at(0);
    global = std::min(global, result);
}

void NarrowPhasesDetector::host_vf_ccd_query(Stream&, const std::vector<float3>& start_a,
                                             const std::vector<float3>& start_b, const std::vector<float3>& end_a,
                                             const std::vector<float3>& end_b, const std::vector<uint3>& faces_b,
                                             float thickness_a, float thickness_b) {
    const bool shared_arrays = &start_a == &start_b;
    using Distance = accd::PointTriangleSquaredDist;
    const float result = host_lowest_toi<Distance, 1>(
        uint32_t(start_a.size()), faces_b.size(), start_a, start_b, end_a, end_b, thickness_a + thickness_b,
        [&](uint32_t v, size_t ib, std::array<uint32_t, 4>& ids) {
            const uint3 f = faces_b[ib];
            if (shared_arrays && ((f.x == v) | (f.y == v) | (f.z == v))) return false;
            ids = {v, f.x, f.y, f.z};
            return true;
        },
        [&](uint32_t v, size_t ib, float toi, const XMatrix<4, 3>& x0, const XMatrix<4, 3>& x1) {
            tavra::log_info("VF pair {}/{}: toi = {}, init dist = {}, end dist = {}", v, faces_b[ib], toi,
                            std::sqrt(Distance::eval(x0)), std::sqrt(Distance::eval(x1)));
        });
    float& global = host().ccd_toi_buffer.at(0);
    global = std::min(global, result);
}

// ---- a pair that keeps the bound at 0 ------------------------------------------

namespace {

// bound_candidate's test on host arrays: false for an invalid pair, else
// whether its bound is 0.
template <typename Candidate>
bool host_starts_touching(const std::array<uint32_t, 4>& ids, const std::vector<float3>& start,
                          const std::vector<float3>& end, const std::vector<VertexProperty>& properties,
                          const std::vector<float>& offsets) {
    constexpr size_t na = Candidate::side_a;
    std::array<VertexProperty, na> side_a;
    std::array<VertexProperty, 4 - na> side_b;
    for (size_t k = 0; k < 4; ++k) (k < na ? side_a[k] : side_b[k - na]) = properties[ids[k]];
    if (contact::is_invalid_primitive_pair(side_a, side_b)) return false;
    XMatrix<4, 3> x0, dx;
    for (int k = 0; k < 4; ++k) {
        x0[k] = start[ids[k]];
        dx[k] = end[ids[k]] - start[ids[k]];
    }
    return contact::conservative_toi<typename Candidate::Distance>(x0, dx, offsets[ids[0]] + offsets[ids[na]]) ==
           0.0f;
}

}  // namespace

std::optional<contact::TouchingPair> contact::find_touching_pair(
    const std::vector<uint32_t>& list_vf, uint32_t count_vf, const std::vector<uint32_t>& list_ee, uint32_t count_ee,
    const std::vector<float3>& start, const std::vector<float3>& end, const std::vector<uint3>& faces,
    const std::vector<uint2>& edges, const std::vector<VertexProperty>& properties,
    const std::vector<float>& offsets) {
    // The entries bound_candidate skips are skipped here too. The lists are
    // filled in no fixed order: the smallest (kind, a, b) is kept, so the same
    // scene always names the same pair.
    std::optional<TouchingPair> found;
    const auto keep = [&found](const TouchingPair& p) {
        if (!found || std::tie(p.edge_edge, p.a, p.b) < std::tie(found->edge_edge, found->a, found->b)) found = p;
    };
    for (uint32_t i = 0; i < count_vf; ++i) {
        const uint32_t a = list_vf[2 * i], b = list_vf[2 * i + 1];
        if (((a | b) & mask_filtered) != 0) continue;
        const uint32_t v = a & ~flag_bounded, f = b & ~flag_bounded;
        const uint3 face = faces[f];
        if ((face.x == v) | (face.y == v) | (face.z == v)) continue;
        if (host_starts_touching<VfCandidate>({v, face.x, face.y, face.z}, start, end, properties, offsets))
            keep({false, v, f});
    }
    for (uint32_t i = 0; i < count_ee; ++i) {
        const uint32_t a = list_ee[2 * i], b = list_ee[2 * i + 1];
        if (((a | b) & mask_filtered) != 0) continue;
        const uint32_t ia = a & ~flag_bounded, ib = b & ~flag_bounded;
        const uint2 ea = edges[ia], eb = edges[ib];
        if ((ea.x == eb.x) | (ea.x == eb.y) | (ea.y == eb.x) | (ea.y == eb.y)) continue;
        if (host_starts_touching<EeCandidate>({ea.x, ea.y, eb.x, eb.y}, start, end, properties, offsets))
            keep({true, ia, ib});
    }
    return found;
}

}  // namespace qlt

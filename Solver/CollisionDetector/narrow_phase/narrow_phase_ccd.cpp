// Continuous queries of the line search: each candidate pair that comes
// within its thickness during the Newton step lowers the time of impact (one
// global value or one per DOF) and marks its broad-phase entries with bit 29.
#include <algorithm>

#include "Solver/CollisionDetector/narrow_phase/ccd_bound.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::compute::atomic_fetch_min;
using tavra::compute::Kernel1D;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
template <typename T>
using CView = narrow_detail::CView<T>;
using narrow_detail::CollisionView;

namespace {

inline constexpr uint32_t mask_filtered = 0xC0000000u;  // removed by the intersection resolver's filter
inline constexpr uint32_t flag_bounded = 0x20000000u;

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

}  // namespace

void NarrowPhasesDetector::compile_ccd_queries(AsyncCompiler& compiler) {
    shader_vf_ccd = compiler.compile(Kernel1D{[](uint32_t tid, CollisionView c, CView<float3> start,
                                                 CView<float3> end, CView<uint3> faces, CView<VertexProperty> prop,
                                                 CView<VertexToDofMap> map, CView<float> offset, bool global,
                                                 uint32_t first) {
        const uint32_t i = tid + first;
        const uint32_t v = c.broad_phase_list_vf[2 * i], f = c.broad_phase_list_vf[2 * i + 1];
        if (((v | f) & mask_filtered) != 0) return;
        const uint3 face = faces[f & ~flag_bounded];
        const uint32_t vv = v & ~flag_bounded;
        if ((face.x == vv) | (face.y == vv) | (face.z == vv)) return;
        if (contact::is_invalid_primitive_pair(std::array{prop[vv]},
                                               std::array{prop[face.x], prop[face.y], prop[face.z]}))
            return;
        const std::array<uint32_t, 4> ids{vv, face.x, face.y, face.z};
        const XMatrix<4, 3> x0 = gather(start, ids);
        const float toi = contact::conservative_toi<accd::PointTriangleSquaredDist>(
            x0, add(gather(end, ids), mult(-1.0f, x0)), offset[vv] + offset[face.x]);
        if (!(toi < 1.0f)) return;
        if (global) {
            atomic_fetch_min(c.ccd_toi_buffer[0], toi);
        } else {
            lower_dof_entries(map, std::array{vv}, toi, c.ccd_toi_buffer);
            lower_dof_entries(map, std::array{face.x, face.y, face.z}, toi, c.ccd_toi_buffer);
        }
        c.broad_phase_list_vf[2 * i] = v | flag_bounded;
        c.broad_phase_list_vf[2 * i + 1] = f | flag_bounded;
    }});
    shader_ee_ccd = compiler.compile(Kernel1D{[](uint32_t tid, CollisionView c, CView<float3> start,
                                                 CView<float3> end, CView<uint2> edges, CView<VertexProperty> prop,
                                                 CView<VertexToDofMap> map, CView<float> offset, bool global,
                                                 uint32_t first) {
        const uint32_t i = tid + first;
        const uint32_t a = c.broad_phase_list_ee[2 * i], b = c.broad_phase_list_ee[2 * i + 1];
        if (((a | b) & mask_filtered) != 0) return;
        const uint2 ea = edges[a & ~flag_bounded], eb = edges[b & ~flag_bounded];
        if ((ea.x == eb.x) | (ea.x == eb.y) | (ea.y == eb.x) | (ea.y == eb.y)) return;
        if (contact::is_invalid_primitive_pair(std::array{prop[ea.x], prop[ea.y]}, std::array{prop[eb.x], prop[eb.y]}))
            return;
        const std::array<uint32_t, 4> ids{ea.x, ea.y, eb.x, eb.y};
        const XMatrix<4, 3> x0 = gather(start, ids);
        // The same vertex per side as the proximity query: A0 and B0.
        const float toi = contact::conservative_toi<accd::EdgeEdgeSquaredDist>(
            x0, add(gather(end, ids), mult(-1.0f, x0)), offset[ea.x] + offset[eb.x]);
        if (!(toi < 1.0f)) return;
        if (global) {
            atomic_fetch_min(c.ccd_toi_buffer[0], toi);
        } else {
            lower_dof_entries(map, std::array{ea.x, ea.y}, toi, c.ccd_toi_buffer);
            lower_dof_entries(map, std::array{eb.x, eb.y}, toi, c.ccd_toi_buffer);
        }
        c.broad_phase_list_ee[2 * i] = a | flag_bounded;
        c.broad_phase_list_ee[2 * i + 1] = b | flag_bounded;
    }});
}

void NarrowPhasesDetector::vf_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint3> faces,
                                        CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof,
                                        CView<float>, CView<float> offsets) {
    const bool global = get_scene_params()->use_global_ccd;
    const CollisionView c = kernel_view();
    dispatch_large_thread_template(
        [&](uint32_t threads, uint32_t first) {
            stream << shader_vf_ccd(c, start, end, faces, properties, vert_to_dof, offsets, global, first)
                          .dispatch(threads);
        },
        host().broad_phase_collision_count.at(2));
}

void NarrowPhasesDetector::ee_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint2> edges,
                                        CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof,
                                        CView<float>, CView<float> offsets) {
    const bool global = get_scene_params()->use_global_ccd;
    const CollisionView c = kernel_view();
    dispatch_large_thread_template(
        [&](uint32_t threads, uint32_t first) {
            stream << shader_ee_ccd(c, start, end, edges, properties, vert_to_dof, offsets, global, first)
                          .dispatch(threads);
        },
        host().broad_phase_collision_count.at(3));
}

// ---- host queries -------------------------------------------------------------

void NarrowPhasesDetector::host_ee_ccd_query(Stream&, const std::vector<float3>& start_a,
                                             const std::vector<float3>& start_b, const std::vector<float3>& end_a,
                                             const std::vector<float3>& end_b, const std::vector<uint2>& edges_a,
                                             const std::vector<uint2>& edges_b, float thickness_a, float thickness_b) {
    // Equal indices name one vertex only when both sides index one array.
    const bool shared_arrays = &start_a == &start_b;
    const float thickness = thickness_a + thickness_b;
    const float result = CpuParallel::parallel_for_and_reduce(
        0u, uint32_t(edges_a.size()),
        [&](uint32_t ia) {
            float lowest = 1.0f;
            const uint2 a = edges_a[ia];
            for (const uint2& b : edges_b) {
                if (shared_arrays && ((a.x == b.x) | (a.x == b.y) | (a.y == b.x) | (a.y == b.y))) continue;
                const std::array<uint32_t, 4> ids{a.x, a.y, b.x, b.y};
                const XMatrix<4, 3> x0 = gather(start_a, start_b, ids, 2);
                const XMatrix<4, 3> x1 = gather(end_a, end_b, ids, 2);
                const float toi =
                    contact::conservative_toi<accd::EdgeEdgeSquaredDist>(x0, add(x1, mult(-1.0f, x0)), thickness);
                if (!(toi < 1.0f)) continue;
                tavra::log_info("EE pair {}/{}: toi = {}, init dist = {}, end dist = {}", a, b, toi,
                                accd::EdgeEdgeSquaredDist::eval(x0), accd::EdgeEdgeSquaredDist::eval(x1));
                lowest = std::min(lowest, toi);
            }
            return lowest;
        },
        [](float p, float q) { return std::min(p, q); }, 1.0f);
    float& global = host().ccd_toi_buffer.at(0);
    global = std::min(global, result);
}

void NarrowPhasesDetector::host_vf_ccd_query(Stream&, const std::vector<float3>& start_a,
                                             const std::vector<float3>& start_b, const std::vector<float3>& end_a,
                                             const std::vector<float3>& end_b, const std::vector<uint3>& faces_b,
                                             float thickness_a, float thickness_b) {
    const bool shared_arrays = &start_a == &start_b;
    const float thickness = thickness_a + thickness_b;
    const float result = CpuParallel::parallel_for_and_reduce(
        0u, uint32_t(start_a.size()),
        [&](uint32_t v) {
            float lowest = 1.0f;
            for (const uint3& f : faces_b) {
                if (shared_arrays && ((f.x == v) | (f.y == v) | (f.z == v))) continue;
                const std::array<uint32_t, 4> ids{v, f.x, f.y, f.z};
                const XMatrix<4, 3> x0 = gather(start_a, start_b, ids, 1);
                const XMatrix<4, 3> x1 = gather(end_a, end_b, ids, 1);
                const float toi = contact::conservative_toi<accd::PointTriangleSquaredDist>(
                    x0, add(x1, mult(-1.0f, x0)), thickness);
                if (!(toi < 1.0f)) continue;
                tavra::log_info("VF pair {}/{}: toi = {}, init dist = {}, end dist = {}", v, f, toi,
                                std::sqrt(accd::PointTriangleSquaredDist::eval(x0)),
                                std::sqrt(accd::PointTriangleSquaredDist::eval(x1)));
                lowest = std::min(lowest, toi);
            }
            return lowest;
        },
        [](float p, float q) { return std::min(p, q); }, 1.0f);
    float& global = host().ccd_toi_buffer.at(0);
    global = std::min(global, result);
}

}  // namespace qlt

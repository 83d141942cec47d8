// Figures of the geometric queries: squared distances and additive CCD in kernel
// form over all cores, beside a streaming triad of the same threads; host BVH build
// time and batched ray casts against a sheet of about 1e5 triangles.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "Solver/CollisionDetector/geometry/accd.h"
#include "Solver/CollisionDetector/geometry/bvh_cache.h"
#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/CollisionDetector/geometry/ray_casting.h"
#include "tavra/compute.h"
#include "bench_timer.h"

using namespace tavra;
using namespace tavra::compute;
using namespace qlt;

// One query: four points (point-triangle or segment-segment) and their motion.
struct Quad {
    float3 x[4];
    float3 dx[4];
};

int main() {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    fmt::print("geometry on {} hardware threads\n", tavra::fiber::hardware_concurrency());

    // ---- distance queries and CCD, kernel form -------------------------------
    const uint n = 1u << 20;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Quad> host(n);
    for (Quad& q : host)
        for (int k = 0; k < 4; k++) {
            q.x[k] = {u(rng), u(rng), u(rng)};
            q.dx[k] = float3{u(rng), u(rng), u(rng)} * 0.3f;
        }
    auto quads = device.create_buffer<Quad>(n);
    auto out = device.create_buffer<float>(n);
    stream << quads.copy_from(host) << synchronize();

    // Reference: a triad over the same bytes the queries read and write.
    auto ta = device.create_buffer<float>(n * 24), tb = device.create_buffer<float>(n * 24);
    auto triad = device.compile(Kernel1D{[](uint i, BufferView<float> a, BufferView<const float> b, float s) {
        a[i] = a[i] + s * b[i];
    }});
    const double t_triad = best_seconds(5, [&] { stream << triad(ta.view(), tb.view(), 3.0f).dispatch(n * 24); });
    fmt::print("triad over {} MiB:                 {:8.2f} GB/s\n", 3 * n * 24 * 4 >> 20,
               3.0 * n * 24 * 4 / t_triad * 1e-9);

    auto pt = device.compile(Kernel1D{[](uint i, BufferView<const Quad> q, BufferView<float> d) {
        const Quad& c = q[i];
        d[i] = distance::point_triangle_distance_squared_unclassified(c.x[0], c.x[1], c.x[2], c.x[3]);
    }});
    auto ee = device.compile(Kernel1D{[](uint i, BufferView<const Quad> q, BufferView<float> d) {
        const Quad& c = q[i];
        d[i] = distance::edge_edge_distance_squared_unclassified(c.x[0], c.x[1], c.x[2], c.x[3]);
    }});
    auto ccd = device.compile(Kernel1D{[](uint i, BufferView<const Quad> q, BufferView<float> d) {
        const Quad& c = q[i];
        XMatrix<4, 3> x{c.x[0], c.x[1], c.x[2], c.x[3]}, dx{c.dx[0], c.dx[1], c.dx[2], c.dx[3]};
        accd::centerize(x);
        accd::centerize(dx);
        const float l = accd::max_relative_u(dx);
        d[i] = l == 0.0f ? 1.0f : accd::ccd_helper(x, dx, l, accd::EdgeEdgeSquaredDist{}, 1e-3f);
    }});
    const double t_pt = best_seconds(5, [&] { stream << pt(quads.view(), out.view()).dispatch(n); });
    const double t_ee = best_seconds(5, [&] { stream << ee(quads.view(), out.view()).dispatch(n); });
    const double t_ccd = best_seconds(3, [&] { stream << ccd(quads.view(), out.view()).dispatch(n); });
    // Bytes moved per query: the four points read (64 B) and one float written.
    fmt::print("point-triangle distance:           {:8.1f} M/s ({:.2f} GB/s of points)\n", n / t_pt * 1e-6,
               n * 68.0 / t_pt * 1e-9);
    fmt::print("segment-segment distance:          {:8.1f} M/s ({:.2f} GB/s of points)\n", n / t_ee * 1e-6,
               n * 68.0 / t_ee * 1e-9);
    fmt::print("segment-segment additive CCD:      {:8.1f} M/s (random motion, thickness 1e-3)\n",
               n / t_ccd * 1e-6);

    // ---- host BVH and batched ray casts --------------------------------------
    const uint side = 224;  // 2 * 223^2 = 99458 triangles
    std::vector<float3> P;
    for (uint j = 0; j < side; j++)
        for (uint i = 0; i < side; i++) {
            const float x = float(i) / (side - 1), y = float(j) / (side - 1);
            P.push_back({x, y, 0.05f * std::sin(12 * x) * std::cos(9 * y)});
        }
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    for (uint j = 0; j + 1 < side; j++)
        for (uint i = 0; i + 1 < side; i++) {
            const uint v = j * side + i;
            faces.push_back({v, v + 1, v + side + 1});
            faces.push_back({v, v + side + 1, v + side});
            edges.push_back({v, v + 1});
            edges.push_back({v, v + side});
            edges.push_back({v, v + side + 1});
        }
    std::vector<uint> face_ids(faces.size()), edge_ids(edges.size());
    for (uint i = 0; i < face_ids.size(); i++) face_ids[i] = i;
    for (uint i = 0; i < edge_ids.size(); i++) edge_ids[i] = i;

    RayCasting::CachedBVH face_bvh, edge_bvh;
    const double t_build_f = best_seconds(3, [&] { face_bvh.build(face_ids, P, faces); });
    const double t_build_e = best_seconds(3, [&] { edge_bvh.build(edge_ids, P, edges); });
    fmt::print("BVH build, {} faces:            {:8.2f} ms ({} nodes)\n", faces.size(), t_build_f * 1e3,
               face_bvh.nodes.size());
    fmt::print("BVH build, {} edges:           {:8.2f} ms ({} nodes)\n", edges.size(), t_build_e * 1e3,
               edge_bvh.nodes.size());

    // A cache hit fingerprints the ids and the geometry they name: a pass over the
    // part's primitives, on all cores, and on one as when many set-up tasks look up
    // at once.
    RayCasting::BVHCache cache;
    cache.get_or_build(face_ids, P, faces, 1u);
    const double t_hit = best_seconds(5, [&] { cache.get_or_build(face_ids, P, faces, 1u); });
    fmt::print("BVH cache hit, {} faces:        {:8.2f} ms\n", faces.size(), t_hit * 1e3);
    {
        tavra::fiber::TaskLimit one(1);
        const double t1 = best_seconds(5, [&] { cache.get_or_build(face_ids, P, faces, 1u); });
        fmt::print("BVH cache hit, one task:           {:8.2f} ms\n", t1 * 1e3);
    }

    // Rays from points just above the sheet, falling 0.2 with a slant: most hit once.
    const uint rays = 100000, groups = 64;
    const uint first_loose = static_cast<uint>(P.size());
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    // The trees read positions through the vector, so growing it keeps them valid.
    for (uint r = 0; r < rays; r++) P.push_back({u01(rng), u01(rng), 0.1f + 0.05f * u01(rng)});
    std::vector<RayCasting::BatchedVertRayRequest> vreq(rays);
    for (uint r = 0; r < rays; r++) {
        auto& q = vreq[r];
        q.group_idx = r % groups;
        q.src_vertex = first_loose + r;
        q.dir = {0.02f * u(rng), 0.02f * u(rng), -1.0f};
        q.target_count = 0xFFFFFFFFu;
        q.max_dist = 0.2f;
    }
    RayCasting::BatchedRaycastStats vs{};
    face_bvh.ray_cast_from_verts_batched(vreq, faces, groups, 1.0f, &vs);
    const double t_v = best_seconds(5, [&] { face_bvh.ray_cast_from_verts_batched(vreq, faces, groups, 1.0f, nullptr); });
    fmt::print("vertex rays:                       {:8.2f} M/s ({:.2f} hits, {:.1f} nodes, {:.1f} faces per ray)\n",
               rays / t_v * 1e-6, double(vs.hit_count) / rays, double(vs.node_visits) / rays,
               double(vs.primitive_tests) / rays);

    // Short edges floating above the sheet, swept down onto its edges.
    std::vector<uint2> src_edges;
    for (uint r = 0; r + 1 < rays; r += 2) src_edges.push_back({first_loose + r, first_loose + r + 1});
    for (uint r = 0; r < rays; r += 2) {
        const float3 a = P[first_loose + r];
        P[first_loose + r + 1] = a + float3{0.004f * u(rng), 0.004f * u(rng), 0.001f * u(rng)};
    }
    std::vector<RayCasting::BatchedEdgeRayRequest> ereq(src_edges.size());
    for (uint r = 0; r < ereq.size(); r++) {
        auto& q = ereq[r];
        q.group_idx = r % groups;
        q.src_edge = r;
        q.dir = {0.02f * u(rng), 0.02f * u(rng), -1.0f};
        q.target_count = 0xFFFFFFFFu;
        q.max_dist = 0.2f;
        q.min_proj = -1.0f;
    }
    RayCasting::BatchedRaycastStats es{};
    edge_bvh.ray_cast_from_edges_batched(ereq, src_edges, edges, groups, 1.0f, &es);
    const double t_e =
        best_seconds(5, [&] { edge_bvh.ray_cast_from_edges_batched(ereq, src_edges, edges, groups, 1.0f, nullptr); });
    fmt::print("edge sweeps:                       {:8.2f} M/s ({:.2f} hits, {:.1f} nodes, {:.1f} edges per sweep)\n",
               ereq.size() / t_e * 1e-6, double(es.hit_count) / ereq.size(), double(es.node_visits) / ereq.size(),
               double(es.primitive_tests) / ereq.size());
    return 0;
}

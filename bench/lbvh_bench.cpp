// LBVH broad phase: build, refit and query times on two stacked wavy cloth
// sheets of 1e4, 1e5 and 1e6 triangles, candidate pairs per second, and a
// sort-and-sweep (and, on the smallest scene, brute-force) vertex-face count
// over the same boxes as the reference.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/broad_phase/lbvh.h"
#include "Solver/Core/aabb.h"
#include "tavra/compute.h"
#include "bench_timer.h"

namespace {

using qlt::AABB;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using tavra::compute::Buffer;
using Box = qlt::XMatrix<2, 3>;

// Generates two cloth sheets, builds a face tree and an edge tree over them and times the stages
// of each. In run, data goes from host vectors to device buffers, then through build, refit and
// query, and the pair counts come back to the host. The same boxes are then rebuilt on the host
// and counted by methods that use no tree, so the box growths given to the trees and to the
// references must stay equal. A differing count is only printed and does not change the exit code.
struct Sheets {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
};

// Two n-by-n vertex sheets 2 mm apart, rippled so that the layers come close
// in places: a resting-contact load for the broad phase.
Sheets make_sheets(uint32_t n) {
    Sheets s;
    // The sheet spans 0 to 1 on both axes, so 51 vertices a side give a spacing of 0.02. n must be
    // at least 2, or this divides by zero.
    const float h = 1.f / float(n - 1);
    for (int layer = 0; layer < 2; ++layer) {
        const uint32_t base = uint32_t(s.x.size());
        for (uint32_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < n; ++i) {
                const float u = float(i) * h, v = float(j) * h;
                // The ripple does not depend on the layer, so matching vertices of the two sheets
                // are 0.002 apart in height everywhere.
                s.x.push_back(tavra::make_float3(u, 0.002f * float(layer) + 0.001f * std::sin(40.f * u) *
                                                                                  std::cos(40.f * v),
                                                 v));
            }
        for (uint32_t j = 0; j + 1 < n; ++j)
            for (uint32_t i = 0; i + 1 < n; ++i) {
                // Corners of one cell, with d opposite a. For n = 51 in the first layer, j = 1 and
                // i = 2 give a = 53, b = 54, c = 104, d = 105. Both triangles share the diagonal
                // a-d.
                const uint32_t a = base + j * n + i, b = a + 1, c = a + n, d = c + 1;
                s.faces.push_back(tavra::make_uint3(a, b, d));
                s.faces.push_back(tavra::make_uint3(a, d, c));
                // A cell adds only its edges at a, so that neighbours do not add a shared edge
                // twice. This leaves out the last row and the last column, which the two loops
                // below add. One layer has 3(n-1)^2 + 2(n-1) edges, 7600 for n = 51.
                s.edges.push_back(tavra::make_uint2(a, b));
                s.edges.push_back(tavra::make_uint2(a, c));
                s.edges.push_back(tavra::make_uint2(a, d));
            }
        const uint32_t last_row = base + (n - 1) * n, last_column = base + n - 1;
        for (uint32_t i = 0; i + 1 < n; ++i) s.edges.push_back(tavra::make_uint2(last_row + i, last_row + i + 1));
        for (uint32_t j = 0; j + 1 < n; ++j)
            s.edges.push_back(tavra::make_uint2(last_column + j * n, last_column + (j + 1) * n));
    }
    return s;
}

// Returns the shortest run in milliseconds. Work put on a stream has to be synchronized inside f,
// or only its submission is measured.
template <typename F>
double best_ms(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

// The comparisons are strict, so boxes that merely touch do not count. The references are compared
// with the tree's counts for equality, so this rule has to agree with the tree's own test.
bool overlap(const Box& a, const Box& b) {
    return tavra::all(a.vec[1] > b.vec[0]) && tavra::all(a.vec[0] < b.vec[1]);
}

// Candidate count by sort and sweep on x, parallel over queries: the
// overlapping (query, leaf) pairs that keep(query, leaf) admits.
template <typename Keep>
uint64_t sweep_count(const std::vector<Box>& queries, const std::vector<Box>& leaves, Keep keep) {
    std::vector<uint32_t> order(leaves.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return leaves[a].vec[0].x < leaves[b].vec[0].x; });
    std::vector<float> min_x(order.size());
    float widest = 0.f;
    for (uint32_t k = 0; k < order.size(); ++k) {
        min_x[k] = leaves[order[k]].vec[0].x;
        // The widest leaf bounds how far left of a query an overlapping leaf can start. With a
        // widest extent of 0.03 and a query from 0.50 to 0.52, only leaves starting from 0.47 up
        // to 0.52 need a look.
        widest = std::max(widest, leaves[order[k]].vec[1].x - leaves[order[k]].vec[0].x);
    }
    std::atomic<uint64_t> total{0};
    // Rounds up so that a partial last block is kept: 5202 queries give 21 blocks, the last with
    // 82 queries.
    const size_t blocks = (queries.size() + 255) / 256;
    tavra::fiber::parallel(blocks, [&](size_t b) {
        // Summing locally and adding once per block keeps the threads from contending for the
        // atomic on every pair.
        uint64_t local = 0;
        for (size_t q = b * 256; q < std::min(queries.size(), b * 256 + 256); ++q) {
            const Box& qb = queries[q];
            auto it = std::lower_bound(min_x.begin(), min_x.end(), qb.vec[0].x - widest);
            // min_x is sorted, so the first leaf that starts at or beyond the query's right end
            // finishes the scan.
            for (size_t k = size_t(it - min_x.begin()); k < min_x.size() && min_x[k] < qb.vec[1].x; ++k)
                local += overlap(qb, leaves[order[k]]) && keep(uint32_t(q), order[k]);
        }
        total += local;
    });
    return total;
}

uint64_t brute_count(const std::vector<Box>& queries, const std::vector<Box>& leaves) {
    std::atomic<uint64_t> total{0};
    tavra::fiber::parallel((queries.size() + 255) / 256, [&](size_t b) {
        uint64_t local = 0;
        for (size_t q = b * 256; q < std::min(queries.size(), b * 256 + 256); ++q)
            for (const Box& l : leaves) local += overlap(queries[q], l);
        total += local;
    });
    return total;
}

void run(tavra::compute::Device& device, tavra::compute::Stream& stream, uint32_t grid) {
    const Sheets s = make_sheets(grid);
    const uint32_t F = uint32_t(s.faces.size()), E = uint32_t(s.edges.size()), V = uint32_t(s.x.size());
    const float offset_value = 0.0005f, d_hat_value = 0.001f;

    auto upload = [&](const auto& host) {
        auto b = device.create_buffer<typename std::decay_t<decltype(host)>::value_type>(host.size());
        stream << b.copy_from(host);
        return b;
    };
    Buffer<float3> x = upload(s.x);
    Buffer<uint3> faces = upload(s.faces);
    Buffer<uint2> edges = upload(s.edges);
    Buffer<float> offset = upload(std::vector<float>(V, offset_value));
    Buffer<float> d_hat = upload(std::vector<float>(V, d_hat_value));
    Buffer<qlt::VertexProperty> props = upload(std::vector<qlt::VertexProperty>(V));

    qlt::LbvhDeviceData face_data, edge_data;
    face_data.allocate(device, F, qlt::LBVHTreeType::Face);
    edge_data.allocate(device, E, qlt::LBVHTreeType::Edge);
    stream << face_data.sa_num_leaves.copy_from(std::span(&face_data.num_leaves, 1))
           << edge_data.sa_num_leaves.copy_from(std::span(&edge_data.num_leaves, 1));
    qlt::LBVH face_tree, edge_tree;
    // The trees hold plain pointers to the data, which is declared first and so outlives them.
    face_tree.lbvh_data = &face_data;
    edge_tree.lbvh_data = &edge_data;
    qlt::AsyncCompiler compiler{device};
    face_tree.compile(compiler);
    edge_tree.compile(compiler);

    // Only the scene of a million triangles gets three runs; the smaller ones get seven.
    const int reps = F > 500000 ? 3 : 7;
    const double build_ms = best_ms(reps, [&] {
        face_tree.reduce_face_tree_aabb(stream, x, faces);
        face_tree.construct_tree(stream);
        stream.synchronize();
    });
    const double refit_ms = best_ms(reps, [&] {
        // Passing x for both position arguments means the boxes cover no motion. The refit also
        // leaves the tree with the offset-grown boxes that the vertex query below runs against.
        face_tree.update_face_tree_leave_aabb(stream, offset, x, x, faces);
        face_tree.refit(stream);
        stream.synchronize();
    });
    // The host sort alone, on the keys of the last build.
    std::vector<uint32_t> order(F);
    qlt::MortonSortScratch scratch;
    const double sort_ms = best_ms(reps, [&] {
        // The order is reset in each run because the sort leaves it sorted, and later runs would
        // otherwise start from that result. The reset is part of the time shown.
        for (uint32_t i = 0; i < F; ++i) order[i] = i;
        qlt::sort_leaf_indices_by_morton(face_data.host_morton, order, scratch);
    });
    edge_tree.reduce_edge_tree_aabb(stream, x, edges);
    edge_tree.construct_tree(stream);
    // The edge query is the tree against itself: each side's box grows by half
    // the reach the vertex query's box and leaf boxes add up to.
    Buffer<float> edge_thickness = upload(std::vector<float>(V, offset_value + 0.5f * d_hat_value));
    // Each edge box grows by 0.0005 + 0.0005 = 0.001, so a pair reaches 0.002. The vertex query
    // reaches the same: 0.0015 on the vertex box and 0.0005 on the face box.
    edge_tree.update_edge_tree_leave_aabb(stream, edge_thickness, x, x, edges);
    edge_tree.refit(stream);

    // Count first with an empty list, then time the query into a list that fits.
    Buffer<uint32_t> counts = device.create_buffer<uint32_t>(8);
    std::vector<uint32_t> host_counts(8);
    auto query = [&](bool vf, Buffer<uint32_t>& list) {
        // The counters start from zero for each query, so that a repeated run does not add to the
        // count of the one before. Slot 2 belongs to the vertex query and slot 3 to the edge
        // query.
        stream << counts.copy_from(std::vector<uint32_t>(8, 0));
        if (vf)
            face_tree.broad_phase_query_from_verts(stream, x, x, faces, props, counts.view(2, 1), list.view(), d_hat,
                                                   offset);
        else
            edge_tree.broad_phase_query_from_edges(stream, edges, counts.view(3, 1), list.view());
        stream << counts.copy_to(host_counts) << tavra::compute::synchronize();
        return host_counts[vf ? 2 : 3];
    };
    Buffer<uint32_t> tiny = device.create_buffer<uint32_t>(1);
    // The list has room for a single number here, so these calls rely on the counter going on past
    // the capacity of the list.
    const uint32_t vf_count = query(true, tiny), ee_count = query(false, tiny);
    // A pair takes two numbers. The product is formed in 64 bits so that a large count cannot
    // wrap, and the extra two keep the buffer non-empty when there are no pairs.
    Buffer<uint32_t> vf_list = device.create_buffer<uint32_t>(2 * uint64_t(vf_count) + 2);
    Buffer<uint32_t> ee_list = device.create_buffer<uint32_t>(2 * uint64_t(ee_count) + 2);
    // The time includes clearing the counters and reading them back, as both happen inside query.
    const double vf_ms = best_ms(reps, [&] { query(true, vf_list); });
    const double ee_ms = best_ms(reps, [&] { query(false, ee_list); });
    face_tree.check_health(stream);
    edge_tree.check_health(stream);

    // Pairs per millisecond times 1e-3 is millions per second: 500,000 pairs in 2 ms print as 250.
    std::printf("%8u faces %8u edges | build %8.2f ms (host sort %6.2f)  refit %7.2f ms"
                " | VF %8.2f ms %9u pairs %7.1f Mpairs/s | EE %8.2f ms %9u pairs %7.1f Mpairs/s\n",
                F, E, build_ms, sort_ms, refit_ms, vf_ms, vf_count, vf_count / vf_ms * 1e-3, ee_ms, ee_count,
                ee_count / ee_ms * 1e-3);

    // The edge pairs: each unordered pair of edge boxes that share no vertex.
    std::vector<Box> edge_boxes(E);
    for (uint32_t e = 0; e < E; ++e)
        edge_boxes[e] = AABB::add_thickness(AABB::make_aabb(s.x[s.edges[e].x], s.x[s.edges[e].y]),
                                            offset_value + 0.5f * d_hat_value);
    const uint64_t ee_sweep = sweep_count(edge_boxes, edge_boxes, [&](uint32_t e, uint32_t c) {
        const uint2 a = s.edges[e], b = s.edges[c];
        // With c > e each pair counts once and no edge meets itself; the other tests drop edges
        // that share an end point.
        return c > e && a.x != b.x && a.x != b.y && a.y != b.x && a.y != b.y;
    });
    std::printf("%8s reference EE sort-and-sweep %9llu pairs%s\n", "", (unsigned long long)ee_sweep,
                ee_sweep == ee_count ? "" : "  (COUNT MISMATCH)");
    if (F > 200000) return;
    std::vector<Box> queries(V), leaves(F);
    for (uint32_t v = 0; v < V; ++v)
        queries[v] = AABB::add_thickness(AABB::make_aabb(s.x[v], s.x[v]), d_hat_value + offset_value);
    // The boxes are made before the clock starts, so the sweep's time covers its sort and scan
    // only.
    for (uint32_t f = 0; f < F; ++f) {
        const uint3 t = s.faces[f];
        leaves[f] = AABB::add_thickness(AABB::make_aabb(s.x[t.x], s.x[t.y], s.x[t.z]), offset_value);
    }
    // The query leaves out each face's own three vertices, whose boxes the
    // references count.
    const uint64_t incident = 3ull * F;
    uint64_t sweep = 0;
    const double sweep_ms =
        best_ms(3, [&] { sweep = sweep_count(queries, leaves, [](uint32_t, uint32_t) { return true; }); });
    std::printf("%8s reference VF sort-and-sweep %8.2f ms %9llu pairs %7.1f Mpairs/s%s\n", "", sweep_ms,
                (unsigned long long)sweep, sweep / sweep_ms * 1e-3, sweep == vf_count + incident ? "" : "  (COUNT MISMATCH)");
    // Brute force tests every vertex against every face, 5202 x 10,000 or about 52 million boxes
    // here. The next scene would need about 5 billion.
    if (F <= 20000) {
        uint64_t brute = 0;
        const double brute_ms = best_ms(1, [&] { brute = brute_count(queries, leaves); });
        std::printf("%8s reference VF brute force    %8.2f ms %9llu pairs %7.1f Mpairs/s%s\n", "", brute_ms,
                    (unsigned long long)brute, brute / brute_ms * 1e-3,
                    brute == vf_count + incident ? "" : "  (COUNT MISMATCH)");
    }
}

}  // namespace

int main() {
    tavra::log_level_warning();
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    std::printf("LBVH broad phase, %zu hardware threads (best of several runs)\n",
                tavra::fiber::hardware_concurrency());
    // A side of g vertices gives 4(g-1)^2 triangles over both sheets: 10,000, 99,856 and
    // 1,000,000.
    for (uint32_t grid : {51u, 159u, 501u}) run(device, stream, grid);
    return 0;
}

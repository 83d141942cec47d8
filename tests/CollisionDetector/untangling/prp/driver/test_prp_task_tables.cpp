#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/driver/prp_task_tables.h"
#include "tests/CollisionDetector/untangling/prp/driver/prp_driver_device.h"

using tavra::compute::Buffer;

namespace {

struct PackingFixture : qlt::PrpDriverDevice {
    qlt::PrpDeviceBuffers<Buffer> buffers;
    qlt::MeshData<std::vector> mesh;
    qlt::SimulationData<std::vector> sim;
    qlt::PrpPackUploadState state;
    std::vector<qlt::PrpStandardContourRuntime> runtimes;
    std::vector<double> raycast_ms;
    std::vector<std::vector<uint32_t>> evaluated_chunks;

    // Vertices on the x axis at x = i; edge i joins vertices i and i + 1.
    explicit PackingFixture(uint32_t contours) : runtimes(contours), raycast_ms(contours, 0.0) {
        for (uint32_t i = 0; i < 12; i++) sim.sa_x.push_back({float(i), 0.0f, 0.0f});
        for (uint32_t i = 0; i + 1 < 12; i++) mesh.sa_edges.push_back({i, i + 1});
        for (uint32_t c = 0; c < contours; c++) {
            qlt::PrpStandardContourRuntime& rt = runtimes[c];
            rt.contour_idx = c;
            rt.kring = {1, 2};
            rt.face_range = {tavra::uint2{40, 3}, tavra::uint2{50, 3}};
            rt.edge_range = {tavra::uint2{0, 5}, tavra::uint2{5, 6}};
            rt.candidate_verts = {std::vector<uint32_t>{1, 2}, std::vector<uint32_t>{8}};
            rt.candidate_edges = {std::vector<uint32_t>{0, 1, 2}, std::vector<uint32_t>{7, 3, 9}};
            rt.candidate_faces = {std::vector<uint32_t>{5}, std::vector<uint32_t>{}};
            rt.range_verts = {std::vector<uint32_t>{0, 1, 2, 3}, std::vector<uint32_t>{8, 9}};
            rt.range_edges = {std::vector<uint32_t>{0}, std::vector<uint32_t>{}};
            rt.range_faces = {std::vector<uint32_t>{40, 41, 42}, std::vector<uint32_t>{50, 51, 52}};
            rt.combo_dirs = {{1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        }
    }
    qlt::PrpTablePackingContext packing() {
        return {upload, &buffers, &mesh, &sim};
    }
    std::vector<qlt::PRPMinContourHitInfo> run(const std::vector<uint32_t>& contours, uint32_t combo, bool kring) {
        const qlt::PrpBatchedComboEvaluation evaluate = [&](const std::vector<uint32_t>& chunk, uint32_t c, bool) {
            evaluated_chunks.push_back(chunk);
            std::vector<qlt::PRPMinContourHitInfo> out(runtimes.size());
            for (const uint32_t t : chunk) {
                out[t].contour_idx = t;
                out[t].combo_idx = c;
                out[t].hit_count = 100 + t;
            }
            return out;
        };
        return qlt::update_runtime_candidates_pack_upload(uint32_t(runtimes.size()), state, runtimes, packing(),
                                                          raycast_ms, contours, combo, kring, evaluate);
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b, size_t n) {
        std::vector<T> v(n);
        stream << b.view(0, n).copy_to(v);
        return v;
    }
};

std::vector<uint32_t> xs(const std::vector<tavra::uint2>& v) {
    std::vector<uint32_t> out;
    for (const tavra::uint2& p : v) out.insert(out.end(), {p.x, p.y});
    return out;
}

}  // namespace

// Two tasks of k-ring candidates: ranges of unsorted, single and empty lists,
// rows, requests in task order and the direction tables.
TEST(PrpTaskTables, PacksTheLevelCandidatesOfAChunk) {
    PackingFixture f(3);
    f.runtimes[2].candidate_faces[0] = {};
    f.runtimes[2].candidate_edges[1] = {5};
    f.run({0, 2}, 0, true);
    const qlt::PrpDeviceBuffers<Buffer>& d = f.buffers;
    EXPECT_EQ(f.download(d.prp_batch_task_contour_idx, 2), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(xs(f.download(d.prp_batch_task_target_face_range, 2)), (std::vector<uint32_t>{50, 0, 50, 0}));
    EXPECT_EQ(xs(f.download(d.prp_batch_task_target_edge_range, 2)), (std::vector<uint32_t>{3, 7, 5, 1}));
    EXPECT_EQ(xs(f.download(d.prp_batch_task_source_face_range, 2)), (std::vector<uint32_t>{5, 1, 40, 0}));
    EXPECT_EQ(f.download(d.prp_batch_task_src_face_prefix, 3), (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(f.download(d.prp_batch_task_src_face_ids, 1), (std::vector<uint32_t>{5}));
    EXPECT_EQ(f.download(d.prp_batch_task_dst_face_prefix, 3), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_GE(d.prp_batch_task_dst_face_ids.size(), 1u);  // empty, still bindable
    EXPECT_EQ(f.download(d.prp_batch_task_dst_edge_prefix, 3), (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_EQ(f.download(d.prp_batch_task_dst_edge_ids, 4), (std::vector<uint32_t>{7, 3, 9, 5}));
    EXPECT_EQ(f.download(d.prp_batch_vf_request_src_ids, 4), (std::vector<uint32_t>{1, 2, 1, 2}));
    EXPECT_EQ(f.download(d.prp_batch_vf_request_task_id, 4), (std::vector<uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(f.download(d.prp_batch_ee_request_task_id, 6), (std::vector<uint32_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(f.download(d.prp_batch_fv_request_dst_ids, 2), (std::vector<uint32_t>{8, 8}));
    EXPECT_EQ(f.state.fv_task_ids, (std::vector<uint32_t>{0, 1}));
    // Direction +x: task 0's target edges 7, 3, 9 project onto [3, 10], task 2's edge 5 onto [5, 6].
    EXPECT_EQ(f.download(d.prp_batch_task_target_edge_proj_min, 2), (std::vector<float>{3.0f, 5.0f}));
    // (hi - min end) / |d|^2 + 1e-5, clamped to [0, 1]: source edges start at 0, 1 and 2.
    const std::vector<float> ray = f.download(d.prp_batch_ee_request_ray_max_dist, 6);
    EXPECT_EQ(ray, (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
    // Combo 1: task 0 sweeps edges 9 and 10 along 2x against target ends up to
    // 2 * 10, so (20 - 2s) / 4 + 1e-5, and 1e-5 of the largest coordinate m of
    // the edge and the targets times |d|_1 / |d|^2 = 2 / 4 besides; task 2's
    // zero direction gives sweeps of 1 and projections of 0.
    f.runtimes[0].candidate_edges[0] = {9, 10};
    f.runtimes[2].combo_dirs[1] = {0.0f, 0.0f, 0.0f};
    f.run({0, 2}, 1, true);
    EXPECT_EQ(f.state.target_edge_proj_min, (std::vector<float>{6.0f, 0.0f}));
    ASSERT_EQ(f.state.ee_ray_max_dist.size(), 5u);
    EXPECT_FLOAT_EQ(f.state.ee_ray_max_dist[0], 0.5f + 1e-5f + 1e-5f * 10.0f * 0.5f);
    EXPECT_FLOAT_EQ(f.state.ee_ray_max_dist[1], 1e-5f + 1e-5f * 11.0f * 0.5f);
    EXPECT_EQ(std::vector<float>(f.state.ee_ray_max_dist.begin() + 2, f.state.ee_ray_max_dist.end()),
              (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

// The static tables are uploaded once per distinct chunk content: another
// combo reuses them, the flag or any inside id changes them.
TEST(PrpTaskTables, StaticTablesFollowTheChunkContent) {
    PackingFixture f(2);
    f.run({0, 1}, 0, true);
    EXPECT_EQ(f.state.static_upload_count, 1u);
    f.run({0, 1}, 1, true);
    EXPECT_EQ(f.state.static_upload_count, 1u);
    f.run({0, 1}, 1, false);
    EXPECT_EQ(f.state.static_upload_count, 2u);
    EXPECT_EQ(f.download(f.buffers.prp_batch_vf_request_src_ids, 4), (std::vector<uint32_t>{0, 1, 2, 3}));
    f.run({0, 1}, 0, true);
    EXPECT_EQ(f.state.static_upload_count, 3u);
    // Same length, first and last id, another id inside: a stale table would keep 3.
    f.runtimes[1].candidate_edges[1] = {7, 4, 9};
    f.run({0, 1}, 0, true);
    EXPECT_EQ(f.state.static_upload_count, 4u);
    EXPECT_EQ(f.download(f.buffers.prp_batch_task_dst_edge_ids, 6), (std::vector<uint32_t>{7, 3, 9, 7, 4, 9}));
    EXPECT_EQ(xs(f.download(f.buffers.prp_batch_task_target_edge_range, 2)), (std::vector<uint32_t>{3, 7, 4, 6}));
    std::vector<uint64_t> a, b;
    qlt::append_vector_signature(a, {7, 3, 9});
    qlt::append_vector_signature(b, {7, 4, 9});
    EXPECT_NE(a, b);
    a.clear();
    qlt::append_vector_signature(a, {});
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[1], 0xFFFFFFFFu);
    EXPECT_EQ(a[2], 0xFFFFFFFFu);
}

// 33 contours make chunks of 32 and 1, each evaluated once; every contour gets
// its chunk's time and its record, the others keep the defaults.
TEST(PrpTaskTables, ChunksOfThirtyTwoAndTheirResults) {
    PackingFixture f(40);
    std::vector<uint32_t> list(33);
    std::iota(list.begin(), list.end(), 2u);
    const std::vector<qlt::PRPMinContourHitInfo> out = f.run(list, 1, true);
    ASSERT_EQ(f.evaluated_chunks.size(), 2u);
    EXPECT_EQ(f.evaluated_chunks[0].size(), 32u);
    EXPECT_EQ(f.evaluated_chunks[1], (std::vector<uint32_t>{34}));
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out[34].hit_count, 134u);
    EXPECT_EQ(out[2].combo_idx, 1u);
    EXPECT_EQ(out[0].hit_count, 0u);
    EXPECT_EQ(out[35].kring_src, 0xFFFFFFFFu);
    EXPECT_GT(f.raycast_ms[2] + f.raycast_ms[34], 0.0);
    EXPECT_EQ(f.raycast_ms[1], 0.0);
    EXPECT_TRUE(f.run({}, 0, true).size() == 40u && f.evaluated_chunks.size() == 2u);
}

TEST(PrpTaskTables, BrokenTaskListsAreFatal) {
    std::vector<uint32_t> counters(3, 0);
    qlt::count_requests_per_task(3, counters, {0, 2, 2});
    EXPECT_EQ(counters, (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_DEATH(qlt::count_requests_per_task(3, counters, {1, 3}),
                 "GPU PRP request task id 3 out of range for 3 active tasks\\.");
    PackingFixture f(3);
    EXPECT_DEATH(f.run({0, 2, 0}, 0, true), "GPU PRP chunk holds contour 0 twice\\.");
}

// Indices past their tables are refused before the chunk is packed, on either
// flag, wherever the contour stands in its chunk; the fixture has 3 runtimes,
// 3 combos each and 3 timing slots.
TEST(PrpTaskTables, IndicesPastTheirTablesAreFatalBeforeAnyRead) {
    struct Case {
        const char* what;
        std::vector<uint32_t> contours;
        uint32_t combo, contour_count, bad_contour_idx;
        const char* message;
    };
    const Case cases[] = {
        {"a contour past the runtimes", {0, 3}, 0, 3, 0, "GPU PRP chunk names contour 3 of 3 runtimes and 3 contours\\."},
        {"a contour past the records", {2}, 0, 2, 0, "GPU PRP chunk names contour 2 of 3 runtimes and 2 contours\\."},
        {"a combo past the directions", {1}, 3, 3, 0, "GPU PRP chunk names combo 3 of contour 1 with 3 combos\\."},
        {"a contour index past the timings", {0, 1}, 0, 3, 7, "GPU PRP contour 1 has contour index 7 of 3 timing slots\\."},
    };
    for (const Case& c : cases)
        for (const bool kring : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << " kring " << kring);
            PackingFixture f(3);
            if (c.bad_contour_idx) f.runtimes[1].contour_idx = c.bad_contour_idx;
            const qlt::PrpBatchedComboEvaluation evaluate = [&](const std::vector<uint32_t>&, uint32_t, bool) {
                return std::vector<qlt::PRPMinContourHitInfo>(c.contour_count);
            };
            EXPECT_DEATH(qlt::update_runtime_candidates_pack_upload(c.contour_count, f.state, f.runtimes, f.packing(),
                                                                    f.raycast_ms, c.contours, c.combo, kring, evaluate),
                         c.message);
        }
    // An evaluation whose record list is not one per contour.
    PackingFixture f(3);
    const qlt::PrpBatchedComboEvaluation short_list = [](const std::vector<uint32_t>&, uint32_t, bool) {
        return std::vector<qlt::PRPMinContourHitInfo>(2);
    };
    EXPECT_DEATH(qlt::update_runtime_candidates_pack_upload(3, f.state, f.runtimes, f.packing(), f.raycast_ms, {2}, 0,
                                                            true, short_list),
                 "GPU PRP chunk evaluation returned 2 records for 3 contours\\.");
}

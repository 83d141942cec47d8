#include <gtest/gtest.h>

#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_task_ray_boxes.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cast_fixture.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;

namespace {

// Rows of the given lengths over ids 0, 1, 2, ... modulo total, then `junk`
// ids past the last row (an id table longer than its rows, as grown buffers
// are), which must not count.
void rows_of(const std::vector<uint32_t>& lengths, uint32_t total, uint32_t junk, std::vector<uint32_t>& prefix,
             std::vector<uint32_t>& ids) {
    prefix = {0};
    ids.clear();
    uint32_t next = 7;
    for (const uint32_t n : lengths) {
        for (uint32_t k = 0; k < n; ++k) ids.push_back(next++ % total);
        prefix.push_back(uint32_t(ids.size()));
    }
    for (uint32_t k = 0; k < junk; ++k) ids.push_back(k % total);
}

// The box of a row's corners, empty for an empty row.
template <typename Corners>
PrpNodeBox brute_force_box(const std::vector<uint32_t>& prefix, const std::vector<uint32_t>& ids, uint32_t t,
                           const std::vector<tavra::float3>& x, Corners&& corners) {
    PrpNodeBox box = prp_empty_box();
    for (uint32_t k = prefix[t]; k < prefix[t + 1]; ++k)
        for (const uint32_t v : corners(ids[k])) {
            for (int c = 0; c < 3; ++c) {
                box[0][c] = std::min(box[0][c], x[v][c]);
                box[1][c] = std::max(box[1][c], x[v][c]);
            }
        }
    return box;
}

bool same_box(const PrpNodeBox& a, const PrpNodeBox& b) {
    return tavra::all(a[0].xyz() == b[0].xyz()) && tavra::all(a[1].xyz() == b[1].xyz());
}

}  // namespace

// Rows that start, end and lie inside one group of 64 entries, rows spanning
// several groups, empty rows (first, inside, last) and ids past the last row:
// each task's three boxes are the boxes of its rows' corners, on both paths
// and at one and eight tasks; a task without targets keeps the empty box.
TEST(PrpTaskRayBoxes, EachTasksBoxesAreTheBoxesOfItsRowsCornersWhateverTheRowLayout) {
    PrpKernelDevice d;
    PrpCastBatch b = prp_cast_batch(d, untangling_scenes::cloth_folded_through_itself(12));
    const uint32_t F = b.mesh.num_faces, E = b.mesh.num_edges;
    ASSERT_GT(F, 200u);
    b.n = 6;
    rows_of({0, 1, 130, 0, 63, 64}, F, 70, b.dst_face_prefix, b.dst_face_ids);
    rows_of({200, 0, 0, 5, 1, 0}, E, 3, b.dst_edge_prefix, b.dst_edge_ids);
    rows_of({64, 64, 1, 127, 0, 2}, F, 0, b.src_face_prefix, b.src_face_ids);
    const auto face = [&](uint32_t f) {
        const tavra::uint3 c = b.mesh.sa_faces[f];
        return std::vector<uint32_t>{c.x, c.y, c.z};
    };
    const auto edge = [&](uint32_t e) {
        const tavra::uint2 c = b.mesh.sa_edges[e];
        return std::vector<uint32_t>{c.x, c.y};
    };
    for (size_t tasks : {size_t{1}, size_t{8}}) {
        tavra::fiber::TaskLimit limit(tasks);
        for_each_prp_path(d, [&](auto& bind) {
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            std::vector<PrpNodeBox> boxes;
            prp_task_boxes(d, bind, b, boxes);
            ASSERT_EQ(boxes.size(), b.n * prp_task_box_kinds);
            for (uint32_t t = 0; t < b.n; ++t) {
                EXPECT_TRUE(same_box(boxes[prp_task_box_index(t, prp_task_box_vf)],
                                     brute_force_box(b.dst_face_prefix, b.dst_face_ids, t, b.x, face)))
                    << path << " VF task " << t;
                EXPECT_TRUE(same_box(boxes[prp_task_box_index(t, prp_task_box_ee)],
                                     brute_force_box(b.dst_edge_prefix, b.dst_edge_ids, t, b.x, edge)))
                    << path << " EE task " << t;
                EXPECT_TRUE(same_box(boxes[prp_task_box_index(t, prp_task_box_fv)],
                                     brute_force_box(b.src_face_prefix, b.src_face_ids, t, b.x, face)))
                    << path << " FV task " << t;
            }
            EXPECT_TRUE(same_box(boxes[prp_task_box_index(0, prp_task_box_vf)], prp_empty_box())) << path;
        });
    }
}

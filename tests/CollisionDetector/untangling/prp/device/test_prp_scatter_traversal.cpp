/*
 * Runs the tree walks on whole scenes and compares the hits they store with those of a brute-force
 * search. Each test builds a batch of tasks, rays and target rows, casts it on the paths that
 * for_each_prp_path supplies, and reads the hits back from per-task blocks of fixed capacity.
 * Other tests alter the batch or substitute a tree to reach the edge cases: full blocks, empty
 * input, a full stack and an exhausted budget. The last one sweeps edges far from the origin,
 * where float rounding is coarse, against an oracle in double.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_scatter_traversal.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/geometry/geometry_oracles.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cast_fixture.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float4;
using tavra::uint2;

TEST(PrpScatterTraversal, TheTreeWalksStoreExactlyTheBruteForceHitsOfEveryRequestOnTheSharedScenes) {
    PrpKernelDevice d;
    namespace scenes = untangling_scenes;
    // The elements of a braced list are const, so the loop takes a copy of each mesh, and it is
    // this copy that is moved into the batch below.
    for (MeshData<std::vector> mesh : {scenes::cloth_folded_through_itself(6), scenes::vertical_through_horizontal(5),
                                       scenes::box_through_cloth(4)}) {
        const PrpCastBatch b = prp_cast_batch(d, std::move(mesh));
        // A raw hit is a tuple of the task, a word with the kind in its top two bits and an index
        // in the lower 30, and the index of the other primitive.
        const std::vector<PrpRawHit> expected = prp_brute_force_hits(b);
        // Each kind of hit and each task is there.
        for (uint32_t kind : {0u, 1u, 2u})
            EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                    [&](const PrpRawHit& h) { return std::get<1>(h) >> 30 == kind; }))
                << "kind " << kind;
        // A task without any hit would let the comparison below pass without testing that task's
        // block.
        for (uint32_t t = 0; t < b.n; ++t)
            EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                    [&](const PrpRawHit& h) { return std::get<0>(h) == t; }))
                << "task " << t;
        // The limits of one and eight fiber tasks must give the same hits, so the result may not
        // depend on how the requests are split up.
        for (size_t tasks : {size_t{1}, size_t{8}}) {
            tavra::fiber::TaskLimit limit(tasks);
            for_each_prp_path(d, [&](auto& bind) {
                const char* path = std::remove_reference_t<decltype(bind)>::name;
                // The capacity of 4096 slots per task is meant to hold all hits; a smaller block
                // would drop some and the equality below would fail.
                const PrpCastLists l = prp_cast(d, bind, b, 4096);
                EXPECT_EQ(prp_stored_hits(l), expected) << path;
                // The counters are checked apart from the stored hits because they also advance
                // for hits that find no free slot.
                for (uint32_t t = 0; t < b.n; ++t)
                    EXPECT_EQ(l.counts[t], std::count_if(expected.begin(), expected.end(), [&](const PrpRawHit& h) {
                                  return std::get<0>(h) == t;
                              })) << path;
            });
        }
    }
}

// Each task's targets of each kind gathered near a vertex of a face (edge)
// one of its rays hits in the default batch, so that the target boxes are
// small and apart: the rays cut to their kind's box still store exactly the
// brute-force hits, of every kind.
TEST(PrpScatterTraversal, RaysCutToSmallTargetBoxesStoreExactlyTheBruteForceHits) {
    PrpKernelDevice d;
    namespace scenes = untangling_scenes;
    for (MeshData<std::vector> mesh : {scenes::cloth_folded_through_itself(6), scenes::vertical_through_horizontal(5),
                                       scenes::box_through_cloth(6)}) {
        // The bounds of the rest positions give the scene's diagonal, and a quarter of it is the
        // radius within which targets are kept.
        tavra::float3 lo = mesh.sa_rest_x[0], hi = lo;
        for (const tavra::float3& p : mesh.sa_rest_x) lo = prp_min3(lo, p), hi = prp_max3(hi, p);
        const float radius = 0.25f * tavra::length(hi - lo);
        // The mesh is copied here, not moved, because its faces, edges and counts are still needed
        // below.
        const std::vector<PrpRawHit> spread = prp_brute_force_hits(prp_cast_batch(d, mesh));
        // centre[kind][t]: a corner of a target task t hits with that kind, or none.
        std::array<std::array<uint32_t, 2>, 3> centre;
        // A kind that a task does not hit keeps this marker, and the filter then accepts no
        // targets for that pair.
        for (auto& c : centre) c.fill(prp_no_primitive);
        for (const PrpRawHit& h : spread) {
            const uint32_t t = std::get<0>(h), kind = std::get<1>(h) >> 30;
            // The face of an FV hit is in the packed word, while for VF and EE hits the primitive
            // that was hit is the third element. Reading the wrong one would use a vertex or
            // source edge index as a face or edge.
            const uint32_t target = kind == prp_hit_type_fv ? std::get<1>(h) & prp_hit_index_mask : std::get<2>(h);
            // Later hits overwrite earlier ones, so the centre comes from the last hit of that
            // kind and task.
            centre[kind][t] = kind == prp_hit_type_ee ? mesh.sa_edges[target].x : mesh.sa_faces[target].y;
        }
        // The returned predicate captures by value, so it carries its own copy of centre and
        // radius and does not depend on this lambda's parameters staying alive.
        const auto near = [&, radius](uint32_t kind, bool edges) {
            return [=](const PrpCastBatch& b, uint32_t t, uint32_t i) {
                const uint32_t v = edges ? b.mesh.sa_edges[i].x : b.mesh.sa_faces[i].x;
                // The distance is taken to the primitive's first corner alone, so a kept face or
                // edge may extend beyond the radius.
                return centre[kind][t] != prp_no_primitive && tavra::length(b.x[v] - b.x[centre[kind][t]]) < radius;
            };
        };
        // The counts are read before the mesh is moved into the batch, since its contents cannot
        // be relied on afterwards.
        const uint32_t F = mesh.num_faces, E = mesh.num_edges;
        const PrpCastBatch b = prp_cast_batch(
            d, std::move(mesh), {near(prp_hit_type_vf, false), near(prp_hit_type_fv, false), near(prp_hit_type_ee, true)});
        // Entry 1 of a prefix is the length of task 0's row. Fewer than half of the primitives
        // shows that the filter really shrank the target box.
        EXPECT_LT(b.dst_face_prefix[1], F / 2);
        EXPECT_LT(b.dst_edge_prefix[1], E / 2);
        const std::vector<PrpRawHit> expected = prp_brute_force_hits(b);
        // Narrowing the targets could remove all hits of a kind, and the comparison would then say
        // nothing about that kind.
        for (uint32_t kind : {0u, 1u, 2u})
            EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                    [&](const PrpRawHit& h) { return std::get<1>(h) >> 30 == kind; }))
                << "kind " << kind;
        for_each_prp_path(d, [&](auto& bind) {
            EXPECT_EQ(prp_stored_hits(prp_cast(d, bind, b, 4096)), expected)
                << std::remove_reference_t<decltype(bind)>::name;
        });
    }
}

// Casts the same batch twice, once with ample room and once with three slots per task. The second
// cast must count like the first, fill its slots with genuine hits, and keep each task's hits
// inside its own block. Which three hits are kept is left open, since that may depend on the order
// in which the rays run.
TEST(PrpScatterTraversal, AFullBlockCountsEveryHitStoresCapacityOfThemAndWritesNoOtherBlock) {
    PrpKernelDevice d;
    const PrpCastBatch b = prp_cast_batch(d, untangling_scenes::cloth_folded_through_itself(6));
    const std::vector<PrpRawHit> all = prp_brute_force_hits(b);
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        const PrpCastLists full = prp_cast(d, bind, b, 4096);
        const uint32_t C = 3;
        const PrpCastLists l = prp_cast(d, bind, b, C);
        EXPECT_EQ(l.counts, full.counts) << path << ": the counters count past the capacity";
        const std::vector<PrpRawHit> stored = prp_stored_hits(l);
        // Equality requires each task to have at least three hits, so that no slot stays unused.
        EXPECT_EQ(stored.size(), size_t(b.n) * C) << path;
        // std::includes needs both ranges sorted and respects multiplicity, so a hit stored twice
        // would also fail here.
        EXPECT_TRUE(std::includes(all.begin(), all.end(), stored.begin(), stored.end())) << path;
        // Blocks lie one after another: with three slots each, slots 0 to 2 belong to task 0 and
        // slots 3 to 5 to task 1.
        for (size_t s = 0; s < l.tasks.size(); ++s) EXPECT_EQ(l.tasks[s], s / C) << path << " slot " << s;
    });
}

TEST(PrpScatterTraversal, AnUnhealthyTreeNoRequestsOrAnEmptyRangeCastNothing) {
    PrpKernelDevice d;
    const PrpCastBatch good = prp_cast_batch(d, untangling_scenes::cloth_folded_through_itself(5));
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(PrpCastBatch&);
    };
    const Case cases[] = {
        {"unhealthy trees", [](PrpCastBatch& b) { b.trees.faces.healthy = {0}, b.trees.edges.healthy = {0}; }},
        {"no requests", [](PrpCastBatch& b) { b.vf_ids.clear(), b.fv_ids.clear(), b.ee_ids.clear(); }},
        {"empty ranges", [](PrpCastBatch& b) {
             // The y component is the count of a range. Setting it to 0 empties the range while
             // its start and the rows stay as they were.
             for (auto* r : {&b.dst_face_range, &b.src_face_range, &b.dst_edge_range})
                 for (uint2& x : *r) x.y = 0;
         }},
        {"empty rows", [](PrpCastBatch& b) {
             // With all prefixes at 0 each row is [0, 0), although the id arrays still hold their
             // entries. The walk has to take row lengths from the prefix and not from the size of
             // the ids.
             for (auto* p : {&b.dst_face_prefix, &b.src_face_prefix, &b.dst_edge_prefix})
                 std::fill(p->begin(), p->end(), 0u);
         }},
        {"distances at or below zero", [](PrpCastBatch& b) {
             // Only the edge requests carry a distance here, so the vertex and face requests are
             // removed; their hits would otherwise hide the effect.
             std::fill(b.ee_dist.begin(), b.ee_dist.end(), -1.0f);
             b.vf_ids.clear(), b.fv_ids.clear();
         }},
    };
    for (const Case& c : cases)
        for_each_prp_path(d, [&](auto& bind) {
            // Each path starts from a fresh copy, because the change edits the batch in place.
            PrpCastBatch b = good;
            c.change(b);
            const PrpCastLists l = prp_cast(d, bind, b, 64);
            // One zero per task is expected even with no requests, so the counters must be cleared
            // although no ray runs.
            EXPECT_EQ(l.counts, std::vector<uint32_t>(b.n, 0u)) << std::remove_reference_t<decltype(bind)>::name
                                                                << ": " << c.name;
        });
}

namespace {

// A face tree whose every box holds the whole scene, leaf k on face
// leaf_faces[k]: a chain whose second children are the inner nodes (a walk
// keeps one leaf pending per level), or a balanced heap.
PrpTreeLists prp_deep_tree(const std::vector<uint32_t>& leaf_faces, bool chain) {
    // At least one leaf is required, since the node counts below are computed in unsigned
    // arithmetic and would wrap for none.
    const uint32_t leaves = uint32_t(leaf_faces.size());
    PrpTreeLists t;
    // A binary tree with n leaves has n - 1 inner nodes. They take indices 0 to inner - 1 and the
    // leaves follow, so leaf k is node inner + k.
    const uint32_t inner = leaves - 1, nodes = 2 * leaves - 1;
    // Boxes this large do not prune anything in these scenes, so the shape of the tree alone
    // decides how deep the walk goes and how many nodes it pops.
    t.boxes.assign(nodes, PrpNodeBox{float4{-10, -10, -10, 0}, float4{10, 10, 10, 0}});
    t.children.assign(nodes, uint2{0, 0});
    t.primitive.assign(nodes, 0xFFFFFFFFu);
    t.healthy = {1};
    // With 4 leaves the chain has the children {3, 1}, {4, 2} and {5, 6}, where the last inner
    // node takes two leaves. The heap has {1, 2}, {3, 4} and {5, 6}.
    for (uint32_t k = 0; k < inner; ++k)
        t.children[k] = chain ? uint2{inner + k, k + 1 == inner ? nodes - 1 : k + 1} : uint2{2 * k + 1, 2 * k + 2};
    for (uint32_t k = 0; k < leaves; ++k) t.primitive[inner + k] = leaf_faces[k];
    return t;
}

}  // namespace

TEST(PrpScatterTraversal, AFullStackOrAnExhaustedBudgetIsReportedAndLosesHits) {
    PrpKernelDevice d;
    PrpCastBatch b = prp_cast_batch(d, untangling_scenes::cloth_folded_through_itself(6));
    // The chain needs f and 70 other faces, and the loop that collects them does not check the
    // face count itself.
    ASSERT_GT(b.mesh.num_faces, 71u);
    // One VF request of task 0 and a face f it hits.
    const std::vector<PrpRawHit> all = prp_brute_force_hits(b);
    const auto first = std::find_if(all.begin(), all.end(), [](const PrpRawHit& h) {
        return std::get<0>(h) == 0 && std::get<1>(h) >> 30 == 0;
    });
    ASSERT_NE(first, all.end());
    // The kind bits of a VF hit are zero, so the packed word equals the vertex index and needs no
    // mask.
    const uint32_t v = std::get<1>(*first), f = std::get<2>(*first);
    // A single request is left, so each report counted below can be traced to one walk.
    b.vf_ids = {v}, b.vf_tasks = {0}, b.fv_ids.clear(), b.ee_ids.clear();
    // A chain of 70 inner levels over 70 other faces and, last, f: the
    // 64-entry stack overflows at level 63, so the leaves of levels 64 to 70
    // (f among them) are skipped.
    std::vector<uint32_t> leaf_faces;
    for (uint32_t g = 0; leaf_faces.size() < 70; ++g)
        if (g != f) leaf_faces.push_back(g);
    // Levels 0 to 63 contribute one leaf each, which are the first 64 faces of the list.
    const std::set<uint32_t> reached(leaf_faces.begin(), leaf_faces.begin() + 64);
    leaf_faces.push_back(f);
    const PrpTreeLists chain = prp_deep_tree(leaf_faces, true);
    std::vector<PrpRawHit> kept;
    // Comparing the whole word with v also selects the VF kind. The filter keeps the order of all,
    // so the result can be compared directly with the stored hits.
    for (const PrpRawHit& h : all)
        if (std::get<0>(h) == 0 && std::get<1>(h) == v && reached.count(std::get<2>(h))) kept.push_back(h);
    // 2^17 leaves of face 0, which the range excludes: more than 200000
    // nodes to pop for one request.
    const PrpTreeLists heap = prp_deep_tree(std::vector<uint32_t>(1u << 17, 0u), false);
    PrpCastBatch excluded = b;
    // The range holds face 1 alone, while every leaf carries face 0, so the walk visits nodes
    // without recording hits.
    excluded.dst_face_range[0] = {1, 1};

    for_each_prp_path(d, [&](auto& bind) {
        using Binder = std::remove_reference_t<decltype(bind)>;
        const PrpCastLists lost = prp_cast(d, bind, b, 4096, &chain);
        EXPECT_EQ(prp_stored_hits(lost), kept) << Binder::name;
        prp_cast(d, bind, excluded, 16, &heap);
        // The report counters are read for the device path only. They are read after both casts,
        // so a count of 1 also shows that the other tree did not raise the same report.
        if constexpr (!Binder::host) {
            EXPECT_EQ(d.device.take_report_count(prp_vf_stack_overflow), 1u) << "inner node 64 skipped";
            EXPECT_EQ(d.device.take_report_count(prp_vf_budget_exceeded), 1u);
        }
    });
    // The broad phase's tree reports nothing.
    DeviceBinder bind{d.device, d.stream};
    // Without a tree argument the cast uses the trees of the batch itself, with the same single
    // request as before.
    prp_cast(d, bind, b, 4096);
    EXPECT_EQ(d.device.take_report_count(prp_vf_stack_overflow), 0u);
    EXPECT_EQ(d.device.take_report_count(prp_vf_budget_exceeded), 0u);
}

namespace {

// The EE sweeps of one task as the driver issues them: object `side`'s edges
// swept along dir at the other object's edges (the whole range, every edge in
// the row), each as far as prp_edge_sweep_length reaches, at positions x.
PrpCastBatch edge_sweeps(PrpKernelDevice& d, const MeshData<std::vector>& mesh, const std::vector<tavra::float3>& x,
                         uint32_t side, const tavra::float3& dir) {
    PrpCastBatch b;
    b.mesh = mesh;
    b.x = x;
    b.trees = prp_scene_trees(d, b.mesh, b.x);
    b.n = 1;
    b.dirs = {dir};
    // The other object's edges lie between two neighbouring prefix entries: for side 0 this is
    // object 1 with entries 1 and 2, for side 1 it is object 0 with entries 0 and 1. The mesh must
    // therefore hold two objects.
    const uint32_t t0 = mesh.prefix_num_edges[1 - side], t1 = mesh.prefix_num_edges[2 - side];
    b.dst_edge_range = {{t0, t1 - t0}};
    b.dst_edge_prefix = {0, t1 - t0};
    // The targets' extreme projections on dir and their largest magnitude are gathered first,
    // because each sweep length below depends on hi and magnitude.
    float hi = -prp_float_max, lo = prp_float_max, magnitude = 0.0f;
    for (uint32_t g = t0; g < t1; ++g) {
        b.dst_edge_ids.push_back(g);
        for (const uint32_t v : {mesh.sa_edges[g].x, mesh.sa_edges[g].y}) {
            hi = std::max(hi, tavra::dot(x[v], dir)), lo = std::min(lo, tavra::dot(x[v], dir));
            magnitude = std::max(magnitude, prp_magnitude(x[v]));
        }
    }
    // The lowest projection of any target is the floor below which tree nodes can be skipped.
    b.proj_min = {lo};
    for (uint32_t e = mesh.prefix_num_edges[side]; e < mesh.prefix_num_edges[side + 1]; ++e) {
        b.ee_ids.push_back(e), b.ee_tasks.push_back(0);
        b.ee_dist.push_back(prp_edge_sweep_length(x[mesh.sa_edges[e].x], x[mesh.sa_edges[e].y], dir, hi, magnitude));
    }
    // There are no face requests, and the face rows are empty, so the single id 0 below belongs to
    // no task.
    b.dst_face_range = b.src_face_range = {{0, 0}};
    b.dst_face_prefix = b.src_face_prefix = {0, 0};
    b.dst_face_ids = b.src_face_ids = {0};
    return b;
}

}  // namespace

// Float coordinates 100 m out round by 7.6e-6 m, more than margins sized for
// the origin: the sweeps, their lengths and node culls as the device pass
// runs them, on two crossing scenes turned about (1, 2, 3) and moved out,
// store every crossing that the double-precision brute force over every
// source and target finds clear of the boundaries (test::classify), and
// none outside them, on both paths.
TEST(PrpScatterTraversal, EdgeSweepsFarFromTheOriginFindEveryHitOfTheBruteForce) {
    PrpKernelDevice d;
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const tavra::float3 offsets[] = {{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {57.7f, -57.7f, 57.7f}};
    for (const MeshData<std::vector>& mesh :
         {untangling_scenes::vertical_through_horizontal(8), untangling_scenes::box_through_cloth(7)})
        for (const tavra::float3& offset : offsets) {
            // Both totals run over sides, axes and paths, so a crossing found on two paths counts
            // twice in each of them.
            size_t must = 0, found_must = 0;
            std::vector<tavra::float3> x;
            for (const tavra::float3& p : mesh.sa_rest_x) {
                // The turn is done in double and rounded to float before the offset is added in
                // float. The rounding is thus part of the input, and the oracle reads the same
                // rounded positions.
                const Eigen::Vector3d q = turn * test::to_d(p);
                x.push_back(tavra::float3{float(q.x()), float(q.y()), float(q.z())} + offset);
            }
            for (uint32_t side = 0; side < 2; ++side)
                for (tavra::float3 axis : {tavra::float3{0, 1, 0}, tavra::float3{0, -1, 0}, tavra::float3{1, 0, 0},
                                           tavra::float3{-1, 0, 0}, tavra::float3{0.27f, -0.94f, 0.21f}}) {
                    const Eigen::Vector3d a = turn * test::to_d(axis);
                    // The axis turns with the scene and is normalised again, because the oblique
                    // one is not exactly of unit length (its square is 1.0006) and the cast to
                    // float rounds.
                    const tavra::float3 dir =
                        tavra::normalize(tavra::float3{float(a.x()), float(a.y()), float(a.z())});
                    SCOPED_TRACE(testing::Message() << "offset " << offset.x << " " << offset.y << " " << offset.z
                                                    << ", side " << side << ", axis " << axis.x << " " << axis.y
                                                    << " " << axis.z);
                    const PrpCastBatch b = edge_sweeps(d, mesh, x, side, dir);
                    const auto oracle = [&](uint32_t e, uint32_t g) {
                        const uint2 se = mesh.sa_edges[e], te = mesh.sa_edges[g];
                        return test::edge_oracle(test::to_d(x[se.x]), test::to_d(x[se.y]), test::to_d(x[te.x]),
                                                 test::to_d(x[te.y]), test::to_d(dir), b.L);
                    };
                    for_each_prp_path(d, [&](auto& bind) {
                        const char* path = std::remove_reference_t<decltype(bind)>::name;
                        std::set<std::pair<uint32_t, uint32_t>> stored;
                        for (const PrpRawHit& h : prp_stored_hits(prp_cast(d, bind, b, 8192))) {
                            // The mask strips the kind bits from the source edge index; without it
                            // no pair would match the oracle's indices for a nonzero kind.
                            const uint32_t e = std::get<1>(h) & prp_hit_index_mask, g = std::get<2>(h);
                            stored.emplace(e, g);
                            // A sweep in the plane of its target touches it as rounding decides.
                            const test::Expected o = oracle(e, g);
                            EXPECT_TRUE(o.verdict != test::Verdict::MustNot || o.sine < 1e-3)
                                << path << ": edge " << e << " edge " << g;
                        }
                        // Walking over all source and target pairs, and not over the stored ones,
                        // is what reveals crossings that the cast missed.
                        for (const uint32_t e : b.ee_ids)
                            for (const uint32_t g : b.dst_edge_ids) {
                                if (oracle(e, g).verdict != test::Verdict::Must) continue;
                                ++must;
                                // The set holds each pair at most once, so this adds 0 or 1.
                                found_must += stored.count({e, g});
                            }
                    });
                }
            EXPECT_EQ(found_must, must) << must - found_must << " crossings lost, offset " << offset.x;
            // With too few certain crossings the equality above would prove little, so each scene
            // and offset must supply more than 100.
            EXPECT_GT(must, 100u);
        }
}

/*
 * Checks a bounding volume hierarchy on a CPU device against answers worked out on the host.
 * Scenes go through random_scene and SceneOnDevice into a Tree, which is driven in the order
 * reduce, construct, update leaf boxes, refit and then query. The results come back through
 * downloads and are compared with check_tree for links and boxes and with brute_force for
 * candidate pairs. The host box helpers repeat the kernels' arithmetic, so most box comparisons
 * can be exact, with no tolerance. Trees and buffers share one device and one stream through
 * env(), so queued work runs in the order it was issued. Later tests write broken or very deep
 * trees by hand to see that a query reports trouble through the health flag.
 */
#include "Solver/CollisionDetector/broad_phase/lbvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/Core/aabb.h"
#include "Solver/SimulationCore/collision_data.h"
#include "tests/device_transfer.h"

namespace {

using qlt::AABB;
using qlt::LBVH;
using qlt::LbvhDeviceData;
using qlt::LBVHTreeType;
using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using tavra::compute::Buffer;
using Box = qlt::XMatrix<2, 3>;
using NodeBox = std::array<tavra::float4, 2>;
using PairSet = std::set<std::pair<uint32_t, uint32_t>>;

// All ones marks "no node" or "no primitive": the root's parent and the primitive of an internal
// node hold it. run_query also fills its lists with it, so that an untouched word can be
// recognised.
constexpr uint32_t none = 0xFFFFFFFFu;

// The members depend on each other in declaration order: the device comes from the context and the
// stream from the device. Reordering them would initialise one from another that does not exist
// yet.
struct Env {
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();

    template <typename T>
    Buffer<T> upload(const std::vector<T>& host) {
        // An empty host vector gives a default-constructed buffer, so no zero-size buffer is
        // requested from the device.
        if (host.empty()) return {};
        Buffer<T> b = device.create_buffer<T>(host.size());
        stream << b.copy_from(host);
        return b;
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        return qlt::test_support::download(stream, b);
    }
};

Env& env() {
    // A function-local static is built on first use, so the device is created when a test first
    // asks for it and then shared by the tests that follow in the same process.
    static Env e;
    return e;
}

// One tree with its record, compiled once per object.
struct Tree {
    // The lbvh member keeps a raw pointer to this record. A Tree that was copied or moved would
    // leave that pointer on the source object, so it has to stay where it was constructed.
    LbvhDeviceData data;
    LBVH lbvh;

    Tree(uint32_t n, LBVHTreeType type) {
        data.allocate(env().device, n, type);
        // The kernels read the leaf count from a device buffer, while num_leaves is a host value.
        // The upload has to be repeated after each new allocate, as the reallocation test does.
        stream() << data.sa_num_leaves.copy_from(std::span(&data.num_leaves, 1));
        lbvh.lbvh_data = &data;
        qlt::AsyncCompiler compiler{env().device};
        lbvh.compile(compiler);
    }
    static tavra::compute::Stream& stream() { return env().stream; }
    uint32_t n() const { return data.num_leaves; }

    // Reduces, constructs and refits this vertex tree over the points, each
    // grown by the same thickness, and waits.
    void build_vertex_tree(const std::vector<float3>& points, float thickness) {
        // The same positions serve as start and end of the motion, so the leaf boxes are those of
        // still points. The wait at the end also lets the queued work finish before the local
        // buffers x and th are released.
        Buffer<float3> x = env().upload(points);
        Buffer<float> th = env().upload(std::vector<float>(points.size(), thickness));
        lbvh.reduce_vert_tree_aabb(stream(), x);
        lbvh.construct_tree(stream());
        lbvh.update_vert_tree_leave_aabb(stream(), th, x, x);
        lbvh.refit(stream());
        stream().synchronize();
    }
};

// A mesh scene: positions, faces, their unique edges, per-vertex thickness
// (contact offset) and d_hat.
struct Scene {
    // Vertices are referred to by index: faces and edges point into x, and offset, d_hat and
    // properties run parallel to x. A vertex added to x needs an entry in offset and d_hat as
    // well, because the box helpers index them without a check.
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<float> offset, d_hat;
    std::vector<qlt::VertexProperty> properties;  // empty: every vertex free
};

// The set is keyed by the sorted vertex pair, so an edge shared by two faces is stored once, in
// the direction of the face that brought it first. For faces (0,1,2) and (2,1,3), the second
// face's (2,1) is dropped and five edges result. The direction matters, because an edge takes its
// thickness from its first vertex.
void add_face_edges(Scene& s) {
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const uint3& f : s.faces)
        for (auto [a, b] : {std::pair{f.x, f.y}, std::pair{f.y, f.z}, std::pair{f.z, f.x}})
            if (seen.insert({std::min(a, b), std::max(a, b)}).second) s.edges.push_back(tavra::make_uint2(a, b));
}

// Small random triangles scattered in a cube of the given size, with random
// per-vertex offset and d_hat so that the boxes are inflated unevenly.
Scene random_scene(uint32_t face_count, float cube, float tri_size, uint32_t seed) {
    // A fixed seed makes the scene repeatable. Each face gets three vertices of its own, so no two
    // faces share a vertex or an edge: 10 faces give 30 vertices and 30 edges.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    Scene s;
    for (uint32_t f = 0; f < face_count; ++f) {
        const float3 c = tavra::make_float3(u(rng), u(rng), u(rng)) * cube;
        const uint32_t base = uint32_t(s.x.size());
        for (int k = 0; k < 3; ++k) {
            // The random vector less 0.5 lies between -0.5 and 0.5 on each axis, so a corner stays
            // within half of tri_size of the centre c per axis. Corners may therefore fall
            // slightly outside the cube.
            s.x.push_back(c + (tavra::make_float3(u(rng), u(rng), u(rng)) - 0.5f) * tri_size);
            s.offset.push_back(0.002f + 0.004f * u(rng));
            s.d_hat.push_back(0.005f + 0.01f * u(rng));
        }
        s.faces.push_back(tavra::make_uint3(base, base + 1, base + 2));
        // A quarter of the faces fixed, a quarter on one affine body, a
        // quarter with one fixed vertex, the rest free.
        for (uint32_t k = 0; k < 3; ++k)
            s.properties.push_back(f % 4 == 0   ? qlt::VertexProperty::make(0, true, false)
                                   : f % 4 == 1 ? qlt::VertexProperty::make(5, false, true)
                                                : qlt::VertexProperty::make(1, f % 4 == 2 && k == 0, false));
    }
    add_face_edges(s);
    return s;
}

// Host forms of the boxes, with the kernels' operations in their order.
Box face_leaf_box(const Scene& s, const std::vector<float3>& x0, const std::vector<float3>& x1, uint32_t f) {
    // The box covers the triangle at both ends of the motion and is then grown by the offset of
    // the first vertex alone. The offsets of the other two corners play no part, so the vertex
    // order within a face affects its box.
    const uint3 t = s.faces[f];
    return AABB::add_thickness(AABB::add_aabb(AABB::make_aabb(x0[t.x], x0[t.y], x0[t.z]),
                                              AABB::make_aabb(x1[t.x], x1[t.y], x1[t.z])),
                               s.offset[t.x]);
}
// All four end points go into one box, which is then grown by the first vertex's offset. Besides
// being the leaf box of the edge tree, it is the query box when that tree is queried against
// itself.
Box edge_leaf_box(const Scene& s, const std::vector<float3>& x0, const std::vector<float3>& x1, uint32_t e) {
    const uint2 t = s.edges[e];
    return AABB::add_thickness(AABB::make_aabb(x0[t.x], x0[t.y], x1[t.x], x1[t.y]), s.offset[t.x]);
}
// The query side carries d_hat as well as the offset, while leaf boxes carry the offset only, so
// d_hat enters a vertex-face test once. The two are summed before the box grows; adding them one
// after the other could round differently and break exact comparison.
Box vert_query_box(const Scene& s, const std::vector<float3>& x0, const std::vector<float3>& x1, uint32_t v) {
    return AABB::add_thickness(AABB::make_aabb(x0[v], x1[v]), s.d_hat[v] + s.offset[v]);
}
// Used for edges against faces. It differs from edge_leaf_box only by the extra d_hat, again taken
// from the first vertex of the edge.
Box edge_query_box(const Scene& s, const std::vector<float3>& x0, const std::vector<float3>& x1, uint32_t e) {
    const uint2 t = s.edges[e];
    return AABB::add_thickness(AABB::make_aabb(x0[t.x], x0[t.y], x1[t.x], x1[t.y]), s.d_hat[t.x] + s.offset[t.x]);
}
// Both comparisons are strict on all three axes, so boxes that merely touch do not overlap. With x
// ranges [0, 1] and [1, 2], the test 1 > 1 fails and the pair is rejected.
bool strict_overlap(const Box& a, const Box& b) {
    return tavra::all(a.vec[1] > b.vec[0]) && tavra::all(a.vec[0] < b.vec[1]);
}
// Compares floats exactly. A change in the order of operations on either side can show up here as
// a failure in the last bit, and a NaN corner makes two boxes unequal even when they hold the same
// bits.
bool box_equal(const Box& a, const Box& b) {
    return tavra::all(a.vec[0] == b.vec[0]) && tavra::all(a.vec[1] == b.vec[1]);
}

// The device form of a scene and the two trees built and refitted on it.
struct SceneOnDevice {
    Buffer<float3> x0, x1;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
    Buffer<float> offset, d_hat;
    Buffer<qlt::VertexProperty> properties;

    // Without end positions the scene stands still and x1 is a second upload of the same points. A
    // scene with no properties gets one default property per vertex, since the vertex query takes
    // a property buffer in either case.
    explicit SceneOnDevice(const Scene& s, const std::vector<float3>* end = nullptr)
        : x0(env().upload(s.x)),
          x1(env().upload(end ? *end : s.x)),
          faces(env().upload(s.faces)),
          edges(env().upload(s.edges)),
          offset(env().upload(s.offset)),
          d_hat(env().upload(s.d_hat)),
          properties(env().upload(s.properties.empty() ? std::vector<qlt::VertexProperty>(s.x.size())
                                                       : s.properties)) {}
};

// The reduction sees only the start positions x0, so the links come from where the faces begin,
// while the leaf boxes sweep from x0 to x1. The order is fixed: keys need the scene box, refit
// needs both the links and fresh leaf boxes.
void build_face_tree(Tree& t, SceneOnDevice& d) {
    t.lbvh.reduce_face_tree_aabb(Tree::stream(), d.x0, d.faces);
    t.lbvh.construct_tree(Tree::stream());
    t.lbvh.update_face_tree_leave_aabb(Tree::stream(), d.offset, d.x0, d.x1, d.faces);
    t.lbvh.refit(Tree::stream());
    Tree::stream().synchronize();
}
// The same sequence for edges. Here too x0 alone shapes the tree and the sweep to x1 enters only
// through the leaf boxes.
void build_edge_tree(Tree& t, SceneOnDevice& d) {
    t.lbvh.reduce_edge_tree_aabb(Tree::stream(), d.x0, d.edges);
    t.lbvh.construct_tree(Tree::stream());
    t.lbvh.update_edge_tree_leave_aabb(Tree::stream(), d.offset, d.x0, d.x1, d.edges);
    t.lbvh.refit(Tree::stream());
    Tree::stream().synchronize();
}

// Checks the topology invariants and, after a refit, that every internal
// box is exactly the union of its children's boxes and the refit's final
// flags; returns the primitive of every leaf reached from the root.
std::vector<uint32_t> check_tree(Tree& t, bool refitted) {
    Env& e = env();
    // The n - 1 internal nodes come first with the root at 0, and the leaves follow in key order,
    // leaf k at node n - 1 + k. With n = 4 the internal nodes are 0 to 2 and the leaves 3 to 6.
    // The count must be at least 1, or the unsigned size 2n - 1 wraps.
    const uint32_t n = t.n();
    const auto parent = e.download(t.data.sa_parent);
    const auto children = e.download(t.data.sa_children);
    const auto prim = e.download(t.data.sa_node_primitive);
    const auto sorted = e.download(t.data.sa_sorted_leaf_index);
    const auto keys = e.download(t.data.sa_morton_sorted);
    const auto boxes = e.download(t.data.sa_node_aabb);
    EXPECT_EQ(t.data.host_is_healthy[0], 1u);
    EXPECT_EQ(parent[0], none);
    // Keys must rise strictly even when many primitives share one Morton code, as in the all_equal
    // input, so a key has to contain something that breaks ties. Writing k + 1 < n rather than k <
    // n - 1 avoids unsigned wrap at zero.
    for (uint32_t k = 0; k + 1 < n; ++k) EXPECT_LT(keys[k], keys[k + 1]) << "sorted keys at " << k;
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(prim[n - 1 + k], sorted[k]);
    std::vector<uint32_t> reached;
    std::vector<uint32_t> visits(2 * n - 1, 0);
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
        const uint32_t node = stack.back();
        stack.pop_back();
        // A second visit means a cycle or a child with two parents. Stopping here keeps the walk
        // finite on broken links, and the caller then receives fewer leaves than it expects.
        if (++visits[node] > 1) {
            ADD_FAILURE() << "node " << node << " reached twice";
            return reached;
        }
        if (node >= n - 1) {
            // A leaf repeats its primitive in both child slots, so these values are primitive
            // indices and must not be followed as nodes.
            EXPECT_EQ(children[node].x, prim[node]);
            EXPECT_EQ(children[node].y, prim[node]);
            reached.push_back(prim[node]);
            // With a single leaf, node 0 is leaf and root at once and its flag ends at 1 instead
            // of 2, so that case is left out here.
            if (refitted && n > 1) {
                EXPECT_EQ(boxes[node][1].w, 2.f) << "leaf " << node;
            }
            continue;
        }
        EXPECT_EQ(prim[node], none);
        const uint2 ch = children[node];
        // Links are stored in both directions. The walk goes down through children, and refit
        // needs the way up, so each child must name this node as its parent.
        EXPECT_EQ(parent[ch.x], node);
        EXPECT_EQ(parent[ch.y], node);
        if (refitted) {
            // A union takes only minima and maxima and rounds nothing, so the stored box must
            // match exactly whichever child is merged first.
            const Box u = AABB::add_aabb(qlt::extract_aabb(boxes[ch.x]), qlt::extract_aabb(boxes[ch.y]));
            EXPECT_TRUE(box_equal(u, qlt::extract_aabb(boxes[node]))) << "node " << node;
            EXPECT_EQ(boxes[node][0].w, 0.f);
            EXPECT_EQ(boxes[node][1].w, node == 0 ? 1.f : 2.f);
        }
        stack.push_back(ch.x);
        stack.push_back(ch.y);
    }
    std::vector<uint32_t> sorted_reached = reached;
    std::sort(sorted_reached.begin(), sorted_reached.end());
    // After sorting, position p holding the value p shows that the primitives 0 to n - 1 were
    // reached with none lost and none repeated.
    for (uint32_t p = 0; p < n; ++p) EXPECT_EQ(sorted_reached[p], p) << "every leaf reachable once";
    return reached;
}

// --------------------------------------------------------------------------
// Keys and the host sort

TEST(LbvhKeys, MortonCodeQuantisesAndInterleaves) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each coordinate is scaled by 1024, truncated and clamped to 0..1023, and its ten bits go to
    // every third place of the code, with x highest in each group of three. For z = 512/1024 the
    // value is 512, which is bit 9, and it lands on bit 27. For x = 0.0009 the product is about
    // 0.92, which truncates to 0.
    struct Case {
        float3 c;
        uint32_t code;
    } cases[] = {
        {tavra::make_float3(0.f, 0.f, 0.f), 0u},
        {tavra::make_float3(-5.f, -0.f, -1e-30f), 0u},           // clamped below
        {tavra::make_float3(1.f, 1.f, 1.f), 0x3FFFFFFFu},        // 1024 clamped to 1023
        {tavra::make_float3(nan, 0.f, 0.f), 0x24924924u},        // NaN quantised to 1023
        {tavra::make_float3(1.f / 1024.f, 0.f, 0.f), 4u},         // bit 0 of x is code bit 2
        {tavra::make_float3(0.f, 1.f / 1024.f, 0.f), 2u},
        {tavra::make_float3(0.f, 0.f, 1.f / 1024.f), 1u},
        {tavra::make_float3(0.f, 0.f, 512.f / 1024.f), 1u << 27},  // bit 9 of z is code bit 27
        {tavra::make_float3(0.0009f, 0.f, 0.f), 0u},             // truncated, not rounded
    };
    for (const Case& c : cases) EXPECT_EQ(qlt::morton3D(c.c), c.code) << fmt::format("{}", c.c);
    // The ten low bits spread out to bits 0, 3, 6 and so on up to 27. Shifted left by two, this is
    // the x pattern 0x24924924 expected for the NaN case above.
    EXPECT_EQ(qlt::expand_bits(0x3FFu), 0x09249249u);
}

TEST(LbvhKeys, ClzCountsLeadingZeros) {
    // Zero has to give 64, an input for which common compiler builtins define no result. The value
    // with only bit 32 set has 63 - 32 = 31 zeros above it and checks that both halves of the word
    // are counted.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 64}, {1, 63}, {uint64_t(1) << 63, 0}, {uint64_t(1) << 32, 31}, {~uint64_t(0), 0}};
    for (auto [x, z] : cases) EXPECT_EQ(qlt::clz_ulong(x), z) << x;
}

TEST(LbvhKeys, HostSortMatchesStdSortOnArbitraryOrders) {
    std::mt19937 rng(7);
    // One scratch object serves sizes from 0 up to 5000, so contents left by one sort must not
    // disturb the next, larger one.
    qlt::MortonSortScratch scratch;
    for (uint32_t n : {0u, 1u, 2u, 3u, 255u, 5000u}) {
        std::vector<uint64_t> morton(n);
        // Every third entry keeps only three code bits, so codes repeat heavily: for n = 5000,
        // 1667 entries share at most eight values. The index in the low half still makes each key
        // unique, so there is exactly one sorted order and the instability of std::sort cannot
        // matter.
        for (uint32_t t = 0; t < n; ++t) morton[t] = (uint64_t(rng() & 0x3FFFFFFFu & (t % 3 ? ~0u : 7u)) << 32) | t;
        std::vector<uint32_t> indices(n);
        for (uint32_t t = 0; t < n; ++t) indices[t] = t;
        std::shuffle(indices.begin(), indices.end(), rng);  // the order in need not be the identity
        std::vector<uint32_t> expected = indices;
        std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) { return morton[a] < morton[b]; });
        qlt::sort_leaf_indices_by_morton(morton, indices, scratch);
        EXPECT_EQ(indices, expected) << "n = " << n;
    }
}

// --------------------------------------------------------------------------
// Allocation

TEST(LbvhAllocate, SizesFollowTheLeafCount) {
    // Blocks are groups of 256 leaves, rounded up: 257 leaves need 2, and 1000 leaves need 4,
    // since 1000 / 256 is about 3.9.
    struct Case {
        uint32_t n, blocks;
    } cases[] = {{1, 1}, {256, 1}, {257, 2}, {1000, 4}};
    for (const Case& c : cases) {
        LbvhDeviceData d;
        d.allocate(env().device, c.n, LBVHTreeType::Face);
        EXPECT_EQ(d.num_leaves, c.n);
        // A binary tree with n leaves has n - 1 internal nodes, 2n - 1 in all. For n = 1 that is a
        // single node and no internal one.
        EXPECT_EQ(d.num_nodes, 2 * c.n - 1);
        EXPECT_EQ(d.num_inner, c.n - 1);
        EXPECT_EQ(d.sa_block_aabb.size(), c.blocks);
        for (size_t size : {d.sa_leaf_center.size(), d.sa_morton.size(), d.sa_morton_sorted.size(),
                            d.sa_sorted_leaf_index.size(), d.host_morton.size(), d.host_sorted_leaf_index.size()})
            EXPECT_EQ(size, c.n);
        for (size_t size : {d.sa_parent.size(), d.sa_children.size(), d.sa_node_primitive.size(),
                            d.sa_node_aabb.size()})
            EXPECT_EQ(size, 2 * c.n - 1);
        EXPECT_EQ(d.sa_is_healthy.size(), 1u);
        EXPECT_EQ(d.sa_num_leaves.size(), 1u);
        EXPECT_EQ(d.host_is_healthy.size(), 1u);
    }
}

TEST(LbvhAllocate, SecondAllocationReplacesEveryBufferAndTheTreeStillWorks) {
    // The second scene is thirty times larger, so a kernel still bound to a buffer of the first
    // allocation would have room for 10 leaves where 300 are needed.
    Scene small = random_scene(10, 1.f, 0.1f, 1), large = random_scene(300, 1.f, 0.1f, 2);
    Tree t(small.faces.size(), LBVHTreeType::Face);
    SceneOnDevice ds(small);
    build_face_tree(t, ds);
    const auto old_handle = t.data.sa_node_aabb.handle();

    // The kernels take the record's buffers at dispatch, so the new buffers
    // are used without compiling again.
    t.data.allocate(env().device, large.faces.size(), LBVHTreeType::Face);
    // The reallocated record needs its device-side leaf count uploaded again, just as in the Tree
    // constructor. The remaining contents are rebuilt by the full build further down.
    Tree::stream() << t.data.sa_num_leaves.copy_from(std::span(&t.data.num_leaves, 1));
    EXPECT_NE(t.data.sa_node_aabb.handle(), old_handle);
    EXPECT_EQ(t.data.host_morton.size(), large.faces.size());
    SceneOnDevice dl(large);
    build_face_tree(t, dl);
    EXPECT_EQ(check_tree(t, true).size(), large.faces.size());
}

TEST(LbvhAllocate, LogsTheTypeNameAndCount) {
    // The value 7 is expected to log the same name as 2, so an unlisted type value falls back to
    // Edge instead of failing.
    const std::pair<uint32_t, const char*> cases[] = {{0, "Vert"}, {1, "Face"}, {2, "Edge"}, {7, "Edge"}};
    for (auto [value, name] : cases) {
        testing::internal::CaptureStderr();
        LbvhDeviceData d;
        d.allocate(env().device, 1000, static_cast<LBVHTreeType>(value));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("Allocate for ") + name + "-LBVH data : num_leaves = 1000"), std::string::npos)
            << log;
    }
}

// A scene with edges but no faces gives an empty face tree: nothing fails on
// a zero-size buffer, queries find nothing and the tree counts as sound.
TEST(LbvhAllocate, EmptyTreeIsANoOp) {
    Tree t(0, LBVHTreeType::Face);
    // Zero leaves need a case of their own, because 2n - 1 in unsigned arithmetic would wrap to a
    // huge node count.
    EXPECT_EQ(t.data.num_nodes, 0u);
    EXPECT_FALSE(t.data.sa_node_aabb.valid());
    Scene s = random_scene(5, 1.f, 0.1f, 3);
    SceneOnDevice d(s);
    tavra::compute::BufferView<const uint3> no_faces;
    t.lbvh.reduce_face_tree_aabb(Tree::stream(), d.x0, no_faces);
    t.lbvh.construct_tree(Tree::stream());
    t.lbvh.update_face_tree_leave_aabb(Tree::stream(), d.offset, d.x0, d.x1, no_faces);
    t.lbvh.refit(Tree::stream());
    Buffer<uint32_t> count = env().upload(std::vector<uint32_t>{0});
    Buffer<uint32_t> list = env().upload(std::vector<uint32_t>(64, 0));
    // The scene passed in still has 5 faces and 15 vertices, so the query has work to offer. The
    // count can stay at zero only because the tree itself is empty.
    t.lbvh.broad_phase_query_from_verts(Tree::stream(), d.x0, d.x1, d.faces, d.properties, count.view(), list.view(),
                                        d.d_hat, d.offset);
    t.lbvh.broad_phase_query_from_edges_unculled(Tree::stream(), d.x0, d.x1, d.edges, count.view(), list.view(),
                                                 d.d_hat, d.offset);
    EXPECT_EQ(env().download(count)[0], 0u);
    // This call aborts on an unhealthy tree, so returning from it is the check.
    t.lbvh.check_health(Tree::stream());
}

// --------------------------------------------------------------------------
// Scene box

// Degenerate edges (a, a) make a tree of any size over given points; the
// sizes straddle the switch between the one-block and the atomic stage 2.
TEST(LbvhReduce, SceneBoxIsTheUnionOfPrimitiveBoxes) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3.f, 5.f);
    // 256 leaves fill one block and 257 open a second. 65280 leaves fill exactly 255 blocks of
    // 256, and one leaf more opens block 256.
    for (uint32_t n : {1u, 255u, 256u, 257u, 65280u, 65281u, 70000u}) {
        std::vector<float3> x(n);
        std::vector<uint2> edges(n);
        // An inverted box, with its minimum far above its maximum, is the neutral start for a
        // union: the first real box replaces both corners. It works because the points lie between
        // -3 and 5, well within 1e30.
        Box expected = qlt::makeFloat2x3(tavra::make_float3(1e30f), tavra::make_float3(-1e30f));
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = tavra::make_float3(u(rng), u(rng), u(rng));
            // Vertex i is the first end of edge i, so every point is used and the scene box must
            // cover them all. The second end jumps through the array: for n = 255, edge 1 joins 1
            // to 7919 % 255 = 14. The product stays below 2^32 for the sizes used.
            edges[i] = tavra::make_uint2(i, (i * 7919u) % n);
        }
        for (uint32_t i = 0; i < n; ++i)
            expected = AABB::add_aabb(expected, AABB::make_aabb(x[edges[i].x], x[edges[i].y]));
        Tree t(n, LBVHTreeType::Edge);
        Buffer<float3> dx = env().upload(x);
        Buffer<uint2> de = env().upload(edges);
        t.lbvh.reduce_edge_tree_aabb(Tree::stream(), dx, de);
        // The reduction gathers the per-block boxes into entry 0, which then holds the box of the
        // whole scene.
        const Box scene = env().download(t.data.sa_block_aabb)[0];
        EXPECT_TRUE(box_equal(scene, expected)) << "n = " << n;
        const auto centers = env().download(t.data.sa_leaf_center);
        const uint32_t probe = n / 2;
        EXPECT_TRUE(tavra::all(centers[probe] == (x[edges[probe].x] + x[edges[probe].y]) * 0.5f));
    }
}

TEST(LbvhReduceDeathTest, VertexFormRefusesMoreThan65536Positions) {
    Tree t(65537, LBVHTreeType::Vert);
    // The buffer is left unfilled, as the call is expected to die over its size. The limit belongs
    // to the vertex form: the edge form runs with 70000 primitives in the test above.
    Buffer<float3> x = env().device.create_buffer<float3>(65537);
    EXPECT_DEATH(t.lbvh.reduce_vert_tree_aabb(Tree::stream(), x), "Buffer size out of reduce range\n     0 ");
}

TEST(LbvhReduce, VertexFormAccepts65536Positions) {
    Tree t(65536, LBVHTreeType::Vert);
    std::vector<float3> x(65536);
    // The coordinates are whole numbers small enough for a float to hold exactly, and the
    // remainders reach 96 and 88. The expected scene box can thus be written down as constants.
    for (uint32_t i = 0; i < x.size(); ++i) x[i] = tavra::make_float3(float(i % 97), float(i % 89), float(i));
    Buffer<float3> dx = env().upload(x);
    t.lbvh.reduce_vert_tree_aabb(Tree::stream(), dx);
    t.lbvh.construct_tree(Tree::stream());
    const Box scene = env().download(t.data.sa_block_aabb)[0];
    EXPECT_TRUE(box_equal(scene, AABB::make_aabb(tavra::make_float3(0.f), tavra::make_float3(96.f, 88.f, 65535.f))));
    // Leaf boxes were not written and no refit ran, so only the links, keys and primitives can be
    // checked here.
    check_tree(t, false);
}

// --------------------------------------------------------------------------
// Construction

struct TopologyCase {
    // The name becomes part of the generated test name, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<float3> points;
};

std::vector<TopologyCase> topology_cases() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    std::vector<TopologyCase> cases;
    cases.push_back({"one_leaf", {tavra::make_float3(0.3f, 0.2f, 0.1f)}});
    cases.push_back({"two_leaves", {tavra::make_float3(1.f, 0.f, 0.f), tavra::make_float3(0.f, 0.f, 0.f)}});
    // With 300 identical points the scene box has no extent and position cannot tell the leaves
    // apart, so only the tie-break between equal codes shapes the tree.
    cases.push_back({"all_equal", std::vector<float3>(300, tavra::make_float3(0.5f, -2.f, 7.f))});
    // These inputs strain the keys in different ways. The collinear points take just 37 distinct
    // positions for 500 leaves, so duplicates are common, and the planar ones have no extent in y.
    // In the clustered input a grid cell of the scene is about 100 / 1024, or 0.1 wide, far more
    // than a cluster's 1e-4.
    TopologyCase collinear{"collinear", {}}, planar{"planar", {}}, random{"random", {}}, clustered{"clustered", {}};
    for (int i = 0; i < 500; ++i) collinear.points.push_back(tavra::make_float3(float(i % 37), 1.f, 2.f));
    for (int i = 0; i < 500; ++i) planar.points.push_back(tavra::make_float3(u(rng), 0.25f, u(rng)));
    for (int i = 0; i < 3000; ++i) random.points.push_back(tavra::make_float3(u(rng), u(rng), u(rng)));
    // Two tight clusters far apart: most keys share long prefixes.
    for (int i = 0; i < 1000; ++i)
        clustered.points.push_back(tavra::make_float3(u(rng), u(rng), u(rng)) * 1e-4f + float(i % 2) * 100.f);
    cases.push_back(collinear);
    cases.push_back(planar);
    cases.push_back(random);
    cases.push_back(clustered);
    return cases;
}

class LbvhTopology : public testing::TestWithParam<TopologyCase> {};

TEST_P(LbvhTopology, EveryLeafReachedOnceAndBoxesContainChildren) {
    const auto& points = GetParam().points;
    const uint32_t n = uint32_t(points.size());
    Tree t(n, LBVHTreeType::Vert);
    t.build_vertex_tree(points, 0.01f);
    EXPECT_EQ(check_tree(t, true).size(), n);
    const auto boxes = env().download(t.data.sa_node_aabb);
    // The root is compared with the union of all leaves directly, without going through the
    // internal nodes. Unlike the node-by-node check, this does not depend on the links at all.
    Box all = qlt::extract_aabb(boxes[n - 1]);
    for (uint32_t k = 1; k < n; ++k) all = AABB::add_aabb(all, qlt::extract_aabb(boxes[n - 1 + k]));
    EXPECT_TRUE(box_equal(qlt::extract_aabb(boxes[0]), all)) << "root box";
}

// Byte-identical topology and boxes whatever the number of tasks.
TEST_P(LbvhTopology, SameBytesOnOneTaskAndOnAll) {
    const auto& points = GetParam().points;
    const uint32_t n = uint32_t(points.size());
    auto run = [&](size_t tasks) {
        // The limit is a scoped object that lives until the lambda returns, so it covers the build
        // as well as the downloads.
        tavra::fiber::TaskLimit limit(tasks);
        Tree t(n, LBVHTreeType::Vert);
        t.build_vertex_tree(points, 0.01f);
        return std::make_tuple(env().download(t.data.sa_parent), env().download(t.data.sa_children),
                               env().download(t.data.sa_node_aabb));
    };
    const auto [p1, c1, b1] = run(1);
    const auto [pn, cn, bn] = run(tavra::fiber::hardware_concurrency());
    EXPECT_EQ(p1, pn);
    EXPECT_TRUE(std::equal(c1.begin(), c1.end(), cn.begin(), [](uint2 a, uint2 b) { return tavra::all(a == b); }));
    // Comparing raw bytes is stricter than comparing floats: it includes the flags in the w
    // components and tells -0 from 0.
    EXPECT_EQ(0, std::memcmp(b1.data(), bn.data(), b1.size() * sizeof(NodeBox)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, LbvhTopology, testing::ValuesIn(topology_cases()),
                         [](const testing::TestParamInfo<TopologyCase>& info) { return info.param.name; });

TEST(LbvhConstruct, OneAndTwoLeafLayouts) {
    {
        Tree t(1, LBVHTreeType::Vert);
        Buffer<float3> x = env().upload(std::vector<float3>{tavra::make_float3(1.f, 2.f, 3.f)});
        t.lbvh.reduce_vert_tree_aabb(Tree::stream(), x);
        t.lbvh.construct_tree(Tree::stream());
        // The only node is a leaf, so (0, 0) is primitive 0 written twice and not a link from the
        // root to itself.
        EXPECT_TRUE(tavra::all(env().download(t.data.sa_children)[0] == tavra::make_uint2(0u, 0u)));
        EXPECT_EQ(env().download(t.data.sa_node_primitive)[0], 0u);
        EXPECT_EQ(env().download(t.data.sa_parent)[0], none);
        EXPECT_EQ(t.data.host_is_healthy[0], 1u);
    }
    {
        Tree t(2, LBVHTreeType::Vert);
        Buffer<float3> x = env().upload(std::vector<float3>{tavra::make_float3(0.f), tavra::make_float3(1.f)});
        t.lbvh.reduce_vert_tree_aabb(Tree::stream(), x);
        t.lbvh.construct_tree(Tree::stream());
        const auto children = env().download(t.data.sa_children);
        const auto parent = env().download(t.data.sa_parent);
        // Node 0 is the only internal node and the leaves are nodes 1 and 2 in key order. The
        // first slot names the leaf with the larger key, so a change of child order in the
        // construction would show up here.
        EXPECT_TRUE(tavra::all(children[0] == tavra::make_uint2(2u, 1u))) << fmt::format("{}", children[0]);
        EXPECT_EQ(parent[1], 0u);
        EXPECT_EQ(parent[2], 0u);
    }
}

// --------------------------------------------------------------------------
// Leaf boxes and refit

TEST(LbvhRefit, LeafBoxesSweepAndGrowByTheFirstVertex) {
    {
        Tree t(1, LBVHTreeType::Vert);
        Buffer<float3> x0 = env().upload(std::vector<float3>{tavra::make_float3(0.f)});
        Buffer<float3> x1 = env().upload(std::vector<float3>{tavra::make_float3(1.f, 2.f, 3.f)});
        Buffer<float> th = env().upload(std::vector<float>{0.1f});
        t.lbvh.reduce_vert_tree_aabb(Tree::stream(), x0);
        t.lbvh.construct_tree(Tree::stream());
        t.lbvh.update_vert_tree_leave_aabb(Tree::stream(), th, x0, x1);
        t.lbvh.refit(Tree::stream());
        const NodeBox b = env().download(t.data.sa_node_aabb)[0];
        EXPECT_TRUE(box_equal(qlt::extract_aabb(b), AABB::make_aabb(tavra::make_float3(-0.1f),
                                                                    tavra::make_float3(1.1f, 2.1f, 3.1f))));
        EXPECT_EQ(b[0].w, 0.f);
        EXPECT_EQ(b[1].w, 1.f);
        EXPECT_EQ(t.data.host_is_healthy[0], 1u);  // one leaf: refit changes nothing
    }
    {
        Tree t(1, LBVHTreeType::Face);
        Buffer<float3> x = env().upload(std::vector<float3>{tavra::make_float3(0.f), tavra::make_float3(1.f, 0.f, 0.f),
                                                            tavra::make_float3(0.f, 1.f, 0.f)});
        Buffer<uint3> f = env().upload(std::vector<uint3>{tavra::make_uint3(0u, 1u, 2u)});
        // The first vertex has a smaller thickness than the others. The expected box ends at 1.01,
        // while one that used the largest thickness would end at 1.05.
        Buffer<float> th = env().upload(std::vector<float>{0.01f, 0.05f, 0.05f});
        t.lbvh.reduce_face_tree_aabb(Tree::stream(), x, f);
        t.lbvh.construct_tree(Tree::stream());
        // No refit follows: with one leaf, node 0 is that leaf and receives its box straight from
        // this update.
        t.lbvh.update_face_tree_leave_aabb(Tree::stream(), th, x, x, f);
        const NodeBox b = env().download(t.data.sa_node_aabb)[0];
        EXPECT_TRUE(box_equal(qlt::extract_aabb(b), AABB::make_aabb(tavra::make_float3(-0.01f),
                                                                    tavra::make_float3(1.01f, 1.01f, 0.01f))));
    }
}

// After motion, a refit of the old topology gives each primitive the same
// leaf box and the same root box as a tree built afresh on the new positions.
TEST(LbvhRefit, RefitAfterMotionMatchesAFreshBuild) {
    Scene s = random_scene(2000, 1.f, 0.05f, 21);
    std::vector<float3> moved = s.x;
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.f, 0.2f);
    // The shift has a spread of 0.2 per axis, several times the triangle size of 0.05, so the old
    // links no longer group neighbours. Refit must give correct boxes even so, since it depends
    // only on the links being a proper tree.
    for (float3& p : moved) p = p + tavra::make_float3(g(rng), g(rng), g(rng));

    // The two trees sort their leaves differently, so equal node indices mean different faces. The
    // sorted index maps leaf k, at node n - 1 + k, back to its face, which makes the boxes
    // comparable.
    auto leaf_boxes_by_primitive = [&](Tree& t) {
        const auto boxes = env().download(t.data.sa_node_aabb);
        const auto sorted = env().download(t.data.sa_sorted_leaf_index);
        std::vector<Box> by_primitive(t.n());
        for (uint32_t k = 0; k < t.n(); ++k) by_primitive[sorted[k]] = qlt::extract_aabb(boxes[t.n() - 1 + k]);
        return std::make_pair(by_primitive, qlt::extract_aabb(boxes[0]));
    };

    Tree old_tree(s.faces.size(), LBVHTreeType::Face);
    SceneOnDevice d(s);
    build_face_tree(old_tree, d);
    Buffer<float3> dmoved = env().upload(moved);
    // Only leaf boxes and refit run here, without a new reduction or construction, so the links
    // stay those of the old positions. Passing the moved points as both start and end removes any
    // sweep.
    old_tree.lbvh.update_face_tree_leave_aabb(Tree::stream(), d.offset, dmoved, dmoved, d.faces);
    old_tree.lbvh.refit(Tree::stream());
    Tree::stream().synchronize();
    check_tree(old_tree, true);

    Scene s_moved = s;
    s_moved.x = moved;
    Tree fresh(s.faces.size(), LBVHTreeType::Face);
    SceneOnDevice dm(s_moved);
    build_face_tree(fresh, dm);

    // Internal boxes may differ because the two trees group faces differently. Only the leaves by
    // face and the root are bound to agree.
    const auto [old_leaves, old_root] = leaf_boxes_by_primitive(old_tree);
    const auto [new_leaves, new_root] = leaf_boxes_by_primitive(fresh);
    for (uint32_t f = 0; f < s.faces.size(); ++f) {
        EXPECT_TRUE(box_equal(old_leaves[f], new_leaves[f])) << "face " << f;
        EXPECT_TRUE(box_equal(old_leaves[f], face_leaf_box(s, moved, moved, f))) << "face " << f;
    }
    EXPECT_TRUE(box_equal(old_root, new_root));
}

TEST(LbvhRefit, SecondRefitWithoutNewLeafBoxesIsUnhealthy) {
    Scene s = random_scene(50, 1.f, 0.1f, 8);
    Tree t(s.faces.size(), LBVHTreeType::Face);
    SceneOnDevice d(s);
    build_face_tree(t, d);
    EXPECT_EQ(t.data.host_is_healthy[0], 1u);
    // Each refit needs a leaf update before it. The first refit left the nodes' flags at their
    // final values, so running it again on them must clear the health flag.
    t.lbvh.refit(Tree::stream());
    Tree::stream().synchronize();
    EXPECT_EQ(t.data.host_is_healthy[0], 0u);
    // The next construction makes it sound again.
    build_face_tree(t, d);
    EXPECT_EQ(t.data.host_is_healthy[0], 1u);
}

TEST(LbvhHealthDeathTest, CheckHealthAbortsOnAnUnhealthyTree) {
    Scene s = random_scene(20, 1.f, 0.1f, 8);
    Tree t(s.faces.size(), LBVHTreeType::Face);
    SceneOnDevice d(s);
    build_face_tree(t, d);
    t.lbvh.check_health(Tree::stream());  // sound: returns
    t.lbvh.refit(Tree::stream());
    // Finishes the queued refit first, so that the host copy of the health flag is settled before
    // the death test runs its statement in a child process.
    Tree::stream().synchronize();
    EXPECT_DEATH(t.lbvh.check_health(Tree::stream()),
                 "Assertion 'lbvh_data->host_is_healthy\\.front\\(\\) == 1' failed: LBVH is unhealthy "
                 "\\[/project/Solver/CollisionDetector/lbvh:1084\\]\n     0 ");
}

// --------------------------------------------------------------------------
// Queries

enum class Query { vf, ee, ef };

// Tests every combination by plain loops and serves as the reference for the tree queries. Each
// query has its own filter: vertex-face drops vertices on the face and invalid property pairs,
// edge-edge drops edges with a common vertex, and edge-face drops nothing beyond the overlap test.
PairSet brute_force(const Scene& s, const std::vector<float3>& x0, const std::vector<float3>& x1, Query q) {
    PairSet expected;
    if (q == Query::vf) {
        // Faces around the vertex and invalid combinations never become pairs.
        auto admitted = [&](uint32_t v, uint3 t) {
            if (t.x == v || t.y == v || t.z == v) return false;
            // An empty list admits every combination, which matches the default properties
            // SceneOnDevice uploads in that case.
            if (s.properties.empty()) return true;
            const auto& P = s.properties;
            // The rule for invalid pairs comes from the narrow-phase header itself. The comparison
            // therefore shows whether the query applies that rule, not whether the rule is right.
            return !qlt::contact::is_invalid_primitive_pair(std::array{P[v]}, std::array{P[t.x], P[t.y], P[t.z]});
        };
        for (uint32_t v = 0; v < s.x.size(); ++v)
            for (uint32_t f = 0; f < s.faces.size(); ++f)
                if (admitted(v, s.faces[f]) && strict_overlap(vert_query_box(s, x0, x1, v), face_leaf_box(s, x0, x1, f)))
                    expected.insert({v, f});
    } else {
        for (uint32_t e = 0; e < s.edges.size(); ++e) {
            // The edge query is the edge tree against itself, on its leaf boxes.
            const Box qb = q == Query::ee ? edge_leaf_box(s, x0, x1, e) : edge_query_box(s, x0, x1, e);
            if (q == Query::ee) {
                // Starting at e + 1 lists each unordered pair once with the lower index first, so
                // the query must store its pairs in that order too.
                for (uint32_t c = e + 1; c < s.edges.size(); ++c) {
                    const uint2 a = s.edges[e], b = s.edges[c];
                    const bool shared = a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y;
                    if (!shared && strict_overlap(qb, edge_leaf_box(s, x0, x1, c))) expected.insert({e, c});
                }
            } else {
                // Neither shared vertices nor properties are filtered here, so an edge is paired
                // with its own face as well: its query box always overlaps that face's box when
                // the offsets are positive.
                for (uint32_t f = 0; f < s.faces.size(); ++f)
                    if (strict_overlap(qb, face_leaf_box(s, x0, x1, f))) expected.insert({e, f});
            }
        }
    }
    return expected;
}

// Runs one query into a list of the given capacity; returns the count and the
// stored pairs (as a multiset in a vector, so duplicates show).
std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> run_query(Tree& t, SceneOnDevice& d, Query q,
                                                                          uint32_t capacity) {
    // The lists and counts the narrow phase reads: the collision record's.
    qlt::CollisionData<Buffer> collision;
    // These are references into the collision record, so the uploads below fill the record's own
    // buffers.
    Buffer<uint32_t>& counts = collision.broad_phase_collision_count;
    Buffer<uint32_t>& list = q == Query::vf   ? collision.broad_phase_list_vf
                             : q == Query::ee ? collision.broad_phase_list_ee
                                              : collision.broad_phase_list_ef;
    counts = env().upload(std::vector<uint32_t>(8, 0));
    // A pair takes two words and the odd word at the end is a guard. Capacity 4 gives 9 words:
    // four pairs and one word that must keep its marker. Capacity 0 still gives a buffer of one
    // word.
    list = env().upload(std::vector<uint32_t>(2 * capacity + 1, none));
    // Each query gets a one-element view on its own slot: 2 for vertex-face, 3 for edge-edge, 4
    // for edge-face. The eight counts start at zero, so the loop further down can spot a write to
    // any other slot.
    auto count = counts.view(q == Query::vf ? 2 : q == Query::ee ? 3 : 4, 1);
    switch (q) {
        case Query::vf:
            t.lbvh.broad_phase_query_from_verts(Tree::stream(), d.x0, d.x1, d.faces, d.properties, count, list.view(),
                                                d.d_hat, d.offset);
            break;
        case Query::ee:
            // This query takes no positions or thickness, because the edge tree is tested against
            // itself with the leaf boxes it already holds.
            t.lbvh.broad_phase_query_from_edges(Tree::stream(), d.edges, count, list.view());
            break;
        case Query::ef:
            t.lbvh.broad_phase_query_from_edges_unculled(Tree::stream(), d.x0, d.x1, d.edges, count, list.view(),
                                                         d.d_hat, d.offset);
            break;
    }
    const auto host_counts = env().download(counts);
    const auto host_list = env().download(list);
    for (uint32_t k = 0; k < 8; ++k)
        if (k != count.offset()) {
            EXPECT_EQ(host_counts[k], 0u) << "slot " << k;
        }
    const uint32_t n = host_counts[count.offset()];
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // The count keeps rising after the list is full, so it must be cut to the capacity before the
    // list is read.
    for (uint32_t j = 0; j < std::min(n, capacity); ++j) pairs.push_back({host_list[2 * j], host_list[2 * j + 1]});
    EXPECT_EQ(host_list[2 * capacity], none) << "nothing written past the capacity";
    return {n, pairs};
}

struct QueryCase {
    const char* name;
    uint32_t faces;
    float cube, tri_size;
    bool swept;
};

class LbvhQuery : public testing::TestWithParam<QueryCase> {};

// Every query equals brute-force strict overlap of the inflated boxes, with
// each pair once (edge pairs sharing a vertex left out), on still and on swept
// boxes.
TEST_P(LbvhQuery, EqualsBruteForceOverlap) {
    const QueryCase c = GetParam();
    // The face count doubles as the random seed, so cases with equal counts share their random
    // sequence and differ only by scale or sweep.
    Scene s = random_scene(c.faces, c.cube, c.tri_size, c.faces);
    std::vector<float3> end = s.x;
    if (c.swept) {
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(-0.05f, 0.05f);
        for (float3& p : end) p = p + tavra::make_float3(u(rng), u(rng), u(rng));
    }
    SceneOnDevice d(s, &end);
    Tree faces(s.faces.size(), LBVHTreeType::Face), edges(s.edges.size(), LBVHTreeType::Edge);
    build_face_tree(faces, d);
    build_edge_tree(edges, d);
    for (Query q : {Query::vf, Query::ee, Query::ef}) {
        const PairSet expected = brute_force(s, s.x, end, q);
        // The 16 spare slots let surplus pairs show up in the list, so a wrong extra candidate can
        // be named instead of being cut off.
        const auto [count, pairs] = run_query(q == Query::ee ? edges : faces, d, q, uint32_t(expected.size()) + 16);
        EXPECT_EQ(count, expected.size()) << "query " << int(q);
        EXPECT_EQ(PairSet(pairs.begin(), pairs.end()), expected) << "query " << int(q);
        // A set hides repeats, so the length of the raw list is compared too. Three distinct pairs
        // with one stored twice would pass the set comparison but have length 4.
        EXPECT_EQ(pairs.size(), expected.size()) << "duplicates in query " << int(q);
    }
    // A query can itself mark a tree as broken when its walk fails, so health is checked after the
    // queries and not just after the build.
    faces.lbvh.check_health(Tree::stream());
    edges.lbvh.check_health(Tree::stream());
}

// The smallest case shows the filters: in one_face the vertices lie on the only face and the three
// edges share vertices pairwise, so vertex-face and edge-edge expect nothing while edge-face
// expects 3 pairs. The dense pile is the other extreme, with triangles as large as the cube that
// holds them.
INSTANTIATE_TEST_SUITE_P(Scenes, LbvhQuery,
                         testing::Values(QueryCase{"one_face", 1, 1.f, 0.3f, false},
                                         QueryCase{"two_faces", 2, 0.1f, 0.3f, false},
                                         QueryCase{"small", 40, 1.f, 0.2f, false},
                                         QueryCase{"medium", 800, 1.f, 0.06f, false},
                                         QueryCase{"medium_swept", 800, 1.f, 0.06f, true},
                                         QueryCase{"dense_pile", 300, 0.05f, 0.05f, false}),
                         [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// Two vertex-sharing triangles; the faces' first vertices carry the growth.
struct TwoTriangles {
    Scene s;
    // Every vertex grows its boxes by 0.25 (exact in binary), so vertex 1's
    // query box ends at x = 1.25, where face 1's leaf box begins. Vertex 6,
    // on no face, lies inside face 1's box.
    TwoTriangles() {
        s.x = {tavra::make_float3(0.f), tavra::make_float3(1.f, 0.f, 0.f), tavra::make_float3(0.f, 1.f, 0.f),
               tavra::make_float3(1.5f, 0.f, 0.f), tavra::make_float3(2.5f, 0.f, 0.f),
               tavra::make_float3(1.5f, 1.f, 0.f), tavra::make_float3(2.f, 0.5f, 0.f)};
        s.faces = {tavra::make_uint3(0u, 1u, 2u), tavra::make_uint3(3u, 4u, 5u)};
        add_face_edges(s);
        s.offset.assign(7, 0.25f);
        // With d_hat at zero, query boxes and leaf boxes grow by the offset alone, which keeps the
        // touching coordinates exactly equal.
        s.d_hat.assign(7, 0.f);
    }
};

// A query box whose maximum x equals a leaf's minimum x does not overlap it.
TEST(LbvhQueryEdges, TouchingBoxesAreNoCandidates) {
    TwoTriangles two;
    SceneOnDevice d(two.s);
    Tree faces(2, LBVHTreeType::Face);
    build_face_tree(faces, d);
    // Seven vertices and two faces can give at most 14 pairs, so 32 slots cannot run out.
    const auto [count, pairs] = run_query(faces, d, Query::vf, 32);
    const PairSet got(pairs.begin(), pairs.end());
    EXPECT_FALSE(got.count({1, 1})) << "touching";
    EXPECT_FALSE(got.count({3, 1})) << "a vertex of the face";
    EXPECT_TRUE(got.count({6, 1}));
    EXPECT_EQ(got, brute_force(two.s, two.s.x, two.s.x, Query::vf));
}

TEST(LbvhQueryEdges, CountsPastTheCapacity) {
    Scene s = random_scene(30, 0.02f, 0.05f, 77);  // a pile: every vertex meets every face
    SceneOnDevice d(s);
    Tree faces(s.faces.size(), LBVHTreeType::Face);
    build_face_tree(faces, d);
    const PairSet expected = brute_force(s, s.x, s.x, Query::vf);
    // Makes sure that a capacity of 4 really is too small and that subtracting one from the size
    // cannot wrap.
    ASSERT_GT(expected.size(), 10u);
    for (uint32_t capacity : {0u, 4u, uint32_t(expected.size()) - 1}) {
        const auto [count, pairs] = run_query(faces, d, Query::vf, capacity);
        EXPECT_EQ(count, expected.size());
        ASSERT_EQ(pairs.size(), capacity);
        for (const auto& p : pairs) EXPECT_TRUE(expected.count(p));
        // Which pairs win a slot is left open, so the test asks only that the stored ones are
        // genuine and distinct.
        EXPECT_EQ(PairSet(pairs.begin(), pairs.end()).size(), capacity) << "distinct pairs in the slots";
    }
}

TEST(LbvhQueryEdges, UnhealthyTreeAppendsNothing) {
    Scene s = random_scene(30, 0.02f, 0.05f, 78);
    SceneOnDevice d(s);
    Tree faces(s.faces.size(), LBVHTreeType::Face);
    build_face_tree(faces, d);
    faces.lbvh.refit(Tree::stream());  // no fresh leaf boxes: unhealthy
    // The result is thrown away on purpose: taking the count clears reports from earlier work, so
    // the later check sees only those of this query.
    env().device.take_report_count("LBVH is unhealthy during query");
    const auto [count, pairs] = run_query(faces, d, Query::vf, 64);
    EXPECT_EQ(count, 0u);
    // Each query vertex reports once: 30 faces with three vertices of their own make 90 reports.
    EXPECT_EQ(env().device.take_report_count("LBVH is unhealthy during query"), s.x.size());
}

// Trees drawn by hand, for shapes a Morton build cannot make. A spine whose
// every node pushes its sibling pair before descending holds one pending node
// per level.
struct HandTree {
    Tree t;
    explicit HandTree(uint32_t leaves) : t(leaves, LBVHTreeType::Vert) {}
    void upload(const std::vector<uint2>& children, const std::vector<uint32_t>& primitive) {
        Env& e = env();
        // Every node gets the same unit box, so a query box inside it overlaps them all. The walk
        // can prune nothing and its shape depends on the links alone.
        std::vector<NodeBox> boxes(children.size(),
                                   qlt::make_compressed_aabb(AABB::make_aabb(tavra::make_float3(0.f),
                                                                             tavra::make_float3(1.f)),
                                                             0.f, 0.f));
        e.stream << t.data.sa_children.copy_from(children)
                 << t.data.sa_node_primitive.copy_from(primitive) << t.data.sa_node_aabb.copy_from(boxes);
        // No construction runs on this record, so the health flag is set by hand; the query
        // appends nothing for a tree that is marked unhealthy.
        const uint32_t one = 1;
        e.stream << t.data.sa_is_healthy.copy_from(std::span(&one, 1));
    }
    // Spine nodes 0..D-1, pair nodes D..2D, leaves from 2D+1; spine i has
    // children (pair i, spine i+1), the last spine (pair D-1, pair D).
    static uint32_t spine_leaves(uint32_t depth) { return 2 * depth + 2; }
    // For depth 2 there are 6 leaves and 5 inner nodes. Spine node 0 has children (2, 1) and spine
    // node 1 has (3, 4). The pair nodes 2, 3 and 4 hold the leaves (5, 6), (7, 8) and (9, 10).
    void make_spine(uint32_t depth) {
        const uint32_t leaves = spine_leaves(depth), inner = leaves - 1;
        std::vector<uint2> children(inner + leaves);
        std::vector<uint32_t> primitive(inner + leaves, none);
        for (uint32_t i = 0; i < depth; ++i)
            children[i] = tavra::make_uint2(depth + i, i + 1 < depth ? i + 1 : 2 * depth);
        for (uint32_t j = 0; j <= depth; ++j)
            children[depth + j] = tavra::make_uint2(inner + 2 * j, inner + 2 * j + 1);
        for (uint32_t k = 0; k < leaves; ++k) {
            children[inner + k] = tavra::make_uint2(k, k);
            primitive[inner + k] = k;
        }
        upload(children, primitive);
    }
};

// Vertex 0 inside every box; the leaves' faces lie on three vertices far
// outside the tree, whose queries walk nothing.
std::pair<uint32_t, PairSet> query_one_vertex(Tree& t) {
    Scene s;
    // Vertex 0's query box spans 0.4 to 0.6, inside the unit boxes, while the others sit at 10 and
    // beyond. Every leaf stands for the same face (1, 2, 3), which does not contain vertex 0, so
    // no candidate is filtered and the count should equal the number of leaves.
    s.x = {tavra::make_float3(0.5f), tavra::make_float3(10.f), tavra::make_float3(11.f), tavra::make_float3(12.f)};
    s.offset = {0.f, 0.f, 0.f, 0.f};
    s.d_hat = {0.1f, 0.1f, 0.1f, 0.1f};
    s.faces.assign(t.n(), tavra::make_uint3(1u, 2u, 3u));
    SceneOnDevice d(s);
    // The deepest tree used has 142 leaves, so 256 slots hold a complete result.
    const auto [count, pairs] = run_query(t, d, Query::vf, 256);
    return {count, PairSet(pairs.begin(), pairs.end())};
}

// Forty pending nodes overflow a 32-entry stack; the walk still finds every
// leaf.
TEST(LbvhQueryEdges, DeepWalkIsComplete) {
    HandTree h(HandTree::spine_leaves(40));
    h.make_spine(40);
    const auto [count, pairs] = query_one_vertex(h.t);
    // The count and the number of distinct pairs both equal the 82 leaves, so each leaf was found
    // exactly once.
    EXPECT_EQ(count, h.t.n());
    EXPECT_EQ(pairs.size(), h.t.n());
    EXPECT_EQ(h.t.data.host_is_healthy[0], 1u);
}

// Walks that a sound tree never needs mark the tree broken, so that the
// health check catches the incomplete result.
TEST(LbvhQueryEdges, BrokenTopologyIsReportedNotDropped) {
    {
        // Depth 70 goes past what the query's stack can hold, where depth 40 in the test above
        // still fitted.
        HandTree h(HandTree::spine_leaves(70));
        h.make_spine(70);
        env().device.take_report_count("LBVH query stack overflow");
        query_one_vertex(h.t);
        EXPECT_EQ(h.t.data.host_is_healthy[0], 0u);
        // Only vertex 0 enters the tree, so exactly one walk can report.
        EXPECT_EQ(env().device.take_report_count("LBVH query stack overflow"), 1u);
    }
    {
        HandTree h(3);  // node 0 names itself: an endless walk
        h.upload({tavra::make_uint2(0u, 3u), tavra::make_uint2(2u, 3u), tavra::make_uint2(0u, 0u),
                  tavra::make_uint2(1u, 1u), tavra::make_uint2(2u, 2u)},
                 {none, none, 0u, 1u, 2u});
        env().device.take_report_count("LBVH query exceed max iteration");
        query_one_vertex(h.t);
        // The walk stops at its iteration limit instead of hanging, and clearing this flag is how
        // the caller learns that the list may be incomplete.
        EXPECT_EQ(h.t.data.host_is_healthy[0], 0u);
        EXPECT_EQ(env().device.take_report_count("LBVH query exceed max iteration"), 1u);
    }
}

// --------------------------------------------------------------------------
// Self-test

TEST(LbvhSelfTest, LogsSoundLinksAndLeavesTheObjectUsable) {
    Scene s = random_scene(100, 1.f, 0.1f, 31);
    SceneOnDevice d(s);
    Tree faces(s.faces.size(), LBVHTreeType::Face);
    build_face_tree(faces, d);

    testing::internal::CaptureStderr();
    faces.lbvh.unit_test(env().device, Tree::stream());
    const std::string log = testing::internal::GetCapturedStderr();

    std::vector<uint32_t> parent;
    std::vector<std::pair<uint32_t, uint32_t>> children;
    std::istringstream lines(log);
    std::string line;
    // The spelling "parrent" has to match the logged text letter for letter, so correcting it here
    // alone would make the pattern match nothing.
    const std::regex parent_re("parrent of (\\d+) = (\\d+)$");
    const std::regex children_re("children of (\\d+) = uint2\\((\\d+), (\\d+)\\)$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, parent_re)) {
            // The index in the line must equal the number of lines collected so far, which forces
            // the log to list the nodes from 0 upwards without gaps.
            EXPECT_EQ(std::stoul(m[1]), parent.size());
            EXPECT_TRUE(children.empty()) << "parent lines come first";
            parent.push_back(uint32_t(std::stoul(m[2])));
        } else if (std::regex_search(line, m, children_re)) {
            EXPECT_EQ(std::stoul(m[1]), children.size());
            children.push_back({uint32_t(std::stoul(m[2])), uint32_t(std::stoul(m[3]))});
        }
    }
    // The self-test's own tree has 8 leaves and so 2 * 8 - 1 = 15 nodes. These are assertions that
    // stop the test, because the loops below index both lists up to 14.
    ASSERT_EQ(parent.size(), 15u) << log;
    ASSERT_EQ(children.size(), 15u) << log;
    std::vector<int> reached(15, 0);
    for (uint32_t i = 0; i < 7; ++i) {
        for (uint32_t c : {children[i].first, children[i].second}) {
            // Children lie between 1 and 14: node 0 is the root and can be nobody's child.
            ASSERT_GE(c, 1u);
            ASSERT_LE(c, 14u);
            EXPECT_EQ(parent[c], i);
            reached[c]++;
        }
    }
    // Being reached once from the 7 internal nodes accounts for all 14 links, so no node but the
    // root is left without a parent.
    for (uint32_t j = 1; j < 15; ++j) EXPECT_EQ(reached[j], 1) << "node " << j;
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(children[7 + k], std::make_pair(k, k));

    // The object still works on its own record.
    EXPECT_EQ(faces.lbvh.lbvh_data, &faces.data);
    // The links are not rebuilt, so the ones from before the self-test must have survived it. The
    // leaf update cannot be dropped, because this tree has already been refitted once and a refit
    // without fresh leaf boxes would leave it unhealthy.
    faces.lbvh.update_face_tree_leave_aabb(Tree::stream(), d.offset, d.x0, d.x1, d.faces);
    faces.lbvh.refit(Tree::stream());
    const auto [count, pairs] = run_query(faces, d, Query::vf, 4096);
    EXPECT_EQ(PairSet(pairs.begin(), pairs.end()), brute_force(s, s.x, s.x, Query::vf));
}

}  // namespace

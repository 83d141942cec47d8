/*
 * Checks how hits are joined into components, by two separate kernels. The direct union works on a
 * keyed CSR built from the hits and is repeated up to a given number of iterations; its parents
 * are compared with components found by host rules on random hits. The adjacency union links a hit
 * that enters a solid object with the hit where the same ray leaves it; small synthetic scenes
 * give the expected roots by hand. In both, a component is named by its smallest hit.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_hit_unions.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float3;
using tavra::float4;
using tavra::uint2;
using tavra::uint3;

// The parents are compared with the oracle as they stand, without following chains, so a converged
// run must leave each hit pointing straight at its root.
TEST(PrpDirectUnion, ComponentsAreThoseOfTheHostAdjacencyRulesWithTheSmallestHitAsRoot) {
    PrpKernelDevice d;
    for (const MeshData<std::vector>& mesh :
         {untangling_scenes::crossing_squares(4), untangling_scenes::box_through_cloth(3),
          untangling_scenes::cloth_folded_through_itself(4)}) {
        const PrpHitLists hits = prp_random_hits(mesh, 3, 120, 23);
        const std::vector<uint32_t> expected = prp_oracle_components(mesh, hits);
        // The rules join hits of one task only, and this set has real clusters.
        for (uint32_t i = 0; i < hits.count(); ++i) ASSERT_EQ(hits.tasks[expected[i]], hits.tasks[i]);
        // Fewer roots than nine tenths of the hits means that a good part of them was really
        // joined. If the random hits hardly touched each other, a kernel that joined nothing would
        // nearly pass.
        ASSERT_LT(std::set<uint32_t>(expected.begin(), expected.end()).size(), hits.count() * 9 / 10);
        // E counts vertices, edges and faces together, as one range of elements.
        const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces;
        for (size_t tasks : {size_t{1}, size_t{8}}) {
            tavra::fiber::TaskLimit limit(tasks);
            for_each_prp_path(d, [&](auto& bind) {
                const char* path = std::remove_reference_t<decltype(bind)>::name;
                const PrpKeyedCsrLists csr =
                    prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(hits.count()));
                const PrpUnionLists u = prp_direct_union_iterations(d, bind, mesh, hits, csr, 20);
                EXPECT_EQ(u.converged[0], 1u) << path;
                EXPECT_EQ(u.parent, expected) << path << " " << tasks << " tasks";
            });
        }
    }
}

TEST(PrpDirectUnion, AnUnconvergedRunIsFlaggedAndARetryWithMoreIterationsReachesTheComponents) {
    PrpKernelDevice d;
    const MeshData<std::vector> mesh = untangling_scenes::cloth_folded_through_itself(5);
    const PrpHitLists hits = prp_random_hits(mesh, 2, 400, 31);
    const std::vector<uint32_t> expected = prp_oracle_components(mesh, hits);
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces;
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        const PrpKeyedCsrLists csr = prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(hits.count()));
        // One iteration changes parents and cannot know it is done.
        uint32_t iterations = 1;
        // The first run must fail to converge, or the retry would go untested. The loop below then
        // doubles the limit to 2, 4, 8 and so on. The earlier lists are not handed to the next
        // call, so a retry does not build on the parents of the run before.
        PrpUnionLists u = prp_direct_union_iterations(d, bind, mesh, hits, csr, iterations);
        EXPECT_EQ(u.converged[0], 0u) << path;
        while (!u.converged[0]) u = prp_direct_union_iterations(d, bind, mesh, hits, csr, iterations *= 2);
        EXPECT_EQ(u.parent, expected) << path << " after " << iterations << " iterations";
        // Once converged, further iterations change nothing.
        EXPECT_EQ(prp_direct_union_iterations(d, bind, mesh, hits, csr, iterations + 5).parent, expected) << path;
    });
}

namespace {

// Hits along rays through solid objects, on a synthetic table: every face
// has its own three vertices, object and normal; edges likewise.
struct PrpSolidScene {
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    // Objects are stored per face and per vertex, materials per vertex only. Edges have no list of
    // their own, so an edge's object has to come from its vertices.
    std::vector<uint32_t> face_mesh_ids, vert_mesh_ids, materials;
    std::vector<float3> face_normals, edge_normals;
    PrpHitLists hits;
    // A single direction, because the hits added below all belong to task 0.
    std::vector<float3> dirs{{0.0f, 0.0f, 1.0f}};

    // A primitive of the given object and material whose normal has the
    // given component along the direction (z).
    uint32_t face(uint32_t object, uint32_t material, float along) {
        // Taken before the new vertices are appended, so it is the index of the first of them.
        const uint32_t v = uint32_t(vert_mesh_ids.size());
        for (int k = 0; k < 3; ++k) vert_mesh_ids.push_back(object), materials.push_back(material);
        faces.push_back({v, v + 1, v + 2});
        face_mesh_ids.push_back(object);
        // The x component makes up the rest of a unit normal: along = -0.5 gives sqrt(0.75), about
        // 0.866. along must lie in -1 .. 1.
        face_normals.push_back({std::sqrt(1.0f - along * along), 0.0f, along});
        return uint32_t(faces.size() - 1);
    }
    uint32_t edge(uint32_t object, uint32_t material, float along) {
        const uint32_t v = uint32_t(vert_mesh_ids.size());
        for (int k = 0; k < 2; ++k) vert_mesh_ids.push_back(object), materials.push_back(material);
        edges.push_back({v, v + 1});
        edge_normals.push_back({std::sqrt(1.0f - along * along), 0.0f, along});
        return uint32_t(edges.size() - 1);
    }
    void hit(uint32_t type, uint32_t source, uint32_t target, float z) {
        // The type sits in the top two bits: 0 for VF, 1 for EE, 2 for FV. The source index must
        // stay below 1 << 30 or it would run into them.
        hits.ids.push_back({type << 30 | source, target});
        // z is the distance along the ray, by which the cases below order their hits.
        hits.attrs.push_back({0.2f, 0.2f, z, 0.0f});
        hits.tasks.push_back(0);
        // Rewritten with each added hit, so that task 0's range covers all hits so far.
        hits.ranges = {{0, hits.count()}};
    }
};

// Runs the adjacency union once over the scene and returns the root of each hit. The parents start
// with each hit as its own root, which is also what a hit that joins nothing keeps.
template <typename Binder>
std::vector<uint32_t> prp_adjacency_union_roots(PrpKernelDevice& d, Binder& bind, PrpSolidScene& s,
                                                uint32_t all_meshes) {
    const uint32_t H = s.hits.count();
    PrpUnionLists u;
    u.parent.resize(H);
    std::iota(u.parent.begin(), u.parent.end(), 0u);
    const typename Binder::template record<PrpAdjacencyUnionKernelArguments> a{
        bind(s.hits.ids), bind(s.hits.attrs), bind(s.hits.tasks), bind(s.hits.ranges), bind(s.dirs),
        bind(u.parent), bind(u.changed), bind(std::as_const(u.converged)), bind(s.faces), bind(s.edges),
        bind(s.face_mesh_ids), bind(s.vert_mesh_ids), bind(s.materials), bind(s.face_normals), bind(s.edge_normals),
        H, all_meshes, 1e-4f, 1e-5f};
    run_prp_kernel(
        d, bind, [](const auto& args) { host_adjacency_union(args); }, d.shaders.shader_adjacency_union, a, H);
    std::vector<uint32_t> roots(H);
    // A parent may itself have a parent after the union, so chains are followed here. The cases
    // can then state plain roots, whatever shape the tree has.
    for (uint32_t i = 0; i < H; ++i) roots[i] = prp_cc_find_root(std::span<const uint32_t>(u.parent), i, H);
    return roots;
}

}  // namespace

TEST(PrpAdjacencyUnion, AnEnteringHitJoinsTheNearestLaterExitOnItsRayAndObjectOnly) {
    PrpKernelDevice d;
    // Material values. They are compile-time constants, so the builder lambdas below can use them
    // without a capture; a lambda with a capture would not convert to the function pointer in
    // Case.
    constexpr uint32_t rigid = 2, cloth = 0;
    struct Case {
        const char* name;
        void (*build)(PrpSolidScene&);
        uint32_t all_meshes;
        // The expected root of each hit, in the order in which the builder adds them.
        std::vector<uint32_t> roots;
    };
    const std::vector<Case> cases{
        {"VF enter then exit", [](PrpSolidScene& s) {
             // On a VF ray a normal against the direction (-0.5) marks the entry and one along it
             // (0.5) the exit, so hit 1 joins hit 0.
             s.hit(0, 7, s.face(1, rigid, -0.5f), 0.1f);
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.3f);
         }, 0, {0, 0}},
        {"exit on another ray or object, or closer than the distance epsilon, is looked past", [](PrpSolidScene& s) {
             // Hits 1 to 3 are all nearer than hit 4 but do not qualify: the last of them is only
             // about 1e-6 further on, below the epsilon of 1e-5. The search passes over them and
             // joins hit 4 to hit 0.
             s.hit(0, 7, s.face(1, rigid, -0.5f), 0.1f);
             s.hit(0, 8, s.face(1, rigid, 0.5f), 0.15f);     // another ray
             s.hit(0, 7, s.face(2, rigid, 0.5f), 0.16f);     // another object
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.100001f); // within 1e-5
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.4f);
         }, 0, {0, 1, 2, 3, 0}},
        {"only the nearest candidate is tested", [](PrpSolidScene& s) {
             // The nearest later hit of hit 0 is hit 1, which enters too, so hit 0 stays alone and
             // the search does not go on to 0.3. Hit 1 finds the exit at 0.3, hence the roots 0,
             // 1, 1.
             s.hit(0, 7, s.face(1, rigid, -0.5f), 0.1f);
             s.hit(0, 7, s.face(1, rigid, -0.5f), 0.2f);  // nearest, not an exit
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.3f);
         }, 0, {0, 1, 1}},
        {"of equal distances the first in range wins", [](PrpSolidScene& s) {
             // Hits 1 and 2 tie at 0.2. Hit 1 comes first and is the one tested; its normal is at
             // right angles to the ray, so it is no exit and hit 0 joins nothing.
             s.hit(0, 7, s.face(1, rigid, -0.5f), 0.1f);
             s.hit(0, 7, s.face(1, rigid, 0.0f), 0.2f);  // first, not an exit
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.2f);
         }, 0, {0, 1, 2}},
        {"cloth is not solid", [](PrpSolidScene& s) {
             s.hit(0, 7, s.face(1, cloth, -0.5f), 0.1f);
             s.hit(0, 7, s.face(1, cloth, 0.5f), 0.3f);
         }, 0, {0, 1}},
        {"unless every object counts", [](PrpSolidScene& s) {
             // The same hits as in the case before, but with all_meshes set to 1 the material no
             // longer matters and they join.
             s.hit(0, 7, s.face(1, cloth, -0.5f), 0.1f);
             s.hit(0, 7, s.face(1, cloth, 0.5f), 0.3f);
         }, 1, {0, 0}},
        {"FV rays run against the direction", [](PrpSolidScene& s) {
             // In an FV hit the face is the source and the vertex the target, so the signs swap:
             // 0.5 enters and -0.5 leaves. The ray is told by the vertex, which is why the hit on
             // vertex 5 stays apart.
             const uint32_t enter = s.face(1, rigid, 0.5f), leave = s.face(1, rigid, -0.5f);
             s.hit(2, enter, 4, 0.1f);
             s.hit(2, leave, 4, 0.3f);
             s.hit(2, s.face(1, rigid, -0.5f), 5, 0.3f);  // another ray (vertex)
         }, 0, {0, 0, 2}},
        {"EE by the edge's first vertex", [](PrpSolidScene& s) {
             // The source edge, here 3, stands for the ray, and the target edge gives the object
             // and the normal.
             s.hit(1, 3, s.edge(1, rigid, -0.5f), 0.1f);
             s.hit(1, 3, s.edge(1, rigid, 0.5f), 0.3f);
             s.hit(1, 4, s.edge(1, rigid, 0.5f), 0.3f);  // another source edge
         }, 0, {0, 0, 2}},
        {"a hit that leaves joins nothing by itself", [](PrpSolidScene& s) {
             // Only an entering hit looks for a partner. Hit 0 leaves, so the later exit on its
             // ray and object is not joined to it.
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.1f);
             s.hit(0, 7, s.face(1, rigid, 0.5f), 0.3f);
         }, 0, {0, 1}},
    };
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        for (const Case& c : cases) {
            // A new scene for each case and path, since the builders only append and hits of an
            // earlier case would otherwise remain.
            PrpSolidScene s;
            c.build(s);
            EXPECT_EQ(prp_adjacency_union_roots(d, bind, s, c.all_meshes), c.roots) << path << ": " << c.name;
        }
    });
}

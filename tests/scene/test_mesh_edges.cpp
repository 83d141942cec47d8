/*
 * Checks extract_edges_from_surface, which turns triangles into unique edges and, on request, into
 * dihedrals for face pairs that share an edge. One suite compares small meshes with results
 * written by hand, the other compares random triangles with a slower reference built from ordered
 * containers. Both compare whole vectors, so the output order counts too: edges ascend by lower
 * and then higher id, and dihedrals follow their edge and then the face order.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "scene/mesh_edges.h"

using qlt::SimMesh::extract_edges_from_surface;
using Faces = std::vector<std::array<uint32_t, 3>>;
using Edges = std::vector<std::array<uint32_t, 2>>;
using Dihedrals = std::vector<std::array<uint32_t, 4>>;

namespace {

struct EdgeCase {
    const char* name;
    Faces faces;
    Edges edges;
    // Holds the two edge ends, lower id first, then the opposite vertex of the earlier face and
    // that of the later one. Faces (0, 1, 2) and (2, 1, 3) share edge (1, 2) and give {1, 2, 0,
    // 3}.
    Dihedrals dihedrals;
};

class KnownMeshes : public testing::TestWithParam<EdgeCase> {};

TEST_P(KnownMeshes, GiveExactEdgesAndDihedrals) {
    const EdgeCase& c = GetParam();
    Edges edges{{9, 9}};  // stale output must be cleared
    Dihedrals dihedrals{{9, 9, 9, 9}};
    extract_edges_from_surface(c.faces, edges, dihedrals, true);
    EXPECT_EQ(edges, c.edges);
    EXPECT_EQ(dihedrals, c.dihedrals);

    // Passes the filled vectors in again: without dihedrals requested, the old ones must be
    // cleared and not left in place.
    extract_edges_from_surface(c.faces, edges, dihedrals, false);
    EXPECT_EQ(edges, c.edges);
    EXPECT_TRUE(dihedrals.empty());
}

// In repeated_vertex the sides are 5-5, 5-7 and 7-5, so edge (5, 7) occurs twice in one face. The
// face pairs with itself, and the opposite vertex is 5 both times.
INSTANTIATE_TEST_SUITE_P(
    EdgeExtraction, KnownMeshes,
    testing::Values(EdgeCase{"empty", {}, {}, {}},
                    EdgeCase{"single_triangle", {{0, 1, 2}}, {{0, 1}, {0, 2}, {1, 2}}, {}},
                    EdgeCase{"two_triangles", {{0, 1, 2}, {2, 1, 3}}, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}},
                             {{1, 2, 0, 3}}},
                    // Three faces on edge (0, 1): pairs (f0, f1), (f0, f2), (f1, f2).
                    EdgeCase{"fin_of_three",
                             {{0, 1, 2}, {1, 0, 3}, {0, 4, 1}},
                             {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}},
                             {{0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 3, 4}}},
                    // Array loads keep repeated ids: the face yields a self edge.
                    EdgeCase{"repeated_vertex", {{5, 5, 7}}, {{5, 5}, {5, 7}}, {{5, 7, 5, 5}}}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Brute force: every face pair that shares two vertex ids, in face order.
TEST(EdgeExtraction, MatchesBruteForceOnRandomSoups) {
    // The fixed seed makes every run test the same meshes.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const uint32_t nv = 4 + rng() % 12;
        Faces faces;
        for (uint32_t f = 0, nf = 1 + rng() % 40; f < nf; ++f) {
            uint32_t a = rng() % nv, b = rng() % nv, c = rng() % nv;
            // Skipped because the reference looks for a vertex off the edge, which a face with a
            // repeated id may lack.
            if (a == b || b == c || a == c) continue;
            // Odd rounds spread the ids over the whole 32-bit range.
            if (round % 2) {
                // At most 15 vertices exist, so the largest id becomes 14 * 200000000 + 12345 =
                // 2800012345. That exceeds the signed 32-bit range but does not wrap, so the ids
                // keep their order.
                auto spread = [](uint32_t v) { return v * 200000000u + 12345u; };
                a = spread(a), b = spread(b), c = spread(c);
            }
            faces.push_back({a, b, c});
        }
        std::set<std::array<uint32_t, 2>> edge_set;
        // The map iterates edges in ascending order, and each list receives its faces in ascending
        // order, which yields the expected output order without a sort.
        std::map<std::array<uint32_t, 2>, std::vector<uint32_t>> faces_of_edge;
        for (uint32_t f = 0; f < faces.size(); ++f)
            for (int k = 0; k < 3; ++k) {
                uint32_t a = faces[f][k], b = faces[f][(k + 1) % 3];
                std::array<uint32_t, 2> e{std::min(a, b), std::max(a, b)};
                edge_set.insert(e);
                faces_of_edge[e].push_back(f);
            }
        Dihedrals expected_dihedrals;
        for (auto& [e, fs] : faces_of_edge)
            for (size_t p = 0; p < fs.size(); ++p)
                for (size_t q = p + 1; q < fs.size(); ++q) {
                    // Finds the one vertex of a face that is not on edge e. The final return is
                    // not reached, since the faces kept above have three distinct ids.
                    auto opposite = [&](uint32_t f) {
                        for (uint32_t v : faces[f])
                            if (v != e[0] && v != e[1]) return v;
                        return ~0u;
                    };
                    expected_dihedrals.push_back({e[0], e[1], opposite(fs[p]), opposite(fs[q])});
                }
        Edges edges;
        Dihedrals dihedrals;
        extract_edges_from_surface(faces, edges, dihedrals, true);
        EXPECT_EQ(edges, Edges(edge_set.begin(), edge_set.end())) << "round " << round;
        EXPECT_EQ(dihedrals, expected_dihedrals) << "round " << round;
    }
}

}  // namespace

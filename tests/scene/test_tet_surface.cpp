/*
 * Extracts the boundary of tetrahedral meshes and compares it with an independent count of how
 * often each face is used. Small meshes have hand-worked results, while grids from cube_grid and
 * the other shared-face meshes go through check_against_brute_force. That check covers the set of
 * faces, their outward winding, the surface vertices and the split into inner and surface
 * tetrahedra.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "scene/tet_surface.h"

using namespace qlt::SimMesh;

namespace {

using Verts = std::vector<std::array<float, 3>>;
using Tets = std::vector<std::array<uint32_t, 4>>;
using Tris = std::vector<std::array<uint32_t, 3>>;

// Gathers the four output lists of the extraction; extract passes them in empty.
struct Surface {
    std::vector<uint32_t> inner, surface_tets, verts;
    Tris faces;
};

Surface extract(const Verts& v, const Tets& t) {
    Surface s;
    extract_surface_face_and_vert_from_tets(v, t, s.inner, s.surface_tets, s.faces, s.verts);
    return s;
}

// Six times the signed volume of (a, b, c, d), from the cross product of b-a and c-a dotted with
// d-a. It is positive when d lies on the side the normal of (a, b, c) points to: the unit
// tetrahedron in the order 0, 1, 2, 3 gives +1.
double signed_volume6(const Verts& v, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    auto sub = [&](uint32_t i, uint32_t j) {
        return std::array<double, 3>{double(v[i][0]) - v[j][0], double(v[i][1]) - v[j][1], double(v[i][2]) - v[j][2]};
    };
    auto e1 = sub(b, a), e2 = sub(c, a), e3 = sub(d, a);
    return (e1[1] * e2[2] - e1[2] * e2[1]) * e3[0] + (e1[2] * e2[0] - e1[0] * e2[2]) * e3[1] +
           (e1[0] * e2[1] - e1[1] * e2[0]) * e3[2];
}

// A grid of n^3 unit cubes, each cut into the six tetrahedra around its main
// diagonal; neighbouring cubes then share whole faces.
void cube_grid(uint32_t n, Verts& v, Tets& t) {
    const uint32_t m = n + 1;
    // x runs fastest, then y, then z. The loops below must push the vertices in this same order or
    // the ids will name the wrong points.
    auto id = [m](uint32_t x, uint32_t y, uint32_t z) { return x + m * (y + m * z); };
    for (uint32_t z = 0; z < m; ++z)
        for (uint32_t y = 0; y < m; ++y)
            for (uint32_t x = 0; x < m; ++x) v.push_back({float(x), float(y), float(z)});
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                uint32_t c[8];
                // Bits 0, 1 and 2 of k are the x, y and z steps, so c[0] and c[7] are the two ends
                // of the main diagonal.
                for (uint32_t k = 0; k < 8; ++k) c[k] = id(x + (k & 1), y + ((k >> 1) & 1), z + ((k >> 2) & 1));
                // Each pair is a walk from corner 0 to corner 7 that adds one axis at a time; {1,
                // 3} steps along x, then y, then z. The six orders of the axes give the six
                // tetrahedra. Their orientation alternates in sign, so the extraction is tested on
                // both windings.
                const uint32_t paths[6][2] = {{1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 5}, {4, 6}};
                for (auto& p : paths) t.push_back({c[0], c[p[0]], c[p[1]], c[7]});
            }
}

// Brute force: faces used once, their vertices, and tets touching them.
void check_against_brute_force(const Verts& v, const Tets& t, const Surface& s) {
    std::map<std::array<uint32_t, 3>, std::vector<uint32_t>> uses;
    for (uint32_t i = 0; i < t.size(); ++i)
        for (int skip = 0; skip < 4; ++skip) {
            std::array<uint32_t, 3> f;
            for (int k = 0, j = 0; k < 4; ++k)
                if (k != skip) f[j++] = t[i][k];
            // Sorting gives a face the same key from whichever tetrahedron it is seen.
            std::sort(f.begin(), f.end());
            uses[f].push_back(i);
        }
    std::set<std::array<uint32_t, 3>> boundary;
    std::set<uint32_t> verts;
    for (auto& [f, ts] : uses)
        if (ts.size() == 1) {
            boundary.insert(f);
            verts.insert(f.begin(), f.end());
        }
    std::set<std::array<uint32_t, 3>> got;
    for (const auto& f : s.faces) {
        auto sorted = f;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(got.insert(sorted).second) << "face listed twice";
        // The normal by the right-hand rule points away from the face's tet.
        const uint32_t tet = uses[sorted].front();
        // Finds the corner of the tetrahedron that is not on the face.
        uint32_t d = 0;
        for (uint32_t x : t[tet])
            if (x != f[0] && x != f[1] && x != f[2]) d = x;
        // That corner must lie behind the face, which makes the volume negative. A flat
        // tetrahedron would give zero and fail.
        EXPECT_LT(signed_volume6(v, f[0], f[1], f[2], d), 0.0);
    }
    EXPECT_EQ(got, boundary);
    // A std::set iterates in ascending order, so this also requires verts to be sorted and free of
    // duplicates.
    EXPECT_EQ(s.verts, std::vector<uint32_t>(verts.begin(), verts.end()));
    std::vector<uint32_t> inner, outer;
    for (uint32_t i = 0; i < t.size(); ++i) {
        // One shared vertex is enough: a tetrahedron can be a surface one without having any
        // boundary face.
        bool touches = false;
        for (uint32_t x : t[i]) touches |= verts.count(x) > 0;
        (touches ? outer : inner).push_back(i);
    }
    EXPECT_EQ(s.inner, inner);
    EXPECT_EQ(s.surface_tets, outer);
}

const Verts unit_tet{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

TEST(TetSurface, SingleTetIsAllSurfaceAndWoundOutward) {
    const Surface s = extract(unit_tet, {{0, 1, 2, 3}});
    // Sorted key order; (0, 1, 2) is flipped so its normal points to -z.
    EXPECT_EQ(s.faces, (Tris{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}));
    EXPECT_EQ(s.verts, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.surface_tets, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(s.inner.empty());
}

TEST(TetSurface, SharedFaceIsInterior) {
    Verts v = unit_tet;
    v.push_back({1, 1, 1});
    const Tets t{{0, 1, 2, 3}, {1, 2, 3, 4}};
    const Surface s = extract(v, t);
    // Two tetrahedra have eight faces, and the shared one drops out of both: 8 - 2 = 6.
    EXPECT_EQ(s.faces.size(), 6u);
    check_against_brute_force(v, t, s);
}

TEST(TetSurface, CubeOfFiveTets) {
    Verts v;
    for (uint32_t k = 0; k < 8; ++k) v.push_back({float(k & 1), float((k >> 1) & 1), float((k >> 2) & 1)});
    const Tets t{{0, 1, 2, 4}, {1, 2, 3, 7}, {1, 4, 5, 7}, {2, 4, 6, 7}, {1, 2, 4, 7}};
    const Surface s = extract(v, t);
    // The last tetrahedron shares all four faces with the others, so 20 - 8 = 12 remain, two for
    // each side of the cube. It still counts as a surface tetrahedron, because its corners are on
    // the boundary.
    EXPECT_EQ(s.faces.size(), 12u);
    check_against_brute_force(v, t, s);
}

TEST(TetSurface, GridsOfSixTetCubes) {
    for (uint32_t n : {1u, 3u}) {
        Verts v;
        Tets t;
        cube_grid(n, v, t);
        const Surface s = extract(v, t);
        // Each of the six sides has n * n squares of two triangles, so n = 3 gives 108.
        EXPECT_EQ(s.faces.size(), 12u * n * n);
        check_against_brute_force(v, t, s);
    }
    Verts v;
    Tets t;
    cube_grid(3, v, t);
    // Every tetrahedron contains both ends of its cube's diagonal. With vertex coordinates 0 to 3,
    // both ends are inside the grid only for the cube starting at (1, 1, 1).
    EXPECT_EQ(extract(v, t).inner.size(), 6u) << "only the middle cube's tets touch no surface vertex";
}

TEST(TetSurface, OutOfRangeVertexIsRuntimeError) {
    try {
        extract(unit_tet, {{0, 1, 2, 3}, {0, 1, 2, 4}});
        // Without this the test would pass silently if nothing were thrown.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tetrahedron 1 uses vertex 4 but the mesh has 4 vertices.");
    }
}

}  // namespace

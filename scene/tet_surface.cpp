/*
 * Finds the boundary of a tetrahedral mesh by sorting. Every tetrahedron contributes four faces
 * keyed by ascending vertex ids, so one sort puts the copies of a shared face side by side, and a
 * face without an equal neighbour is boundary. Those faces flag their vertices; the flags then
 * yield the vertex list and the split of the tetrahedra, so they must be complete before either is
 * built.
 */
#include "scene/tet_surface.h"

#include <algorithm>

#include "Solver/Core/errors.h"

namespace qlt::SimMesh {

namespace {

struct FaceKey {
    std::array<uint32_t, 3> ids;  // ascending
    uint32_t tet;

    bool same_face(const FaceKey& other) const { return ids == other.ids; }
    bool operator<(const FaceKey& other) const { return ids != other.ids ? ids < other.ids : tet < other.tet; }
};

// Orientation sign of d against the triangle (a, b, c), in double so that
// the winding of thin but valid tetrahedra does not flip by rounding.
double side_of(const std::array<float, 3>& a, const std::array<float, 3>& b, const std::array<float, 3>& c,
               const std::array<float, 3>& d) {
    const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double e3[3] = {double(d[0]) - a[0], double(d[1]) - a[1], double(d[2]) - a[2]};
    // The result is positive when d lies on the side the right-hand normal of (a, b, c) points to:
    // a = (0,0,0), b = (1,0,0), c = (0,1,0), d = (0,0,1) gives 1. The face then looks inward and
    // its winding is swapped.
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    return n[0] * e3[0] + n[1] * e3[1] + n[2] * e3[2];
}

}  // namespace

void extract_surface_face_and_vert_from_tets(const std::vector<std::array<float, 3>>& vertices,
                                             const std::vector<std::array<uint32_t, 4>>& tets,
                                             std::vector<uint32_t>& inner_tets, std::vector<uint32_t>& surface_tets,
                                             std::vector<std::array<uint32_t, 3>>& surface_faces,
                                             std::vector<uint32_t>& surface_verts) {
    // Checked before any output is touched, so a throw leaves all four as they were.
    for (size_t t = 0; t < tets.size(); ++t)
        for (uint32_t id : tets[t])
            if (id >= vertices.size())
                throw_error("Tetrahedron {} uses vertex {} but the mesh has {} vertices.", t, id, vertices.size());

    std::vector<FaceKey> keys;
    keys.reserve(tets.size() * 4);
    for (size_t t = 0; t < tets.size(); ++t) {
        std::array<uint32_t, 4> s = tets[t];
        std::sort(s.begin(), s.end());
        const auto tet = static_cast<uint32_t>(t);
        keys.push_back({{s[0], s[1], s[2]}, tet});
        keys.push_back({{s[0], s[1], s[3]}, tet});
        keys.push_back({{s[0], s[2], s[3]}, tet});
        keys.push_back({{s[1], s[2], s[3]}, tet});
    }
    std::sort(keys.begin(), keys.end());

    surface_faces.clear();
    std::vector<uint8_t> is_surface_vert(vertices.size(), 0);
    for (size_t k = 0; k < keys.size(); ++k) {
        // Looking both ways drops a run of equal faces whole, its first and last copy included.
        const bool interior =
            (k > 0 && keys[k].same_face(keys[k - 1])) || (k + 1 < keys.size() && keys[k].same_face(keys[k + 1]));
        if (interior) continue;
        const auto [a, b, c] = keys[k].ids;
        const auto& tet = tets[keys[k].tet];
        // Removing the face's ids from the sum leaves the fourth vertex: for (7, 2, 9, 4) and face
        // (2, 4, 9), 22 - 15 = 7. A sum past 32 bits still works, since the wraps cancel.
        const uint32_t d = tet[0] + tet[1] + tet[2] + tet[3] - a - b - c;  // unsigned wrap intended
        if (side_of(vertices[a], vertices[b], vertices[c], vertices[d]) > 0)
            surface_faces.push_back({a, c, b});
        else
            surface_faces.push_back({a, b, c});
        is_surface_vert[a] = is_surface_vert[b] = is_surface_vert[c] = 1;
    }

    surface_verts.clear();
    for (size_t v = 0; v < vertices.size(); ++v)
        if (is_surface_vert[v]) surface_verts.push_back(static_cast<uint32_t>(v));

    for (size_t t = 0; t < tets.size(); ++t) {
        const auto& tet = tets[t];
        // One surface vertex is enough, so a tetrahedron without a boundary face can still count
        // as touching.
        const bool touches = is_surface_vert[tet[0]] || is_surface_vert[tet[1]] || is_surface_vert[tet[2]] ||
                             is_surface_vert[tet[3]];
        (touches ? surface_tets : inner_tets).push_back(static_cast<uint32_t>(t));
    }
}

}  // namespace qlt::SimMesh

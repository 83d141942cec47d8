#include "scene/mesh_edges.h"

#include <algorithm>

namespace qlt::SimMesh {

namespace {

// One corner pair of one face; sorting these groups every edge's faces
// together in ascending face order without a hash map.
struct EdgeRecord {
    uint64_t key;  // (smaller id << 32) | larger id
    uint32_t face;
};

}  // namespace

void extract_edges_from_surface(const std::vector<std::array<uint32_t, 3>>& faces,
                                std::vector<std::array<uint32_t, 2>>& edges,
                                std::vector<std::array<uint32_t, 4>>& dihedral_edges,
                                bool with_dihedral) {
    std::vector<EdgeRecord> records;
    records.reserve(faces.size() * 3);
    for (size_t j = 0; j < faces.size(); ++j) {
        std::array<uint32_t, 3> s = faces[j];
        std::sort(s.begin(), s.end());
        const auto face = static_cast<uint32_t>(j);
        auto key = [](uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; };
        records.push_back({key(s[0], s[1]), face});
        records.push_back({key(s[0], s[2]), face});
        records.push_back({key(s[1], s[2]), face});
    }
    std::sort(records.begin(), records.end(), [](const EdgeRecord& l, const EdgeRecord& r) {
        return l.key != r.key ? l.key < r.key : l.face < r.face;
    });

    edges.clear();
    dihedral_edges.clear();
    edges.reserve(records.size());
    if (with_dihedral) dihedral_edges.reserve(records.size() / 2);

    for (size_t begin = 0; begin < records.size();) {
        size_t end = begin + 1;
        while (end < records.size() && records[end].key == records[begin].key) ++end;
        const auto e0 = static_cast<uint32_t>(records[begin].key >> 32);
        const auto e1 = static_cast<uint32_t>(records[begin].key);
        edges.push_back({e0, e1});
        if (with_dihedral) {
            // Unsigned wrap-around is intended: the sum minus the edge's two
            // ids is the third id whatever the sum's overflow.
            auto opposite = [&](uint32_t face) {
                const auto& f = faces[face];
                return f[0] + f[1] + f[2] - e0 - e1;
            };
            for (size_t p = begin; p < end; ++p)
                for (size_t q = p + 1; q < end; ++q)
                    dihedral_edges.push_back({e0, e1, opposite(records[p].face), opposite(records[q].face)});
        }
        begin = end;
    }
}

}  // namespace qlt::SimMesh

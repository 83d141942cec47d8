#include "scene/mesh_edges.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qlt::SimMesh {

namespace {

// One corner pair of one face; sorting these groups every edge's faces
// together in ascending face order without a hash map.
struct EdgeRecord {
    uint64_t key;  // (smaller id << id_bits) | larger id
    uint32_t face;
};

// Stable LSD radix sort on the low `key_bits` bits of the key. Records are
// made in face order, so the result is ordered by (key, face).
void radix_sort(std::vector<EdgeRecord>& records, unsigned key_bits) {
    constexpr unsigned digit_bits = 13;
    constexpr size_t buckets = size_t{1} << digit_bits;
    std::vector<EdgeRecord> scratch(records.size());
    std::vector<size_t> offsets(buckets);
    for (unsigned shift = 0; shift < key_bits; shift += digit_bits) {
        std::fill(offsets.begin(), offsets.end(), 0);
        for (const EdgeRecord& r : records) ++offsets[(r.key >> shift) & (buckets - 1)];
        size_t sum = 0;
        for (size_t& o : offsets) sum += std::exchange(o, sum);
        for (const EdgeRecord& r : records) scratch[offsets[(r.key >> shift) & (buckets - 1)]++] = r;
        records.swap(scratch);
    }
}

}  // namespace

void extract_edges_from_surface(const std::vector<std::array<uint32_t, 3>>& faces,
                                std::vector<std::array<uint32_t, 2>>& edges,
                                std::vector<std::array<uint32_t, 4>>& dihedral_edges,
                                bool with_dihedral) {
    uint32_t max_id = 0;
    for (const auto& f : faces) max_id = std::max({max_id, f[0], f[1], f[2]});
    // Keys pack both ids into as few bits as the largest id needs, so the
    // sort makes as few passes as the mesh allows.
    const unsigned id_bits = std::max(1u, unsigned(std::bit_width(max_id)));

    std::vector<EdgeRecord> records;
    records.reserve(faces.size() * 3);
    for (size_t j = 0; j < faces.size(); ++j) {
        std::array<uint32_t, 3> s = faces[j];
        std::sort(s.begin(), s.end());
        const auto face = static_cast<uint32_t>(j);
        auto key = [id_bits](uint32_t a, uint32_t b) { return (uint64_t{a} << id_bits) | b; };
        records.push_back({key(s[0], s[1]), face});
        records.push_back({key(s[0], s[2]), face});
        records.push_back({key(s[1], s[2]), face});
    }
    radix_sort(records, 2 * id_bits);

    edges.clear();
    dihedral_edges.clear();
    edges.reserve(records.size());
    if (with_dihedral) dihedral_edges.reserve(records.size() / 2);

    const uint64_t low_mask = (uint64_t{1} << id_bits) - 1;
    for (size_t begin = 0; begin < records.size();) {
        size_t end = begin + 1;
        while (end < records.size() && records[end].key == records[begin].key) ++end;
        const auto e0 = static_cast<uint32_t>(records[begin].key >> id_bits);
        const auto e1 = static_cast<uint32_t>(records[begin].key & low_mask);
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

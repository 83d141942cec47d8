// The contact-pair filters on a 4 x 4 grid with hand-made contact pairs and
// region lists: which pairs lose their contact terms (all other bytes kept),
// which vertices are flagged, which candidates get which marks, and that
// nothing is touched without EF pairs, outside the regions, or in the PRP
// response tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "tests/CollisionDetector/untangling/region_lists.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using CollisionPair::CollisionPairTemplate;
using region_test::Keys;
using region_test::pack;
using tavra::float3;
using tavra::uint2;
using tavra::uint4;
using tavra::compute::Buffer;
using untangling_test::Rig;
using untangling_test::upload;

constexpr float offset = 0.0005f;  // per vertex: two of them make s = 0.001

// A pair whose distance vector is x[v.x] - x[v.y] (vertex-face, a = 1, b = 0)
// or x[v.x] - x[v.z] (edge-edge, a = b = 1); other types keep a = b = 0.
CollisionPairTemplate make_pair(uint32_t type, uint4 v) {
    CollisionPairTemplate p{};
    p.indices = v;
    p.normal = {0.0f, 1.0f, 0.0f, 0.25f};
    const float b = type == CollisionPair::EE ? 1.0f : 0.0f;
    p.coeffs = {3.0f, 5.0f, type == CollisionPair::PT || type == CollisionPair::EE ? 1.0f : 0.0f, b};
    p.friction = {0.1f, 0.2f, 0.3f, 0.4f};
    if (type != 0) p.set_collision_type(type);
    return p;
}

bool same_bytes(const CollisionPairTemplate& a, const CollisionPairTemplate& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

struct FilterRig {
    Rig rig{untangling_scenes::build({untangling_scenes::grid(4, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, "grid")})};
    uint32_t V = rig.host_mesh.num_verts, E = rig.host_mesh.num_edges, F = rig.host_mesh.num_faces;
    std::vector<CollisionPairTemplate> pairs;
    std::vector<uint2> element_ids;

    FilterRig() {
        std::vector<float3> x(V);
        // Far apart on a helix, so that no two edges without a common vertex
        // touch, except where placed below.
        for (uint32_t k = 0; k < V; ++k)
            x[k] = {100.0f * std::cos(2.4f * float(k)), 100.0f * std::sin(2.4f * float(k)), 100.0f * float(k)};
        x[0] = {10.0f, 0.001f, 0.0f};     // 0.001 from vertex 1: exactly s
        x[1] = {10.0f, 0.0f, 0.0f};
        x[4] = {20.0f, 0.0010001f, 0.0f};  // dist^2 about s^2 + 2e-10 from vertex 5
        x[5] = {20.0f, 0.0f, 0.0f};
        set_positions(x);
        rig.sim.sa_vert_contact_offset = upload(rig.device, rig.stream, std::vector<float>(V, offset));
        rig.mesh.sa_faces = upload(rig.device, rig.stream, rig.host_mesh.sa_faces);
        rig.mesh.sa_edges = upload(rig.device, rig.stream, rig.host_mesh.sa_edges);
        rig.stream << tavra::compute::synchronize();
        set_flags({});
    }

    // The narrow phase's positions and the line search's start, one state.
    void set_positions(const std::vector<float3>& x) {
        rig.sim.sa_x = upload(rig.device, rig.stream, x);
        rig.sim.sa_x_iter_start = upload(rig.device, rig.stream, x);
        positions = x;
    }
    std::vector<float3> positions;

    void set_flags(const std::set<uint32_t>& flagged) {
        std::vector<uint32_t> flags(V, 0u);
        for (uint32_t v : flagged) flags[v] = 1u;
        rig.stream << rig.collision.vert_scratch.copy_from(flags) << tavra::compute::synchronize();
    }
    std::set<uint32_t> flagged() {
        const std::vector<uint32_t> flags = rig.download(rig.collision.vert_scratch, V);
        std::set<uint32_t> out;
        for (uint32_t v = 0; v < V; ++v) {
            EXPECT_LE(flags[v], 1u) << v;
            if (flags[v]) out.insert(v);
        }
        return out;
    }

    // Host and device region lists from keys per vertex, edge and face; a
    // kind given no keys at all gets no list, as in a pass that built none.
    void set_regions(const std::map<uint32_t, std::vector<uint32_t>>& verts,
                     const std::map<uint32_t, std::vector<uint32_t>>& edges,
                     const std::map<uint32_t, std::vector<uint32_t>>& faces) {
        auto build = [&](const std::map<uint32_t, std::vector<uint32_t>>& keys, uint32_t n,
                         std::vector<uint32_t>& host, Buffer<uint32_t>& device) {
            host.clear();
            if (!keys.empty()) {
                Keys per_element(n);
                for (const auto& [k, list] : keys) per_element[k] = list;
                host = pack(per_element);
            }
            // Larger than the list, as grown device buffers are; the tail is garbage.
            std::vector<uint32_t> words(host.size() + 8, 0xDEADBEEFu);
            std::copy(host.begin(), host.end(), words.begin());
            device = upload(rig.device, rig.stream, words);
        };
        build(verts, V, rig.host_untangling.vert_region_indices_csr, rig.untangling.vert_region_indices_csr);
        build(edges, E, rig.host_untangling.edge_region_indices_csr, rig.untangling.edge_region_indices_csr);
        build(faces, F, rig.host_untangling.face_region_indices_csr, rig.untangling.face_region_indices_csr);
        rig.stream << tavra::compute::synchronize();
    }

    // Contact pairs, then response pairs at the tail; counts as the pass leaves them.
    void set_pairs(uint32_t ef_pairs, uint32_t response_pairs) {
        rig.stream << rig.collision.narrow_phase_list.view(0, pairs.size()).copy_from(pairs)
                   << rig.collision.narrow_phase_list_indices.view(0, element_ids.size()).copy_from(element_ids)
                   << tavra::compute::synchronize();
        rig.host_collision.narrow_phase_collision_count[0] = uint32_t(pairs.size());
        rig.host_collision.narrow_phase_collision_count[1] = ef_pairs;
        rig.host_untangling.target_point_template_pairs.assign(response_pairs, CollisionPairTemplate{});
    }
    void add(CollisionPairTemplate p, uint2 ids) {
        pairs.push_back(p);
        element_ids.push_back(ids);
    }
};

// Region keys: vertex 11 {10} against face 2 {11} (opposite sides), face 3
// {10} (same side); edges 5 {20} and 6 {21} (opposite), edge 7 {20}.
enum Pair : uint32_t {
    penetrating,           // PT 0-1 at exactly s: flags 0, 1, 2, 3
    beyond_margin,         // PT 4-5 at s^2 + 2e-10
    shares_flagged,        // EE 3 ... far, shares vertex 3
    vf_opposite,           // PT, ids (11, face 2)
    vf_same_side,          // PT, ids (11, face 3)
    ee_opposite,           // EE, ids (edge 5, edge 6)
    ee_same_side,          // EE, ids (edge 5, edge 7)
    untyped,               // no type bits (weights 0), ids of vf_opposite
    point_point,           // PP, ids of vf_opposite
    response_a,            // PRP response tail: flagged vertices, matching ids
    response_b,
    pair_count
};

struct FilterCase {
    const char* name;
    uint32_t ef_pairs;
    bool vert_face_lists, edge_lists;
    bool untangling;
    bool only_response_pairs;
    bool icm;  // ICM: the EF pairs, all at vertex 6, flag their vertices
    std::set<uint32_t> cleared;
    std::set<uint32_t> flagged;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

const std::set<uint32_t> penetration_flags{0, 1, 2, 3};
const FilterCase filter_cases[] = {
    {"regions", 3, true, true, true, false, false, {penetrating, shares_flagged, vf_opposite, ee_opposite},
     penetration_flags},
    {"no_region_lists", 3, false, false, true, false, false, {penetrating, shares_flagged}, penetration_flags},
    {"edge_lists_only", 3, false, true, true, false, false, {penetrating, shares_flagged, ee_opposite},
     penetration_flags},
    {"vertex_face_lists_only", 3, true, false, true, false, false, {penetrating, shares_flagged, vf_opposite},
     penetration_flags},
    {"untangling_off", 3, true, true, false, false, false, {penetrating, shares_flagged}, penetration_flags},
    {"no_ef_pairs", 0, true, true, true, false, false, {}, {}},
    {"only_response_pairs", 3, true, true, true, true, false, {}, {}},
    {"icm_intersecting_vertices", 3, false, false, true, false, true,
     {penetrating, beyond_margin, shares_flagged, point_point}, {0, 1, 2, 3, 6}},
    {"icm_without_contact_pairs", 3, false, false, true, true, true, {}, {6}},
};

class InvalidPairFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(InvalidPairFilter, ClearsExactlyTheInvalidPairs) {
    const FilterCase& c = GetParam();
    FilterRig f;
    f.rig.params->use_untangling = c.untangling;
    f.rig.params->use_untangling_ICM = c.icm;
    if (c.icm) {
        CollisionPair::EfPair at6;
        at6.indices = {6, 6, 6, 6, 6};
        const std::vector<CollisionPair::EfPair> ef(c.ef_pairs, at6);
        f.rig.stream << f.rig.collision.narrow_phase_list_ef.view(0, ef.size()).copy_from(ef)
                     << tavra::compute::synchronize();
    }
    f.set_regions(c.vert_face_lists ? std::map<uint32_t, std::vector<uint32_t>>{{11, {10}}}
                                    : std::map<uint32_t, std::vector<uint32_t>>{},
                  c.edge_lists ? std::map<uint32_t, std::vector<uint32_t>>{{5, {20}}, {6, {21}}, {7, {20}}}
                               : std::map<uint32_t, std::vector<uint32_t>>{},
                  c.vert_face_lists ? std::map<uint32_t, std::vector<uint32_t>>{{2, {11}}, {3, {10}}}
                                    : std::map<uint32_t, std::vector<uint32_t>>{});
    f.add(make_pair(CollisionPair::PT, {0, 1, 2, 3}), {0, 0});
    f.add(make_pair(CollisionPair::PT, {4, 5, 6, 7}), {4, 0});
    f.add(make_pair(CollisionPair::EE, {3, 8, 9, 10}), {0, 1});
    f.add(make_pair(CollisionPair::PT, {11, 12, 13, 14}), {11, 2});
    f.add(make_pair(CollisionPair::PT, {11, 12, 13, 14}), {11, 3});
    f.add(make_pair(CollisionPair::EE, {12, 13, 14, 15}), {5, 6});
    f.add(make_pair(CollisionPair::EE, {12, 13, 14, 15}), {5, 7});
    f.add(make_pair(0, {12, 13, 14, 15}), {11, 2});
    f.add(make_pair(CollisionPair::PP, {4, 6, 7, 8}), {11, 2});
    f.add(make_pair(CollisionPair::PT, {0, 1, 2, 3}), {11, 2});
    f.add(make_pair(CollisionPair::PT, {0, 1, 2, 3}), {11, 2});
    ASSERT_EQ(f.pairs.size(), pair_count);
    f.set_pairs(c.ef_pairs, c.only_response_pairs ? uint32_t(pair_count) : 2u);

    f.rig.resolver.filter_invalid_pairs(f.rig.stream);
    f.rig.stream.synchronize();

    const std::vector<CollisionPairTemplate> after = f.rig.download(f.rig.collision.narrow_phase_list, pair_count);
    for (uint32_t t = 0; t < pair_count; ++t) {
        CollisionPairTemplate expect = f.pairs[t];
        if (c.cleared.count(t)) expect.coeffs.x = expect.coeffs.y = 0.0f;
        EXPECT_TRUE(same_bytes(after[t], expect)) << "pair " << t;
    }
    EXPECT_EQ(f.flagged(), c.flagged);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidPairFilter, testing::ValuesIn(filter_cases),
                         [](const testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(InvalidPairFilterDeathTest, MoreResponsePairsThanPairs) {
    FilterRig f;
    f.add(make_pair(CollisionPair::PT, {0, 1, 2, 3}), {0, 0});
    f.set_pairs(1, 0);
    f.rig.host_untangling.target_point_template_pairs.resize(3);
    EXPECT_DEATH(f.rig.resolver.filter_invalid_pairs(f.rig.stream),
                 "PRP response pair count 3 exceeds narrow-phase pair count 1\\.");
}

// A region list shorter than its element kind would be read past its end.
TEST(InvalidPairFilterDeathTest, RegionListNotCoveringItsElements) {
    FilterRig f;
    f.rig.params->use_untangling = true;
    f.add(make_pair(CollisionPair::PT, {0, 1, 2, 3}), {0, 0});
    f.set_pairs(1, 0);
    f.rig.host_untangling.vert_region_indices_csr = pack(Keys(f.V - 1));
    f.rig.untangling.vert_region_indices_csr =
        upload(f.rig.device, f.rig.stream, f.rig.host_untangling.vert_region_indices_csr);
    EXPECT_DEATH(f.rig.resolver.filter_invalid_pairs(f.rig.stream),
                 "Region list vert_region_indices_csr of 16 words does not cover its 16 elements");
    EXPECT_DEATH(f.rig.resolver.filter_broad_phase_pairs(f.rig.stream),
                 "Region list vert_region_indices_csr of 16 words does not cover its 16 elements");
}

// Candidates: the vertex flags and region keys decide the marks; the marks
// are OR-ed into both ids and leave the id bits alone.
struct CandidateCase {
    const char* name;
    uint32_t ef_pairs;
    bool region_lists;
};
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }
const CandidateCase candidate_cases[] = {
    {"regions", 2, true},
    {"no_region_lists", 2, false},
    {"no_ef_pairs", 0, true},
};

class BroadPhaseFilter : public testing::TestWithParam<CandidateCase> {};

TEST_P(BroadPhaseFilter, MarksFlaggedAndMatchedCandidates) {
    const CandidateCase& c = GetParam();
    FilterRig f;
    const std::vector<tavra::uint3>& faces = f.rig.host_mesh.sa_faces;
    const std::vector<uint2>& edges = f.rig.host_mesh.sa_edges;
    auto touches = [](uint2 e, uint32_t v) { return e.x == v || e.y == v; };
    auto face_touches = [](tavra::uint3 t, uint32_t v) { return t.x == v || t.y == v || t.z == v; };
    // Vertex 0 is flagged; pick faces and edges around it and away from it.
    f.set_flags({0});
    std::vector<uint32_t> near_faces, far_faces, near_edges, far_edges;
    for (uint32_t k = 0; k < f.F; ++k) (face_touches(faces[k], 0) ? near_faces : far_faces).push_back(k);
    for (uint32_t k = 0; k < f.E; ++k) (touches(edges[k], 0) ? near_edges : far_edges).push_back(k);
    ASSERT_FALSE(near_faces.empty());
    ASSERT_GE(far_faces.size(), 2u);
    ASSERT_GE(far_edges.size(), 4u);
    const uint32_t matched_face = far_faces[0], plain_face = far_faces[1];
    const uint32_t ea = far_edges[0], eb = far_edges[1], ec = far_edges[2], ed = far_edges[3];
    if (c.region_lists)
        f.set_regions({{0, {10}}, {15, {10}}}, {{ea, {20}}, {eb, {21}}}, {{matched_face, {11}}});
    else
        f.set_regions({}, {}, {});
    // Vertex 15 with no flagged corner: region only; vertex 0 on matched_face: both.
    const std::vector<uint2> vf = {{15, near_faces[0]}, {15, matched_face}, {0, matched_face}, {15, plain_face}};
    const std::vector<uint2> ee = {{near_edges[0], ec}, {ea, eb}, {ec, ed}};
    auto flat = [](const std::vector<uint2>& pairs) {
        std::vector<uint32_t> out;
        for (uint2 p : pairs) out.insert(out.end(), {p.x, p.y});
        return out;
    };
    f.rig.collision.broad_phase_list_vf = upload(f.rig.device, f.rig.stream, flat(vf));
    f.rig.collision.broad_phase_list_ee = upload(f.rig.device, f.rig.stream, flat(ee));
    f.rig.host_collision.broad_phase_collision_count[2] = uint32_t(vf.size());
    f.rig.host_collision.broad_phase_collision_count[3] = uint32_t(ee.size());
    f.rig.host_collision.narrow_phase_collision_count[1] = c.ef_pairs;

    f.rig.resolver.filter_broad_phase_pairs(f.rig.stream);
    f.rig.stream.synchronize();

    constexpr uint32_t region = 0x80000000u, flag = 0x40000000u;
    const bool on = c.ef_pairs != 0, regions = on && c.region_lists;
    const std::vector<uint32_t> vf_marks = {on ? flag : 0u, regions ? region : 0u,
                                            (on ? flag : 0u) | (regions ? region : 0u), 0u};
    const std::vector<uint32_t> ee_marks = {on ? flag : 0u, regions ? region : 0u, 0u};
    const std::vector<uint32_t> vf_after = f.rig.download(f.rig.collision.broad_phase_list_vf, 2 * vf.size());
    const std::vector<uint32_t> ee_after = f.rig.download(f.rig.collision.broad_phase_list_ee, 2 * ee.size());
    for (size_t i = 0; i < vf.size(); ++i) {
        EXPECT_EQ(vf_after[2 * i], vf[i].x | vf_marks[i]) << "vf " << i;
        EXPECT_EQ(vf_after[2 * i + 1], vf[i].y | vf_marks[i]) << "vf " << i;
    }
    for (size_t i = 0; i < ee.size(); ++i) {
        EXPECT_EQ(ee_after[2 * i], ee[i].x | ee_marks[i]) << "ee " << i;
        EXPECT_EQ(ee_after[2 * i + 1], ee[i].y | ee_marks[i]) << "ee " << i;
    }
}

// A candidate whose elements already touch (within their offsets, s = 0.001)
// is marked although none of its vertices is flagged: the proximity query
// keeps no contact pair for elements that close, and a CCD from touching
// elements would bound every step to nothing.
TEST(BroadPhaseFilterTouching, MarksTouchingCandidatesWithoutFlaggedVertices) {
    FilterRig f;
    const std::vector<tavra::uint3>& faces = f.rig.host_mesh.sa_faces;
    const std::vector<uint2>& edges = f.rig.host_mesh.sa_edges;
    // A face and an edge clear of each other and of vertex 15.
    auto face_has = [](tavra::uint3 t, uint32_t v) { return t.x == v || t.y == v || t.z == v; };
    uint32_t g = 0;
    while (face_has(faces[g], 15)) g++;
    const tavra::uint3 G = faces[g];
    uint32_t ea = 0;
    while (face_has(G, edges[ea].x) || face_has(G, edges[ea].y) || edges[ea].x == 15 || edges[ea].y == 15) ea++;
    uint32_t eb = 0;
    auto clear_of = [&](uint2 e) {
        return !face_has(G, e.x) && !face_has(G, e.y) && e.x != 15 && e.y != 15 && e.x != edges[ea].x &&
               e.x != edges[ea].y && e.y != edges[ea].x && e.y != edges[ea].y;
    };
    while (!clear_of(edges[eb])) eb++;
    std::vector<float3> x = f.positions;
    x[G.x] = {50, 0, 0}, x[G.y] = {51, 0, 0}, x[G.z] = {50, 1, 0};
    const uint2 A = edges[ea], B = edges[eb];
    x[A.x] = {60, 0, 0}, x[A.y] = {61, 0, 0};
    x[B.x] = {60.5f, -0.5f, 0.0007f}, x[B.y] = {60.5f, 0.5f, 0.0007f};  // 0.7 mm above edge ea
    struct Case {
        float height;  // of vertex 15 above the face
        bool marked;
    };
    for (const Case& c : {Case{0.0005f, true}, Case{0.0015f, false}}) {
        x[15] = {50.2f, 0.2f, c.height};
        f.set_positions(x);
        f.set_flags({});
        f.set_regions({}, {}, {});
        f.rig.collision.broad_phase_list_vf = upload(f.rig.device, f.rig.stream, std::vector<uint32_t>{15, g});
        f.rig.collision.broad_phase_list_ee = upload(f.rig.device, f.rig.stream, std::vector<uint32_t>{ea, eb});
        f.rig.host_collision.broad_phase_collision_count[2] = 1;
        f.rig.host_collision.broad_phase_collision_count[3] = 1;
        f.rig.host_collision.narrow_phase_collision_count[1] = 1;
        f.rig.resolver.filter_broad_phase_pairs(f.rig.stream);
        f.rig.stream.synchronize();
        constexpr uint32_t flag = 0x40000000u;
        EXPECT_EQ(f.rig.download(f.rig.collision.broad_phase_list_vf, 2),
                  (std::vector<uint32_t>{15 | (c.marked ? flag : 0u), g | (c.marked ? flag : 0u)}))
            << "vertex 15 at " << c.height;
        EXPECT_EQ(f.rig.download(f.rig.collision.broad_phase_list_ee, 2), (std::vector<uint32_t>{ea | flag, eb | flag}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BroadPhaseFilter, testing::ValuesIn(candidate_cases),
                         [](const testing::TestParamInfo<CandidateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qlt

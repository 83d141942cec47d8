// The region predicate on a table of small region lists: every case runs
// through its own instance and through ByCollisionType with the matching
// contact type, which must agree; unhandled types read no list.
#include <gtest/gtest.h>

#include <vector>

#include "Solver/CollisionDetector/untangling/region_match.h"
#include "tests/CollisionDetector/untangling/region_lists.h"

namespace qlt {
namespace {

using region_test::Keys;
using region_test::pack;

// A list that counts its reads.
struct CountingList {
    const std::vector<uint32_t>* words;
    mutable uint32_t reads = 0;
    size_t size() const { return words->size(); }
    uint32_t operator[](size_t i) const {
        ++reads;
        return words->at(i);
    }
};

struct Case {
    const char* name;
    bool vertex_face;  // VertexFace, else EdgeEdge
    Keys verts, edges, faces;
    tavra::uint2 pair;
    uint32_t expect;
    bool absent_lists = false;  // verts and faces (or edges) as empty lists: no region lists built
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"vf_no_keys", true, {{}, {}}, {}, {{}, {}}, {1, 0}, region_no_keys},
    {"vf_opposite_sides", true, {{6}}, {}, {{7}}, {0, 0}, region_matched},
    {"vf_opposite_sides_reversed", true, {{7}}, {}, {{6}}, {0, 0}, region_matched},
    {"vf_same_side", true, {{6}}, {}, {{6}}, {0, 0}, region_unmatched},
    {"vf_other_contour", true, {{6}}, {}, {{9}}, {0, 0}, region_unmatched},
    {"vf_keys_on_vertex_only", true, {{6}}, {}, {{}}, {0, 0}, region_unmatched},
    {"vf_keys_on_face_only", true, {{}}, {}, {{7}}, {0, 0}, region_unmatched},
    {"vf_last_of_a_first_of_b", true, {{2, 4, 10}}, {}, {{11, 7, 20}}, {0, 0}, region_matched},
    {"vf_several_without_match", true, {{2, 4, 10}}, {}, {{2, 4, 10, 13}}, {0, 0}, region_unmatched},
    {"vf_last_elements", true, {{}, {}, {12}}, {}, {{}, {4}, {13}}, {2, 2}, region_matched},
    {"vf_neighbour_keys_not_read", true, {{12}, {}}, {}, {{}, {13}}, {1, 0}, region_no_keys},
    {"ee_opposite_sides", false, {}, {{}, {0}, {1}}, {}, {1, 2}, region_matched},
    {"ee_same_side", false, {}, {{0}, {0}}, {}, {0, 1}, region_unmatched},
    {"ee_no_keys", false, {}, {{}, {}, {5}}, {}, {0, 1}, region_no_keys},
    {"ee_self_both_sides", false, {}, {{4, 5}}, {}, {0, 0}, region_matched},
    {"ee_self_one_side", false, {}, {{4}}, {}, {0, 0}, region_unmatched},
    {"vf_lists_absent", true, {{6}}, {}, {{7}}, {0, 0}, region_no_keys, true},
    {"ee_lists_absent", false, {}, {{0}, {1}}, {}, {0, 1}, region_no_keys, true},
};

class RegionMatch : public testing::TestWithParam<Case> {};

TEST_P(RegionMatch, InstanceAndCollisionTypeAgree) {
    const Case& c = GetParam();
    const std::vector<uint32_t> v = c.absent_lists ? std::vector<uint32_t>{} : pack(c.verts);
    const std::vector<uint32_t> e = c.absent_lists ? std::vector<uint32_t>{} : pack(c.edges);
    const std::vector<uint32_t> f = c.absent_lists ? std::vector<uint32_t>{} : pack(c.faces);
    const uint32_t type = c.vertex_face ? CollisionPair::PT : CollisionPair::EE;
    const uint32_t direct =
        c.vertex_face ? fn_is_matched_invalid_region<RegionMatchTypeInput::VertexFace>(v, e, f, c.pair, 0u)
                      : fn_is_matched_invalid_region<RegionMatchTypeInput::EdgeEdge>(v, e, f, c.pair, 0u);
    EXPECT_EQ(direct, c.expect);
    EXPECT_EQ(fn_is_matched_invalid_region<RegionMatchTypeInput::ByCollisionType>(v, e, f, c.pair, type), c.expect);
    if (!c.vertex_face) {  // two edges match in either order
        const tavra::uint2 swapped{c.pair.y, c.pair.x};
        EXPECT_EQ(fn_is_matched_invalid_region<RegionMatchTypeInput::EdgeEdge>(v, e, f, swapped, 0u), c.expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RegionMatch, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Types other than vertex-face and edge-edge have no keys, and no list is
// read for them, even where a vertex-face reading would match.
TEST(RegionMatchTypes, UnhandledTypesReadNoList) {
    const std::vector<uint32_t> v = pack({{6}}), e = pack({{6}, {7}}), f = pack({{7}});
    for (uint32_t type : {0u, 1u, 2u, 3u, 5u, 12u, 0xFFFFFFFFu}) {
        const CountingList lv{&v}, le{&e}, lf{&f};
        EXPECT_EQ(fn_is_matched_invalid_region<RegionMatchTypeInput::ByCollisionType>(lv, le, lf, {0, 0}, type),
                  region_no_keys)
            << type;
        EXPECT_EQ(lv.reads + le.reads + lf.reads, 0u) << type;
    }
    const CountingList lv{&v}, le{&e}, lf{&f};
    EXPECT_EQ(fn_is_matched_invalid_region<RegionMatchTypeInput::ByCollisionType>(lv, le, lf, {0, 0},
                                                                                  uint32_t(CollisionPair::PT)),
              region_matched);
    EXPECT_GT(lv.reads, 0u);
}

}  // namespace
}  // namespace qlt

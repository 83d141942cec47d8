/*
 * Checks at compile time which members of the untangling data change container between the host
 * and device forms, and at run time which fields the two visitors report and in what order. The
 * test walks a host and a device instance side by side through for_each_field, then asks
 * for_each_capacity for the sizes belonging to one triangle. Both results are compared with
 * literal lists, so a change to the field list has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

using qlt::RecordField;
using qlt::UntanglingCounts;
using qlt::UntanglingData;
using tavra::compute::Buffer;

namespace {

// Members that live on the host in both forms keep their host type in the
// device form: the PRP pipelines and the contour export read them there.
static_assert(std::is_same_v<decltype(UntanglingData<Buffer>::intersection_contours),
                             std::vector<std::vector<uint32_t>>>);
static_assert(std::is_same_v<decltype(UntanglingData<Buffer>::contour_infos), std::vector<qlt::ContourInfo>>);
static_assert(std::is_same_v<decltype(UntanglingData<Buffer>::vertex_locks), std::vector<uint32_t>>);
// By contrast, the per-vertex region list and the pair positions do switch to Buffer in the device
// form.
static_assert(std::is_same_v<decltype(UntanglingData<Buffer>::vert_region_indices_csr), Buffer<uint32_t>>);
static_assert(std::is_same_v<decltype(UntanglingData<Buffer>::ef_pair_pos_3d), Buffer<tavra::float3>>);

}  // namespace

TEST(UntanglingDataMembers, DeviceMembersAndFirstCapacitiesFollowTheFieldList) {
    UntanglingData<std::vector> host;
    UntanglingData<Buffer> device;
    std::vector<std::string> visited;
    qlt::for_each_field(
        [&](const RecordField& field, auto& h, auto& d) {
            using H = typename std::decay_t<decltype(h)>::value_type;
            using D = std::remove_pointer_t<decltype(d.data())>;
            // Evaluated once per instantiation of the generic lambda, so a field whose element
            // types differ stops the build instead of failing the test.
            static_assert(std::is_same_v<H, D>, "both forms hold one element type");
            visited.push_back(field.name);
        },
        host, device);
    // The three members asserted above to stay std::vector are absent: the visitor must skip them.
    const std::vector<std::string> device_members{
        "ef_pair_adj_pairs",       "ef_pair_contour_index",   "ef_pair_mesh_index", "ef_pair_region_code",
        "ef_pair_curve_length",    "contour_count",           "ef_pair_pos_2d",     "ef_pair_pos_3d",
        "vert_region_indices_csr", "edge_region_indices_csr", "face_region_indices_csr", "face_normals",
        "edge_normals",            "vert_normals"};
    // Vector equality also compares length and order, so an added, dropped or reordered field
    // fails.
    EXPECT_EQ(visited, device_members);

    // Region lists hold two keys per element plus the end offset even for a
    // single triangle; the per-pair lists start at one entry per edge.
    std::vector<std::pair<std::string, uint32_t>> capacities;
    qlt::for_each_capacity([&](const RecordField& field, uint32_t n, auto&) { capacities.emplace_back(field.name, n); },
                           host, UntanglingCounts{.V = 3, .F = 1, .E = 3});
    // With V = 3, E = 3 and F = 1, the vertex and edge region lists get 2 * 3 + 1 = 7 entries and
    // the face list 2 * 1 + 1 = 3.
    const std::vector<std::pair<std::string, uint32_t>> expected{
        {"ef_pair_adj_pairs", 3},       {"ef_pair_contour_index", 3},   {"ef_pair_mesh_index", 3},
        {"ef_pair_region_code", 3},     {"ef_pair_curve_length", 3},    {"contour_count", 1},
        {"ef_pair_pos_2d", 3},          {"ef_pair_pos_3d", 3},          {"vert_region_indices_csr", 7},
        {"edge_region_indices_csr", 7}, {"face_region_indices_csr", 3}, {"face_normals", 1},
        {"edge_normals", 3},            {"vert_normals", 3}};
    EXPECT_EQ(capacities, expected);
}

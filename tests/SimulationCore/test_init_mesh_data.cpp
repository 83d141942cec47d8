/*
 * Checks how a list of scene objects becomes one global mesh record: numbering, adjacency,
 * components, mass and volume, and the messages for input that must be refused. build() runs the
 * initialiser on objects already in sorted order, and error_of() sorts them itself and turns the
 * thrown error into text. The adjacency tables are compared with a brute-force search over the
 * faces. The last test uploads the record and compares it with the host byte by byte.
 */
#include "Solver/SimulationCore/init_mesh_data.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cstring>

#include "tests/SimulationCore/setup_scenes.h"

namespace qlt {
namespace {

using Initializer::WorldData;
using Host = MeshData<std::vector>;

Host build(const std::vector<WorldData>& objects) {
    Host md;
    Initializer::init_mesh_data(objects, &md);
    return md;
}

// Returns the message of the runtime error that the set-up throws. The fallback text differs from
// the expected messages, so input that is accepted by mistake fails the comparison; other
// exception types pass through.
std::string error_of(const std::vector<WorldData>& objects) {
    try {
        build(test_scenes::sorted_scene(objects));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(BuildCsrOffsets, PacksListsBehindAbsoluteOffsets) {
    std::vector<uint32_t> packed;
    build_csr_offsets(packed, {{7}, {}, {8, 9}});
    // Three lists need four offsets, so the data starts at index 4. The empty second list has
    // equal bounds, 5 and 5, and the third runs from 5 to 7.
    EXPECT_EQ(packed, (std::vector<uint32_t>{4, 5, 5, 7, 7, 8, 9}));
    // The second call reuses the same vector, so the old contents must be replaced; without lists,
    // one closing offset remains.
    build_csr_offsets(packed, {});
    EXPECT_EQ(packed, (std::vector<uint32_t>{1}));
}

TEST(InitMeshData, SortedNumberingPrefixesAndMaps) {
    // The rigid body is registered first but sorts after the cloth.
    std::vector<WorldData> registered = {test_scenes::rigid_cube(), test_scenes::cloth_grid(3)};
    registered[0].translation = tavra::float3{0.0f, 2.0f, 0.0f};
    const auto objects = test_scenes::sorted_scene(registered);
    const Host md = build(objects);
    EXPECT_EQ(md.num_meshes, 2u);
    // The 3x3 cloth has 9 vertices, 8 faces and 16 edges; the cube adds 8, 12 and 18. Each prefix
    // array ends with the total.
    EXPECT_EQ(md.prefix_num_verts, (std::vector<uint32_t>{0, 9, 17}));
    EXPECT_EQ(md.prefix_num_faces, (std::vector<uint32_t>{0, 8, 20}));
    EXPECT_EQ(md.prefix_num_edges, (std::vector<uint32_t>{0, 16, 34}));
    // Exchanging two objects is its own inverse, so both maps hold the same values here.
    EXPECT_EQ(md.sorted_to_registration, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(md.registration_to_sorted, (std::vector<uint32_t>{1, 0}));
    // Element vertex indices are global; the cube's first face is (0, 2, 1) locally.
    EXPECT_EQ(md.sa_faces[8].x, 9u);
    // Local vertex 2 of the cube lies behind the 9 cloth vertices, hence 11.
    EXPECT_EQ(md.sa_faces[8].y, 11u);
    EXPECT_EQ(md.sa_face_mesh_id[8], 1u);
    EXPECT_EQ(md.sa_vert_mesh_id[9], 1u);
    EXPECT_EQ(md.sa_vert_local_id[10], 1u);
    EXPECT_EQ(md.sa_vert_material_type[9], uint32_t(Material::MaterialType::Rigid));
    // The rest position includes the translation, -0.5 + 2 = 1.5, while the model position keeps
    // the coordinate as loaded.
    EXPECT_FLOAT_EQ(md.sa_rest_x[9].y, 1.5f);
    EXPECT_FLOAT_EQ(md.sa_model_x[9].y, -0.5f);
}

// Faces are collected in ascending order, so these comparisons also require the stored lists to be
// ascending.
TEST(InitMeshData, AdjacencyMatchesBruteForce) {
    const Host md = build(test_scenes::sorted_scene({test_scenes::cloth_grid(4)}));
    for (uint32_t v = 0; v < md.num_verts; ++v) {
        std::vector<uint32_t> faces;
        for (uint32_t f = 0; f < md.num_faces; ++f)
            for (int k = 0; k < 3; ++k)
                if (md.sa_faces[f][k] == v) faces.push_back(f);
        EXPECT_EQ(md.vert_adj_faces[v], faces);
        // The packed table must describe the same list: its first entries are absolute offsets, so
        // p[v] and p[v + 1] bound the faces of v.
        const uint32_t* p = md.sa_vert_adj_faces_csr.data();
        EXPECT_EQ(std::vector<uint32_t>(p + p[v], p + p[v + 1]), faces);
    }
    for (uint32_t e = 0; e < md.num_edges; ++e) {
        const tavra::uint2 edge = md.sa_edges[e];
        std::vector<uint32_t> faces;
        for (uint32_t f = 0; f < md.num_faces; ++f) {
            const tavra::uint3 t = md.sa_faces[f];
            int hits = 0;
            for (int k = 0; k < 3; ++k) hits += t[k] == edge.x || t[k] == edge.y;
            // Two hits mean that the face contains both ends of the edge.
            if (hits == 2) faces.push_back(f);
        }
        EXPECT_EQ(md.edge_adj_faces[e], faces);
        // A boundary edge has two neighbour edges, an interior one four.
        EXPECT_EQ(md.edge_adj_edges[e].size(), 2 * faces.size());
    }
    for (uint32_t f = 0; f < md.num_faces; ++f) {
        const tavra::uint3 t = md.sa_faces[f], sides = md.sa_face_edges[f];
        // Fixes the order of a face's sides: side k joins corner k to the next corner, and the
        // last one closes the loop.
        const uint32_t ends[3][2] = {{t.x, t.y}, {t.y, t.z}, {t.z, t.x}};
        for (int k = 0; k < 3; ++k) {
            const tavra::uint2 edge = md.sa_edges[sides[k]];
            // The ends are compared as an unordered pair, because an edge shared by two faces runs
            // against the winding of one of them.
            EXPECT_EQ(std::minmax(edge.x, edge.y), std::minmax(ends[k][0], ends[k][1]));
        }
    }
}

TEST(InitMeshData, ComponentsAreNumberedPerObjectByLowestVertex) {
    WorldData patches = test_scenes::cloth_grid(2);
    // The loops below append to copies while they read the original lists, since growing a vector
    // during its own traversal would invalidate the iterators.
    auto vertices = patches.mesh.vertices;
    auto faces = patches.mesh.faces;
    for (auto v : patches.mesh.vertices) vertices.push_back({v[0] + 3.0f, v[1], v[2]});
    // The second patch has its own four vertices, numbered from 4, so it shares none with the
    // first and forms a separate component.
    for (auto f : patches.mesh.faces) faces.push_back({f[0] + 4, f[1] + 4, f[2] + 4});
    patches.load_mesh_from_array(vertices, faces);
    const Host md = build(test_scenes::sorted_scene({patches, test_scenes::cloth_grid(2)}));
    // The numbering restarts with each object: the patches are components 0 and 1, and the second
    // cloth is 0 again.
    EXPECT_EQ(md.vert_component_id, (std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(InitMeshData, ShellMassIsAreaTimesThicknessTimesDensity) {
    // The grid's side is 2, so its area is 4; with thickness 0.001 and density 1000 the mass is 4.
    WorldData cloth = test_scenes::cloth_grid(3, 2.0f);
    cloth.fixed_point_indices = {4};
    cloth.fixed_point_stiffness = {1e5f};
    const Host md = build(test_scenes::sorted_scene({cloth}));
    const double h = 0.001, area = 4.0;
    EXPECT_NEAR(md.sa_mesh_surface_area[0], area, 1e-5);
    EXPECT_NEAR(md.sa_mesh_volume[0], area * h, 1e-9);
    EXPECT_NEAR(md.sa_body_mass[0], 1000.0 * area * h, 1e-5);
    // Summed in double, so that adding up the vertices introduces no error of its own.
    double sum = 0.0;
    for (float m : md.sa_vert_mass) sum += m;
    EXPECT_NEAR(sum, 1000.0 * area * h, 1e-5);
    for (uint32_t e = 0; e < md.num_edges; ++e) EXPECT_GT(md.sa_edge_area[e], 0.0f);
    EXPECT_EQ(md.fixed_verts, (std::vector<uint32_t>{4}));
    // A pin shows up only as a zero inverse mass. The mass itself stays positive, which is why the
    // sum above still gives the full weight.
    EXPECT_EQ(md.sa_vert_mass_inv[4], 0.0f);
    EXPECT_GT(md.sa_vert_mass[4], 0.0f);
    // The stiffness is stored by vertex index, not by position in the pin list.
    EXPECT_EQ(md.sa_fixed_stiffness[4], 1e5f);
}

TEST(InitMeshData, SolidVolumeIsEnclosedVolumeWhateverTheWinding) {
    // Reversing the faces flips the sign of a signed volume sum, so the inward case requires the
    // result to be positive all the same.
    for (bool inward : {false, true}) {
        WorldData cube = test_scenes::rigid_cube(inward);
        // Stretching the unit cube to twice its width gives volume 2, and with density 1000 a mass
        // of 2000.
        cube.scale = tavra::float3{2.0f, 1.0f, 1.0f};
        const Host md = build(test_scenes::sorted_scene({cube}));
        EXPECT_NEAR(md.sa_mesh_volume[0], 2.0, 1e-5) << inward;
        EXPECT_NEAR(md.sa_body_mass[0], 2000.0, 1e-2) << inward;
    }
}

// Each case damages one otherwise valid object and expects the exact message, or its beginning
// where the message goes on with more detail.
TEST(InitMeshData, ScriptErrorsNameTheObject) {
    WorldData bad_face = test_scenes::cloth_grid(2);
    // The 2x2 grid has vertices 0 to 3, so 9 is out of range.
    bad_face.mesh.faces[1][2] = 9;
    EXPECT_EQ(error_of({bad_face}), "Object 'cloth': face 1 names vertex 9, but the object has 4 vertices");

    WorldData bad_pin = test_scenes::cloth_grid(2);
    // Index 4 is the first value past the end, which tests the boundary of the range check.
    bad_pin.fixed_point_indices = {4};
    bad_pin.fixed_point_stiffness = {1.0f};
    EXPECT_EQ(error_of({bad_pin}), "Object 'cloth': pin 0 names vertex 4, but the object has 4 vertices");

    WorldData unused = test_scenes::cloth_grid(2);
    unused.mesh.vertices.push_back({5.0f, 0.0f, 0.0f});
    EXPECT_EQ(error_of({unused}), "Vertex 4 has no adjacent face! (object 'cloth', local vertex 4)");

    WorldData repeated = test_scenes::cloth_grid(2);
    // Face 0 repeats vertex 1 and has only two distinct sides. The other two faces still use all
    // four vertices, so the check for unused vertices does not fire first.
    repeated.load_mesh_from_array(repeated.mesh.vertices, {{0, 1, 1}, {0, 2, 3}, {0, 3, 1}});
    EXPECT_EQ(error_of({repeated}),
              "Face 0 adj edge count 2 != 3 (object 'cloth', local face 0: a repeated vertex or a side missing "
              "from the edge list)");

    WorldData open_solid = test_scenes::rigid_cube();
    auto faces = open_solid.mesh.faces;
    // Dropping one triangle leaves a hole, and an open surface encloses no volume to derive a mass
    // from.
    faces.pop_back();
    open_solid.load_mesh_from_array(open_solid.mesh.vertices, faces);
    const std::string open_error = error_of({open_solid});
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(open_error.rfind("Object 'cube' is a solid without tetrahedra, but its surface is not closed", 0), 0u)
        << open_error;

    WorldData tet_shell = test_scenes::cloth_grid(2, 1.0f, "tet");
    Initializer::TetMaterial tet;
    // A tetrahedral object already has its volume from its elements, so marking it as a shell
    // contradicts its type.
    tet.is_shell = true;
    tet_shell.physics_material = tet;
    tet_shell.material_type = Material::MaterialType::Tetrahedral;
    EXPECT_EQ(error_of({tet_shell}), "Mesh tet should not have thickness");

    WorldData no_tets = test_scenes::cloth_grid(2, 1.0f, "solid");
    // The material and the type are changed together, otherwise the mismatch between them would be
    // reported instead of the absent tetrahedra.
    no_tets.physics_material = Initializer::TetMaterial{};
    no_tets.material_type = Material::MaterialType::Tetrahedral;
    EXPECT_EQ(error_of({no_tets}),
              "Mesh 0 is set as Tetrahedral type but has no tetrahedron elements! (object 'solid')");

    WorldData mismatch = test_scenes::cloth_grid(2);
    // Only the type is changed; the material held is still the cloth one, and the message gives
    // both numbers.
    mismatch.material_type = Material::MaterialType::Rigid;
    EXPECT_EQ(error_of({mismatch}), "Object 'cloth' has material type 2 but holds the material of kind 0");

    // Positions written past the loads, and transforms that overflow them.
    WorldData nan_vertex = test_scenes::cloth_grid(2);
    // Two vertices are damaged, and the message must name the lower one.
    nan_vertex.mesh.vertices[2][1] = std::numeric_limits<float>::quiet_NaN();
    nan_vertex.mesh.vertices[3][0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(error_of({nan_vertex}), "Object 'cloth': vertex 2 has the non-finite position (0, nan, 1)");
    WorldData far = test_scenes::cloth_grid(2);
    // Vertex 2 has z = 1, which becomes 1e38 + 3e38 = 4e38. That is above the largest float, about
    // 3.4e38, although scale and translation are both finite.
    far.scale = tavra::float3{1, 1, 1e38f};
    far.translation = tavra::float3{0, 0, 3e38f};
    EXPECT_EQ(error_of({far}), "Object 'cloth': vertex 2 at (0, 0, 1) has the non-finite rest position (0, 0, inf)");
    // Finite positions whose areas overflow: refused before any mass is derived.
    WorldData huge = test_scenes::cloth_grid(2);
    // Sides of 1e20 still fit a float, but their product 1e40 does not, so the area is the first
    // quantity to become infinite.
    huge.scale = tavra::float3{1e20f, 1e20f, 1e20f};
    EXPECT_EQ(error_of({huge}).rfind("Object 'cloth' has the rest volume inf, surface area inf and mass inf: its "
                                     "size is out of the single-precision range", 0),
              0u)
        << error_of({huge});
    WorldData nan_rotation = test_scenes::cloth_grid(2);
    // A rotation that is not a number spoils even the vertex at the origin, because zero times NaN
    // is NaN.
    nan_rotation.rotation.y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(error_of({nan_rotation}).rfind("Object 'cloth': vertex 0 at (0, 0, 0) has the non-finite rest position", 0),
              0u);

    // Incompressible or worse: the shear stiffness would be infinite or negative.
    for (float nu : {0.5f, 0.7f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        WorldData stiff = test_scenes::cloth_grid(2);
        std::get<Initializer::ClothMaterial>(stiff.physics_material).poisson_ratio = nu;
        EXPECT_EQ(error_of({stiff}), fmt::format("Object 'cloth' has poisson_ratio {}; it must lie in (-1, 0.5)", nu));
    }
}

TEST(UploadMeshBuffers, DeviceRecordEqualsHostRecord) {
    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    Host md = build(test_scenes::sorted_scene({test_scenes::cloth_grid(3), test_scenes::rigid_cube()}));
    MeshData<tavra::compute::Buffer> dev;
    Initializer::upload_mesh_buffers(device, stream, &md, &dev);
    // The counts are plain numbers outside the buffers, so they are compared separately from the
    // fields.
    for_each_count([](const char* name, uint32_t h, uint32_t d) { EXPECT_EQ(h, d) << name; }, md, dev);
    for_each_field(
        [](const RecordField& field, const auto& h, const auto& d) {
            if (h.empty()) {
                // A scene without tetrahedra holds no tet buffer.
                EXPECT_FALSE(d.valid()) << field.name;
                return;
            }
            // A fatal check inside the lambda leaves only this call, so the remaining fields are
            // still visited. It also keeps the byte comparison from running past the shorter
            // array.
            ASSERT_EQ(d.size(), h.size()) << field.name;
            EXPECT_EQ(std::memcmp(d.data(), h.data(), d.size_bytes()), 0) << field.name;
        },
        md, dev);
    EXPECT_FALSE(dev.sa_tets.valid());
}

}  // namespace
}  // namespace qlt

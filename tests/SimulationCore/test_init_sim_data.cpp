/*
 * Checks how a scene becomes solver arrays: DOF numbering, pin flags, rest shapes, mass matrices,
 * energy elements and the Hessian sparsity pattern. Scenes normally go through build, which sorts
 * the objects, fills MeshData and then derives SimulationData from both. Soft vertices own the
 * first DOFs, one each, and a rigid body adds four more, a translation and three matrix columns,
 * so a body behind a 2 by 2 cloth starts at DOF 4. The last two tests create a cpu device and
 * compare its buffers with the host record or with sizes derived from the DOF count.
 */
#include "Solver/SimulationCore/init_sim_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "Solver/SimulationCore/affine_body_mass.h"
#include "Solver/SimulationCore/constitution_rest_data.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt {
namespace {

using Initializer::WorldData;
// All ones is the body id expected on a vertex that belongs to no affine body; 0 cannot serve,
// since it is the id of the first body.
constexpr uint32_t X = 0xFFFFFFFFu;

// Keeps the sorted objects next to the arrays derived from them, so a test can compare
// SimulationData with the MeshData it came from.
struct Built {
    std::vector<WorldData> objects;
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
};

// The objects are sorted first, so the order in which a test lists them need not be the order of
// the arrays. init_mesh_data has to run before init_sim_data, which takes the filled mesh record
// as input. Errors thrown on the way reach the caller, which the refusal test for rods relies on.
std::unique_ptr<Built> build(std::vector<WorldData> registered) {
    auto b = std::make_unique<Built>();
    b->objects = test_scenes::sorted_scene(std::move(registered));
    Initializer::init_mesh_data(b->objects, &b->md);
    Initializer::init_sim_data(b->objects, &b->md, &b->sd);
    return b;
}

TEST(InitSimData, ClothOnlyHasIdentityDofs) {
    auto b = build({test_scenes::cloth_grid(3)});
    const auto& sd = b->sd;
    // A grid of 3 by 3 vertices gives 9 DOFs, one per vertex, and its 2 by 2 cells of two
    // triangles give the 8 stretch faces checked below.
    EXPECT_EQ(sd.num_dof, 9u);
    EXPECT_EQ(sd.num_verts_soft, 9u);
    EXPECT_EQ(sd.num_affine_bodies, 0u);
    EXPECT_TRUE(sd.sa_affine_body_mesh_id.empty());
    for (uint32_t v = 0; v < 9; ++v) {
        EXPECT_EQ(sd.sa_vert_affine_body_id[v], X);
        // For a soft vertex the word is the plain DOF index with the top bit clear; vertices of an
        // affine body have that bit set.
        EXPECT_EQ(sd.sa_vert_to_dof[v].value, v);
        EXPECT_EQ(sd.sa_q_initial[v].x, b->md.sa_rest_x[v].x);
    }
    // Default cloth: FEM faces and dihedral bending, no springs.
    EXPECT_EQ(sd.stretch_faces.elements.size(), 8u);
    EXPECT_TRUE(sd.stretch_springs.elements.empty());
    EXPECT_EQ(sd.bending_edges.elements.size(), b->md.num_dihedral_edges);
    EXPECT_EQ(sd.sa_energy.size(), 10240u);
}

// A body's template is centred on its vertex centroid, so its translation is
// where the centroid sits, wherever the mesh is written: the same cube
// written 40 m out has the DOFs of the cube at the origin moved by the
// transformed offset, and the same mass matrix.
TEST(InitSimData, AnOffCentreBodyIsCentredOnItsCentroid) {
    // Moves the mesh data itself and leaves translation, rotation and scale alone, so the two
    // scenes differ by nothing but where the cube is written. The cloth in front gives the body a
    // nonzero first vertex and first DOF.
    const auto cube_written_at = [](const tavra::float3& centre) {
        WorldData cube = test_scenes::rigid_cube();
        for (auto& v : cube.mesh.vertices)
            for (int k = 0; k < 3; ++k) v[k] += centre[k];
        cube.translation = tavra::float3{1.0f, 2.0f, 3.0f};
        cube.rotation = tavra::float3{0.3f, -0.7f, 1.1f};
        cube.scale = tavra::float3{2.0f, 1.0f, 0.5f};
        return build({test_scenes::cloth_grid(2), cube});
    };
    // The centroid is stored after scaling but before rotation and translation, so the offset is
    // multiplied by the scale per axis: 40 * 2 = 80, -7 * 1 = -7, 12 * 0.5 = 6.
    const tavra::float3 offset{40.0f, -7.0f, 12.0f}, scaled{80.0f, -7.0f, 6.0f};
    const auto at_origin = cube_written_at({}), far = cube_written_at(offset);
    const SimulationData<std::vector>& a = at_origin->sd;
    const SimulationData<std::vector>& b = far->sd;
    ASSERT_EQ(b.sa_affine_body_centroid.size(), 1u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.sa_affine_body_centroid[0][k], 0.0f);
        EXPECT_FLOAT_EQ(b.sa_affine_body_centroid[0][k], scaled[k]);
    }
    // The 2 by 2 cloth takes DOFs 0 to 3, so the body owns 4 to 7 and its eight vertices are 4 to
    // 11.
    const uint32_t d = 4;
    tavra::float3 rest_centroid{};
    for (uint32_t v = 4; v < 12; ++v) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.sa_vert_template[v][k], a.sa_vert_template[v][k], 1e-5f) << v;
        // Each of the eight vertices contributes an eighth, so the sum is complete only after the
        // loop, where it is compared with the translation DOF.
        rest_centroid = rest_centroid + far->md.sa_rest_x[v] / 8.0f;
        const tavra::float3 p = b.sa_vert_template[v];
        // The affine map of a body: the first DOF is the translation, and the next three are the
        // columns weighted by the template coordinates. It must give back the world rest position.
        const tavra::float3 x =
            b.sa_q_initial[d] + p.x * b.sa_q_initial[d + 1] + p.y * b.sa_q_initial[d + 2] + p.z * b.sa_q_initial[d + 3];
        // Looser than the 1e-5 used for a body near the origin: coordinates around 80 have a float
        // spacing of about 8e-6, so a few roundings would already exceed it.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(x[k], far->md.sa_rest_x[v][k], 1e-4f) << v;
    }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.sa_q_initial[d][k], rest_centroid[k], 1e-4f);
    // The columns come from rotation and scale, which both scenes share, so they must agree
    // exactly; the offset may show up in the translation alone.
    for (uint32_t j = 1; j < 4; ++j)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(b.sa_q_initial[d + j][k], a.sa_q_initial[d + j][k]);
    // The tolerance is a fraction of entry [0][0], the body's mass, so the permitted error grows
    // with the mass rather than being a fixed amount.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(b.affine_inertia.mass_matrix[0][c][r], a.affine_inertia.mass_matrix[0][c][r],
                        1e-4f * a.affine_inertia.mass_matrix[0][0][0])
                << r << " " << c;
}

// Combines rotation, uneven scale and a pin on one body, and lists the cube before the cloth so
// that the expected indices also depend on the sorting in build.
TEST(InitSimData, AffineBodyDofsReproduceRestPositions) {
    WorldData cube = test_scenes::rigid_cube();
    cube.translation = tavra::float3{1.0f, 2.0f, 3.0f};
    cube.rotation = tavra::float3{0.3f, -0.7f, 1.1f};
    cube.scale = tavra::float3{2.0f, 1.0f, 0.5f};
    // Index 5 is local to the cube. With four cloth vertices in front it is vertex 9 of the scene,
    // not the body's first vertex, 4.
    cube.fixed_point_indices = {5};
    cube.fixed_point_stiffness = {3e4f};
    auto b = build({cube, test_scenes::cloth_grid(2)});
    const auto& sd = b->sd;
    ASSERT_EQ(sd.num_verts_soft, 4u);
    ASSERT_EQ(sd.num_dof, 8u);
    const uint32_t d = 4;
    for (uint32_t v = 4; v < 12; ++v) {
        // All eight vertices store the same word: the body's first DOF, 4, with the top bit set to
        // mark it as affine.
        EXPECT_EQ(sd.sa_vert_to_dof[v].value, d | 0x80000000u);
        // Bit 0 means pinned, bit 1 means affine body, and the object index starts at bit 16, so
        // object 1 gives 1 + 2 + 65536 = 65539. A single pinned point sets bit 0 on each vertex of
        // the body, because they all move with the same DOFs.
        EXPECT_EQ(sd.sa_vert_property[v].value, 2u | 1u | (1u << 16)) << "pinned body, object 1";
        EXPECT_EQ(sd.sa_vert_affine_body_id[v], 0u);
        const tavra::float3 p = sd.sa_vert_template[v];
        const tavra::float3 x = sd.sa_q_initial[d] + p.x * sd.sa_q_initial[d + 1] + p.y * sd.sa_q_initial[d + 2] +
                                p.z * sd.sa_q_initial[d + 3];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(x[k], b->md.sa_rest_x[v][k], 1e-5f) << v;
    }
    // DOF words reuse bits 0 and 1 but hold the position within the body, 0 to 3, from bit 16 up.
    // Bit 2 appears on the first of the four alone, so the values are 7, 65539, 131075 and 196611.
    const uint32_t expected[4] = {1u | 2u | 4u, 1u | 2u | (1u << 16), 1u | 2u | (2u << 16), 1u | 2u | (3u << 16)};
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(sd.sa_dof_property[d + k].value, expected[k]);
        EXPECT_EQ(sd.sa_dof_is_fixed[d + k], 1u);
    }
    // The pin is not on the body's first vertex; the body still keeps its inertia.
    EXPECT_EQ(sd.affine_inertia.inertia_scale[0], 3e4f);
    // The orthogonality element begins at d + 1 = 5, the first matrix column; the translation at
    // DOF 4 has no part in keeping the columns orthogonal.
    EXPECT_EQ(sd.affine_orthogonality.elements[0].x, 5u);
    // The body's mesh id is 1 although the cube was listed first, since sorting puts the cloth at
    // index 0.
    EXPECT_EQ(sd.sa_affine_body_mesh_id, (std::vector<uint32_t>{1}));
}

// Unlike a rigid body, where one pin marks all vertices and DOFs, a pinned cloth vertex leaves its
// neighbours free.
TEST(InitSimData, PinnedClothVertexOnlyFlagsItself) {
    WorldData cloth = test_scenes::cloth_grid(2);
    cloth.fixed_point_indices = {1};
    cloth.fixed_point_stiffness = {7.0f};
    auto b = build({cloth});
    EXPECT_EQ(b->sd.sa_vert_property[1].value, 1u);
    EXPECT_EQ(b->sd.sa_dof_property[1].value, 1u);
    EXPECT_EQ(b->sd.sa_dof_is_fixed, (std::vector<uint32_t>{0, 1, 0, 0}));
    // The pin's stiffness takes the place of the default scale 1 at vertex 1, and the free
    // vertices keep 1.
    EXPECT_EQ(b->sd.soft_inertia.inertia_scale, (std::vector<float>{1, 7, 1, 1}));
}

// A solid cube of side 1 and density 1000 has mass 1000 and second moment 1000 / 12 = 83.33 per
// axis about its centre. The cases vary winding, mesh offset and explicit mass, and the result
// must follow the mass alone.
TEST(InitSimData, UnitCubeMassMatrixMatchesClosedForm) {
    struct Case {
        tavra::float3 shift;
        bool inward;
        // Zero leaves the mass to density times volume. A positive value replaces it and rescales
        // the moments: 10 gives 10 / 12 instead of 1000 / 12.
        float mass;
        float expected_m0, expected_cx, expected_sxx, expected_syy;
    };
    const Case cases[] = {
        {{0, 0, 0}, false, 0.0f, 1000.0f, 0.0f, 1000.0f / 12, 1000.0f / 12},
        {{0, 0, 0}, true, 0.0f, 1000.0f, 0.0f, 1000.0f / 12, 1000.0f / 12},
        // The template is centred on the vertex centroid: a shifted cube is the centred one.
        {{1, 0, 0}, false, 0.0f, 1000.0f, 0.0f, 1000.0f / 12, 1000.0f / 12},
        {{0, 0, 0}, false, 10.0f, 10.0f, 0.0f, 10.0f / 12, 10.0f / 12},
    };
    for (const Case& c : cases) {
        WorldData cube = test_scenes::rigid_cube(c.inward);
        for (auto& v : cube.mesh.vertices)
            for (int k = 0; k < 3; ++k) v[k] += c.shift[k];
        std::get<Initializer::RigidMaterial>(cube.physics_material).mass = c.mass;
        auto b = build({cube});
        // About the mesh origin the shifted cube has the first moment 1000 shift
        // and S_xx = 1000 (shift_x^2 + 1/12).
        const Initializer::AffineBodyMoments about_origin =
            Initializer::accumulate_affine_body_mass(b->md.sa_scaled_model_x, b->md.sa_faces, 0, 12, 1000.0f);
        // An inward winding turns the sign of volume integrals summed over the faces, so
        // magnitudes are compared here. The matrix entries below are compared with their sign and
        // must come out positive for both windings.
        EXPECT_NEAR(std::abs(about_origin.first.x), 1000.0f * c.shift.x, 1e-3f);
        EXPECT_NEAR(std::abs(about_origin.second[0][0]), 1000.0f * (c.shift.x * c.shift.x + 1.0f / 12), 1e-2f);
        const tavra::float4x4& m = b->sd.affine_inertia.mass_matrix[0];
        EXPECT_NEAR(m[0][0], c.expected_m0, 1e-3f * c.expected_m0);
        EXPECT_NEAR(m[1][0], c.expected_cx, 1e-3f);
        EXPECT_NEAR(m[0][1], c.expected_cx, 1e-3f);
        EXPECT_NEAR(m[1][1], c.expected_sxx, 1e-3f * c.expected_sxx);
        EXPECT_NEAR(m[2][2], c.expected_syy, 1e-3f * c.expected_syy);
        // The cube is symmetric, so the mixed moment of x and y vanishes.
        EXPECT_NEAR(m[2][1], 0.0f, 1e-3f);
        // The full matrix is 12 by 12, with row 3 * DOF + component. Row 4 is the y component of
        // DOF 1 and so repeats m[1][1], while entry (4, 5) links y with z of the same DOF and must
        // be zero.
        const AffineMassMatrix& full = b->sd.affine_inertia.mass_matrix_full[0];
        EXPECT_FLOAT_EQ(full(4, 4), m[1][1]);
        EXPECT_FLOAT_EQ(full(4, 5), 0.0f);
    }
}

// With density 0 the matrix would be all zeros and could not be inverted; the floor of FLT_EPSILON
// keeps each of the 12 diagonal entries positive.
TEST(InitSimData, ZeroMassShellBodyGetsEpsilonDiagonal) {
    WorldData cube = test_scenes::rigid_cube();
    auto& rigid = std::get<Initializer::RigidMaterial>(cube.physics_material);
    rigid.is_shell = true;
    rigid.density = 0.0f;
    auto b = build({cube});
    const AffineMassMatrix& full = b->sd.affine_inertia.mass_matrix_full[0];
    for (int k = 0; k < 12; ++k) EXPECT_GE(full(k, k), FLT_EPSILON);
}

// The sorted order places the rod behind the rigid cube, so build has to throw. The whole text is
// compared because it names both objects.
TEST(InitSimData, RodAfterRigidIsRefusedWithTheObjectNames) {
    try {
        build({test_scenes::rigid_cube(), test_scenes::rod_strip(2)});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Object 'rod' (material type 3) sorts after the rigid body 'cube': every soft object must come "
                     "before the rigid bodies, so that soft vertices own the first DOFs");
    }
}

// Bits 16-30 of the vertex word hold the object index: more objects would
// alias and make the narrow phase skip pairs of different bodies.
TEST(InitSimData, ObjectCountBeyondTheVertexWordIsRefused) {
    // One more than the limit: 15 bits hold indices 0 to 32767, which is 32768 objects. The
    // objects are default constructed and the mesh record is empty, so the count has to be refused
    // before their data is needed.
    std::vector<WorldData> objects(32769);
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
    try {
        Initializer::init_sim_data(objects, &md, &sd);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The scene has 32769 objects; at most 32768 fit the vertex property word");
    }
}

// One spring per mesh edge, with bending_stiffness used as it is. Cloth springs differ: their
// stiffness is computed from the material.
TEST(InitSimData, RodSpringsUseTheRodStiffness) {
    auto b = build({test_scenes::rod_strip(2)});
    const auto& springs = b->sd.stretch_springs;
    ASSERT_EQ(springs.elements.size(), b->md.num_edges);
    for (float k : springs.stiffness) EXPECT_EQ(k, Initializer::RodMaterial{}.bending_stiffness);
}

TEST(InitSimData, DegenerateFacesGetNoStretchElement) {
    WorldData cloth = test_scenes::cloth_grid(2);
    cloth.mesh.vertices[3] = cloth.mesh.vertices[1];  // face (1, 2, 3) collapses to a segment
    auto b = build({cloth});
    // The 2 by 2 grid has two triangles and one of them now has zero area. Its rest shape has no
    // inverse, so it must be dropped instead of storing infinities; the survivor's inverse has to
    // be finite.
    ASSERT_EQ(b->sd.stretch_faces.elements.size(), 1u);
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) EXPECT_TRUE(std::isfinite(b->sd.stretch_faces.inv_rest_shape[0][c][r]));
}

TEST(InitSimData, TetrahedronWithItsSurface) {
    WorldData tet;
    tet.model_name = "tet";
    // A corner tetrahedron of the unit cube with volume 1 / 6. At density 1000 its mass is 166.67,
    // and a quarter of that, 1000 / 24 = 41.67, goes to each vertex.
    tet.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
    tet.mesh.tets = {{0, 1, 2, 3}};
    tet.physics_material = Initializer::TetMaterial{};
    tet.material_type = Material::MaterialType::Tetrahedral;
    auto b = build({tet});
    EXPECT_NEAR(b->md.sa_mesh_volume[0], 1.0 / 6.0, 1e-7);
    for (uint32_t v = 0; v < 4; ++v) EXPECT_NEAR(b->md.sa_vert_mass[v], 1000.0 / 24.0, 1e-4);
    const auto& tets = b->sd.stress_tets;
    ASSERT_EQ(tets.elements.size(), 1u);
    EXPECT_FLOAT_EQ(tets.rest_volume[0], 1.0f / 6.0f);
    const tavra::float2 lame = Constitutions::lame_parameters(1e6, 0.35, 1.0);
    // Exact equality holds as long as the initializer calls the same function with the same
    // inputs, so a change to the default tetrahedral material must be repeated in the arguments
    // above.
    EXPECT_EQ(tets.lame[0].x, lame.x);
    EXPECT_EQ(tets.lame[0].y, lame.y);
    // Four vertices form 4 * 3 = 12 ordered pairs, one off-diagonal slot for each.
    EXPECT_EQ(tets.triplet_slots.size(), 12u);
    // The four surface triangles are there for the mesh data; they must not add cloth stretching
    // to the solid.
    EXPECT_TRUE(b->sd.stretch_faces.elements.empty());
}

TEST(InitSimData, SpringStiffnessAndRestLength) {
    WorldData cloth = test_scenes::cloth_grid(2, 2.0f);
    auto& mat = std::get<Initializer::ClothMaterial>(cloth.physics_material);
    mat.stretch_model = Material::ConstitutiveStretchModelCloth::Spring;
    auto b = build({cloth});
    const auto& springs = b->sd.stretch_springs;
    // Two triangles sharing a diagonal have four sides and that diagonal, so 5 edges. Choosing
    // springs replaces the face elements instead of adding to them.
    ASSERT_EQ(springs.elements.size(), 5u);
    EXPECT_TRUE(b->sd.stretch_faces.elements.empty());
    // Shear modulus form E / (2 (1 + nu)) times 0.001: 1e6 / 2.7 * 0.001 = 370.37.
    const double expected = 1e6 / (2.0 * 1.35) * 0.001;
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(springs.stiffness[i], expected, 1e-3);
        const auto e = springs.elements[i];
        EXPECT_FLOAT_EQ(springs.rest_length[i], tavra::length(b->md.sa_rest_x[e.x] - b->md.sa_rest_x[e.y]));
    }
}

// Rebuilds the sparsity pattern from the elements alone, then checks that each element's slots
// lead to the matching row and column.
TEST(InitSimData, HessianLayoutMatchesBruteForceAndElementSlots) {
    WorldData cube = test_scenes::rigid_cube();
    WorldData cloth = test_scenes::cloth_grid(4);
    std::get<Initializer::ClothMaterial>(cloth.physics_material).stretch_model =
        Material::ConstitutiveStretchModelCloth::Spring;
    auto b = build({cloth, cube});
    const auto& sd = b->sd;
    // A set drops pairs shared by several elements and keeps them ascending, so the stored lists
    // must be sorted, free of duplicates and without the DOF itself.
    std::vector<std::set<uint32_t>> expected(sd.num_dof);
    auto add = [&](const auto& block) {
        for (const auto& e : block.elements)
            for (uint32_t i = 0; i < block.stride; ++i)
                for (uint32_t j = 0; j < block.stride; ++j)
                    if (i != j) expected[Initializer::element_dof(e, i)].insert(Initializer::element_dof(e, j));
    };
    for_each_block([&](const auto& block) { add(block); }, sd);
    for (uint32_t d = 0; d < sd.num_dof; ++d)
        EXPECT_EQ(sd.hessian_adj_lists[d], std::vector<uint32_t>(expected[d].begin(), expected[d].end())) << d;
    // The triplet array is filled up to a multiple of 256, so its size can exceed the number of
    // real off-diagonal entries.
    EXPECT_EQ(sd.sa_cgA_offdiag_triplet_info.size() % 256, 0u);
    for_each_block(
        [&](const auto& block) {
            // The stride is needed as a compile-time constant for the branch below; blocks whose
            // elements touch one DOF have no off-diagonal entries and are skipped.
            constexpr uint32_t s = std::remove_cvref_t<decltype(block)>::stride;
            if constexpr (s >= 2) {
                ASSERT_EQ(block.triplet_slots.size(), block.elements.size() * s * (s - 1));
                for (size_t e = 0; e < block.elements.size(); ++e) {
                    // Slots of an element are stored row by row without the diagonal. With s = 3
                    // the order is (0,1), (0,2), (1,0), (1,2), (2,0), (2,1), and element 1 starts
                    // at slot 6.
                    size_t k = e * s * (s - 1);
                    for (uint32_t i = 0; i < s; ++i)
                        for (uint32_t j = 0; j < s; ++j) {
                            if (i == j) continue;
                            const tavra::uint3 h = sd.sa_cgA_offdiag_triplet_info[block.triplet_slots[k++]];
                            EXPECT_EQ(h.x, Initializer::element_dof(block.elements[e], i));
                            EXPECT_EQ(h.y, Initializer::element_dof(block.elements[e], j));
                        }
                }
            }
        },
        sd);
    // Soft inertia acts on single DOFs, yet its slot list holds one zero rather than being empty,
    // even with 16 cloth vertices.
    EXPECT_EQ(sd.soft_inertia.triplet_slots, (std::vector<uint32_t>{0}));
}

TEST(UploadSimBuffers, DeviceRecordEqualsHostRecord) {
    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    auto b = build({test_scenes::cloth_grid(3), test_scenes::rigid_cube()});
    SimulationData<tavra::compute::Buffer> dev;
    Initializer::upload_sim_buffers(device, stream, &b->sd, &dev);
    // Both calls are needed before comparing: the check below covers the main group as well as the
    // linear solver group, whose buffers are sized here.
    Initializer::resize_pcg_data(device, stream, &b->md, &b->sd, &dev);
    for_each_count([](const char* name, uint32_t h, uint32_t d) { EXPECT_EQ(h, d) << name; }, b->sd, dev);
    // An empty host array must leave the device buffer uncreated. Otherwise sizes must agree, but
    // bytes are compared just for the fields mirrored by upload, as the others are merely
    // allocated. The bytes are read through d.data() without waiting on the stream, which relies
    // on the cpu device having finished its commands.
    auto check = [](const RecordField& field, const auto& h, const auto& d) {
        if (field.group != MirrorGroup::main && field.group != MirrorGroup::linear_solver) return;
        if (h.empty()) {
            EXPECT_FALSE(d.valid()) << field.name;
            return;
        }
        ASSERT_EQ(d.size(), h.size()) << field.name;
        if (field.mirror == Mirror::upload || field.mirror == Mirror::upload_if_any) {
            EXPECT_EQ(std::memcmp(d.data(), h.data(), d.size_bytes()), 0) << field.name;
        }
    };
    for_each_field(check, b->sd, dev);
    // The fields inside the energy blocks are visited separately, with the same check.
    for_each_block([&](const auto& h, const auto& d) { for_each_field(check, h, d); }, b->sd, dev);
    // 9 cloth DOFs and 4 body DOFs make 13, which rounds up to one block of 256 and so 3 sums.
    EXPECT_EQ(b->sd.sa_block_partial_sums.size(), 3u * ((b->sd.num_dof + 255) / 256));
}

TEST(ResizePcgData, PartialSumsAreThreePerBlock) {
    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    // 300 DOFs need two blocks and give 6 sums; 256 fill one block exactly and must not open a
    // second.
    for (auto [n, expected] : {std::pair{300u, 6u}, std::pair{256u, 3u}}) {
        SimulationData<std::vector> sd;
        SimulationData<tavra::compute::Buffer> dev;
        MeshData<std::vector> md;
        sd.num_dof = n;
        Initializer::resize_pcg_data(device, stream, &md, &sd, &dev);
        EXPECT_EQ(dev.sa_block_partial_sums.size(), expected);
        EXPECT_EQ(dev.sa_pcg_scalars.size(), 10240u);
        EXPECT_EQ(dev.sa_cgA_diag.size(), n);
        // The row locks are sized in the host record, so this call changes sd as well as the
        // device record.
        EXPECT_EQ(sd.sa_row_spin_lock.size(), n);
    }
}

}  // namespace
}  // namespace qlt

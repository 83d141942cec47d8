/*
 * Checks the per-vertex contact offset, activation distance and friction, and the lists of active
 * vertices, faces and edges. The fixture builds a scene through the mesh, simulation and collision
 * initialisers in that order, since each takes the records filled before it. The tests cover the
 * clamp against the local mesh size, pinned vertices, degenerate rest shapes and the upload of
 * this group of members.
 */
#include "Solver/SimulationCore/init_collision_data.h"

#include <gtest/gtest.h>

#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt {
namespace {

using Initializer::WorldData;

// The records live in the fixture, so a test that builds twice has to reset them first.
struct CollisionSetup : ::testing::Test {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    std::vector<WorldData> objects;
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
    // The parameters are installed before a test body runs, so they are in place for the
    // initialisers.
    void SetUp() override { set_scene_params_ptr(params); }
    void build(std::vector<WorldData> registered) {
        objects = test_scenes::sorted_scene(std::move(registered));
        Initializer::init_mesh_data(objects, &md);
        Initializer::init_sim_data(objects, &md, &sd);
        Initializer::init_collision_data(objects, &md, &sd, nullptr);
    }
};

// A 2x2 grid of side 0.001 m: every vertex lies on a right triangle whose
// smallest height is 0.001 / sqrt(2), which bounds its local length L.
TEST_F(CollisionSetup, OffsetAndDhatStayWithinNinetyPercentOfTheLocalLength) {
    struct Case {
        float contact_offset, d_hat;
    };
    // With l about 0.000707, a is about 0.000636. The first case keeps its half offset 0.0005 and
    // cuts d_hat to 0.000136. The second has a half offset of 0.001, above a, so offset and d_hat
    // both become 0.000318. The third has no offset, and d_hat is cut to 0.000636.
    for (const Case c : {Case{0.001f, 0.001f}, Case{0.002f, 0.001f}, Case{0.0f, 0.01f}}) {
        WorldData cloth = test_scenes::cloth_grid(2, 0.001f);
        auto& mat = std::get<Initializer::ClothMaterial>(cloth.physics_material);
        mat.contact_offset = c.contact_offset;
        mat.d_hat = c.d_hat;
        // Both records are cleared so that one case cannot leave values behind for the next.
        md = {};
        sd = {};
        build({cloth});
        const float l = 0.001f / std::sqrt(2.0f);
        const float a = 0.9f * l;
        const float offset = a > 0.5f * c.contact_offset ? 0.5f * c.contact_offset : 0.5f * a;
        for (uint32_t v = 0; v < md.num_verts; ++v) {
            EXPECT_NEAR(sd.sa_vert_contact_offset[v], offset, 1e-9f);
            EXPECT_NEAR(sd.sa_vert_d_hat[v], std::min(c.d_hat, a - offset), 1e-9f);
            // The small factor allows for rounding in the sum of the two floats.
            EXPECT_LE(sd.sa_vert_contact_offset[v] + sd.sa_vert_d_hat[v], a * (1 + 1e-6f));
            EXPECT_EQ(sd.sa_vert_friction_mu[v], 0.5f);
        }
    }
}

TEST_F(CollisionSetup, ListsAndPinnedVerticesTakeTheMaterialValues) {
    WorldData cloth = test_scenes::cloth_grid(2, 0.001f);
    // With all four vertices pinned, the local length bound does not apply: the half offset 0.002
    // stays, although it is above the 0.000636 that would limit a free vertex of this grid.
    cloth.fixed_point_indices = {0, 1, 2, 3};
    cloth.fixed_point_stiffness = {1, 1, 1, 1};
    std::get<Initializer::ClothMaterial>(cloth.physics_material).contact_offset = 0.004f;
    build({cloth});
    EXPECT_EQ(sd.sa_collision_active_verts, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(sd.sa_collision_active_faces, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(sd.sa_collision_active_edges.size(), md.num_edges);
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_FLOAT_EQ(sd.sa_vert_contact_offset[v], 0.002f);
        EXPECT_FLOAT_EQ(sd.sa_vert_d_hat[v], 0.001f);
    }
}

// Coincident rest vertices would bound d_hat and the offset by 0, which the
// barrier cannot take; such lengths are ignored.
TEST_F(CollisionSetup, DegenerateRestLengthsDoNotZeroTheContactDistance) {
    WorldData cloth = test_scenes::cloth_grid(2, 0.01f);
    // Puts vertex 3 on top of vertex 1, which leaves a triangle of zero area.
    cloth.mesh.vertices[3] = cloth.mesh.vertices[1];
    build({cloth});
    for (uint32_t v = 0; v < md.num_verts; ++v) {
        // The distance must be strictly positive, while an offset of zero is still allowed.
        EXPECT_GT(sd.sa_vert_d_hat[v], 0.0f) << v;
        EXPECT_GE(sd.sa_vert_contact_offset[v], 0.0f) << v;
    }
}

TEST_F(CollisionSetup, UploadMirrorsTheSixMembers) {
    build({test_scenes::cloth_grid(3)});
    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    SimulationData<tavra::compute::Buffer> dev;
    Initializer::upload_collision_buffers(device, stream, &sd, &dev, nullptr, nullptr);
    // Fatal on a mismatch, because the next line reads vertex 4, the centre of the 3x3 grid.
    ASSERT_EQ(dev.sa_vert_d_hat.size(), md.num_verts);
    EXPECT_EQ(dev.sa_vert_d_hat.data()[4], sd.sa_vert_d_hat[4]);
    EXPECT_EQ(dev.sa_collision_active_edges.size(), sd.sa_collision_active_edges.size());
    EXPECT_FALSE(dev.sa_q_initial.valid()) << "only the collision group is mirrored";
}

}  // namespace
}  // namespace qlt

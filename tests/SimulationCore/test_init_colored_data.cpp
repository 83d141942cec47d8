/*
 * Checks the colouring that splits springs, bending stencils and vertices into clusters whose
 * members do not touch each other. Small graphs and a four-vertex chain fix the exact clusters and
 * packed arrays. A full cloth is then checked for the property itself, that no two elements of a
 * cluster share a DOF, and its coloured data is uploaded to a device.
 */
#include "Solver/SimulationCore/init_colored_data.h"

#include <gtest/gtest.h>

#include <set>

#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt {
namespace {

using Initializer::WorldData;

TEST(GraphColouring, TriangleAndIsolatedItems) {
    std::vector<std::vector<uint32_t>> clusters;
    std::vector<uint32_t> offsets;
    // In a triangle each vertex touches the other two, so three clusters of one vertex are needed.
    Initializer::fn_graph_coloring_per_vertex({{1, 2}, {0, 2}, {0, 1}}, clusters, offsets);
    EXPECT_EQ(clusters, (std::vector<std::vector<uint32_t>>{{0}, {1}, {2}}));
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 1, 2, 3}));
    // Only the clusters are emptied between calls. The offsets still hold the previous result, and
    // the final {0, 0} shows that a call rebuilds them.
    clusters.clear();
    Initializer::fn_graph_coloring_per_vertex({{}, {}, {}}, clusters, offsets);
    EXPECT_EQ(clusters, (std::vector<std::vector<uint32_t>>{{0, 1, 2}}));
    clusters.clear();
    Initializer::fn_graph_coloring_per_vertex({}, clusters, offsets);
    // An empty graph still gives one empty cluster, so there are always two offsets to form a
    // range from.
    EXPECT_EQ(clusters.size(), 1u);
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 0}));
}

TEST(InitColoredData, SpringChainTakesTheEndsFirst) {
    SimulationData<std::vector> sd;
    sd.num_dof = 4;
    // A chain 0-1-2-3, given directly as neighbour lists. The springs' dof_elements must agree
    // with it: DOF 1, for example, belongs to springs 0 and 1.
    sd.hessian_adj_lists = {{1}, {0, 2}, {1, 3}, {2}};
    auto& springs = sd.stretch_springs;
    springs.elements = {{0, 1}, {1, 2}, {2, 3}};
    springs.rest_length = {0.5f, 1.5f, 2.5f};
    springs.dof_elements = {{0}, {0, 1}, {1, 2}, {2}};
    Initializer::init_colored_data(&sd);
    EXPECT_EQ(sd.num_spring_clusters, 2u);
    // Springs 0 and 2 share no DOF and form the first cluster; spring 1 touches both and goes into
    // the second.
    EXPECT_EQ(sd.sa_spring_cluster_offsets, (std::vector<uint32_t>{0, 2, 3}));
    // The packed form puts three absolute offsets in front: cluster 0 is read from positions 3 to
    // 4 and cluster 1 from position 5.
    EXPECT_EQ(sd.sa_spring_clusters_packed, (std::vector<uint32_t>{3, 5, 6, 0, 2, 1}));
    ASSERT_EQ(sd.sa_colored_spring_edges.size(), 3u);
    // Coloured order is spring 0, 2, 1, so position 1 holds the spring (2, 3) and position 2 the
    // spring (1, 2). The rest lengths must be permuted the same way.
    EXPECT_EQ(sd.sa_colored_spring_edges[1].x, 2u);
    EXPECT_EQ(sd.sa_colored_spring_edges[2].x, 1u);
    EXPECT_EQ(sd.sa_colored_spring_rest_lengths, (std::vector<float>{0.5f, 2.5f, 1.5f}));
    EXPECT_EQ(sd.num_bending_clusters, 1u) << "no bending edges: one empty cluster";
    EXPECT_TRUE(sd.sa_colored_bending_stencils.empty());
    EXPECT_EQ(sd.sa_vert_cluster_index, (std::vector<uint32_t>{0, 1, 0, 1}));
}

TEST(InitColoredData, ClustersOfAClothShareNoDof) {
    WorldData cloth = test_scenes::cloth_grid(5);
    // Selects the spring model so that the cloth produces stretch springs to colour.
    std::get<Initializer::ClothMaterial>(cloth.physics_material).stretch_model =
        Material::ConstitutiveStretchModelCloth::Spring;
    const auto objects = test_scenes::sorted_scene({cloth});
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
    Initializer::init_mesh_data(objects, &md);
    Initializer::init_sim_data(objects, &md, &sd);
    Initializer::init_colored_data(&sd);
    // An insert into the set fails when a DOF was already used in the same cluster; stride is the
    // number of DOFs per element, 2 for a spring and 4 for a bending stencil.
    auto check = [](const auto& colored, const std::vector<uint32_t>& offsets, uint32_t stride) {
        for (size_t c = 0; c + 1 < offsets.size(); ++c) {
            std::set<uint32_t> used;
            for (uint32_t p = offsets[c]; p < offsets[c + 1]; ++p)
                for (uint32_t k = 0; k < stride; ++k) EXPECT_TRUE(used.insert(colored[p][k]).second) << c;
        }
        // The last offset must equal the element count, so no element is left outside the
        // clusters.
        EXPECT_EQ(offsets.back(), colored.size());
    };
    check(sd.sa_colored_spring_edges, sd.sa_spring_cluster_offsets, 2);
    check(sd.sa_colored_bending_stencils, sd.sa_bending_cluster_offsets, 4);
    // Offsets in the packed array are absolute, so packed[c] indexes the same array directly.
    const uint32_t* packed = sd.sa_vert_clusters_packed.data();
    for (uint32_t c = 0; c < sd.num_vert_clusters; ++c)
        for (uint32_t p = packed[c]; p < packed[c + 1]; ++p) {
            const uint32_t d = packed[p];
            EXPECT_EQ(sd.sa_vert_cluster_index[d], c);
            // Neighbours in the Hessian must fall into different clusters, which is what allows a
            // cluster to be updated in parallel.
            for (uint32_t n : sd.hessian_adj_lists[d]) EXPECT_NE(sd.sa_vert_cluster_index[n], c);
        }

    auto device = tavra::compute::Context{}.create_device("cpu");
    auto stream = device.create_stream();
    SimulationData<tavra::compute::Buffer> dev;
    Initializer::upload_colored_data(device, stream, &sd, &dev);
    EXPECT_EQ(dev.sa_colored_spring_edges.size(), sd.sa_colored_spring_edges.size());
    EXPECT_EQ(dev.sa_vert_cluster_work.size(), 12u * sd.num_dof);
    EXPECT_EQ(dev.num_vert_clusters, sd.num_vert_clusters);
}

}  // namespace
}  // namespace qlt

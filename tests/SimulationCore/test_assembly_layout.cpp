// The element blocks and the triplet layout built at set-up, fed through the
// row assembly, must give the Hessian that the elements describe.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "Solver/Core/assembly_template.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt {
namespace {

// Builds a small scene with cloth and rigid objects, runs the set-up on it and computes its
// Hessian by two routes. For each non-empty element block, random 3x3 blocks are summed straight
// into a dense reference matrix and also fed through assemble_row into the diagonal and triplet
// buffers. Those buffers are shared by all the blocks, so they are expanded and compared with the
// reference only after the last block is done.
TEST(AssemblyLayout, AssembledHessianEqualsDenseSumOfElementBlocks) {
    Initializer::WorldData springs = test_scenes::cloth_grid(3);
    // std::get throws unless the material holds a ClothMaterial, so this relies on cloth_grid
    // leaving the default in place.
    std::get<Initializer::ClothMaterial>(springs.physics_material).stretch_model =
        Material::ConstitutiveStretchModelCloth::Spring;
    const auto objects =
        test_scenes::sorted_scene({test_scenes::cloth_grid(3, 1.0f, "faces"), springs, test_scenes::rigid_cube()});
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
    // The mesh data must be filled first, because init_sim_data takes it as input.
    Initializer::init_mesh_data(objects, &md);
    Initializer::init_sim_data(objects, &md, &sd);
    const uint32_t D = sd.num_dof;

    auto device = tavra::compute::Context{}.create_device("cpu");
    auto gradient = device.create_buffer<tavra::float3>(D);
    auto diagonal = device.create_buffer<tavra::float3x3>(D);
    auto triplets = device.create_buffer<MatrixTriplet3x3>(sd.sa_cgA_offdiag_triplet.size());
    // The stepper gives every triplet its header before assembling.
    for (size_t s = 0; s < sd.sa_cgA_offdiag_triplet_info.size(); ++s) {
        const tavra::uint3 h = sd.sa_cgA_offdiag_triplet_info[s];
        triplets.data()[s].info = {h.x, h.y, h.z};
    }

    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(3 * D, 3 * D);
    uint32_t seed = 1;
    auto next = [&] {
        // The product wraps modulo 2^32, and the top 24 bits fit a float exactly, giving values in
        // [-0.5, 0.5). The first call yields seed 1015568748, then 3967065 / 2^24 - 0.5, about
        // -0.264.
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24) - 0.5f;
    };
    uint32_t blocks_seen = 0;
    for_each_block(
        [&](auto& block) {
            using Block = std::remove_cvref_t<decltype(block)>;
            constexpr uint32_t v = Block::stride;
            const uint32_t n = uint32_t(block.elements.size());
            // Leaves only this block's call, before it is counted, so blocks_seen counts just the
            // kinds that have elements.
            if (n == 0) return;
            ++blocks_seen;
            // Every element's full work, whatever its kind stores.
            struct Work {
                std::vector<tavra::float3> gradients;
                std::vector<tavra::float3x3> hessians;
                std::vector<std::remove_cvref_t<decltype(block.elements[0])>> elements;
            } work{std::vector<tavra::float3>(size_t(n) * v), std::vector<tavra::float3x3>(size_t(n) * v * v), {}};
            // Nothing makes these blocks symmetric, so a swapped vertex pair or a transposed block
            // changes the result.
            for (auto& h : work.hessians)
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r) h[c][r] = next();
            for (uint32_t e = 0; e < n; ++e)
                for (uint32_t j = 0; j < v; ++j)
                    for (uint32_t k = 0; k < v; ++k) {
                        // Blocks lie element by element, then row vertex, then column vertex: with
                        // v = 3, e = 2, j = 1, k = 2 the index is 18 + 3 + 2 = 23.
                        const auto& h = work.hessians[size_t(e) * v * v + j * v + k];
                        const uint32_t dj = Initializer::element_dof(block.elements[e], j);
                        const uint32_t dk = Initializer::element_dof(block.elements[e], k);
                        if (v == 1 && j != k) continue;
                        // Elements that share vertices add to the same entries, hence the +=. The
                        // first index of h is the column: dj = 2, dk = 5, c = 1, r = 0 lands in
                        // row 6, column 16.
                        for (int c = 0; c < 3; ++c)
                            for (int r = 0; r < 3; ++r) dense(3 * dj + r, 3 * dk + c) += h[c][r];
                    }
            auto g = gradient.view();
            auto h = diagonal.view();
            auto t = triplets.view();
            work.elements = block.elements;
            const auto element_work = [&](uint32_t e) { return StoredElement<Work>{work, e}; };
            for (uint32_t d = 0; d < D; ++d)
                EXPECT_EQ(assemble_row(d, block, element_work, g, h, t, t.size()).fault, RowAssembly::none);
        },
        sd);
    EXPECT_EQ(blocks_seen, 6u) << "every kind of block but the tetrahedra takes part";

    Eigen::MatrixXd assembled = Eigen::MatrixXd::Zero(3 * D, 3 * D);
    for (uint32_t d = 0; d < D; ++d)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) assembled(3 * d + r, 3 * d + c) += diagonal.data()[d][c][r];
    for (size_t s = 0; s < triplets.size(); ++s) {
        const MatrixTriplet3x3& t = triplets.data()[s];
        if (!(t.info[2] & 8u)) continue;
        // The values are stored flat by column, so c = 2, r = 1 reads values[7].
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) assembled(3 * t.info[0] + r, 3 * t.info[1] + c) += t.values[3 * c + r];
    }
    // Float sums of at most a few dozen terms of size 0.5.
    EXPECT_LT((assembled - dense).cwiseAbs().maxCoeff(), 1e-5);
}

}  // namespace
}  // namespace qlt

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using qlt::DevicePRPPrecomputeShaders;

namespace {

// Whether each kernel member holds a device shader, in member order.
std::vector<bool> prp_members_built(const DevicePRPPrecomputeShaders& s) {
    return {s.shader_face_normals.valid(),      s.shader_edge_normals.valid(), s.shader_vertex_normals.valid(),
            s.shader_clear_uint.valid(),        s.shader_fill_uint.valid(),    s.shader_copy_uint.valid(),
            s.shader_block_exclusive_scan_uint.valid(), s.shader_compact_valid_hits.valid(),
            s.shader_reset_combo_summary.valid(), s.shader_combo_summary.valid()};
}

const std::vector<bool> prp_all_built(10, true);
const std::vector<bool> prp_none_built(10, false);

}  // namespace

TEST(DevicePRPPrecomputeShaders, CompileBuildsOnceResetEmptiesAndTheNextCompileBuildsAgain) {
    tavra::compute::Context context;
    const tavra::compute::Device device = context.create_device("cpu");
    qlt::AsyncCompiler compiler{device};
    DevicePRPPrecomputeShaders shaders;
    EXPECT_FALSE(shaders.compiled);
    EXPECT_EQ(prp_members_built(shaders), prp_none_built);

    // Reset of a never-built set leaves it empty.
    shaders.reset();
    EXPECT_FALSE(shaders.compiled);
    EXPECT_EQ(prp_members_built(shaders), prp_none_built);

    shaders.compile(compiler, nullptr);
    EXPECT_TRUE(shaders.compiled);
    EXPECT_EQ(prp_members_built(shaders), prp_all_built);
    EXPECT_EQ(shaders.shader_face_normals.name(), "prp_face_normals");

    // While built, compile touches nothing: a member taken out stays empty.
    const auto taken = std::move(shaders.shader_copy_uint);
    shaders.compile(compiler, nullptr);
    EXPECT_FALSE(shaders.shader_copy_uint.valid());
    EXPECT_TRUE(taken.valid());

    for (int round = 0; round < 2; ++round) {  // a second reset is harmless
        shaders.reset();
        EXPECT_FALSE(shaders.compiled);
        EXPECT_EQ(prp_members_built(shaders), prp_none_built);
    }
    shaders.compile(compiler, nullptr);
    EXPECT_TRUE(shaders.compiled);
    EXPECT_EQ(prp_members_built(shaders), prp_all_built);
}

TEST(DevicePRPPrecomputeShaders, TheResolverBuildsItsSetLastAndKeepsABuiltOne) {
    qlt::untangling_test::Rig rig(qlt::untangling_scenes::crossing_squares(3));
    const DevicePRPPrecomputeShaders& s = rig.resolver.device_prp_shaders;
    EXPECT_TRUE(s.compiled);
    EXPECT_EQ(prp_members_built(s), prp_all_built);

    // A second resolver compile (a new solver initialisation on the same
    // device) leaves the built set as it is.
    rig.resolver.device_prp_shaders.shader_fill_uint = {};
    qlt::AsyncCompiler compiler{rig.device};
    rig.resolver.compile(compiler);
    EXPECT_FALSE(s.shader_fill_uint.valid());
}

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using qlt::DevicePRPPrecomputeShaders;

namespace {

// f(member) for every kernel member, in member order.
template <typename Set, typename F>
void for_each_prp_member(Set& s, F&& f) {
    f(s.shader_face_normals), f(s.shader_edge_normals), f(s.shader_vertex_normals);
    f(s.shader_clear_uint), f(s.shader_fill_uint), f(s.shader_copy_uint), f(s.shader_block_exclusive_scan_uint);
    f(s.shader_vf_scatter_traversal), f(s.shader_ee_scatter_traversal), f(s.shader_fv_scatter_traversal);
    f(s.shader_compact_valid_hits), f(s.shader_reset_combo_summary), f(s.shader_combo_summary);
    f(s.shader_indexed_exact_filter);
    f(s.shader_cc_parent_init), f(s.shader_cc_parent_pass), f(s.shader_cc_convergence_check);
    f(s.shader_root_stats_reset), f(s.shader_task_selection_reset), f(s.shader_root_stats), f(s.shader_root_dense_id);
    f(s.shader_coverage_mask), f(s.shader_root_coverage_count), f(s.shader_root_canonical_key);
    f(s.shader_component_selection), f(s.shader_task_component_stats), f(s.shader_flag_selected_hits);
    f(s.shader_keyed_csr_gather_touched_counts), f(s.shader_keyed_csr_scatter_touched_prefix);
    f(s.shader_keyed_csr_clear_touched_fill_counts), f(s.shader_keyed_csr_count), f(s.shader_keyed_csr_fill);
    f(s.shader_direct_union), f(s.shader_adjacency_union);
}
constexpr size_t prp_member_count = 34;

// Whether each kernel member holds a device shader, in member order.
std::vector<bool> prp_members_built(const DevicePRPPrecomputeShaders& s) {
    std::vector<bool> built;
    for_each_prp_member(s, [&](const auto& m) { built.push_back(m.valid()); });
    return built;
}

const std::vector<bool> prp_all_built(prp_member_count, true);
const std::vector<bool> prp_none_built(prp_member_count, false);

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

TEST(DevicePRPPrecomputeShaders, NoKernelCapturesABufferSoASecondSceneRunsOnTheSetTheFirstBuilt) {
    using namespace qlt::prp_kernel_test;
    namespace scenes = qlt::untangling_scenes;
    // The set is built while the first scene's mesh is on the device; that
    // scene then goes (a second init_solver replaces every mesh buffer).
    auto first = std::make_unique<qlt::untangling_test::Rig>(scenes::crossing_squares(3));
    DevicePRPPrecomputeShaders shaders = std::move(first->resolver.device_prp_shaders);
    for_each_prp_member(shaders, [](const auto& m) { EXPECT_TRUE(m.captured().empty()) << m.name(); });
    first.reset();

    PrpKernelDevice d;
    d.shaders = std::move(shaders);
    const qlt::MeshData<std::vector> mesh = scenes::cloth_folded_through_itself(4);
    const PrpHitLists hits = prp_random_hits(mesh, 2, 100, 3);
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces, H = hits.count();
    DeviceBinder bind{d.device, d.stream};
    const PrpKeyedCsrLists csr = prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(H));
    std::vector<uint32_t> parent(H), changed{0}, converged{0};
    const auto p = bind(parent);
    const qlt::PrpDirectUnionKernelArguments<qlt::PrpDeviceView> a{
        bind(csr.counts), bind(csr.prefix), bind(csr.data), bind(csr.keys), bind(hits.ids), bind(hits.attrs),
        bind(hits.tasks), p, bind(changed), bind(std::as_const(converged)), bind(mesh.sa_faces), bind(mesh.sa_edges),
        bind(mesh.sa_face_edges), bind(mesh.sa_vert_adj_verts_csr), bind(mesh.sa_vert_adj_faces_csr),
        bind(mesh.sa_vert_adj_edges_csr), bind(mesh.sa_edge_adj_faces_csr), bind(mesh.sa_edge_adj_edges_csr),
        nv, ne, E, csr.C, H};
    d.stream << d.shaders.shader_cc_parent_init(p, H).dispatch(H);
    for (int it = 0; it < 20; ++it)
        d.stream << d.shaders.shader_direct_union(a).dispatch(H)
                 << d.shaders.shader_cc_parent_pass(p, bind(std::as_const(converged)), H).dispatch(H);
    bind.sync();
    EXPECT_EQ(parent, prp_oracle_components(mesh, hits));
}

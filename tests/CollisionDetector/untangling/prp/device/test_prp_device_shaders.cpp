/*
 * Tests the life cycle of the kernel set and then its use in longer chains. The first tests follow
 * the compiled flag and the validity of each member through compile, reset and a repeated compile.
 * The later ones move a built set to another scene, and run casts, exact filter, keyed CSR,
 * union-find, culling and compaction in that order, each stage sized or fed by the one before.
 * Results are held against host oracles and against each other across execution paths and task
 * limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cast_fixture.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_cluster_culling_fixture.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_device_fixtures.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using qlt::DevicePRPPrecomputeShaders;

namespace {

// f(member) for every kernel member, in member order.
template <typename Set, typename F>
void for_each_prp_member(Set& s, F&& f) {
    // Set is deduced, so the same list serves a const set and a mutable one. The list is written
    // by hand, and a new kernel has to be entered here to be covered by the tests below.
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
    f(s.shader_reset_task_ray_boxes), f(s.shader_task_ray_boxes);
}
// Must equal the number of calls in the list above, since the expected vectors are built with this
// length and compared whole.
constexpr size_t prp_member_count = 36;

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
    // The repeated compile goes by the compiled flag and not by the state of single members, so
    // the gap left by the move is not filled.
    EXPECT_FALSE(shaders.shader_copy_uint.valid());
    EXPECT_TRUE(taken.valid());

    for (int round = 0; round < 2; ++round) {  // a second reset is harmless
        shaders.reset();
        EXPECT_FALSE(shaders.compiled);
        EXPECT_EQ(prp_members_built(shaders), prp_none_built);
    }
    // The reset cleared the flag, so this compile does build again and also restores the member
    // that was moved out above.
    shaders.compile(compiler, nullptr);
    EXPECT_TRUE(shaders.compiled);
    EXPECT_EQ(prp_members_built(shaders), prp_all_built);
}

TEST(DevicePRPPrecomputeShaders, TheResolverBuildsItsSetLastAndKeepsABuiltOne) {
    qlt::untangling_test::Rig rig(qlt::untangling_scenes::crossing_squares(3));
    // A reference and not a copy, so the checks at the end see the member that is emptied through
    // the resolver.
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
    // The set is moved out before the rig is destroyed, so the kernels outlive the scene they were
    // built with.
    DevicePRPPrecomputeShaders shaders = std::move(first->resolver.device_prp_shaders);
    // A captured buffer would tie a kernel to the first scene's mesh; with none, all data has to
    // arrive as arguments at dispatch.
    for_each_prp_member(shaders, [](const auto& m) { EXPECT_TRUE(m.captured().empty()) << m.name(); });
    first.reset();

    PrpKernelDevice d;
    // From here on, the work sent through d, the keyed CSR build included, uses the moved kernels.
    d.shaders = std::move(shaders);
    const qlt::MeshData<std::vector> mesh = scenes::cloth_folded_through_itself(4);
    const PrpHitLists hits = prp_random_hits(mesh, 2, 100, 3);
    // E counts vertices, edges and faces together, giving the three kinds of element one common
    // index range.
    const uint32_t nv = mesh.num_verts, ne = mesh.num_edges, E = nv + ne + mesh.num_faces, H = hits.count();
    DeviceBinder bind{d.device, d.stream};
    const PrpKeyedCsrLists csr = prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(H));
    // The converged flag starts at 0 and is bound as const, so nothing ends the union-find early
    // and all the rounds below run.
    std::vector<uint32_t> parent(H), changed{0}, converged{0};
    // Bound once and reused, so the initialisation, the unions and the parent passes work on one
    // parent array.
    const auto p = bind(parent);
    const qlt::PrpDirectUnionKernelArguments<qlt::PrpDeviceView> a{
        bind(csr.counts), bind(csr.prefix), bind(csr.data), bind(csr.keys), bind(hits.ids), bind(hits.attrs),
        bind(hits.tasks), p, bind(changed), bind(std::as_const(converged)), bind(mesh.sa_faces), bind(mesh.sa_edges),
        bind(mesh.sa_face_edges), bind(mesh.sa_vert_adj_verts_csr), bind(mesh.sa_vert_adj_faces_csr),
        bind(mesh.sa_vert_adj_edges_csr), bind(mesh.sa_edge_adj_faces_csr), bind(mesh.sa_edge_adj_edges_csr),
        nv, ne, E, csr.C, H};
    d.stream << d.shaders.shader_cc_parent_init(p, H).dispatch(H);
    // A fixed number of rounds stands in for a convergence test. Each round joins hits first and
    // then runs the parent pass on the outcome; the comparison with the oracle fails if 20 rounds
    // are too few.
    for (int it = 0; it < 20; ++it)
        d.stream << d.shaders.shader_direct_union(a).dispatch(H)
                 << d.shaders.shader_cc_parent_pass(p, bind(std::as_const(converged)), H).dispatch(H);
    // The host may read parent only after this, as the dispatches above were merely put on the
    // stream.
    bind.sync();
    EXPECT_EQ(parent, prp_oracle_components(mesh, hits));
}

namespace {

using namespace qlt::prp_kernel_test;

// The kernel chain of one batched evaluation on a binder's path, from the
// casts to the compacted hits of the selected components: scatter
// traversals, exact count and scatter passes, keyed CSR, union-find to
// convergence, cluster culling and compaction. Returns the batch the
// culling saw and the compacted hits, sorted.
struct PrpChainResult {
    // The batch is handed back along with the hits so that the caller can rerun the culling rules
    // on exactly the same input.
    PrpCullingBatch culled;
    std::vector<PrpRawHit> kept;
};
template <typename Binder>
PrpChainResult prp_run_chain(PrpKernelDevice& d, Binder& bind, const PrpCastBatch& b) {
    using qlt::PrpExactFilterKernelArguments;
    // C is the number of raw slots per task; the raw hits of task t start at slot t * C.
    const uint32_t n = b.n, C = 4096;
    const PrpCastLists raw = prp_cast(d, bind, b, C);
    // An exclusive prefix sum over the raw counts: counts of 5, 3 and 4 give offsets 0, 5 and 8,
    // and a raw total of 12.
    std::vector<uint32_t> offsets{0};
    for (uint32_t t = 0; t + 1 < n; ++t) offsets.push_back(offsets.back() + raw.counts[t]);
    const uint32_t raw_total = offsets.back() + raw.counts[n - 1];
    std::vector<uint32_t> counters(n, 0u), types(4, 0u), overflow{0};
    PrpHitLists hits;
    hits.ids.assign(raw_total, {}), hits.attrs.assign(raw_total, {}), hits.tasks.assign(raw_total, 0u);
    // Both passes share this binding and differ in mode, thread count and output capacity. The
    // counters are shared too, which is how the result of the first pass becomes the input of the
    // second.
    const auto filter = [&](uint32_t mode, uint32_t threads, uint32_t capacity) {
        const typename Binder::template record<PrpExactFilterKernelArguments> a{
            bind(raw.ids), bind(raw.attrs), bind(raw.counts), bind(offsets), bind(b.dst_face_prefix),
            bind(b.dst_face_ids), bind(b.dst_edge_prefix), bind(b.dst_edge_ids), bind(b.src_face_prefix),
            bind(b.src_face_ids), bind(counters), bind(types), bind(overflow), bind(hits.ids), bind(hits.attrs),
            bind(hits.tasks), C, n, threads, capacity, mode};
        run_prp_kernel(
            d, bind, [](const auto& args) { qlt::host_indexed_exact_filter(args); },
            d.shaders.shader_indexed_exact_filter, a, threads);
    };
    // The count pass visits every slot of every task and gets a capacity of 0, as it stores no
    // hits.
    filter(qlt::prp_exact_count_pass, C * n, 0);
    EXPECT_EQ(types[3], raw_total) << "every stored hit lies in its candidate rows";
    // Turns the counts into write cursors in place and records each task's range: counts of 5, 3
    // and 4 become cursors 0, 5 and 8. The count has to be saved before it is overwritten.
    for (uint32_t t = 0, first = 0; t < n; ++t) {
        hits.ranges.push_back({first, counters[t]});
        const uint32_t count = counters[t];
        counters[t] = first;
        first += count;
    }
    // One thread per raw hit is enough here, because the offsets lead from a running index back to
    // a task and a slot.
    filter(qlt::prp_exact_scatter_pass, raw_total, raw_total);

    PrpChainResult r;
    PrpCullingBatch& c = r.culled;
    c.mesh = b.mesh, c.n = n, c.H = raw_total, c.nv = b.mesh.num_verts;
    // W rounds two bits per vertex up to whole 32-bit words: 49 vertices need 98 bits, and (98 +
    // 31) >> 5 is 4. D is 2048 for up to 32 tasks and grows by 64 per task beyond that.
    c.W = (2 * c.nv + 31) >> 5, c.D = std::max(2048u, 64 * n);
    c.hits = hits;
    c.flags.assign(c.H, 1u);
    const uint32_t nv = c.nv, ne = b.mesh.num_edges, E = nv + ne + b.mesh.num_faces;
    const PrpKeyedCsrLists csr = prp_build_keyed_csr(d, bind, hits, nv, ne, E, prp_hash_capacity(c.H));
    EXPECT_EQ(csr.overflow() + csr.fill_failures(), 0u);
    c.parent = prp_direct_union_iterations(d, bind, b.mesh, hits, csr, 20).parent;
    // Every vertex lies on both sides of each task's contour; the EF records
    // are a few of the mesh's edge-face pairs; no locality limit on task 0.
    std::vector<std::vector<uint32_t>> keys(nv);
    for (uint32_t t = 0; t < n; ++t) c.contours.push_back(t);
    for (auto& k : keys)
        for (uint32_t key = 0; key < 2 * n; ++key) k.push_back(key);
    qlt::build_csr_offsets(c.vert_adj_contours, keys);
    for (uint32_t e = 0; e < 2 * n * nv; ++e) c.hops.push_back(e % 5u), c.geoms.push_back(float(e % 7u));
    // The hops above cycle through 0 to 4, so the limit of 3 for task 1 falls inside their range.
    c.limits = {0xFFFFFFFFu, 3u};
    // Six records per task are appended below, so the prefix runs 0, 6, 12 and has one entry more
    // than there are tasks.
    c.ef_prefix = {0};
    for (uint32_t t = 0; t < n; ++t) {
        for (uint32_t k = 0; k < 6; ++k) {
            const tavra::uint2 e = b.mesh.sa_edges[(7 * k + t) % ne];
            c.ef_edges.push_back({e.x, e.y, k % 2});
            c.ef_faces.push_back(b.mesh.sa_faces[(11 * k + 3 * t) % b.mesh.num_faces]);
        }
        c.ef_prefix.push_back(uint32_t(c.ef_edges.size()));
    }
    const PrpCullingLists l = prp_run_culling(d, bind, c, c.D);
    // The culling result replaces the all-ones flags, and the compaction below reads these.
    c.flags = l.flags;

    // The outputs have room for every hit, since the culling may keep them all; slot counts the
    // entries in use.
    std::vector<tavra::uint2> out_ids(c.H);
    std::vector<tavra::float4> out_attrs(c.H);
    std::vector<uint32_t> out_tasks(c.H), slot{0};
    const typename Binder::template record<qlt::PrpCompactValidHitsKernelArguments> a{
        bind(hits.ids), bind(hits.attrs), bind(hits.tasks), bind(std::as_const(c.flags)), bind(out_ids),
        bind(out_attrs), bind(out_tasks), bind(slot), c.H};
    run_prp_kernel(
        d, bind, [](const auto& args) { qlt::host_compact_valid_hits(args); }, d.shaders.shader_compact_valid_hits, a,
        c.H);
    for (uint32_t k = 0; k < slot[0]; ++k)
        r.kept.emplace_back(out_tasks[k], out_ids[k].x, out_ids[k].y, out_attrs[k].x, out_attrs[k].y,
                            out_attrs[k].z, out_attrs[k].w);
    // Parallel threads may claim output slots in any order, so the hits are sorted to make runs
    // comparable.
    std::sort(r.kept.begin(), r.kept.end());
    return r;
}

}  // namespace

TEST(DevicePRPPrecomputeShaders, TheKernelChainKeepsTheSameHitsOnEveryPathAndTaskCountAsItsOracle) {
    PrpKernelDevice d;
    const PrpCastBatch b = prp_cast_batch(d, qlt::untangling_scenes::cloth_folded_through_itself(6));
    std::vector<PrpRawHit> reference;
    for (size_t tasks : {size_t{1}, size_t{8}}) {
        tavra::fiber::TaskLimit limit(tasks);
        for_each_prp_path(d, [&](auto& bind) {
            const char* path = std::remove_reference_t<decltype(bind)>::name;
            const PrpChainResult r = prp_run_chain(d, bind, b);
            // The culling of the union-find's components is the rules'.
            PrpCullingBatch unculled = r.culled;
            // The flags now hold the culling result, and the oracle needs the state before it,
            // when each hit was still kept.
            unculled.flags.assign(unculled.H, 1u);
            EXPECT_EQ(r.culled.parent, prp_oracle_components(b.mesh, r.culled.hits)) << path;
            EXPECT_EQ(r.culled.flags, prp_culling_oracle(unculled).flags) << path;
            // Two empty lists would compare equal and prove nothing, and an empty reference would
            // be replaced on the next run.
            ASSERT_FALSE(r.kept.empty()) << path;
            // The first run sets the reference; later paths and both task limits are compared with
            // it.
            if (reference.empty()) reference = r.kept;
            EXPECT_EQ(r.kept, reference) << path << " " << tasks << " tasks";
        });
    }
}

// The contact pass on scenes from the set-up: two jittered cloths stacked
// with different contact distances above a rigid cube. The pairs it finds
// equal a brute-force loop over every vertex-face and edge-edge pair; the
// device and host assemblies give the same matrix; the host path does not
// depend on the order of the pair list; the matrix-free product equals the
// assembled matrix.
#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <set>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/CollisionDetector/geometry/distance.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "tests/CollisionDetector/narrow_phase/contact_test_support.h"
#include "tests/SimulationCore/setup_scenes.h"

namespace qlt::contact_test {
namespace {

using Initializer::WorldData;
using PairKey = std::pair<uint32_t, uint32_t>;

// An n x n cloth over [0, 1]^2 in the xz plane at height y, heights jittered.
WorldData jittered_cloth(uint32_t n, float y, float jitter, float d_hat, float offset, uint32_t seed) {
    WorldData w = test_scenes::cloth_grid(n);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-jitter, jitter);
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) vertices.push_back({float(i) / float(n - 1), y + u(rng), float(j) / float(n - 1)});
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    w.load_mesh_from_array(vertices, faces);
    auto& m = std::get<Initializer::ClothMaterial>(w.physics_material);
    m.d_hat = d_hat;
    m.contact_offset = offset;
    return w;
}

class ContactPass : public ContactRig {
protected:
    // The stack: cloth A at 0 (large d_hat), cloth B above it shifted by half
    // a cell (small d_hat), a rigid cube just below A.
    void build(uint32_t n, bool with_cube = true, uint32_t capacity = 4096) {
        std::vector<WorldData> objects = {jittered_cloth(n, 0.0f, 0.003f, 0.02f, 0.004f, 1),
                                          jittered_cloth(n, 0.011f, 0.003f, 0.004f, 0.002f, 2)};
        objects[1].translation = {0.5f / float(n - 1), 0.0f, 0.5f / float(n - 1)};
        if (with_cube) {
            objects.push_back(test_scenes::rigid_cube());
            objects.back().translation = {0.5f, -0.508f, 0.5f};
        }
        build(std::move(objects), capacity);
    }
    void build(std::vector<WorldData> registered, uint32_t capacity) {
        objects = test_scenes::sorted_scene(std::move(registered));
        Initializer::init_mesh_data(objects, &md);
        Initializer::init_sim_data(objects, &md, &sd);
        Initializer::init_collision_data(objects, &md, &sd, nullptr);
        allocate(sd.num_dof, capacity);
        x = upload(sd.sa_x_initial);
        rest = upload(sd.sa_vert_template);
        faces = upload(md.sa_faces);
        edges = upload(md.sa_edges);
        vert_area = upload(md.sa_vert_area);
        edge_area = upload(md.sa_edge_area);
        face_area = upload(md.sa_face_area);
        properties = upload(sd.sa_vert_property);
        vert_to_dof = upload(sd.sa_vert_to_dof);
        body = upload(sd.sa_vert_affine_body_id);
        d_hat = upload(sd.sa_vert_d_hat);
        offsets = upload(sd.sa_vert_contact_offset);
        mu = upload(sd.sa_vert_friction_mu);
        margins.build(device, stream, sd.sa_vert_d_hat, sd.sa_vert_contact_offset);
        scene = {x, x, rest, faces, edges, vert_area, edge_area, face_area, properties.view(), vert_to_dof, body,
                 d_hat, offsets, mu, sd.num_verts_soft};
        for (auto* tree : {&face_data, &edge_data}) *tree = {};
        face_data.allocate(device, md.num_faces, LBVHTreeType::Face);
        edge_data.allocate(device, md.num_edges, LBVHTreeType::Edge);
        for (auto* tree : {&face_data, &edge_data})
            stream << tree->sa_num_leaves.copy_from(std::span(&tree->num_leaves, 1));
        face_tree.lbvh_data = &face_data;
        edge_tree.lbvh_data = &edge_data;
        face_tree.compile(compiler);
        edge_tree.compile(compiler);
        build_contact_trees(stream, face_tree, edge_tree, x, faces, edges);
    }
    void detect(bool swept_candidates = false) {
        detect_contact_pairs(device, stream, detector, face_tree, edge_tree, margins, scene, kappa, nullptr,
                             swept_candidates);
    }

    // (vertex, face) and (edge, edge) keys of the found pairs.
    std::pair<std::set<PairKey>, std::set<PairKey>> found_pairs() {
        const uint32_t n = host.narrow_phase_collision_count[0];
        std::vector<CollisionPair::CollisionPairTemplate> p(n);
        std::vector<uint2> idx(n);
        if (n) stream << record.narrow_phase_list.view(0, n).copy_to(p)
                      << record.narrow_phase_list_indices.view(0, n).copy_to(idx);
        std::set<PairKey> vf, ee;
        for (uint32_t i = 0; i < n; ++i) {
            auto& s = p[i].get_collision_type() == CollisionPair::PT ? vf : ee;
            EXPECT_TRUE(s.insert({idx[i].x, idx[i].y}).second) << "duplicate pair " << idx[i].x << " " << idx[i].y;
        }
        return {vf, ee};
    }

    // Every pair the proximity rules keep, by exhaustive search with the same
    // float arithmetic, at the set-up's positions or at X.
    std::pair<std::set<PairKey>, std::set<PairKey>> brute_force() { return brute_force(sd.sa_x_initial); }
    std::pair<std::set<PairKey>, std::set<PairKey>> brute_force(const std::vector<float3>& X) {
        const auto& P = sd.sa_vert_property;
        const auto& dh = sd.sa_vert_d_hat;
        const auto& off = sd.sa_vert_contact_offset;
        std::set<PairKey> vf, ee;
        auto keep = [](float d2, float t, float r) { return d2 < (t + r) * (t + r) && d2 > contact::min_direction_distance_squared; };
        for (uint32_t v = 0; v < md.num_verts; ++v)
            for (uint32_t f = 0; f < md.num_faces; ++f) {
                const uint3 face = md.sa_faces[f];
                if (face.x == v || face.y == v || face.z == v) continue;
                if (contact::is_invalid_primitive_pair(std::array{P[v]}, std::array{P[face.x], P[face.y], P[face.z]}))
                    continue;
                const float3 w = distance::point_triangle_distance_coeff_unclassified(X[v], X[face.x], X[face.y],
                                                                                     X[face.z]);
                const float3 u = w.x * (X[v] - X[face.x]) + w.y * (X[v] - X[face.y]) + w.z * (X[v] - X[face.z]);
                if (keep(tavra::dot(u, u), off[v] + off[face.x], 0.5f * (dh[v] + dh[face.x]))) vf.insert({v, f});
            }
        for (uint32_t a = 0; a < md.num_edges; ++a)
            for (uint32_t b = a + 1; b < md.num_edges; ++b) {
                const uint2 ea = md.sa_edges[a], eb = md.sa_edges[b];
                if (ea.x == eb.x || ea.x == eb.y || ea.y == eb.x || ea.y == eb.y) continue;
                if (contact::is_invalid_primitive_pair(std::array{P[ea.x], P[ea.y]}, std::array{P[eb.x], P[eb.y]}))
                    continue;
                const tavra::float4 w = distance::edge_edge_distance_coeff_unclassified(X[ea.x], X[ea.y], X[eb.x], X[eb.y]);
                const float3 u = (w.x * X[ea.x] + w.y * X[ea.y]) - (w.z * X[eb.x] + w.w * X[eb.y]);
                if (keep(tavra::dot(u, u), off[ea.x] + off[eb.x], 0.5f * (dh[ea.x] + dh[eb.x]))) ee.insert({a, b});
            }
        return {vf, ee};
    }

    // Device-assembled off-diagonal blocks summed per (row, column).
    std::map<PairKey, float3x3> device_offdiagonal() {
        const auto triplets = download(record.contact_triplet_data.sa_cgA_contact_offdiag_triplet);
        const uint32_t n = host.narrow_phase_collision_count[contact::count_slot_triplets];
        std::map<PairKey, float3x3> blocks;
        for (uint32_t i = 0; i < n; ++i) {
            auto& b = blocks[{triplets[i].get_row_idx(), triplets[i].get_col_idx()}];
            b = b + read_triplet_matrix(triplets[i]);
        }
        return blocks;
    }

    static constexpr float kappa = 1e4f;
    std::vector<WorldData> objects;
    MeshData<std::vector> md;
    SimulationData<std::vector> sd;
    Buffer<float3> x, rest;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
    Buffer<float> vert_area, edge_area, face_area, d_hat, offsets, mu;
    Buffer<VertexProperty> properties;
    Buffer<VertexToDofMap> vert_to_dof;
    Buffer<uint32_t> body;
    BroadPhaseMargins margins;
    ContactSceneViews scene;
    LbvhDeviceData face_data, edge_data;
    LBVH face_tree, edge_tree;
};

TEST_F(ContactPass, FindsExactlyTheBruteForcePairs) {
    build(10);
    detect();
    const auto [vf, ee] = found_pairs();
    const auto [vf_ref, ee_ref] = brute_force();
    EXPECT_GT(vf_ref.size(), 50u);
    EXPECT_GT(ee_ref.size(), 50u);
    EXPECT_EQ(vf, vf_ref);
    EXPECT_EQ(ee, ee_ref);
    // Some pairs reach the cube, whose vertices sit on affine DOFs.
    bool cube = false;
    for (const auto& [v, f] : vf) cube |= md.sa_face_mesh_id[f] == 2 || md.sa_vert_mesh_id[v] == 2;
    EXPECT_TRUE(cube);
}

// Capacities of one element: every list grows (twice the need) and the pass
// reruns until all fit, with the same pairs as a roomy record.
TEST_F(ContactPass, TinyCapacitiesGrowAndRerun) {
    build(10, true, 1);
    detect();
    const auto tiny = found_pairs();
    EXPECT_TRUE(detector.download_narrowphase_collision_count(stream));
    EXPECT_GE(record.narrow_phase_list.size(), host.narrow_phase_collision_count[0]);
    // The triplet layout grows with the assembly.
    auto rhs = upload(std::vector<float3>(sd.num_dof));
    auto diag = upload(std::vector<float3x3>(sd.num_dof));
    assemble_contacts_on_device(device, stream, detector, scene, rhs, diag);
    EXPECT_GE(record.contact_triplet_data.sa_cgA_contact_offdiag_triplet.size(),
              host.narrow_phase_collision_count[contact::count_slot_triplets] + 256);
    EXPECT_EQ(tiny, brute_force());
}

TEST_F(ContactPass, DeviceAndHostAssemblyAgree) {
    build(10);
    detect();
    std::vector<float3> zero3(sd.num_dof);
    std::vector<float3x3> zero33(sd.num_dof);
    auto rhs = upload(zero3);
    auto diag = upload(zero33);
    assemble_contacts_on_device(device, stream, detector, scene, rhs, diag);
    const auto device_rhs = download(rhs);
    const auto device_diag = download(diag);
    const auto device_blocks = device_offdiagonal();
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_triplets], device_blocks.size())
        << "one device triplet per key";

    detector.download_narrow_phase_list(stream);
    std::vector<float3> host_rhs(sd.num_dof);
    std::vector<float3x3> host_diag(sd.num_dof);
    detector.host_perPair_evaluate_gradient_hessian(sd.sa_vert_affine_body_id, sd.sa_vert_template,
                                                    sd.num_verts_soft, host_rhs, host_diag);
    detector.host_assemble_contact_triplet(stream, sd.sa_vert_affine_body_id, sd.sa_vert_template,
                                           sd.num_verts_soft);
    const auto& host_triplets = host.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    ASSERT_EQ(host_triplets.size(), device_blocks.size()) << "one host triplet per key";
    float scale = 0.0f;
    for (const auto& m : host_diag) scale = std::max(scale, tavra::abs(m[0][0]));
    const float tol = 1e-5f * scale;
    for (uint32_t d = 0; d < sd.num_dof; ++d)
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(device_rhs[d][r], host_rhs[d][r], 1e-5f * scale) << d;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(device_diag[d][c][r], host_diag[d][c][r], tol) << d;
        }
    bool affine_row = false;
    for (const MatrixTriplet3x3& t : host_triplets) {
        affine_row |= t.get_row_idx() >= sd.num_verts_soft;
        const auto it = device_blocks.find({t.get_row_idx(), t.get_col_idx()});
        ASSERT_NE(it, device_blocks.end());
        const float3x3 h = read_triplet_matrix(t);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(it->second[c][r], h[c][r], tol);
    }
    EXPECT_TRUE(affine_row);
    // The device mirror of the host assembly: the same triplets, padded, and
    // the host count in both count slots.
    const auto mirrored = download(record.contact_triplet_data.sa_cgA_contact_offdiag_triplet);
    const auto counts = download(record.narrow_phase_collision_count);
    EXPECT_EQ(counts[contact::count_slot_triplets], host_triplets.size());
    for (size_t i = 0; i < host_triplets.size(); ++i)
        EXPECT_EQ(std::memcmp(&mirrored[i], &host_triplets[i], sizeof(MatrixTriplet3x3)), 0);
    for (size_t i = host_triplets.size(); i % 256 != 0; ++i) EXPECT_EQ(mirrored[i].get_row_idx(), 0xFFFFFFFFu);

    // The matrix-free product equals the assembled contact matrix.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float3> xv(sd.num_dof);
    for (auto& v : xv) v = {u(rng), u(rng), u(rng)};
    std::vector<float3> y_ref(sd.num_dof);
    for (uint32_t d = 0; d < sd.num_dof; ++d) y_ref[d] = host_diag[d] * xv[d];
    for (const MatrixTriplet3x3& t : host_triplets)
        y_ref[t.get_row_idx()] = y_ref[t.get_row_idx()] + read_triplet_matrix(t) * xv[t.get_col_idx()];
    auto xb = upload(xv);
    auto yb = upload(zero3);
    detector.device_perPair_spmv(stream, body, rest, sd.num_verts_soft, xb, yb);
    const auto y_dev = download(yb);
    std::vector<float3> y_host(sd.num_dof);
    detector.host_perPair_spmv(sd.sa_vert_affine_body_id, sd.sa_vert_template, sd.num_verts_soft, xv, y_host);
    for (uint32_t d = 0; d < sd.num_dof; ++d)
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(y_dev[d][r], y_ref[d][r], 1e-4f * scale) << d;
            EXPECT_NEAR(y_host[d][r], y_ref[d][r], 1e-4f * scale) << d;
        }
}

// The host path sorts the pairs by content: any order of the downloaded list
// gives the same bits.
TEST_F(ContactPass, HostAssemblyIsIndependentOfThePairOrder) {
    build(8);
    detect();
    detector.device_process_collision_friction(stream, x, x, mu, d_hat, offsets);
    detector.download_narrow_phase_list(stream);
    auto run = [&] {
        std::vector<float3> rhs(sd.num_dof);
        std::vector<float3x3> diag(sd.num_dof);
        detector.host_perPair_evaluate_gradient_hessian(sd.sa_vert_affine_body_id, sd.sa_vert_template,
                                                        sd.num_verts_soft, rhs, diag);
        detector.host_assemble_contact_triplet(stream, sd.sa_vert_affine_body_id, sd.sa_vert_template,
                                               sd.num_verts_soft);
        return std::tuple{rhs, diag, host.contact_triplet_data.sa_cgA_contact_offdiag_triplet};
    };
    const auto [rhs0, diag0, trip0] = run();
    const uint32_t n = host.narrow_phase_collision_count[0];
    ASSERT_GT(n, 10u);
    std::mt19937 rng(7);
    std::shuffle(host.narrow_phase_list.begin(), host.narrow_phase_list.begin() + n, rng);
    const auto [rhs1, diag1, trip1] = run();
    EXPECT_EQ(std::memcmp(rhs0.data(), rhs1.data(), rhs0.size() * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(diag0.data(), diag1.data(), diag0.size() * sizeof(float3x3)), 0);
    ASSERT_EQ(trip0.size(), trip1.size());
    EXPECT_EQ(std::memcmp(trip0.data(), trip1.data(), trip0.size() * sizeof(MatrixTriplet3x3)), 0);
    // Rows in DOF order, columns ascending; flags mark each row's ends.
    for (size_t i = 0; i < trip0.size(); ++i) {
        const bool first = i == 0 || trip0[i - 1].get_row_idx() != trip0[i].get_row_idx();
        const bool last = i + 1 == trip0.size() || trip0[i + 1].get_row_idx() != trip0[i].get_row_idx();
        EXPECT_EQ(trip0[i].info[2], 8u | (first ? 1u : 0u) | (last ? 2u : 0u));
        if (!first) {
            EXPECT_LT(trip0[i - 1].get_col_idx(), trip0[i].get_col_idx());
        }
    }
}

// A later Newton iteration keeps iteration 0's pairs at the head (friction
// only after the friction pass) and appends the fresh pairs behind them.
TEST_F(ContactPass, LaterIterationsAppendBehindTheFrictionHead) {
    build(8, true, 1);
    params->current_nonlinear_iter = 0;
    detect();
    const uint32_t head = host.narrow_phase_collision_count[0];
    ASSERT_GT(head, 0u);
    EXPECT_EQ(host.friction_pair_count[0], head);
    detector.device_process_collision_friction(stream, x, x, mu, d_hat, offsets);
    const auto first = download(record.narrow_phase_list);
    params->current_nonlinear_iter = 1;
    detect();
    EXPECT_EQ(host.narrow_phase_collision_count[0], 2 * head);  // nothing moved: every pair again
    detector.device_process_collision_friction(stream, x, x, mu, d_hat, offsets);
    const auto later = download(record.narrow_phase_list);
    for (uint32_t i = 0; i < head; ++i) {
        EXPECT_TRUE(all((later[i].indices == first[i].indices)));
        EXPECT_EQ(later[i].coeffs.x, 0.0f);
        EXPECT_EQ(later[i].friction.w, first[i].friction.w);
        EXPECT_GT(first[i].friction.w, 0.0f);
    }
    for (uint32_t i = head; i < 2 * head; ++i) EXPECT_LT(later[i].coeffs.x, 0.0f);
    params->current_nonlinear_iter = 0;
}

// After a CCD sweep toward cloth A, the proximity pass at a point of the
// sweep reads the swept candidates instead of its own broad phase: it finds
// exactly the pairs of that point, more than at the sweep's start.
TEST_F(ContactPass, SweptCandidatesHoldThePairsOfEveryPointOnTheSweep) {
    build(10);
    std::vector<float3> end = sd.sa_x_initial, mid = end;
    for (uint32_t v = 0; v < end.size(); ++v)
        if (end[v].y > 0.005f) {  // cloth B
            end[v].y -= 0.012f;
            mid[v].y -= 0.006f;
        }
    auto x_end = upload(end);
    bound_step_by_ccd(device, stream, detector, face_tree, edge_tree, margins, scene, x_end, true);
    ASSERT_NE(host.broad_phase_collision_count[2], 0u);
    auto x_mid = upload(mid);
    scene.positions = x_mid;
    detect(true);
    const auto [vf_start, ee_start] = brute_force();
    const auto [vf_mid, ee_mid] = brute_force(mid);
    EXPECT_GT(vf_mid.size(), vf_start.size());
    EXPECT_GT(ee_mid.size(), ee_start.size());
    const auto [vf, ee] = found_pairs();
    EXPECT_EQ(vf, vf_mid);
    EXPECT_EQ(ee, ee_mid);
}

// Rod-only scenes (edges, no faces) and scenes without any contact run the
// pass as a normal, empty state.
TEST_F(ContactPass, EmptyTreesAndNoContacts) {
    // Only the edges of a rod take part: an empty face tree.
    build({test_scenes::rod_strip(4)}, 8);
    face_data.allocate(device, 0, LBVHTreeType::Face);
    scene.faces = faces.view(0, 0);
    detect();
    EXPECT_EQ(host.narrow_phase_collision_count[0], 0u);
    std::vector<WorldData> apart = {jittered_cloth(4, 0.0f, 0.0f, 0.001f, 0.0f, 1),
                                    jittered_cloth(4, 0.5f, 0.0f, 0.001f, 0.0f, 2)};
    md = {};
    sd = {};
    build(std::move(apart), 8);
    detect();
    EXPECT_EQ(host.narrow_phase_collision_count[0], 0u);
    auto rhs = upload(std::vector<float3>(sd.num_dof));
    auto diag = upload(std::vector<float3x3>(sd.num_dof));
    assemble_contacts_on_device(device, stream, detector, scene, rhs, diag);
    for (const float3& g : download(rhs)) EXPECT_TRUE(all(g == float3{}));
}

// With an untangling filter the CCD bound runs the candidate filter between
// its broad phase and its queries: with every vertex flagged as penetrating
// (and EF pairs present) each candidate is marked and skipped, so cloth B
// falling through cloth A no longer bounds the step; without EF pairs the
// filter does nothing and the bound is the unfiltered one.
TEST_F(ContactPass, CcdSkipsTheCandidatesTheUntanglingFilterMarks) {
    build(4, false);
    std::vector<float3> end = sd.sa_x_initial;
    for (float3& p : end)
        if (p.y > 0.005f) p.y -= 0.03f;
    auto x_end = upload(end);
    MeshData<Buffer> mesh;
    mesh.sa_faces = upload(md.sa_faces);
    mesh.sa_edges = upload(md.sa_edges);
    record.vert_scratch = upload(std::vector<uint32_t>(md.num_verts, 1u));
    UntanglingData<Buffer> untangling;
    UntanglingData<std::vector> host_untangling;
    // The step's start, from which the filter tells touching candidates.
    SimulationData<Buffer> sim;
    sim.sa_x_iter_start = upload(sd.sa_x_initial);
    sim.sa_vert_contact_offset = upload(sd.sa_vert_contact_offset);
    IntersectionResolver resolver;
    resolver.sim_data = &sim;
    resolver.collision_data = &record;
    resolver.host_collision_data = &host;
    resolver.untangling_data = &untangling;
    resolver.host_untangling_data = &host_untangling;
    resolver.mesh_data = &mesh;
    resolver.host_mesh_data = &md;
    resolver.compile(compiler);

    auto lowest_toi = [&](IntersectionResolver* filter) {
        bound_step_by_ccd(device, stream, detector, face_tree, edge_tree, margins, scene, x_end, true, filter);
        return *std::min_element(host.ccd_toi_buffer.begin(), host.ccd_toi_buffer.end());
    };
    const float unfiltered = lowest_toi(nullptr);
    EXPECT_LT(unfiltered, 1.0f);
    host.narrow_phase_collision_count[1] = 0;
    EXPECT_EQ(lowest_toi(&resolver), unfiltered);
    host.narrow_phase_collision_count[1] = 1;
    EXPECT_EQ(lowest_toi(&resolver), 1.0f);
    const std::vector<uint32_t> vf = download(record.broad_phase_list_vf);
    ASSERT_NE(host.broad_phase_collision_count[2], 0u);
    for (uint32_t i = 0; i < 2 * host.broad_phase_collision_count[2]; ++i)
        EXPECT_EQ(vf[i] & 0xE0000000u, 0x40000000u) << i;  // marked, so never bounded (bit 29)
}

}  // namespace
}  // namespace qlt::contact_test

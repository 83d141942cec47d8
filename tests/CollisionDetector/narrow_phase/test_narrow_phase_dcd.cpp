// Proximity queries: the pair records they write, checked against a
// double-precision barrier energy of the true distance, and their admission
// rules.
#include <Eigen/Dense>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "tests/CollisionDetector/narrow_phase/contact_test_support.h"
#include "tests/CollisionDetector/geometry/geometry_oracles.h"
#include "tests/Energies/energy_test_support.h"

namespace qlt::contact_test {
namespace {

using CollisionPair::CollisionPairTemplate;
using energy_test::central_gradient;
using energy_test::central_hessian;
using energy_test::min_eigenvalue;
using energy_test::psd_projection;

// Four vertices as one primitive pair: a point and a triangle (face (1, 2, 3),
// candidate (0, 0)) or two edges ((0, 1), (2, 3), candidate (0, 1)). Every
// area is 1 so A = 1; d_hat and offsets are per vertex.
class DcdPair : public ContactRig {
public:
    static constexpr float r_d = 0.01f;
    static constexpr float offset = 0.001f;  // thickness t = 0.002
    static constexpr float kappa = 10.0f;

protected:

    // area_a is the area of the point (VF) or of edge (0, 1) (EE), area_b that
    // of the face or of edge (2, 3).
    std::vector<CollisionPairTemplate> query(bool vf, const std::vector<float3>& x,
                                             std::vector<VertexProperty> props = {}, uint32_t capacity = 16,
                                             float area_a = 1.0f, float area_b = 1.0f) {
        allocate(16, capacity);
        if (props.empty()) props.assign(x.size(), VertexProperty{});
        positions = upload(x);
        properties = upload(props);
        ones = upload(std::vector<float>(x.size(), 1.0f));
        areas_a = upload(std::vector<float>(x.size(), area_a));
        areas_b = upload(std::vector<float>(x.size(), area_b));
        edge_areas = upload(std::vector<float>{area_a, area_b});
        d_hat = upload(std::vector<float>(x.size(), r_d));
        offsets = upload(std::vector<float>(x.size(), offset));
        faces = upload(std::vector<uint3>{{1, 2, 3}});
        edges = upload(std::vector<uint2>{{0, 1}, {2, 3}});
        if (vf) {
            set_candidates(2, {{0, 0}});
            set_candidates(3, {});
            detector.vf_dcd_query_repulsion(stream, positions, positions, areas_a, areas_b, faces, properties, d_hat,
                                            offsets, kappa);
        } else {
            set_candidates(2, {});
            set_candidates(3, {{0, 1}});
            detector.ee_dcd_query_repulsion(stream, positions, positions, edge_areas, edges, properties, d_hat,
                                            offsets, kappa);
        }
        return pairs();
    }

    Buffer<float3> positions;
    Buffer<VertexProperty> properties;
    Buffer<float> ones, areas_a, areas_b, edge_areas, d_hat, offsets;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
};

// kappa A b(dist - t, r_d) in double with the true distance of the closed
// primitives.
double barrier_energy(const Eigen::VectorXd& q, bool vf) {
    auto p = [&](int i) { return test::Vec3d(q.segment<3>(3 * i)); };
    const double d2 = vf ? test::point_triangle_dist2(p(0), p(1), p(2), p(3))
                         : test::segment_segment_dist2(p(0), p(1), p(2), p(3));
    return double(DcdPair::kappa) * ipc::barrier<double>(std::sqrt(d2) - 2.0 * DcdPair::offset, DcdPair::r_d);
}

Eigen::VectorXd coordinates(const std::vector<float3>& x) {
    Eigen::VectorXd q(12);
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 3; ++r) q[3 * i + r] = x[i][r];
    return q;
}

struct GeometryCase {
    const char* name;
    bool vf;
    std::vector<float3> x;
    // Nearly parallel edges: the distance query takes its end-point rule, so
    // only each edge's total force is compared (the split along the edge of
    // an almost flat distance is not the oracle's).
    bool per_edge = false;
};

class DcdDerivatives : public DcdPair, public testing::WithParamInterface<GeometryCase> {};

// The record's per-vertex gradient w_j k1 n equals the derivative of the
// barrier of the true distance (the closest point may move: envelope
// theorem), and its blocks w_i w_j k2 n n^T are the positive semi-definite
// part of the Hessian with the closest-point weights held.
TEST_P(DcdDerivatives, MatchCentralDifferencesOfTheBarrierEnergy) {
    const GeometryCase& c = GetParam();
    const auto found = query(c.vf, c.x);
    ASSERT_EQ(found.size(), 1u);
    const CollisionPairTemplate& pair = found[0];
    const auto w = contact::pair_vertex_weights(pair);
    const contact::PairBlock b = contact::contact_pair_block(pair);
    Eigen::VectorXd g(12);
    Eigen::MatrixXd H(12, 12);
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 3; ++r) {
            g[3 * i + r] = w[i] * b.g[r];
            for (int j = 0; j < 4; ++j)
                for (int s = 0; s < 3; ++s) H(3 * i + r, 3 * j + s) = w[i] * w[j] * b.H[s][r];
        }
    const Eigen::VectorXd q = coordinates(c.x);
    Eigen::VectorXd g_ref = central_gradient([&](const Eigen::VectorXd& y) { return barrier_energy(y, c.vf); },
                                             q, 1e-7);
    if (c.per_edge) {
        for (int i : {0, 2}) {
            g.segment<3>(3 * i) += g.segment<3>(3 * i + 3);
            g.segment<3>(3 * i + 3).setZero();
            g_ref.segment<3>(3 * i) += g_ref.segment<3>(3 * i + 3);
            g_ref.segment<3>(3 * i + 3).setZero();
        }
        EXPECT_LT((g - g_ref).norm(), 1e-2 * g_ref.norm()) << "per-edge force";  // normal tilted by the end-point rule
        return;
    }
    EXPECT_LT((g - g_ref).norm(), 2e-4 * g_ref.norm()) << "gradient\n" << g.transpose() << "\n" << g_ref.transpose();
    // Weights held: E(sum_j w_j x_j).
    auto held = [&](const Eigen::VectorXd& y) {
        Eigen::Vector3d u = Eigen::Vector3d::Zero();
        for (int j = 0; j < 4; ++j) u += double(w[j]) * y.segment<3>(3 * j);
        return double(kappa) * ipc::barrier<double>(u.norm() - 2.0 * offset, r_d);
    };
    const Eigen::MatrixXd H_ref = psd_projection(central_hessian(held, q, 1e-5));
    EXPECT_LT((H - H_ref).norm(), 2e-3 * H_ref.norm()) << "Hessian";
    EXPECT_GT(min_eigenvalue(H), -1e-6 * H.norm());
}

// Point-triangle cases in every closest-feature region (face: PT, edge: PE,
// vertex: PP), and edge pairs meeting inside, at an end (PE) and at two ends
// (PP), including a nearly parallel pair.
INSTANTIATE_TEST_SUITE_P(
    Regions, DcdDerivatives,
    testing::Values(
        GeometryCase{"pt_face", true, {{0.2f, 0.0f, 0.3f}, {0, 0, 0}, {1, 0, 0.1f}, {0.1f, -0.02f, 1}}},
        GeometryCase{"pt_edge", true, {{0.5f, 0.004f, -0.004f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}},
        GeometryCase{"pt_vertex", true, {{-0.004f, 0.003f, -0.003f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}},
        GeometryCase{"ee_interior", false, {{0, 0, 0}, {1, 0.002f, 0.1f}, {0.4f, 0.009f, -0.5f}, {0.6f, 0.005f, 1}}},
        GeometryCase{"ee_end", false, {{0, 0, 0}, {1, 0, 0}, {1.006f, 0.001f, -1}, {1.004f, 0.002f, 1}}},
        GeometryCase{"ee_ends", false, {{0, 0, 0}, {1, 0, 0}, {1.004f, 0.004f, 0}, {2, 1, 0}}},
        GeometryCase{"ee_near_parallel", false,
                     {{0, 0, 0}, {1, 0, 0}, {0.2f, 0.006f, 0.0001f}, {1.3f, 0.006f, -0.0001f}}, true}),
    [](const testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST_F(DcdPair, RecordCarriesTypeIndicesAreaAndWeights) {
    const auto vf = query(true, {{0.2f, 0.006f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    ASSERT_EQ(vf.size(), 1u);
    EXPECT_EQ(vf[0].get_collision_type(), uint32_t(CollisionPair::PT));
    EXPECT_TRUE(all((vf[0].indices & CollisionPairTemplate::mask_vertex_index) == tavra::uint4{0, 1, 2, 3}));
    EXPECT_EQ(vf[0].normal.w, 1.0f);
    EXPECT_NEAR(vf[0].normal.y, 1.0f, 1e-6f);
    EXPECT_LT(vf[0].coeffs.x, 0.0f);  // repulsive
    EXPECT_GT(vf[0].coeffs.y, 0.0f);
    EXPECT_TRUE(all(vf[0].friction == tavra::float4{0, 0, 0, 0}));
    const auto idx = download(record.narrow_phase_list_indices);
    EXPECT_TRUE(all(idx[0] == uint2{0, 0}));
}

// A pair weighs the smaller of its two primitives' areas, whichever side it
// is on: a cloth vertex of area 3.5e-4 over a body triangle of 1.5 keeps its
// own share (the mean would weigh it 2000 times more).
TEST_F(DcdPair, AreaWeightIsTheSmallerPrimitiveArea) {
    const std::vector<float3> near_face = {{0.2f, 0.006f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    const std::vector<float3> crossing = {{0.2f, 0.006f, -1.0f}, {0.2f, 0.006f, 1.0f}, {-1, 0, 0.3f}, {1, 0, 0.3f}};
    struct Case {
        bool vf;
        float a, b;
    };
    for (const Case& c : {Case{true, 3.5e-4f, 1.5f}, Case{true, 1.5f, 3.5e-4f}, Case{false, 2e-3f, 0.7f},
                          Case{false, 0.7f, 2e-3f}}) {
        const auto p = query(c.vf, c.vf ? near_face : crossing, {}, 16, c.a, c.b);
        ASSERT_EQ(p.size(), 1u) << (c.vf ? "VF " : "EE ") << c.a << " " << c.b;
        EXPECT_EQ(p[0].normal.w, std::min(c.a, c.b)) << (c.vf ? "VF " : "EE ") << c.a << " " << c.b;
    }
}

// What never pairs: shared vertices, out of range (strictly), both primitives
// wholly fixed, one affine body; what still pairs: a fixed point against a
// triangle whose first vertex alone is fixed.
TEST_F(DcdPair, AdmissionRules) {
    const std::vector<float3> near_face = {{0.2f, 0.006f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    const VertexProperty fixed = VertexProperty::make(0, true, false);
    const VertexProperty free = VertexProperty::make(0, false, false);
    EXPECT_EQ(query(true, near_face, {fixed, fixed, fixed, fixed}).size(), 0u);
    EXPECT_EQ(query(true, near_face, {fixed, fixed, free, free}).size(), 1u);
    const VertexProperty body3 = VertexProperty::make(3, false, true), body4 = VertexProperty::make(4, false, true);
    EXPECT_EQ(query(true, near_face, {body3, body3, body3, body3}).size(), 0u);
    EXPECT_EQ(query(true, near_face, {body3, body4, body4, body4}).size(), 1u);
    // Range t + r_d = 0.012: 0.0119 pairs, 0.0121 does not.
    EXPECT_EQ(query(true, {{0.2f, 0.0119f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}).size(), 1u);
    EXPECT_EQ(query(true, {{0.2f, 0.0121f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}).size(), 0u);
    // Shared vertex: the face (1, 2, 3) with the point being vertex 1.
    set_candidates(2, {{1, 0}});
    detector.reset_narrowphase_count(stream);
    detector.vf_dcd_query_repulsion(stream, positions, positions, ones, ones, faces, properties, d_hat, offsets,
                                    kappa);
    EXPECT_EQ(pairs().size(), 0u);
}

// A pair closer than its summed offsets is kept with a finite repulsion at
// the barrier floor and counted in slot 6; a non-finite position drops the
// pair and counts slot 7.
TEST_F(DcdPair, InsideTheShellIsClampedAndFlagged) {
    const auto found = query(true, {{0.2f, 0.0015f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::isfinite(found[0].coeffs.x) && std::isfinite(found[0].coeffs.y));
    EXPECT_LT(found[0].coeffs.x, 0.0f);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_inside_shell], 1u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(query(true, {{0.2f, nan, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}).size(), 0u);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_non_finite], 0u);  // NaN fails the range test
    EXPECT_EQ(query(true, {{0.2f, 0.0111f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}).size(), 1u);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_inside_shell], 0u);
}

// The quadratic model keeps touching pairs with direction +y; model 2 records
// pairs without force.
TEST_F(DcdPair, EnergyModels) {
    params->contact_energy_type = 0;
    // The point sits on the triangle's first vertex: distance exactly 0.
    const auto touching = query(true, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    ASSERT_EQ(touching.size(), 1u);
    EXPECT_TRUE(all(contact::xyz(touching[0].normal) == float3{0, 1, 0}));
    EXPECT_NEAR(touching[0].coeffs.x, kappa * (0.0f - 0.002f - r_d), 1e-6f);
    EXPECT_FLOAT_EQ(touching[0].coeffs.y, kappa);
    params->contact_energy_type = 1;
    EXPECT_EQ(query(true, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}}).size(), 0u);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_inside_shell], 1u);
    params->contact_energy_type = 2;
    const auto forceless = query(true, {{0.2f, 0.006f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    ASSERT_EQ(forceless.size(), 1u);
    EXPECT_EQ(forceless[0].coeffs.x, 0.0f);
    EXPECT_EQ(forceless[0].coeffs.y, 0.0f);
}

// Past the capacity the count keeps going and the stored pairs are the ones
// with slots below it.
TEST_F(DcdPair, CountsPastTheCapacity) {
    allocate(16, 2);
    std::vector<float3> x = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    std::vector<uint2> candidates;
    for (uint32_t k = 0; k < 5; ++k) {
        x.push_back({0.1f + 0.1f * k, 0.005f, 0.2f});
        candidates.push_back({3 + k, 0});
    }
    positions = upload(x);
    properties = upload(std::vector<VertexProperty>(x.size()));
    ones = upload(std::vector<float>(x.size(), 1.0f));
    d_hat = upload(std::vector<float>(x.size(), r_d));
    offsets = upload(std::vector<float>(x.size(), offset));
    faces = upload(std::vector<uint3>{{0, 1, 2}});
    set_candidates(2, candidates);
    detector.vf_dcd_query_repulsion(stream, positions, positions, ones, ones, faces, properties, d_hat, offsets,
                                    kappa);
    EXPECT_FALSE(detector.download_narrowphase_collision_count(stream));
    EXPECT_EQ(host.narrow_phase_collision_count[0], 5u);
    const auto stored = download(record.narrow_phase_list);
    for (const auto& p : stored) EXPECT_EQ(p.get_collision_type(), uint32_t(CollisionPair::PT));
}

}  // namespace
}  // namespace qlt::contact_test

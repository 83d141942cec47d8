// The stepper's small kernels and their host twins: ground time of impact,
// toi scaling, moves along the direction, DOF-to-vertex mapping, the step
// size, and the assembly of both paths against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "SimulationSolver/facade_scenes.h"
#include "SimulationSolver/step_scenes.h"

using namespace qlt;
using tavra::float3;
using tavra::float3x3;

// The raised plane lies at floor_y + r, and the result is the fraction of the way from y0 to y1 at
// which it is met. From 0.75 to -0.25 with the plane at 0.25 that is 0.5 / 1.0 = 0.5; with the
// floor at 1 and no radius, 2 to 0 gives 1 / 2. A vertex that starts on or below the plane gets no
// bound, or it could never move again.
TEST(GroundTimeOfImpact, FractionOnlyForVerticesThatCrossTheRaisedPlane) {
    struct Case {
        const char* what;
        float y0, y1, r, floor_y, expected;  // expected < 0: no bound
    };
    const Case cases[] = {
        {"halfway to the raised plane", 0.75f, -0.25f, 0.25f, 0.0f, 0.5f},
        {"ends exactly on the raised plane", 1.0f, 0.25f, 0.25f, 0.0f, -1.0f},
        {"stays above", 1.0f, 0.5f, 0.25f, 0.0f, -1.0f},
        {"starts inside the band and sinks", 0.1f, -0.5f, 0.25f, 0.0f, -1.0f},
        {"starts inside the band without moving", 0.1f, 0.1f, 0.25f, 0.0f, -1.0f},
        {"starts exactly on the raised plane", 0.25f, -0.5f, 0.25f, 0.0f, -1.0f},
        {"raised floor", 2.0f, 0.0f, 0.0f, 1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        const float t = ground_time_of_impact(c.y0, c.y1, c.r, c.floor_y);
        // Any negative result means no bound; the exact value is left open.
        if (c.expected < 0.0f) {
            EXPECT_LT(t, 0.0f) << c.what;
        } else {
            EXPECT_FLOAT_EQ(t, c.expected) << c.what;
            // A fraction of 1 is excluded: a vertex that ends exactly on the plane has not crossed
            // it and falls under the no-bound cases.
            EXPECT_TRUE(t >= 0.0f && t < 1.0f) << c.what;
        }
    }
}

TEST(NewtonDeltaGate, ResolvesOnlyStrictlyAboveSixTimesAPositiveFirstNorm) {
    struct Case {
        bool adaptive;
        float first, n;
        bool resolves;
    };
    const Case cases[] = {
        {true, 1.0f, 6.0f, false},                             // exactly six times: strict
        {true, 1.0f, std::nextafter(6.0f, 7.0f), true},        // just above
        {true, 0.5f, 3.5f, true},
        {false, 1.0f, 100.0f, false},                          // gate off
        {true, 0.0f, 1.0f, false},                             // a first step of norm 0 gates nothing
        {true, 1.0f, NAN, false},
        {true, -1.0f, 100.0f, false},                          // no first solve yet
    };
    for (const Case& c : cases)
        EXPECT_EQ(delta_gate_resolves(c.adaptive, c.first, c.n), c.resolves)
            << c.adaptive << " " << c.first << " " << c.n;
}

// The maximum runs over the lengths of the vectors, not over their components: (3, 4, 0) counts as
// 5, not 4. An empty list returns the search's start value -1e9, so callers can't take the result
// to be non-negative.
TEST(HostDqInfNorm, LargestEuclideanLength) {
    EXPECT_EQ(host_dq_inf_norm({}), -1e9f);
    EXPECT_EQ(host_dq_inf_norm(std::vector<float3>(1000)), 0.0f);
    EXPECT_EQ(host_dq_inf_norm({float3{3, 4, 0}, float3{1, 1, 1}}), 5.0f);
    std::vector<float3> many(3000, float3{0, 1, 0});
    // The peak sits far into the list and is negative, so a search that covers only the first
    // part, or that drops the sign wrongly, would not return 7.
    many[2777] = float3{0, 0, -7};
    EXPECT_EQ(host_dq_inf_norm(many), 7.0f);
}

namespace {

// A cloth and an affine box, with the device kernels built.
struct KernelFixture : ::testing::Test {
    NewtonSolver solver;
    void SetUp() override { step_scenes::init_quiet_newton_solver(solver, step_scenes::cloth_over_box(4)); }
    void TearDown() override { tavra::log_level_info(); }
    SimulationData<std::vector>& host() { return solver.solver_data.host_sim_data; }
    SimulationData<tavra::compute::Buffer>& dev() { return solver.solver_data.sim_data; }
    template <typename T>
    std::vector<T> download(const tavra::compute::Buffer<T>& b) {
        std::vector<T> v(b.size());
        solver.stream() << b.copy_to(v);
        // The copy is only queued until here; without the wait the vector could be returned before
        // it is filled.
        solver.stream().synchronize();
        return v;
    }
};

}  // namespace

// An entry of 1 means no impact within the step and must stay exactly 1, or free DOFs would lose a
// tenth of every step. The entry 0.5 becomes 0.45.
TEST_F(KernelFixture, ScaleToiKeepsEntriesWithoutImpact) {
    auto b = solver.device().create_buffer<float>(3);
    const std::vector<float> in{1.0f, 0.5f, 0.0f};
    solver.stream() << b.copy_from(in) << solver.fn_scale_toi(b, 0.9f).dispatch(3);
    const std::vector<float> out = download(b);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.9f * 0.5f);
    EXPECT_EQ(out[2], 0.0f);
}

TEST_F(KernelFixture, MovesStartFromTheIterationStartOnBothSides) {
    auto& h = host();
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        h.sa_q_iter_start[i] = float3{float(i), 1.0f, 0.0f};
        h.sa_dq[i] = float3{0.0f, 0.0f, 2.0f};
    }
    // Positions and directions go through the same mapping: vertices are linear in the DOFs, so
    // moving the mapped start along the mapped direction equals mapping the moved DOFs.
    solver.host_apply_q_to_x(h.sa_q_iter_start, h.sa_x_iter_start);
    solver.host_apply_q_to_x(h.sa_dq, h.sa_dx);
    auto& s = solver.stream();
    s << dev().sa_q_iter_start.copy_from(h.sa_q_iter_start) << dev().sa_dq.copy_from(h.sa_dq)
      << dev().sa_x_iter_start.copy_from(h.sa_x_iter_start) << dev().sa_dx.copy_from(h.sa_dx);
    // Two calls in a row show that the second starts afresh: with a direction of 2 in z it ends at
    // 0.5, where steps that add up would end at 1.5.
    solver.device_interpulate_dx_dq_from_scalar(s, 0.5f);
    solver.device_interpulate_dx_dq_from_scalar(s, 0.25f);
    solver.host_interpulate_dx_dq_from_scalar(0.5f);
    solver.host_interpulate_dx_dq_from_scalar(0.25f);
    const auto q = download(dev().sa_q);
    const auto x = download(dev().sa_x);
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        EXPECT_EQ(q[i].z, 0.5f) << "DOF " << i;  // a quarter step, not three quarters
        EXPECT_EQ(h.sa_q[i].z, 0.5f) << "DOF " << i;
    }
    // The moved vertices are the mapping of the moved DOFs.
    std::vector<float3> mapped(h.num_verts);
    solver.host_apply_q_to_x(h.sa_q, mapped);
    for (uint32_t v = 0; v < h.num_verts; ++v)
        for (int k = 0; k < 3; ++k) {
            // The vertices were moved directly, while the reference maps the moved DOFs, so the
            // two may differ by rounding.
            EXPECT_NEAR(x[v][k], mapped[v][k], 1e-5f) << "vertex " << v;
            EXPECT_NEAR(h.sa_x[v][k], mapped[v][k], 1e-5f) << "vertex " << v;
        }

    // Per-DOF steps: every DOF and vertex of the body moves by its first DOF's entry.
    std::vector<float> alpha(h.num_dof);
    // Steps run from 0 to 0.6, inside the unit interval, and neighbouring DOFs differ, so a body
    // DOF that used its own entry would be noticed.
    for (uint32_t i = 0; i < h.num_dof; ++i) alpha[i] = 0.1f * float(i % 7);
    auto a = solver.device().create_buffer<float>(h.num_dof);
    s << a.copy_from(alpha);
    solver.device_interpulate_dx_dq_from_array(s, a);
    solver.host_interpulate_dx_dq_from_array(alpha);
    const auto qa = download(dev().sa_q);
    // Each soft vertex is one DOF, so their number is also the index of the body's first DOF. The
    // rule below holds for this scene's single box.
    const uint32_t body = h.num_verts_soft;
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        const float expected = 2.0f * alpha[i < body ? i : body];
        EXPECT_FLOAT_EQ(qa[i].z, expected) << "DOF " << i;
        EXPECT_FLOAT_EQ(h.sa_q[i].z, expected) << "DOF " << i;
    }
}

// Both limits are held without tolerance: the first value is the next float above 1, the second
// lies just below 0.
TEST_F(KernelFixture, AlphaOutsideTheUnitIntervalIsFatal) {
    EXPECT_DEATH(solver.host_interpulate_dx_dq_from_scalar(std::nextafter(1.0f, 2.0f)), "Alpha is not safe : 1.0000001");
    EXPECT_DEATH(solver.device_interpulate_dx_dq_from_scalar(solver.stream(), -1e-7f), "Alpha is not safe : -1e-07");
}

// The body's four DOFs are its translation and the three vectors of its linear part, here the
// identity, so each box vertex must land on its template position plus (1, 2, 3). The soft
// vertices copy their own DOF, 9 in each component.
TEST_F(KernelFixture, AffineVerticesMapToTranslationPlusTemplate) {
    auto& h = host();
    std::vector<float3> q(h.num_dof, float3{9, 9, 9});
    const uint32_t d = h.num_verts_soft;
    q[d] = float3{1, 2, 3};
    q[d + 1] = float3{1, 0, 0};
    q[d + 2] = float3{0, 1, 0};
    q[d + 3] = float3{0, 0, 1};
    std::vector<float3> x(h.num_verts);
    solver.host_apply_q_to_x(q, x);
    auto qb = solver.device().create_buffer<float3>(h.num_dof);
    auto xb = solver.device().create_buffer<float3>(h.num_verts);
    solver.stream() << qb.copy_from(q);
    solver.device_apply_q_to_x(solver.stream(), qb, xb);
    const auto xd = download(xb);
    for (uint32_t v = 0; v < h.num_verts; ++v) {
        const float3 want = v < d ? q[v] : q[d] + h.sa_vert_template[v];
        for (int k = 0; k < 3; ++k) {
            // Exact equality holds because the identity multiplies by 0 and 1 only, leaving one
            // rounded addition on either side.
            EXPECT_EQ(x[v][k], want[k]) << "vertex " << v;
            EXPECT_EQ(xd[v][k], want[k]) << "vertex " << v;
        }
    }
    // One vertex too many: the output must have the scene's size, and the mapping does not resize
    // it.
    std::vector<float3> wrong(h.num_verts + 1);
    EXPECT_DEATH(solver.host_apply_q_to_x(q, wrong),
                 fmt::format("Output x size mismatch {} != {}", h.num_verts + 1, h.num_verts));
}

TEST_F(KernelFixture, HostAndDeviceAssemblyGiveTheSameSystem) {
    // A deformed state on both sides; the inertial target is the start state.
    auto& h = host();
    auto& s = solver.stream();
    for (uint32_t i = 0; i < h.num_dof; ++i) {
        h.sa_q[i] = h.sa_q_frame[i] + float3{0.01f * std::sin(float(i)), 0.02f, 0.01f * std::cos(3.0f * i)};
        h.sa_q_step_start[i] = h.sa_q_frame[i];
    }
    h.sa_q_tilde = h.sa_q_step_start;
    solver.host_apply_q_to_x(h.sa_q, h.sa_x);
    solver.host_apply_q_to_x(h.sa_q_step_start, h.sa_x_step_start);
    // The device gets the host's mapped positions instead of mapping its own, so a difference
    // found below comes from the assembly.
    s << dev().sa_q.copy_from(h.sa_q) << dev().sa_x.copy_from(h.sa_x)
      << dev().sa_q_tilde.copy_from(h.sa_q_tilde) << dev().sa_x_step_start.copy_from(h.sa_x_step_start);

    solver.device_reset_system(s);
    solver.device_evaluate_and_assemble(s, solver.scene_params->get_substep_dt());
    const auto rhs = download(dev().sa_cgB);
    const auto diag = download(dev().sa_cgA_diag);
    const auto triplets = download(dev().sa_cgA_offdiag_triplet);

    auto& mesh = solver.solver_data.host_mesh_data;
    solver.host_reset_cgB_cgX_diagA();
    solver.host_reset_off_diag();
    // This list has to name the same terms as the device's single call above; a term added to one
    // path alone fails the comparison.
    solver.spring_energy->host_evaluate(h, mesh);
    solver.stretch_face_energy->host_evaluate(h, mesh);
    solver.bending_energy->host_evaluate(h, mesh);
    solver.soft_inertia_energy->host_evaluate(h, mesh);
    solver.abd_inertia_energy->host_evaluate(h, mesh);
    solver.abd_ortho_energy->host_evaluate(h, mesh);
    solver.ground_collision_energy->host_evaluate(h, mesh);
    solver.host_material_energy_assembly();

    // Same terms summed in another order: agreement to float round-off of the
    // largest entry of each row.
    double largest = 0.0;
    for (const float3x3& m : diag)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) largest = std::max(largest, double(std::fabs(m[c][r])));
    // The tolerance scales with this one value for the whole system. At zero it would demand equal
    // bits from two systems in which nothing was assembled.
    ASSERT_GT(largest, 0.0);
    for (uint32_t i = 0; i < h.num_dof; ++i)
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(h.sa_cgB[i][c], rhs[i][c], 1e-5 * largest) << "rhs of DOF " << i;
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(h.sa_cgA_diag[i][c][r], diag[i][c][r], 1e-5 * largest) << "DOF " << i;
        }
    // ASSERT, because the loop indexes both lists by the same slot.
    ASSERT_EQ(triplets.size(), h.sa_cgA_offdiag_triplet.size());
    for (size_t t = 0; t < triplets.size(); ++t) {
        // Both paths must lay out the off-diagonal slots alike, so the integers match exactly and
        // only the values get a tolerance.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(triplets[t].info[k], h.sa_cgA_offdiag_triplet[t].info[k]) << "slot " << t;
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(triplets[t].values[k], h.sa_cgA_offdiag_triplet[t].values[k], 1e-5 * largest) << "slot " << t;
    }
}

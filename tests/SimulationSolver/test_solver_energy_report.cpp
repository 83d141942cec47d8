/*
 * Checks the named energy terms that the solver sums on its compute device. A small rod is
 * stretched on the host and uploaded, and its report is compared with sums worked out by hand in
 * double precision. Further tests switch the floor off and look at a scene with a rigid body. The
 * report reads device buffers, so a change to host positions counts only after an upload.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;
using tavra::float3;

namespace {

// Holds a stretched rod without bodies, faces or bending edges, which leaves inertia and springs
// as the only nonzero terms. Tests edit x and then call upload().
struct EnergyReportFixture : ::testing::Test {
    SolverInterface solver;
    std::vector<float3> x;  // vertex positions = soft DOF positions

    void SetUp() override {
        solver.create_device("", "cpu");
        Initializer::WorldData rod = test_scenes::rod_strip(2, "rod");
        // Lifted one unit above the floor at y = 0, so the ground terms start at zero.
        rod.translation = float3{0.0f, 1.0f, 0.0f};
        register_objects(solver, {rod});
        init_solver(solver);
        // Stretched by 10 % along x; the inertial targets stay at the origin.
        x = solver.solver_data.host_mesh_data.sa_rest_x;
        for (float3& p : x) p.x *= 1.1f;
        upload();
    }
    void upload() {
        auto& sim = solver.solver_data.sim_data;
        // The step starts where the vertices are: the ground friction sees no slip.
        solver.stream() << sim.sa_x.copy_from(x) << sim.sa_q.copy_from(x)
                        << sim.sa_x_step_start.copy_from(x) << tavra::compute::synchronize();
    }
    std::map<std::string, double> report() {
        // A fresh map for each call matters, because names already present would keep their old
        // values.
        std::map<std::string, double> energies;
        solver.device_compute_elastic_energy(solver.stream(), energies);
        return energies;
    }
};

}  // namespace

TEST_F(EnergyReportFixture, TermsMatchAHandSumAndDoNotAccumulate) {
    const auto& sim = solver.solver_data.host_sim_data;
    // These checks guard the premises of the hand sum: only spring and soft inertia terms may
    // contribute.
    ASSERT_EQ(sim.num_affine_bodies, 0u);
    ASSERT_TRUE(sim.bending_edges.elements.empty());
    ASSERT_TRUE(sim.stretch_faces.elements.empty());
    ASSERT_FALSE(sim.stretch_springs.elements.empty());

    const double h = solver.scene_params->get_substep_dt();
    double inertia = 0.0;
    for (uint32_t v = 0; v < sim.num_verts_soft; ++v) {
        const double q2 = double(x[v].x) * x[v].x + double(x[v].y) * x[v].y + double(x[v].z) * x[v].z;
        // With targets at the origin, the distance to the target is the position itself, giving
        // scale * m * |x|^2 / (2 h^2).
        inertia += double(sim.soft_inertia.inertia_scale[v]) * sim.soft_inertia.mass[v] * q2 / (2.0 * h * h);
    }
    double springs = 0.0;
    const auto& block = sim.stretch_springs;
    for (size_t i = 0; i < block.elements.size(); ++i) {
        const float3 a = x[block.elements[i].x], b = x[block.elements[i].y];
        const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
        // For example, a rest length of 1 stretched to 1.1 with stiffness 100 gives 0.5 * 100 *
        // 0.1^2 = 0.5.
        const double stretch = std::sqrt(dx * dx + dy * dy + dz * dz) - block.rest_length[i];
        springs += 0.5 * block.stiffness[i] * stretch * stretch;
    }
    ASSERT_GT(springs, 0.0);

    const std::map<std::string, double> first = report();
    const std::map<std::string, double> expected{
        {"Inertia Soft Body", inertia}, {"Inertia Rigid Body", 0.0}, {"Ground Collision", 0.0},
        {"Ground Friction", 0.0},       {"Stretch Spring", springs}, {"Stretch Face", 0.0},
        {"Cloth Bending", 0.0},         {"ABD Orthogonality", 0.0}};
    // Equal sizes, together with finding each expected name below, rule out extra terms.
    ASSERT_EQ(first.size(), expected.size());
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(first.contains(name)) << name;
        // Single-precision terms summed per block of 256: 1e-5 relative.
        EXPECT_NEAR(first.at(name), value, 1e-5 * std::abs(value)) << name;
    }
    // Totals left over from the first call would make the second report larger.
    EXPECT_EQ(report(), first);

    // A name the caller already holds keeps its value.
    std::map<std::string, double> prefilled{{"Stretch Spring", -1.0}};
    // A spring energy cannot be negative, so a surviving -1 shows that the entry was neither
    // overwritten nor added to.
    solver.device_compute_elastic_energy(solver.stream(), prefilled);
    EXPECT_EQ(prefilled.at("Stretch Spring"), -1.0);
}

TEST_F(EnergyReportFixture, TheGroundTermsFollowUseFloor) {
    // Lowering this vertex also stretches its springs, so the spring term is compared between the
    // two reports below rather than with a hand sum.
    x[0].y = 1e-4f;  // inside the barrier band of the floor at y = 0
    upload();
    const auto with_floor = report();
    EXPECT_GT(with_floor.at("Ground Collision"), 0.0);
    // Takes effect on the next report without another upload.
    solver.scene_params->use_floor = false;
    const auto without = report();
    EXPECT_EQ(without.at("Ground Collision"), 0.0);
    EXPECT_EQ(without.at("Ground Friction"), 0.0);
    EXPECT_EQ(without.at("Stretch Spring"), with_floor.at("Stretch Spring"));
    solver.scene_params->use_floor = true;
}

TEST_F(FacadeFixture, TheAffineTermsReportOnASceneWithABody) {
    std::map<std::string, double> energies;
    solver.device_compute_elastic_energy(solver.stream(), energies);
    // Device DOFs are still zero after set-up: the body's inertia sits at its
    // target and its axes are degenerate, far from orthogonal.
    EXPECT_EQ(energies.at("Inertia Rigid Body"), 0.0);
    // Zero axes lack unit length, so the term is positive even though they are trivially
    // perpendicular.
    EXPECT_GT(energies.at("ABD Orthogonality"), 0.0);
}

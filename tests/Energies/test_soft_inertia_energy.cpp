/*
 * Checks the inertia term 0.5 * s * |q - q_tilde|^2, with s = scale * mass / h^2, against values
 * recomputed in double. The fixture fills one host record; the device passes work on an uploaded
 * copy of it, while the CPU twin reads it directly and leaves its results in the record's own
 * arrays. After the switch table, the tests change one thing in that record, such as the substep
 * count, the vertex count or an array length, and look at how the passes respond. A term has to be
 * compiled before its device passes run.
 */
#include "Solver/Energies/soft_inertia_energy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;

// Mode 7 of the switches is an unknown mode.
class SoftInertia : public InertiaFixture {
protected:
    // 300 vertices: a partial second block of the energy kernel; every third pinned.
    static constexpr uint32_t n = 300;

    // The per-vertex arrays get exactly n entries, so removing one in a later test leaves 299, one
    // short of the count.
    void SetUp() override {
        DeviceFixture::SetUp();
        sim.num_verts_soft = n;
        auto& b = sim.soft_inertia;
        for (uint32_t i = 0; i < n; ++i) {
            const bool pinned = i % 3 == 0;
            // The position goes in before its target, so that sa_q.back() below is vertex i's own
            // position and vertex 1 gets a difference of exactly zero.
            sim.sa_q.push_back(random_float3(-1, 1));
            // Vertex 1 sits on its target.
            sim.sa_q_tilde.push_back(i == 1 ? sim.sa_q.back() : random_float3(-1, 1));
            sim.sa_dof_is_fixed.push_back(pinned ? 1u : 0u);
            b.elements.push_back(i);
            b.mass.push_back(uniform(0.1f, 2.0f));
            // With mass 1 and h = 0.01 a free vertex has s = 1e4 and a pinned one 1e10, which ties
            // the pinned one tightly to its target.
            b.inertia_scale.push_back(pinned ? 1e6f : 1.0f);
        }
        b.gradients.assign(n, float3{});
        b.hessians.assign(n, float3x3{});
        b.triplet_slots = {0};
        b.dof_elements_packed = {0};
    }
};

TEST_P(SoftInertia, SwitchTableOnBothPathsAndEnergy) {
    // Static mode leaves the term as it is: it moves only the prediction.
    [[maybe_unused]] const auto [static_mode, quasi_static, mode] = GetParam();
    apply_switches();
    const float h = params->get_substep_dt();

    // After this call the twin's gradients and Hessians are in sim.soft_inertia and the device's
    // are in the returned run.
    const DevicePaths run = run_both_paths<SoftInertiaEnergy>(sim.soft_inertia, h, n);
    const auto& dev_g = run.gradients;
    const auto& dev_H = run.hessians;
    const auto& E = run.energies;

    double energy = 0;
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const bool pinned = sim.sa_dof_is_fixed[i] != 0;
        // The table of the term, row by row.
        bool full, hessian;
        // Pinned vertices keep the whole term under the quasi-static switch. For a free vertex
        // under that switch, mode 2 keeps the term, mode 0 drops it, and modes 1 and 7 keep just
        // the Hessian diagonal.
        if (!quasi_static || pinned || mode == 2) {
            full = hessian = true;
        } else if (mode == 0) {
            full = hessian = false;
        } else {
            full = false;
            hessian = true;
        }
        // The scale and h are widened first, so the products of the reference are formed in
        // double.
        const double s = double(sim.soft_inertia.inertia_scale[i]) * sim.soft_inertia.mass[i] / (double(h) * h);
        const float3 d = sim.sa_q[i] - sim.sa_q_tilde[i];
        if (full) energy += 0.5 * s * (double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
        for (int r = 0; r < 3; ++r) {
            const double g = full ? s * d[r] : 0.0;
            // The tolerance scales with the expected value: where the table asks for zero it is
            // zero too, and the result must be exactly 0.
            EXPECT_NEAR(sim.soft_inertia.gradients[i][r], g, 1e-5 * std::abs(g));
            EXPECT_NEAR(dev_g[i][r], sim.soft_inertia.gradients[i][r], 1e-6 * std::abs(g));
            for (int c = 0; c < 3; ++c) {
                const double H = hessian && r == c ? s : 0.0;
                // Blocks are indexed by column first, then row. Off the diagonal H is 0, so the
                // match there must be exact.
                EXPECT_NEAR(sim.soft_inertia.hessians[i][c][r], H, 1e-5 * H);
                EXPECT_NEAR(dev_H[i][c][r], sim.soft_inertia.hessians[i][c][r], 1e-6 * H);
            }
        }
        if (i == 1) EXPECT_TRUE(all(sim.soft_inertia.gradients[i] == float3{}));
    }
    // Pinned vertices contribute in each mode, so the energy is above zero even when free vertices
    // drop out, and a relative tolerance works.
    EXPECT_NEAR(E[0], energy, 1e-5 * energy);
    EXPECT_EQ(run.term_entry, double(E[0]));
    for (uint32_t k = 1; k < 8; ++k) EXPECT_EQ(E[k], 0.0f) << "slot " << k;
}

INSTANTIATE_TEST_SUITE_P(AllSwitches, SoftInertia,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Values(0u, 1u, 2u, 7u)));

TEST_F(SoftInertia, SubstepsScaleByTheirSquare) {
    // The CPU twin reads the host record only; the views are not used.
    SoftInertiaEnergy term({}, {}, sa_energy.view());
    term.host_evaluate(sim, mesh);
    // Copies, because the second evaluation writes into the same arrays.
    const auto g1 = sim.soft_inertia.gradients;
    const auto H1 = sim.soft_inertia.hessians;
    // Going from one substep to two halves h, so 1 / h^2 and with it s grow fourfold. The same
    // term object must pick up the new h at its next evaluation.
    params->num_substep = 2;
    term.host_evaluate(sim, mesh);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(tavra::length(sim.soft_inertia.gradients[i] - 4.0f * g1[i]), 0.0f, 1e-5f * tavra::length(g1[i]) * 4);
        EXPECT_NEAR(sim.soft_inertia.hessians[i][0][0], 4.0f * H1[i][0][0], 1e-5f * H1[i][0][0] * 4);
    }
}

TEST_F(SoftInertia, EmptyBlockWritesNothing) {
    // The CPU twin reads the host record only; the views are not used.
    SoftInertiaEnergy term({}, {}, sa_energy.view());
    // The count comes from num_verts_soft, not from the array lengths: the arrays still hold 300
    // entries, which must keep the zeros of SetUp.
    sim.num_verts_soft = 0;
    term.host_evaluate(sim, mesh);
    for (const float3& g : sim.soft_inertia.gradients) ASSERT_TRUE(all(g == float3{}));
}

// Each array a pass indexes is checked against its count before the pass: one
// array at a time holds n - 1 entries, and each pass that reads it stops,
// naming it. The energy pass writes no gradients or Hessian blocks.
TEST_F(SoftInertia, PassesCheckEveryArrayTheyIndex) {
    const float h = params->get_substep_dt();
    // name is the wording expected in the message of the device passes; energy_reads tells whether
    // the energy pass must stop as well.
    struct Case {
        const char* name;
        bool energy_reads;
        std::function<void(SimulationData<std::vector>&)> cut;
    };
    const Case cases[] = {
        {"sa_q_tilde", true, [](auto& s) { s.sa_q_tilde.pop_back(); }},
        {"sa_dof_is_fixed", true, [](auto& s) { s.sa_dof_is_fixed.pop_back(); }},
        {"the masses", true, [](auto& s) { s.soft_inertia.mass.pop_back(); }},
        {"the inertia scales", true, [](auto& s) { s.soft_inertia.inertia_scale.pop_back(); }},
        {"the gradients", false, [](auto& s) { s.soft_inertia.gradients.pop_back(); }},
        {"the Hessian blocks", false, [](auto& s) { s.soft_inertia.hessians.pop_back(); }},
        {"the positions", true, [](auto& s) { s.sa_q.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so that one array is short and the others keep their 300 entries.
        SimulationData<std::vector> cut = sim;
        c.cut(cut);
        const Buffer<float3> q_tilde = upload(cut.sa_q_tilde), q = upload(cut.sa_q);
        const Buffer<uint32_t> fixed = upload(cut.sa_dof_is_fixed);
        SoftInertiaEnergy term(q_tilde.view(), fixed.view(), sa_energy.view());
        term.compile(compiler);
        auto block = mirror(cut.soft_inertia);
        const std::string message = fmt::format("SoftInertiaEnergy dispatched over 300 elements, {} holds 299", c.name);
        // A death test runs its statement in a child process, so this process carries on with the
        // next check.
        EXPECT_DEATH(term.device_evaluate(stream, block, q, h, n), message);
        if (c.energy_reads)
            EXPECT_DEATH(term.device_compute_energy(stream, block, q, h, n), message);
        else
            term.device_compute_energy(stream, block, q, h, n);
        // The twin calls the positions sa_q; the other names are the same on both paths.
        const std::string host_message =
            c.name == std::string("the positions") ? "SoftInertiaEnergy dispatched over 300 elements, sa_q holds 299"
                                                   : message;
        EXPECT_DEATH(term.host_evaluate(cut, mesh), host_message);
    }
    const Buffer<float3> q_tilde = upload(sim.sa_q_tilde), q = upload(sim.sa_q);
    const Buffer<uint32_t> fixed = upload(sim.sa_dof_is_fixed);
    // The arrays are complete again but the energy view is empty, so the missing slot is what
    // stops the pass.
    SoftInertiaEnergy term(q_tilde.view(), fixed.view(), {});
    term.compile(compiler);
    auto block = mirror(sim.soft_inertia);
    EXPECT_DEATH(term.device_compute_energy(stream, block, q, h, n), "SoftInertiaEnergy: sa_energy holds 0 slots");
    stream.synchronize();
}

}  // namespace
}  // namespace qlt

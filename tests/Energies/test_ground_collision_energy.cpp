/*
 * Exercises a ground contact term made of a barrier or penalty plus friction, first as a
 * per-vertex routine and then as the device kernels and CPU twin. The routine is compared with a
 * table of expected outcomes, closed forms and a double-precision reference differentiated
 * numerically. The parameterised fixture then builds soft vertices and affine bodies, and takes
 * the routine, applied vertex by vertex, as the reference for the sums. Both passes add onto
 * existing inertia entries, so starting values are copied or mirrored before an evaluation they
 * are compared with.
 */
#include "Solver/Energies/ground_collision_energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;
using tavra::float2;

// Binary fractions, so that gaps built from them are exact.
constexpr float d_hat = 0.0625f;
constexpr float offset = 0.25f;
constexpr float floor_y = 0.5f;

// Gaps are measured from floor_y + offset = 0.75, so gap = 0.5 * d_hat puts the vertex at y =
// 0.78125. gap belongs to the end position and gap0 to the step start. slide moves only the end
// position, and a y part in it changes the gap too; carried is the slip brought in from the
// previous frame.
GroundVertex vertex_at(float gap, float gap0, float3 slide = {}, float3 carried = {}) {
    const float y = floor_y + offset + gap, y0 = floor_y + offset + gap0;
    return {float3{0.1f, y, -0.2f} + slide, float3{0.1f, y0, -0.2f}, carried, 0.25f, offset, d_hat, 0.4f, false};
}

bool finite(const GroundContactDerivatives& r) {
    bool ok = true;
    for (int c = 0; c < 3; ++c) ok = ok && all(isfinite(r.hessian[c]));
    return ok && all(isfinite(r.gradient));
}

TEST(GroundContactRoutine, AtAndNearTheFloor) {
    // The expected flags follow from two strict comparisons: the barrier acts when the end gap is
    // below d_hat, friction when the start gap is. At exactly d_hat neither acts. infinite_energy
    // is expected for the log barrier (type 1) at an end gap of zero or less; the quadratic
    // penalty (type 0) stays finite there.
    struct Case {
        const char* name;
        float gap, gap0;
        uint32_t type;
        bool barrier, friction, infinite_energy;
    };
    const Case cases[] = {
        {"above d_hat", 2 * d_hat, 2 * d_hat, 1, false, false, false},
        {"at d_hat", d_hat, d_hat, 1, false, false, false},
        {"barrier only", 0.5f * d_hat, d_hat, 1, true, false, false},
        {"friction only", d_hat, 0.5f * d_hat, 1, false, true, false},
        {"both", 0.25f * d_hat, 0.375f * d_hat, 1, true, true, false},
        {"at the offset", 0.0f, 0.375f * d_hat, 1, true, true, true},
        {"below the floor", -d_hat, 0.375f * d_hat, 1, true, true, true},
        {"start below the floor", -d_hat, -d_hat, 1, true, true, true},
        {"penalty below the floor", -d_hat, -d_hat, 0, true, true, false},
    };
    const GroundUniforms u{floor_y, true, 1e8f, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroundUniforms uc = u;
        uc.contact_energy_type = c.type;
        // A slide of 3e-5 gives friction something to act on; with no slip E.y would be zero even
        // in the rows that expect friction.
        const GroundVertex v = vertex_at(c.gap, c.gap0, {3e-5f, 0, 0});
        const float2 E = ground_contact_energy(v, uc);
        const GroundContactDerivatives r = ground_contact_gradient_hessian(v, uc);
        EXPECT_TRUE(finite(r));
        EXPECT_TRUE(r.finite);
        EXPECT_EQ(r.active, c.barrier || c.friction);
        // x of the returned pair is the barrier or penalty energy, y the friction energy; an
        // infinite x also counts as nonzero.
        EXPECT_EQ(E.x != 0.0f, c.barrier);
        EXPECT_EQ(std::isinf(E.x), c.infinite_energy);
        EXPECT_FALSE(std::isnan(E.x) || std::isnan(E.y));
        EXPECT_TRUE(std::isfinite(E.y));
        EXPECT_EQ(E.y != 0.0f, c.friction);
        // Starting inside is flagged for the log barrier alone: the penalty row also starts at
        // -d_hat but expects false.
        EXPECT_EQ(r.start_inside, c.type != 0 && c.gap0 <= 0.0f);
        // The barrier pushes up wherever it acts, even from inside the floor.
        if (c.barrier) EXPECT_LT(r.gradient.y, 0.0f);
        if (!c.barrier && !c.friction) EXPECT_TRUE(all(r.gradient == float3{}));
    }
    // Pinned vertices and a switched-off floor contribute nothing.
    GroundVertex pinned = vertex_at(-d_hat, -d_hat);
    // At this depth the log barrier's energy would be infinite, so the zeros below show that fixed
    // overrides the gap.
    pinned.fixed = true;
    EXPECT_FALSE(ground_contact_gradient_hessian(pinned, {floor_y, true, 1e8f, 1}).active);
    EXPECT_TRUE(all(ground_contact_energy(pinned, {floor_y, true, 1e8f, 1}) == float2{}));
    EXPECT_FALSE(ground_contact_gradient_hessian(vertex_at(0.1f * d_hat, 0.1f * d_hat), {floor_y, false, 1e8f, 1}).active);
    // Quadratic penalty: gradient kappa (d - d_hat) n, Hessian kappa n n^T, energy kappa (d - d_hat)^2 / 2.
    const GroundVertex q = vertex_at(-0.5f * d_hat, 2 * d_hat);
    // kappa = 1e8 * 0.25 = 2.5e7 and d - d_hat = -1.5 * 0.0625 = -0.09375, so the gradient is
    // about -2.34e6 and the energy about 1.10e5. The start gap of 2 * d_hat switches friction off,
    // leaving the penalty alone.
    const float kappa = 1e8f * q.area;
    const auto rq = ground_contact_gradient_hessian(q, {floor_y, true, 1e8f, 0});
    EXPECT_NEAR(rq.gradient.y, kappa * (-1.5f * d_hat), 1e-5f * kappa * d_hat);
    EXPECT_FLOAT_EQ(rq.hessian[1][1], kappa);
    EXPECT_NEAR(ground_contact_energy(q, {floor_y, true, 1e8f, 0}).x, 0.5f * kappa * 2.25f * d_hat * d_hat, 1e-5f * kappa * d_hat * d_hat);
}

// Independent double-precision energy of one vertex as a function of its
// position (step start fixed): kappa b(d) + lambda(d0) mu f0(|u|).
double reference_energy(const GroundVertex& v, const double x[3], uint32_t type) {
    const double kappa = 1e8 * double(v.area), dh = v.d_hat;
    // d follows the trial position while d0 comes from the fixed step start, so lambda below is a
    // constant under differentiation and friction adds no normal force.
    const double d = x[1] - floor_y - double(v.contact_offset), d0 = double(v.x0.y) - floor_y - double(v.contact_offset);
    double E = 0;
    if (d < dh) E += type == 0 ? 0.5 * kappa * (d - dh) * (d - dh) : -kappa * (d - dh) * (d - dh) * std::log(d / dh);
    if (d0 < dh) {
        // lambda is minus the derivative of the barrier or penalty at the start gap. For the log
        // form at d0 = dh / 2 the bracket is 2 ln 0.5 - 2 + 1 = -2.386, giving lambda = 1.193 *
        // kappa * dh, a positive push.
        const double lambda = type == 0 ? -kappa * (d0 - dh) : -kappa * (dh - d0) * (2 * std::log(d0 / dh) - dh / d0 + 1);
        const double ux = x[0] - v.x0.x + v.slip.x, uz = x[2] - v.x0.z + v.slip.z;
        const double s = std::sqrt(ux * ux + uz * uz), e = 1e-4;
        // The two branches meet at s = e in value (2e/3) and slope (1), so the potential stays
        // smooth where sticking turns into sliding.
        E += lambda * v.friction_mu * (s < e ? s * s / e - s * s * s / (3 * e * e) : s - e / 3);
    }
    return E;
}

TEST(GroundContactRoutine, DerivativesMatchFiniteDifferences) {
    struct Case {
        float gap, gap0;
        float3 slide, carried;
        uint32_t type;
    };
    // Slip lengths against the 1e-4 threshold: the first row has 5e-5 and sticks, the second about
    // 3.2e-3 and slides, the third about 6.3e-5 under the penalty. In the last row slide plus
    // carried is (-4e-5, 0, 5e-5), so ignoring the carried part would even flip the sign of the x
    // force.
    const Case cases[] = {{0.3f * d_hat, 0.5f * d_hat, {3e-5f, 0, 4e-5f}, {}, 1},
                          {0.7f * d_hat, 0.2f * d_hat, {3e-3f, 0, -1e-3f}, {}, 1},
                          {0.4f * d_hat, 0.6f * d_hat, {-6e-5f, 0, 2e-5f}, {}, 0},
                          {0.3f * d_hat, 0.5f * d_hat, {1e-5f, 0, 2e-5f}, {-5e-5f, 0, 3e-5f}, 1}};
    for (const Case& c : cases) {
        const GroundVertex v = vertex_at(c.gap, c.gap0, c.slide, c.carried);
        const GroundUniforms u{floor_y, true, 1e8f, c.type};
        const auto r = ground_contact_gradient_hessian(v, u);
        // Sliding, the Hessian adds (1 - eps/s)/s times the friction force
        // along the slip, where the potential is linear (friction_kernel.h).
        const float3 slip = v.x - v.x0 + v.slip;
        const double s = std::hypot(double(slip.x), double(slip.z));
        const double force = std::hypot(double(r.gradient.x), double(r.gradient.z));
        // Below the threshold nothing is added. In the sliding row s is about 3.16e-3, so the
        // factor (1 - 1e-4 / s) / s is about 306.
        const double along = s > ground_friction_eps ? force * (1.0 - ground_friction_eps / s) / s : 0.0;
        const double tau[3] = {s > 0.0 ? slip.x / s : 0.0, 0.0, s > 0.0 ? slip.z / s : 0.0};
        const double x[3] = {v.x.x, v.x.y, v.x.z};
        // The step is a thousandth of the friction threshold. Floats near 0.78 are spaced 6e-8
        // apart and could not hold it accurately, which is why the reference takes double
        // coordinates.
        const double h = 1e-7;
        for (int i = 0; i < 3; ++i) {
            double xp[3] = {x[0], x[1], x[2]}, xm[3] = {x[0], x[1], x[2]};
            xp[i] += h;
            xm[i] -= h;
            const double fd = (reference_energy(v, xp, c.type) - reference_energy(v, xm, c.type)) / (2 * h);
            // Float evaluation: 1e-4 relative to the largest force component.
            EXPECT_NEAR(r.gradient[i], fd, 1e-4 * (std::abs(fd) + std::abs(r.gradient.y))) << "component " << i;
            for (int j = 0; j < 3; ++j) {
                double pp[3] = {x[0], x[1], x[2]}, pm[3] = {x[0], x[1], x[2]}, mp[3] = {x[0], x[1], x[2]},
                       mm[3] = {x[0], x[1], x[2]};
                // Four-point mixed difference. For i == j the two mixed points fall back on x and
                // the others lie at x + 2h and x - 2h, so the same formula becomes the ordinary
                // second difference with step 2h.
                pp[i] += h, pp[j] += h, pm[i] += h, pm[j] -= h, mp[i] -= h, mp[j] += h, mm[i] -= h, mm[j] -= h;
                const double fd2 = (reference_energy(v, pp, c.type) - reference_energy(v, pm, c.type) -
                                    reference_energy(v, mp, c.type) + reference_energy(v, mm, c.type)) /
                                       (4 * h * h) +
                                   along * tau[i] * tau[j];
                // Second differences at h = 1e-7: ~1e-3 of the largest entry.
                const double scale = std::abs(r.hessian[1][1]) + std::abs(r.hessian[0][0]) + std::abs(r.hessian[2][2]);
                // The matrix is indexed column first, hence [j][i] for row i, column j. The
                // tolerance scales with the diagonal because entries that vanish, such as y
                // against x, have no scale of their own.
                EXPECT_NEAR(r.hessian[j][i], fd2, 2e-3 * scale) << "row " << i << " column " << j;
            }
        }
    }
}

// A vertex that ends the frame in the barrier's reach carries its tangential
// slip (carried in plus this frame's) into the next, cut to the sliding
// threshold; one that ends it out of reach, or has no friction, carries
// nothing.
TEST(GroundContactRoutine, VerticesInReachCarryTheirSlip) {
    struct Case {
        const char* name;
        float gap, gap0, mu;
        bool fixed;
        float3 slide, carried_in, carried_out;
    };
    // Stuck: 2e-5 + 3e-5 = 5e-5 in x and -1e-5 + 2e-5 = 1e-5 in z, with the vertical part dropped.
    // Slid: 8e-5 + 3e-5 = 1.1e-4 is cut to 1e-4. Landed starts out of reach and lifted off ends
    // there, so the end gap decides, not the start gap that friction uses.
    const Case cases[] = {
        {"stuck", 0.5f * d_hat, 0.5f * d_hat, 0.4f, false, {2e-5f, 1e-4f, -1e-5f}, {3e-5f, 0, 2e-5f}, {5e-5f, 0, 1e-5f}},
        {"slid", 0.5f * d_hat, 0.5f * d_hat, 0.4f, false, {8e-5f, 0, 0}, {3e-5f, 0, 0}, {1e-4f, 0, 0}},
        {"landed", 0.5f * d_hat, 1.5f * d_hat, 0.4f, false, {2e-5f, 0, 0}, {}, {2e-5f, 0, 0}},
        {"lifted off", 1.5f * d_hat, 0.5f * d_hat, 0.4f, false, {2e-5f, 0, 0}, {3e-5f, 0, 0}, {}},
        {"frictionless", 0.5f * d_hat, 0.5f * d_hat, 0.0f, false, {2e-5f, 0, 0}, {}, {}},
        {"pinned", 0.5f * d_hat, 0.5f * d_hat, 0.4f, true, {2e-5f, 0, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroundVertex v = vertex_at(c.gap, c.gap0, c.slide, c.carried_in);
        v.friction_mu = c.mu;
        v.fixed = c.fixed;
        const float3 out = ground_slip_to_carry(v, {floor_y, true, 1e8f, 1});
        // The slides were added in float to 0.1 and -0.2, where neighbouring values lie 7.5e-9 and
        // 1.5e-8 apart. Rounding can therefore shift a component by up to about 7.5e-9, just
        // inside the tolerance.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.carried_out[k], 1e-8f) << "component " << k;
    }
    EXPECT_TRUE(all(ground_slip_to_carry(vertex_at(0.5f * d_hat, 0.5f * d_hat, {2e-5f, 0, 0}), {floor_y, false, 1e8f, 1}) ==
                    float3{}));
}

// S soft vertices, then bodies of 120, 1 and 600 vertices; the inertia blocks
// start with arbitrary values, onto which the term adds.
class GroundCollision : public DeviceFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t S = 300;
    static constexpr std::array<uint32_t, 3> body_sizes{120, 1, 600};  // the last spans three CPU chunks
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;

    void SetUp() override {
        DeviceFixture::SetUp();
        params->floor = float3{5.0f, floor_y, -3.0f};
        params->contact_energy_type = GetParam();
        sim.num_verts_soft = S;
        // Appends one entry to each per-vertex array so that they stay equally long and one index
        // addresses them all; the index is taken before the first push.
        auto add_vertex = [&](VertexToDofMap map, float3 rest) {
            const uint32_t v = uint32_t(sim.sa_x.size());
            // Both gaps run from 0.05 to 1.6 d_hat: positive, so the log barrier stays finite, and
            // on either side of the reach, so active and inactive vertices mix.
            const float gap0 = uniform(0.05f, 1.6f) * d_hat, gap = uniform(0.05f, 1.6f) * d_hat;
            const float3 x0{uniform(-1, 1), floor_y + offset + gap0, uniform(-1, 1)};
            sim.sa_x_step_start.push_back(x0);
            sim.sa_ground_slip.push_back(float3{uniform(-5e-5f, 5e-5f), 0, uniform(-5e-5f, 5e-5f)});
            // Slides of up to 1e-4 per axis plus carried slips of up to 5e-5 land on both sides of
            // the 1e-4 sliding threshold.
            sim.sa_x.push_back(float3{x0.x, floor_y + offset + gap, x0.z} + float3{uniform(-1e-4f, 1e-4f), 0, uniform(-1e-4f, 1e-4f)});
            sim.sa_vert_contact_offset.push_back(offset);
            sim.sa_vert_d_hat.push_back(d_hat);
            sim.sa_vert_friction_mu.push_back(uniform(0.1f, 0.5f));
            sim.sa_vert_template.push_back(rest);
            sim.sa_vert_to_dof.push_back(map);
            mesh.sa_vert_area.push_back(uniform(1e-4f, 1e-3f));
            // Pins vertices 3, 20, 37 and so on, so pinned ones occur among soft and body vertices
            // alike.
            mesh.sa_is_fixed.push_back(v % 17 == 3 ? 1u : 0u);
        };
        auto& soft = sim.soft_inertia;
        for (uint32_t v = 0; v < S; ++v) {
            add_vertex(VertexToDofMap::make_soft(v), float3{});
            soft.elements.push_back(v);
            soft.mass.push_back(1.0f);
            soft.inertia_scale.push_back(1.0f);
            soft.gradients.push_back(random_float3(-1, 1));
            soft.hessians.push_back(tavra::make_float3x3(uniform(1, 2)));
        }
        soft.triplet_slots = {0};
        soft.dof_elements_packed = {0};
        auto& affine = sim.affine_inertia;
        for (uint32_t b = 0; b < body_sizes.size(); ++b) {
            // Bodies take four DOFs each after the soft ones: 300 to 303, 304 to 307 and 308 to
            // 311. Each also owns 4 gradients and 16 Hessian blocks, so body b starts at entries
            // 4b and 16b.
            const uint32_t d = S + 4 * b;
            // The first vertex of a body rests at the origin; for body 1 it is the sole vertex,
            // which the exact check on its untouched entries relies on.
            for (uint32_t k = 0; k < body_sizes[b]; ++k)
                add_vertex(VertexToDofMap::make_affine(d), k == 0 ? float3{} : random_float3(-1, 1));
            affine.elements.push_back({d, d + 1, d + 2, d + 3});
            affine.inertia_scale.push_back(1.0f);
            affine.mass_matrix.push_back(tavra::float4x4::diagonal(1.0f));
            for (int k = 0; k < 4; ++k) affine.gradients.push_back(random_float3(-1, 1));
            for (int k = 0; k < 16; ++k) affine.hessians.push_back(tavra::make_float3x3(uniform(1, 2)));
        }
        affine.triplet_slots.assign(12 * body_sizes.size(), 0u);
        affine.dof_elements_packed = {0};
        sim.num_verts_rigid = uint32_t(sim.sa_x.size()) - S;
    }

    // Holds the buffers themselves; make_term gives the term views of them, so this struct has to
    // outlive the term's dispatches.
    struct DeviceViews {
        Buffer<float> area, offset, d_hat, mu;
        Buffer<uint32_t> fixed;
        Buffer<float3> x, x0, slip, rest;
        Buffer<VertexToDofMap> to_dof;
    };
    DeviceViews upload_vertices() {
        // The order is that of the struct's members, not of the make_term arguments. Several
        // arrays share an element type, so a swap among them would compile and show up only in the
        // results.
        return {upload(mesh.sa_vert_area), upload(sim.sa_vert_contact_offset), upload(sim.sa_vert_d_hat),
                upload(sim.sa_vert_friction_mu), upload(mesh.sa_is_fixed),     upload(sim.sa_x),
                upload(sim.sa_x_step_start),     upload(sim.sa_ground_slip),   upload(sim.sa_vert_template),
                upload(sim.sa_vert_to_dof)};
    }
    GroundCollisionEnergy make_term(const DeviceViews& d) {
        return GroundCollisionEnergy(d.area.view(), d.fixed.view(), d.offset.view(), d.d_hat.view(), d.mu.view(),
                                     d.x0.view(), d.slip.view(), d.x.view(), d.rest.view(), d.to_dof.view(),
                                     sa_energy.view());
    }
    GroundUniforms uniforms() const { return {floor_y, true, params->stiffness_collision, params->contact_energy_type}; }
    GroundVertex host_vertex(uint32_t v) const {
        return gather_ground_vertex(mesh.sa_vert_area, mesh.sa_is_fixed, sim.sa_vert_contact_offset, sim.sa_vert_d_hat,
                                    sim.sa_vert_friction_mu, sim.sa_x, sim.sa_x_step_start, sim.sa_ground_slip, v);
    }
};

TEST_P(GroundCollision, KernelsTwinAndEnergyAgree) {
    const DeviceViews d = upload_vertices();
    GroundCollisionEnergy term = make_term(d);
    term.compile(compiler);
    // Mirrored before the CPU twin runs, so both sides add onto the same starting inertia entries.
    auto soft = mirror(sim.soft_inertia);
    auto affine = mirror(sim.affine_inertia);
    const uint32_t R = sim.num_verts_rigid, V = S + R;
    const float f = params->floor.y, k = params->stiffness_collision;
    const uint32_t type = params->contact_energy_type;
    clear_energies();
    // The overload is picked by the second argument: positions accumulate energies, while a soft
    // or affine block receives gradients and Hessian blocks. The affine call also takes S, the
    // index of its first vertex.
    term.device_compute_energy(stream, d.x, f, true, k, type, V);
    term.device_compute_energy(stream, soft, f, true, k, type, S);
    term.device_compute_energy(stream, affine, f, true, k, S, type, R);
    const auto dev_soft_g = download(soft.gradients);
    const auto dev_soft_H = download(soft.hessians);
    const auto dev_affine_g = download(affine.gradients);
    const auto dev_affine_H = download(affine.hessians);
    const auto E = energies();
    // host_evaluate adds in place, so the starting values are kept to rebuild the expected sums.
    const auto soft_g0 = sim.soft_inertia.gradients;
    const auto affine_g0 = sim.affine_inertia.gradients;
    const auto affine_H0 = sim.affine_inertia.hessians;
    term.host_evaluate(sim, mesh);

    // Energies: every vertex once, whatever V mod 256.
    double barrier = 0, friction = 0;
    for (uint32_t v = 0; v < V; ++v) {
        const float2 e = ground_contact_energy(host_vertex(v), uniforms());
        barrier += e.x;
        friction += e.y;
    }
    EXPECT_GT(barrier, 0.0);
    EXPECT_GT(friction, 0.0);
    EXPECT_NEAR(E[1], barrier, 1e-5 * barrier);
    EXPECT_NEAR(E[7], friction, 1e-5 * friction);
    // Slot 1 alone is returned: the friction energy in slot 7 stays out of this value.
    EXPECT_EQ(term.host_evaluate(E), double(E[1]));

    // Soft pass: inertia entry plus the vertex's own floor terms.
    for (uint32_t v = 0; v < S; ++v) {
        const auto r = ground_contact_gradient_hessian(host_vertex(v), uniforms());
        const float3 expected = r.active ? soft_g0[v] + r.gradient : soft_g0[v];
        const float tol = 1e-6f * (1 + tavra::length(expected));
        EXPECT_NEAR(tavra::length(sim.soft_inertia.gradients[v] - expected), 0.0f, tol) << v;
        EXPECT_NEAR(tavra::length(dev_soft_g[v] - expected), 0.0f, tol) << v;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(tavra::length(dev_soft_H[v][c] - sim.soft_inertia.hessians[v][c]), 0.0f,
                        1e-6f * (1 + tavra::length(sim.soft_inertia.hessians[v][c])));
    }
    // Affine pass: summed through the weights (1, r) against an independent
    // double accumulation, and device atomics against the CPU sums.
    uint32_t v = S;
    for (uint32_t b = 0; b < body_sizes.size(); ++b) {
        std::array<std::array<double, 3>, 4> g{};
        double gscale = 0, hscale = 0;  // sums of magnitudes: the float rounding scale of the sums
        // v runs on across bodies, starting from S, because the body vertices were appended body
        // by body. It advances in the loop header, so skipping an inactive vertex keeps it in
        // step.
        for (uint32_t n = 0; n < body_sizes[b]; ++n, ++v) {
            const auto r = ground_contact_gradient_hessian(host_vertex(v), uniforms());
            if (!r.active) continue;
            const float3 rest = sim.sa_vert_template[v];
            const double w[4] = {1, rest.x, rest.y, rest.z};
            for (int k2 = 0; k2 < 4; ++k2)
                for (int c = 0; c < 3; ++c) g[k2][c] += w[k2] * r.gradient[c];
            gscale += tavra::length(r.gradient);
            for (int c = 0; c < 3; ++c) hscale += tavra::length(r.hessian[c]);
        }
        for (int k2 = 0; k2 < 4; ++k2) {
            const uint32_t e = 4 * b + k2;
            for (int c = 0; c < 3; ++c) {
                const double expected = affine_g0[e][c] + g[k2][c];
                // Contributions can cancel, so the allowance follows the summed magnitudes and not
                // the possibly small result.
                EXPECT_NEAR(sim.affine_inertia.gradients[e][c], expected, 1e-5 * (1 + gscale)) << "body " << b;
                EXPECT_NEAR(dev_affine_g[e][c], sim.affine_inertia.gradients[e][c], 1e-5 * (1 + gscale));
            }
        }
        for (uint32_t e = 16 * b; e < 16 * b + 16; ++e)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    EXPECT_NEAR(dev_affine_H[e][c][r], sim.affine_inertia.hessians[e][c][r], 1e-5 * (1 + hscale));
    }
    // Body 1 has one vertex at r = 0: only its translation entries change.
    for (uint32_t k2 = 1; k2 < 4; ++k2) EXPECT_TRUE(same_bits(sim.affine_inertia.gradients[4 + k2], affine_g0[4 + k2]));
    // Block 16 is body 1's translation against itself and may change; the other 15 are weighted by
    // a zero component of r and keep their bits.
    for (uint32_t e = 1; e < 16; ++e) EXPECT_TRUE(same_bits(sim.affine_inertia.hessians[16 + e], affine_H0[16 + e]));

    // The carried slips, kernel and twin; some vertices stick, some slide.
    std::vector<float3> expected(V);
    uint32_t carried = 0;
    // Computed before either carry call, since host_carry_slip overwrites the sa_ground_slip that
    // host_vertex reads.
    for (uint32_t w = 0; w < V; ++w) {
        expected[w] = ground_slip_to_carry(host_vertex(w), uniforms());
        carried += !all(expected[w] == float3{});
    }
    EXPECT_GT(carried, V / 10);
    EXPECT_LT(carried, V);
    // No positions are passed: the kernel uses those bound at construction, and its results land
    // in d.slip.
    term.device_carry_slip(stream, f, true, k, type, V);
    term.host_carry_slip(sim, mesh);
    const auto dev_slip = download(d.slip);
    for (uint32_t w = 0; w < V; ++w) {
        EXPECT_TRUE(same_bits(sim.sa_ground_slip[w], expected[w])) << w;
        EXPECT_TRUE(same_bits(dev_slip[w], expected[w])) << w;
    }
}

TEST_P(GroundCollision, CpuTwinIsDeterministicOverThreadCounts) {
    const auto soft0 = sim.soft_inertia;
    const auto affine0 = sim.affine_inertia;
    // The device views stay empty because the CPU twin works on sim and mesh.
    GroundCollisionEnergy term({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, sa_energy.view());
    std::vector<std::vector<float3>> gradients;
    std::vector<std::vector<float3x3>> hessians;
    for (size_t tasks : {size_t(1), size_t(2), size_t(3), tavra::fiber::hardware_concurrency()}) {
        tavra::fiber::TaskLimit limit{tasks};
        // Each run starts from the saved blocks; without the reset the contributions of earlier
        // runs would pile up.
        sim.soft_inertia = soft0;
        sim.affine_inertia = affine0;
        term.host_evaluate(sim, mesh);
        gradients.push_back(sim.affine_inertia.gradients);
        hessians.push_back(sim.affine_inertia.hessians);
    }
    // Float addition is not associative, so identical bytes require a summation order that does
    // not depend on the number of tasks.
    for (size_t t = 1; t < gradients.size(); ++t) {
        EXPECT_EQ(std::memcmp(gradients[t].data(), gradients[0].data(), gradients[0].size() * sizeof(float3)), 0);
        EXPECT_EQ(std::memcmp(hessians[t].data(), hessians[0].data(), hessians[0].size() * sizeof(float3x3)), 0);
    }
}

TEST_P(GroundCollision, FloorOffChangesNothing) {
    params->use_floor = false;
    const auto soft0 = sim.soft_inertia.gradients;
    GroundCollisionEnergy term({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, sa_energy.view());
    term.host_evaluate(sim, mesh);
    for (uint32_t v = 0; v < S; ++v) ASSERT_TRUE(same_bits(sim.soft_inertia.gradients[v], soft0[v]));
}

TEST_P(GroundCollision, StartInsideTheFloorStaysFiniteAndIsReported) {
    // Vertex 0 and the first body vertex start below the floor plus offset.
    for (uint32_t v : {0u, S}) {
        // With the contact surface at 0.75, the start height 0.46875 gives a gap of -0.28125 and
        // the end height 0.5 a gap of -0.25, so the vertex is inside throughout the step.
        sim.sa_x_step_start[v].y = floor_y - 0.5f * d_hat;
        sim.sa_x[v].y = floor_y;
        mesh.sa_is_fixed[v] = 0;
    }
    const DeviceViews d = upload_vertices();
    GroundCollisionEnergy term = make_term(d);
    term.compile(compiler);
    auto soft = mirror(sim.soft_inertia);
    auto affine = mirror(sim.affine_inertia);
    const uint32_t type = params->contact_energy_type;
    (void)compiler.device.take_report_count(ground_start_inside_report);
    term.device_compute_energy(stream, soft, floor_y, true, params->stiffness_collision, type, S);
    term.device_compute_energy(stream, affine, floor_y, true, params->stiffness_collision, S, type,
                               sim.num_verts_rigid);
    // The count is read only after the stream has finished. Each pass meets one vertex that starts
    // inside, which makes two reports with the log barrier and none with the penalty.
    stream.synchronize();
    EXPECT_EQ(compiler.device.take_report_count(ground_start_inside_report), type == 0 ? 0u : 2u);
    term.host_evaluate(sim, mesh);
    std::vector<float3> dev_soft_g = download(soft.gradients);
    for (const std::vector<float3>* g : {&sim.soft_inertia.gradients, &sim.affine_inertia.gradients, &dev_soft_g})
        for (const float3& x : *g) ASSERT_TRUE(all(isfinite(x)));
    for (const auto* H : {&sim.soft_inertia.hessians, &sim.affine_inertia.hessians})
        for (const float3x3& m : *H)
            for (int c = 0; c < 3; ++c) ASSERT_TRUE(all(isfinite(m[c])));
    EXPECT_LT(sim.soft_inertia.gradients[0].y, 0.0f);  // pushed up
    // Such a state has infinite barrier energy under the log barrier: a line search rejects it.
    clear_energies();
    term.device_compute_energy(stream, d.x, floor_y, true, params->stiffness_collision, type, S);
    EXPECT_EQ(std::isinf(energies()[1]), type != 0);
}

// A script can drive a term out of range (a vertex sent far away): the CPU twin adds nothing for it and raises the step's
// error naming the vertex and its DOF.
TEST_P(GroundCollision, NonFiniteContributionOnTheCpuIsRaisedWithItsVertex) {
    mesh.sa_is_fixed[5] = 0;
    // Half of d_hat at both ends puts vertex 5 in reach of barrier and friction, so either bad
    // input is actually used.
    sim.sa_x_step_start[5].y = sim.sa_x[5].y = floor_y + offset + 0.5f * d_hat;
    GroundCollisionEnergy term({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, sa_energy.view());
    // A NaN slide reaches the friction, an infinite area the barrier.
    auto nan_slide = sim;
    // x enters through the slip alone; the gap depends on y and stays valid.
    nan_slide.sa_x[5].x = std::numeric_limits<float>::quiet_NaN();
    auto infinite_area = mesh;
    infinite_area.sa_vert_area[5] = std::numeric_limits<float>::infinity();
    for (auto [state, geometry] : {std::pair{&nan_slide, &mesh}, std::pair{&sim, &infinite_area}}) {
        try {
            term.host_evaluate(*state, *geometry);
            ADD_FAILURE() << "no error";
        } catch (const NonFiniteValueError& e) {
            EXPECT_STREQ(e.what(), "The ground contact of vertex 5 is not finite.");
            EXPECT_EQ(e.dof, state->sa_vert_to_dof[5].dof_index());
        }
    }
}

using GroundCollisionDeathTest = GroundCollision;
// Each array a dispatch indexes is checked against its count before the
// dispatch: one array at a time holds S - 1 entries, and each dispatch that
// reads it stops, naming it; the others still run.
TEST_P(GroundCollisionDeathTest, DispatchesCheckEveryArrayTheyIndex) {
    const uint32_t R = sim.num_verts_rigid, V = S + R;
    const float f = floor_y, k = params->stiffness_collision;
    const uint32_t type = GetParam();
    // Replaces a buffer by one of S - 1 = 299 entries, too short for the S = 300 soft vertices and
    // so for V too.
    const auto cut = [&]<typename T>(Buffer<T>& b) { b = device.create_buffer<T>(S - 1); };
    // Bit i stands for dispatches[i] below, which is how c.readers & (1 << i) selects the expected
    // failures.
    enum : int { Energy = 1, Soft = 2, Affine = 4, Gathered = Energy | Soft | Affine };
    struct Case {
        const char* name;
        int readers;
        std::function<void(DeviceViews&)> shorten;
    };
    // The energy dispatch takes its positions as an argument, so a short sa_x view does not stop
    // it; the template and DOF map are read by the affine pass alone.
    const Case cases[] = {
        {"sa_vert_area", Gathered, [&](DeviceViews& d) { cut(d.area); }},
        {"sa_is_fixed", Gathered, [&](DeviceViews& d) { cut(d.fixed); }},
        {"sa_vert_contact_offset", Gathered, [&](DeviceViews& d) { cut(d.offset); }},
        {"sa_vert_d_hat", Gathered, [&](DeviceViews& d) { cut(d.d_hat); }},
        {"sa_vert_friction_mu", Gathered, [&](DeviceViews& d) { cut(d.mu); }},
        {"sa_x_step_start", Gathered, [&](DeviceViews& d) { cut(d.x0); }},
        {"sa_x", Soft | Affine, [&](DeviceViews& d) { cut(d.x); }},
        {"sa_vert_template", Affine, [&](DeviceViews& d) { cut(d.rest); }},
        {"sa_vert_to_dof", Affine, [&](DeviceViews& d) { cut(d.to_dof); }},
    };
    const Buffer<float3> positions = upload(sim.sa_x);
    auto soft = mirror(sim.soft_inertia);
    auto affine = mirror(sim.affine_inertia);
    const auto message = [](uint32_t count, const std::string& name, size_t size) {
        return fmt::format("GroundCollisionEnergy: {} vertices dispatched, {} holds {}", count, name, size);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceViews d = upload_vertices();
        // Cut before make_term, which takes the views whose sizes are checked.
        c.shorten(d);
        GroundCollisionEnergy term = make_term(d);
        term.compile(compiler);
        const std::function<void()> dispatches[] = {
            [&] { term.device_compute_energy(stream, positions, f, true, k, type, V); },
            [&] { term.device_compute_energy(stream, soft, f, true, k, type, S); },
            [&] { term.device_compute_energy(stream, affine, f, true, k, S, type, R); },
        };
        // The affine count is V, not R: that dispatch starts at vertex S and reaches index V - 1.
        const uint32_t counts[] = {V, S, V};
        // EXPECT_DEATH runs its statement in a child process, so the parent's stream is unaffected
        // and goes on to the remaining dispatches.
        for (int i = 0; i < 3; ++i) {
            if (c.readers & (1 << i))
                EXPECT_DEATH(dispatches[i](), message(counts[i], c.name, S - 1)) << i;
            else
                dispatches[i]();
        }
        // Waits for the dispatches that did run before this round's buffers go out of scope.
        stream.synchronize();
    }

    const DeviceViews d = upload_vertices();
    GroundCollisionEnergy term = make_term(d);
    term.compile(compiler);
    const Buffer<float3> short_positions = device.create_buffer<float3>(S - 1);
    EXPECT_DEATH(term.device_compute_energy(stream, short_positions, f, true, k, type, V),
                 message(V, "the positions", S - 1));
    auto short_soft = mirror(sim.soft_inertia);
    cut(short_soft.gradients);
    EXPECT_DEATH(term.device_compute_energy(stream, short_soft, f, true, k, type, S),
                 message(S, "the soft-inertia gradients", S - 1));
    // A fresh mirror restores the full-length gradients, leaving the Hessian blocks as the single
    // short array.
    short_soft = mirror(sim.soft_inertia);
    cut(short_soft.hessians);
    EXPECT_DEATH(term.device_compute_energy(stream, short_soft, f, true, k, type, S),
                 message(S, "the soft-inertia Hessian blocks", S - 1));
    auto short_affine = mirror(sim.affine_inertia);
    // Three bodies need 16 * 3 = 48 blocks, so 47 is one short while the 12 gradients stay
    // complete.
    short_affine.hessians = device.create_buffer<float3x3>(16 * 3 - 1);
    EXPECT_DEATH(term.device_compute_energy(stream, short_affine, f, true, k, S, type, R),
                 "GroundCollisionEnergy: 3 affine bodies, their block holds 12 gradients and 47 Hessian blocks");
    // The CPU twin checks the same blocks.
    auto cut_sim = sim;
    cut_sim.soft_inertia.hessians.pop_back();
    EXPECT_DEATH(term.host_evaluate(cut_sim, mesh), message(S, "the soft-inertia Hessian blocks", S - 1));
    cut_sim = sim;
    cut_sim.affine_inertia.gradients.pop_back();
    EXPECT_DEATH(term.host_evaluate(cut_sim, mesh),
                 "GroundCollisionEnergy: 3 affine bodies, their block holds 11 gradients and 48 Hessian blocks");
    const Buffer<float> two_slots = device.create_buffer<float>(2);
    GroundCollisionEnergy few_slots(d.area.view(), d.fixed.view(), d.offset.view(), d.d_hat.view(), d.mu.view(),
                                    d.x0.view(), d.slip.view(), d.x.view(), d.rest.view(), d.to_dof.view(), two_slots.view());
    few_slots.compile(compiler);
    EXPECT_DEATH(few_slots.device_compute_energy(stream, positions, f, true, k, type, V),
                 "GroundCollisionEnergy: sa_energy holds 2 slots, the ground term writes slot 7");
}

// 0 selects the quadratic penalty and 1 the log barrier.
INSTANTIATE_TEST_SUITE_P(ContactModels, GroundCollision, ::testing::Values(0u, 1u));
// GoogleTest runs suites whose name ends in DeathTest ahead of the others, which is what the alias
// of the same fixture provides.
INSTANTIATE_TEST_SUITE_P(ContactModels, GroundCollisionDeathTest, ::testing::Values(0u, 1u));

}  // namespace
}  // namespace qlt

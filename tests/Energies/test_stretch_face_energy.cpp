/*
 * Checks the in-plane energy of triangles, built from the deformation gradient F with columns Fu
 * and Fv: stretch penalises column lengths other than 1, shear penalises a nonzero dot product of
 * the two. The first half tests the routines that work on F and the mappings that carry their
 * results to the three vertices. The second half tests the complete term on the device and on the
 * CPU twin, with rest data computed from the rest positions. The references are the
 * double-precision energies written here and central differences of them.
 */
#include "Solver/Energies/stretch_face_energy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Solver/SimulationCore/constitution_rest_data.h"
#include "tests/Energies/energy_test_support.h"

namespace qlt {
namespace {

using namespace energy_test;
namespace sd = StretchEnergy::detail;
using tavra::float2;
using tavra::float2x2;

// ---- F-space routines ----------------------------------------------------

Eigen::VectorXd from_F(const XMatrix<2, 3>& F) { return coordinates({F[0], F[1]}); }

// f holds Fu in entries 0 to 2 and Fv in 3 to 5. Column lengths 0.5 and 1.2 with k = 3 give 0.5 *
// 3 * (0.25 + 0.04) = 0.435.
double stretch_density(const Eigen::VectorXd& f, double k) {
    const double lu = f.segment<3>(0).norm() - 1, lv = f.segment<3>(3).norm() - 1;
    return 0.5 * k * (lu * lu + lv * lv);
}
// J is zero for perpendicular columns and carries a sign otherwise. For the case "parallel
// columns" J = 0.64 + 0.01 = 0.65, and k = 2 gives 0.4225.
double shear_density(const Eigen::VectorXd& f, double k) {
    const double J = f.segment<3>(0).dot(f.segment<3>(3));
    return 0.5 * k * J * J;
}

// Widens the blocked float matrix to a flat double one, row i and column j, so that Eigen can
// compare it. This size belongs to the six components of F, the 9 by 9 one below to the
// coordinates of three vertices.
Eigen::MatrixXd dense(const LargeMatrix<6, 6>& H) {
    Eigen::MatrixXd m(6, 6);
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j < 6; ++j) m(i, j) = H.scalar(i, j);
    return m;
}
Eigen::MatrixXd dense(const LargeMatrix<9, 9>& H) {
    Eigen::MatrixXd m(9, 9);
    for (size_t i = 0; i < 9; ++i)
        for (size_t j = 0; j < 9; ++j) m(i, j) = H.scalar(i, j);
    return m;
}

struct FCase {
    const char* name;
    float3 Fu, Fv;
};
// The cases cover columns shorter and longer than 1, and J zero, positive and negative; for the
// antiparallel columns J = -0.32 - 0.005 = -0.325. The sign of J and the column lengths decide
// what the projection removes.
const FCase kFs[] = {
    {"orthonormal", {1, 0, 0}, {0, 1, 0}},
    {"rotated orthonormal", {0.6f, 0, 0.8f}, {0, 1, 0}},
    {"compressed column", {0.5f, 0, 0}, {0, 1.2f, 0}},
    {"both compressed, positive shear", {0.7f, 0.2f, 0}, {0.3f, 0.6f, 0.1f}},
    {"stretched, negative shear", {1.4f, -0.3f, 0.2f}, {-0.5f, 1.1f, 0.4f}},
    {"parallel columns", {0.8f, 0.1f, 0}, {0.8f, 0.1f, 0}},
    {"antiparallel columns", {0.8f, 0.1f, 0}, {-0.4f, -0.05f, 0}},
    {"tiny", {1e-3f, 2e-3f, 0}, {-2e-3f, 1e-3f, 1e-3f}},
};

// Both parts' Hessians are the positive parts of the exact ones; for J = 0 or
// stretched columns nothing is removed.
TEST(StretchShearDerivatives, ArePositivePartsOfTheExactDerivatives) {
    const double ks = 3.0, ksh = 2.0;
    for (const FCase& c : kFs) {
        SCOPED_TRACE(c.name);
        XMatrix<2, 3> F;
        F[0] = c.Fu;
        F[1] = c.Fv;
        const Eigen::VectorXd f = from_F(F);
        const ScalarFunction stretch = [&](const Coordinates& y) { return stretch_density(y, ks); };
        const ScalarFunction shear = [&](const Coordinates& y) { return shear_density(y, ksh); };
        // Of the two gradients the stretch one is compared here; shear enters through the energy
        // of the whole element in the tests of the term.
        const Eigen::VectorXd g_fd = central_gradient(stretch, f, 1e-7);
        // Float arithmetic against double differences: 1e-5 relative.
        EXPECT_LE((from_F(sd::stretch_gradient(F, float(ks))) - g_fd).cwiseAbs().maxCoeff(),
                  1e-5 * (1 + g_fd.cwiseAbs().maxCoeff()));
        // The tiny F's column lengths of 2e-3 need a step well below them.
        const double h = std::string(c.name) == "tiny" ? 1e-6 : 1e-4;
        // Stretch and shear are projected separately, as the routines do it. Across a column of
        // length 0.5 the stretch stiffness is 3 * (1 - 1 / 0.5) = -3, which the projection turns
        // into 0.
        const Eigen::MatrixXd Hs = psd_projection(central_hessian(stretch, f, h));
        const Eigen::MatrixXd Hsh = psd_projection(central_hessian(shear, f, h));
        // 1e-3 relative: second differences in double, single-precision routines.
        EXPECT_LE((dense(sd::stretch_hessian(F, float(ks))) - Hs).cwiseAbs().maxCoeff(),
                  1e-3 * (1 + Hs.cwiseAbs().maxCoeff()));
        EXPECT_LE((dense(sd::shear_hessian(F, float(ksh))) - Hsh).cwiseAbs().maxCoeff(),
                  1e-3 * (1 + Hsh.cwiseAbs().maxCoeff()));
    }
}

TEST(StretchShearDerivatives, VanishedColumnsGiveFiniteValues) {
    // A column of zero length has no direction, so differences give no reference. What is asked
    // for is finite values and a summed Hessian without negative eigenvalues beyond rounding.
    for (const FCase& c : {FCase{"zero column", {0, 0, 0}, {0, 1.1f, 0}}, FCase{"zero", {0, 0, 0}, {0, 0, 0}}}) {
        SCOPED_TRACE(c.name);
        XMatrix<2, 3> F;
        F[0] = c.Fu;
        F[1] = c.Fv;
        EXPECT_TRUE(from_F(sd::stretch_gradient(F, 1.f)).allFinite());
        EXPECT_TRUE(dense(sd::stretch_hessian(F, 1.f)).allFinite());
        EXPECT_TRUE(dense(sd::shear_hessian(F, 1.f)).allFinite());
        EXPECT_GE(min_eigenvalue(dense(sd::stretch_hessian(F, 1.f) + sd::shear_hessian(F, 1.f))), -1e-6);
    }
}

// F is linear in the positions: Fu = M[0][0] * (x1 - x0) + M[0][1] * (x2 - x0), and Fv likewise
// with M[1], where M is the inverse rest shape. Vertices 1 and 2 therefore receive weighted sums
// of the columns of G, and vertex 0 receives minus the total of both.
TEST(StretchShearDerivatives, MappingsToTheVertices) {
    const float2x2 I = tavra::make_float2x2(1.0f);
    XMatrix<2, 3> G;
    G[0] = float3(1, 2, 3);
    G[1] = float3(-4, 0.5f, 2);
    // With the identity as M, vertex 0 gets -(1 - 4) = 3, -(2 + 0.5) = -2.5 and -(3 + 2) = -5.
    const float3x3 phi = sd::convert_force(G, I);
    EXPECT_TRUE(tavra::all(phi[0] == float3(3, -2.5f, -5)));
    EXPECT_TRUE(tavra::all(phi[1] == G[0]));
    EXPECT_TRUE(tavra::all(phi[2] == G[1]));

    LargeMatrix<6, 6> identity;
    identity.mat[0][0] = identity.mat[1][1] = tavra::make_float3x3(1.0f);
    Eigen::MatrixXd expected(9, 9);
    const Eigen::Matrix3d i3 = Eigen::Matrix3d::Identity(), z = Eigen::Matrix3d::Zero();
    // Vertex 0 enters Fu and Fv with weight -1 each, so its diagonal block is 1 + 1 = 2. Vertices
    // 1 and 2 share no column of F, so the block between them is zero.
    expected << 2 * i3, -i3, -i3, -i3, i3, z, -i3, z, i3;
    EXPECT_EQ(dense(sd::convert_hessian(identity, I)), expected);

    // Against the full product Jm^T H Jm of the explicit Jacobian, for a
    // random rest shape and a random symmetric H.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1, 1);
    // M is not symmetric, so swapped indices show: jm(0, 0) would become -(1.3 - 0.4) = -0.9
    // instead of -1.5.
    const float2x2 M = tavra::make_float2x2(float2(1.3f, 0.2f), float2(-0.4f, 0.9f));
    LargeMatrix<6, 6> H;
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j <= i; ++j) H.scalar(i, j) = H.scalar(j, i) = u(rng);
    // Rows are the components of F and columns the vertex coordinates, so Jm goes into the product
    // below without a transpose.
    const LargeMatrix<6, 9> Jm = sd::get_dFdx_T(M);
    Eigen::MatrixXd jm(6, 9);
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j < 9; ++j) jm(i, j) = Jm.scalar(i, j);
    // Each row of Jm has one entry per vertex, w[p][d], on the F component's axis.
    EXPECT_FLOAT_EQ(jm(0, 0), -(1.3f + 0.2f));
    // Row 4 is the y component of Fv and column 7 the y of vertex 2, so the entry is M[1][1].
    EXPECT_FLOAT_EQ(jm(4, 7), 0.9f);
    const Eigen::MatrixXd full = jm.transpose() * dense(H) * jm;
    EXPECT_LE((dense(sd::convert_hessian(H, M)) - full).cwiseAbs().maxCoeff(), 1e-5);
}

// ---- the term ---------------------------------------------------------------

struct Triangle {
    const char* name;
    float3 X0, X1, X2;  // rest
    float3 x0, x1, x2;  // deformed
    bool hessian_exact;  // stretched (or at rest) and unsheared: nothing projected away
};

// Rest shapes include a sliver; deformed shapes include a triangle crushed onto
// a line and one collapsed to a point (valid: the rest shape is fine).
const Triangle kTriangles[] = {
    {"at rest, rotated", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0.6f, 0.8f}, {1, 0, 0}, true},
    {"stretched, unsheared", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1f, 0.2f, 0.3f}, {1.4f, 0.2f, 0.3f},
     {0.1f, 0.2f, 1.5f}, true},
    {"general", {0.2f, 0.1f, 0}, {1.1f, -0.2f, 0.3f}, {0.4f, 0.9f, -0.2f}, {0.1f, 0.1f, 0.1f},
     {1.3f, -0.1f, 0.2f}, {0.5f, 0.7f, 0.1f}, false},
    {"compressed and sheared", {0, 0, 0}, {2, 0, 0}, {0.5f, 1.5f, 0}, {0, 0, 0}, {1.2f, 0.1f, 0},
     {0.9f, 0.6f, 0.2f}, false},
    {"sliver rest shape", {0, 0, 0}, {1, 0, 0}, {0.5f, 1e-3f, 0}, {0, 0, 0}, {1.1f, 0, 0}, {0.5f, 1e-3f, 1e-4f}, false},
    {"crushed onto a line", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0.5f, 0, 0}, false},
    {"collapsed to a point", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f},
     {0.3f, 0.3f, 0.3f}, false},
};

// One pair shared by the triangles of these tests: x weighs the stretch part and y the shear part.
const float2 kLame = Constitutions::lame_parameters(1e4, 0.35, 0.01);

// Rebuilds F from the two edges at vertex 0 and multiplies the density by the rest area A. For M =
// identity, edges (1.3, 0, 0) and (0, 0, 1.2) and A = 0.5, this is 0.5 * 0.5 * lame.x * (0.09 +
// 0.04) = 0.0325 * lame.x, with no shear part.
double element_energy_in_double(const Coordinates& x, const float2x2& M, double A, float2 lame) {
    const Eigen::Vector3d e1 = entity(x, 1) - entity(x, 0), e2 = entity(x, 2) - entity(x, 0);
    Eigen::VectorXd f(6);
    f << M[0][0] * e1 + M[0][1] * e2, M[1][0] * e1 + M[1][1] * e2;
    return A * (stretch_density(f, lame.x) + shear_density(f, lame.y));
}

// The tests choose the path themselves, by evaluate_on_device() or term.host_evaluate(); both
// leave gradients and Hessians in sim.stretch_faces, so the same checks can read either.
class StretchFaceEnergyTest : public ::testing::Test, protected TermRig<StretchFaceEnergy> {
protected:
    // Appends to sim, three unshared vertices per triangle. A test that wants to start over has to
    // clear sim first.
    void fill(std::span<const Triangle> triangles) {
        auto& b = sim.stretch_faces;
        for (const Triangle& t : triangles) {
            const uint32_t v = uint32_t(sim.sa_x.size());
            sim.sa_x.insert(sim.sa_x.end(), {t.x0, t.x1, t.x2});
            // The rest data depends on the X positions alone, so a deformed shape that is a line
            // or a point does not spoil the inverse.
            const auto rest = Constitutions::stretch_face_rest(t.X0, t.X1, t.X2);
            b.elements.push_back({v, v + 1, v + 2});
            b.rest_area.push_back(rest.rest_area);
            b.lame.push_back(kLame);
            b.inv_rest_shape.push_back(rest.inv_rest_shape);
        }
        // A triangle takes three gradients, one per vertex, and four 3x3 blocks, from which
        // work_hessian builds the full 9 by 9 matrix.
        b.gradients.assign(3 * b.elements.size(), float3{});
        b.hessians.assign(4 * b.elements.size(), float3x3{});
        b.triplet_slots.assign(6 * b.elements.size(), 0u);
    }
    void evaluate_on_device() {
        auto& b = sim.stretch_faces;
        const auto block = gpu.upload(b);
        const auto x = gpu.upload_positions(sim.sa_x);
        term.device_evaluate(gpu.stream, block, x, b.elements.size());
        // Overwrites whatever a host evaluation left in these arrays.
        b.gradients = gpu.download(block.gradients);
        b.hessians = gpu.download(block.hessians);
    }
    // Draws until n rest shapes have passed the geometry check, so rejected ones are replaced and
    // the result has exactly n entries. The deformed shape shifts vertices 0 and 2 by opposite
    // offsets of at most 0.2 per axis and scales the position of vertex 1 by 1.1, which in general
    // mixes stretch and shear.
    std::vector<Triangle> random_triangles(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        std::vector<Triangle> t;
        while (t.size() < n) {
            const float3 X0{u(rng), u(rng), u(rng)}, X1{u(rng), u(rng), u(rng)}, X2{u(rng), u(rng), u(rng)};
            if (!Constitutions::stretch_face_has_valid_geometry(X0, X1, X2)) continue;
            const float3 d{0.2f * u(rng), 0.2f * u(rng), 0.2f * u(rng)};
            t.push_back({"random", X0, X1, X2, X0 + d, X1 * 1.1f, X2 - d, false});
        }
        return t;
    }
};

TEST_F(StretchFaceEnergyTest, DerivativesMatchCentralDifferencesOnBothPaths) {
    // The table, then a few random triangles.
    std::vector<Triangle> triangles(std::begin(kTriangles), std::end(kTriangles));
    for (const Triangle& t : random_triangles(8, 31)) triangles.push_back(t);
    for (const bool on_device : {true, false}) {
        SCOPED_TRACE(on_device ? "device" : "host");
        // Without this reset the second pass would append its triangles to those of the first.
        sim = {};
        fill(triangles);
        if (on_device)
            evaluate_on_device();
        else
            term.host_evaluate(sim, mesh);
        const auto& b = sim.stretch_faces;
        for (uint32_t e = 0; e < triangles.size(); ++e) {
            const Triangle& t = triangles[e];
            SCOPED_TRACE(t.name);
            const Coordinates x = coordinates({t.x0, t.x1, t.x2});
            // The energy of triangle e as a function of its own nine coordinates, with the rest
            // data held fixed.
            const ScalarFunction energy = [&](const Coordinates& y) {
                return element_energy_in_double(y, b.inv_rest_shape[e], b.rest_area[e], kLame);
            };
            const Eigen::VectorXd g = work_gradient<StretchFaceElement>(b, e);
            const Eigen::MatrixXd H = work_hessian<StretchFaceElement>(b, e);
            // Settled first, because maxCoeff() is no reliable detector of NaN in the checks that
            // follow.
            ASSERT_TRUE(g.allFinite() && H.allFinite());
            // A translation changes nothing: gradients and block rows sum to zero.
            const double scale = 1 + H.cwiseAbs().maxCoeff();
            EXPECT_LE((g.segment<3>(0) + g.segment<3>(3) + g.segment<3>(6)).norm(), 1e-4 * (1 + g.norm()));
            EXPECT_LE((H.leftCols<3>() + H.middleCols<3>(3) + H.rightCols<3>()).cwiseAbs().maxCoeff(), 1e-4 * scale);
            // Rounding can leave H slightly unsymmetric, so its symmetric part is tested. The
            // sliver's rest height of 1e-3 brings factors near 1e3 into F, hence a bound relative
            // to the size of H.
            EXPECT_GE(min_eigenvalue(0.5 * (H + H.transpose())), -1e-4 * scale);
            // The checks above hold for this case too. Both columns of F are zero here, where
            // their lengths have a kink, so the comparison with differences is left out.
            if (std::string(t.name) == "collapsed to a point") {
                EXPECT_EQ(g.norm(), 0.0);  // no direction to pull in
                continue;
            }
            const Eigen::VectorXd g_fd = central_gradient(energy, x, 1e-7);
            // Float arithmetic against double differences: 1e-4 relative.
            EXPECT_LE((g - g_fd).cwiseAbs().maxCoeff(), 1e-4 * (1 + g_fd.cwiseAbs().maxCoeff()));
            // In the other cases the term leaves out negative parts of stretch and shear, so its
            // Hessian need not be the plain second derivative of the energy.
            if (!t.hessian_exact) continue;
            const Eigen::MatrixXd H_fd = central_hessian(energy, x, 1e-4);
            EXPECT_LE((H - H_fd).cwiseAbs().maxCoeff(), 1e-3 * (1 + H_fd.cwiseAbs().maxCoeff()));
        }
    }
}

TEST_F(StretchFaceEnergyTest, KernelAndTwinAgreeToTheBit) {
    fill(random_triangles(300, 9));
    term.host_evaluate(sim, mesh);
    // Copied out, because evaluate_on_device() puts its results into the same arrays.
    const auto host_g = sim.stretch_faces.gradients;
    const auto host_h = sim.stretch_faces.hessians;
    evaluate_on_device();
    EXPECT_EQ(std::memcmp(host_g.data(), sim.stretch_faces.gradients.data(), host_g.size() * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(host_h.data(), sim.stretch_faces.hessians.data(), host_h.size() * sizeof(float3x3)), 0);
}

TEST_F(StretchFaceEnergyTest, EnergyKernelSumsEveryTriangleOnce) {
    const auto triangles = random_triangles(777, 4);
    fill(triangles);
    const auto& b = sim.stretch_faces;
    // The reference takes rest areas and inverse rest shapes from the block, so rounding in the
    // rest data is common to both sides and does not count as an error of the kernel.
    double expected = 0;
    for (uint32_t e = 0; e < triangles.size(); ++e)
        expected += element_energy_in_double(coordinates({triangles[e].x0, triangles[e].x1, triangles[e].x2}),
                                             b.inv_rest_shape[e], b.rest_area[e], kLame);
    const auto block = gpu.upload(b);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_compute_energy(gpu.stream, block, x, triangles.size());
    const std::vector<float> e = gpu.download(energies);
    EXPECT_NEAR(e[3], expected, 1e-4 * expected);  // float sums of 777 terms
    // The term adds into slot 3, and this overload reads that slot back from the downloaded
    // values.
    EXPECT_EQ(term.host_evaluate(e), double(e[3]));
    EXPECT_EQ(e[2] + e[4], 0.f);
}

TEST_F(StretchFaceEnergyTest, AtRestTheEnergyAndGradientsVanish) {
    // The deformed positions equal the rest positions. The third vertex lies off the axes, so
    // rounding in the inverse rest shape can leave F close to orthonormal and not exactly so; the
    // bounds below allow for it.
    const Triangle t{"rest", {0, 0, 0}, {1, 0, 0}, {0.3f, 0.8f, 0}, {0, 0, 0}, {1, 0, 0}, {0.3f, 0.8f, 0}, true};
    fill(std::span(&t, 1));
    term.host_evaluate(sim, mesh);
    EXPECT_LE(work_gradient<StretchFaceElement>(sim.stretch_faces, 0).cwiseAbs().maxCoeff(), 1e-3);
    const auto block = gpu.upload(sim.stretch_faces);
    const auto x = gpu.upload_positions(sim.sa_x);
    term.device_compute_energy(gpu.stream, block, x, 1u);
    // An error e in a column length gives a gradient of order k * e but an energy of order k *
    // e^2, so the energy can be held to a much tighter bound than the gradient.
    EXPECT_NEAR(gpu.download(energies)[3], 0.f, 1e-8f);
}

}  // namespace
}  // namespace qlt

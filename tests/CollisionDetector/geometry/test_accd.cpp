#include "Solver/CollisionDetector/geometry/accd.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CollisionDetector/geometry/geometry_oracles.h"

namespace qlt {
namespace {

using PointSet = XMatrix<4, 3>;
using tavra::float3;

enum class Kind { PointTriangle, EdgeEdge };

Eigen::Matrix<float, 3, 4> to_matrix(const PointSet& P) {
    Eigen::Matrix<float, 3, 4> M;
    for (int i = 0; i < 4; i++) M.col(i) = Eigen::Vector3f(P[i].x, P[i].y, P[i].z);
    return M;
}

// The callers' protocol: centre both sets, bound the step, skip a rigid motion.
struct KernelForm {
    static float toi(Kind kind, PointSet x, PointSet dx, float s) {
        accd::centerize(x);
        accd::centerize(dx);
        const float l = accd::max_relative_u(dx);
        if (l == 0.0f) return 1.0f;
        return kind == Kind::PointTriangle ? accd::ccd_helper(x, dx, l, accd::PointTriangleSquaredDist{}, s)
                                           : accd::ccd_helper(x, dx, l, accd::EdgeEdgeSquaredDist{}, s);
    }
};
struct HostForm {
    static float toi(Kind kind, const PointSet& x0, const PointSet& dx0, float s) {
        Eigen::Matrix<float, 3, 4> x = to_matrix(x0), dx = to_matrix(dx0);
        host_accd::centerize(x);
        host_accd::centerize(dx);
        PointSet u;
        for (int i = 0; i < 4; i++) u[i] = float3{dx(0, i), dx(1, i), dx(2, i)};
        const float l = accd::max_relative_u(u);
        if (l == 0.0f) return 1.0f;
        return kind == Kind::PointTriangle ? host_accd::ccd_helper(x, dx, l, host_accd::PointTriangleSquaredDist{}, s)
                                           : host_accd::ccd_helper(x, dx, l, host_accd::EdgeEdgeSquaredDist{}, s);
    }
};

template <typename Form>
class AccdTwins : public ::testing::Test {};
using Forms = ::testing::Types<KernelForm, HostForm>;
TYPED_TEST_SUITE(AccdTwins, Forms);

TEST(Accd, CenterizeAndStepBound) {
    PointSet X{float3{1, 2, 3}, float3{3, 2, 1}, float3{0, 0, 0}, float3{4, 4, 4}};
    accd::centerize(X);
    float3 sum{0, 0, 0};
    for (int i = 0; i < 4; i++) sum = sum + X[i];
    EXPECT_EQ(sum.x, 0.0f);
    EXPECT_EQ(X[2].x, -2.0f);
    // Largest pairwise distance: between points 2 and 3.
    EXPECT_FLOAT_EQ(accd::max_relative_u(X), std::sqrt(48.0f));
    // Four equal displacements centre to zero: the callers skip the loop.
    PointSet same{float3{1, -2, 5}, float3{1, -2, 5}, float3{1, -2, 5}, float3{1, -2, 5}};
    accd::centerize(same);
    EXPECT_EQ(accd::max_relative_u(same), 0.0f);
}

// A point 1 above the interior of a still triangle, falling by `drop` over the step.
PointSet falling_point_motion(float drop) { return {float3{0, 0, -drop}, float3{}, float3{}, float3{}}; }
const PointSet triangle_below{float3{0.2f, 0.2f, 1}, float3{0, 0, 0}, float3{4, 0, 0}, float3{0, 4, 0}};

TYPED_TEST(AccdTwins, WorkedCases) {
    // Falling 2: the first pass steps to 0.99 / 2, where the distance is within the
    // gap (less the shell of rounding, about 1e-6 of the points' extent of 7.7).
    EXPECT_NEAR(TypeParam::toi(Kind::PointTriangle, triangle_below, falling_point_motion(2), 0.0f), 0.495f, 1e-5f);
    // Falling only 0.5: the distance beyond the shell less the gap (0.98) exceeds l.
    EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, triangle_below, falling_point_motion(0.5f), 0.0f), 1.0f);
    // Starting exactly at the thickness 0.5: bounded by a shell of 0.25 instead,
    // reached after falling 0.25.
    const PointSet at_shell{float3{0.2f, 0.2f, 0.5f}, float3{0, 0, 0}, float3{4, 0, 0}, float3{0, 4, 0}};
    const float t_shell = TypeParam::toi(Kind::PointTriangle, at_shell, falling_point_motion(1), 0.5f);
    EXPECT_LE(t_shell, 0.25f);
    EXPECT_GE(t_shell, 0.24f);
    // Two segments moving straight apart.
    const PointSet segs{float3{-1, 0, 0}, float3{1, 0, 0}, float3{0, -1, 0.5f}, float3{0, 1, 0.5f}};
    const PointSet apart{float3{0, 0, -1}, float3{0, 0, -1}, float3{0, 0, 1}, float3{0, 0, 1}};
    EXPECT_EQ(TypeParam::toi(Kind::EdgeEdge, segs, apart, 0.0f), 1.0f);
    // Crossing segments approaching head-on: contact at t = 0.5 with thickness 0.
    const PointSet closing{float3{0, 0, 0.5f}, float3{0, 0, 0.5f}, float3{0, 0, -0.5f}, float3{0, 0, -0.5f}};
    const float t = TypeParam::toi(Kind::EdgeEdge, segs, closing, 0.0f);
    EXPECT_LE(t, 0.5f);
    EXPECT_GE(t, 0.49f);
}

TYPED_TEST(AccdTwins, StartingTouchingOrInsideTheShell) {
    const PointSet on_face{float3{0.2f, 0.2f, 0}, float3{0, 0, 0}, float3{4, 0, 0}, float3{0, 4, 0}};
    const PointSet inside{float3{0.2f, 0.2f, 0.2f}, float3{0, 0, 0}, float3{4, 0, 0}, float3{0, 4, 0}};
    const PointSet up{float3{0, 0, 1}, float3{}, float3{}, float3{}};
    const PointSet along{float3{1, 1, 0}, float3{}, float3{}, float3{}};
    // On the face at the start: 0, whatever the motion and the thickness.
    for (const float s : {0.0f, 0.5f}) {
        EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, on_face, falling_point_motion(1), s), 0.0f) << s;
        EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, on_face, up, s), 0.0f) << s;
    }
    // Crossing segments, touching at the start.
    const PointSet cross{float3{-1, 0, 0}, float3{1, 0, 0}, float3{0, -1, 0}, float3{0, 1, 0}};
    const PointSet slide{float3{0, 0, 0}, float3{0, 0, 0}, float3{0.5f, 0, 0}, float3{0.5f, 0, 0}};
    EXPECT_EQ(TypeParam::toi(Kind::EdgeEdge, cross, slide, 0.0f), 0.0f);
    // 0.2 from the face inside a shell of 0.5: moving away or along is free, moving
    // in stops before half of the start distance, 0.1, is reached (t = 0.1).
    EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, inside, up, 0.5f), 1.0f);
    EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, inside, along, 0.5f), 1.0f);
    const float t_in = TypeParam::toi(Kind::PointTriangle, inside, falling_point_motion(1), 0.5f);
    EXPECT_LE(t_in, 0.1f);
    EXPECT_GE(t_in, 0.09f);
}

TYPED_TEST(AccdTwins, SlidingParallelOrNotANumber) {
    // Just above the shell (by a millionth of l), sliding parallel to a large
    // triangle: the step bound alone advances t by about 1e-6 per pass, the
    // plane of the face holds over the whole step.
    const float s = 0.1f;
    const PointSet x{float3{-1, 0, s + 1e-6f}, float3{-50, -50, 0}, float3{50, -50, 0}, float3{0, 50, 0}};
    const PointSet dx{float3{1, 0, 0}, float3{}, float3{}, float3{}};
    EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, x, dx, s), 1.0f);
    // A NaN distance fails every test and runs to the budget: the time reached
    // is not a number, so the bound is 0.
    PointSet nan_x = x;
    nan_x[1].x = NAN;
    EXPECT_EQ(TypeParam::toi(Kind::PointTriangle, nan_x, dx, s), 0.0f);
}

// The first time the double-precision distance falls to s_contact, by interval
// subdivision under the Lipschitz bound l: the distance changes by at most l per
// unit of time. Returns 2 for no contact in [0, 1], or a negative value when the
// evaluation budget runs out (grazing motion).
struct ContactOracle {
    PointSet x, dx;
    Kind kind;
    double l;
    double s_contact;
    long budget = 200000;

    double dist(double t) {
        budget--;
        Eigen::Vector3d P[4];
        for (int i = 0; i < 4; i++) P[i] = test::to_d(x[i]) + t * test::to_d(dx[i]);
        const double d2 = kind == Kind::PointTriangle ? test::point_triangle_dist2(P[0], P[1], P[2], P[3])
                                                      : test::segment_segment_dist2(P[0], P[1], P[2], P[3]);
        return std::sqrt(d2);
    }
    double first_contact(double a, double b) {
        if (budget < 0) return -1;
        const double da = dist(a);
        if (da <= s_contact) return a;
        if (da - s_contact > l * (b - a)) return 2;
        if (b - a < 1e-10) return a;
        const double m = 0.5 * (a + b);
        const double left = first_contact(a, m);
        return left != 2 ? left : first_contact(m, b);
    }
};

// A unit rotation of the frame by the angle a about the axis (1, 2, 3).
float3 rotated(const float3& p, double a) {
    const Eigen::Vector3d k = Eigen::Vector3d(1, 2, 3).normalized();
    const Eigen::Vector3d v = test::to_d(p);
    const Eigen::Vector3d r = v * std::cos(a) + k.cross(v) * std::sin(a) + k * k.dot(v) * (1 - std::cos(a));
    return {float(r.x()), float(r.y()), float(r.z())};
}

// Pairs sliding fast at a near-constant distance just above the shell and
// closing slowly: a point over a large triangle, an edge over a crossing edge,
// in rotated frames. The closest points stay inside the primitives, so the
// exact time of impact is the clearance over the closing speed. The step bound
// l is the sliding speed, up to 1.5e4 times the closing speed: its steps alone
// would need some 7e4 passes.
TYPED_TEST(AccdTwins, SlidingPairsKeepMostOfTheStep) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    for (int i = 0; i < 200; i++) {
        const Kind kind = i % 2 ? Kind::EdgeEdge : Kind::PointTriangle;
        const double s = 0.01 + 0.1 * u01(rng);
        const double clearance = std::pow(10.0, -2.0 - 2.0 * u01(rng));
        const double exact = 0.05 + 0.9 * u01(rng);
        const double closing = clearance / exact;  // normal displacement of side A over the step
        const double slide = 0.5 + u01(rng), dir = 6.2832 * u01(rng);  // at most 1.5: inside the primitives
        const double a = 6.2832 * u01(rng);
        const float3 tangent{float(slide * std::cos(dir)), float(slide * std::sin(dir)), 0.0f};
        const float3 down{0.0f, 0.0f, float(-closing)};
        const float h = float(s + clearance);
        PointSet x, dx;
        if (kind == Kind::PointTriangle) {
            x = {float3{0, 0, h}, float3{-4, -4, 0}, float3{4, -4, 0}, float3{0, 4, 0}};
            dx = {tangent + down, float3{}, float3{}, float3{}};
        } else {
            // Side A along x sliding along itself (and along y), side B along y.
            const float3 along{float(slide), float(0.3 * slide * std::sin(dir)), 0.0f};
            x = {float3{-4, 0, h}, float3{4, 0, h}, float3{0, -4, 0}, float3{0, 4, 0}};
            dx = {along + down, along + down, float3{}, float3{}};
        }
        for (int k = 0; k < 4; k++) {
            x[k] = rotated(x[k], a);
            dx[k] = rotated(dx[k], a);
        }
        // The float rounding of the start height is part of the exact value.
        const double d0 = ContactOracle{x, dx, kind, 1.0, 0.0}.dist(0.0);
        const double truth = (d0 - s) / closing;
        const float toi = TypeParam::toi(kind, x, dx, float(s));
        EXPECT_GE(toi, 0.5 * truth) << "case " << i << " exact " << truth;
        EXPECT_LE(toi, truth * (1 + 1e-3) + 1e-6) << "case " << i << " exact " << truth;
    }
}

float3 random_point(std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    return {u(rng), u(rng), u(rng)};
}

// Case i of a random sweep: point-triangle and edge-edge pairs by turns, side
// 0 sent through side 1 in half of the cases so that many pairs touch; l is
// the bound ACCD takes of the relative motion.
struct SweepCase {
    Kind kind;
    PointSet x, dx;
    double l;
};
SweepCase random_sweep_case(std::mt19937& rng, int i) {
    SweepCase c;
    c.kind = i % 2 ? Kind::EdgeEdge : Kind::PointTriangle;
    for (int k = 0; k < 4; k++) {
        c.x[k] = random_point(rng, 1.0f);
        c.dx[k] = random_point(rng, 0.3f);
    }
    const float3 toward = (c.x[2] + c.x[3]) * 0.5f - c.x[0];
    if (i % 4 < 2) {
        c.dx[0] = c.dx[0] + 2.0f * toward;
        if (c.kind == Kind::EdgeEdge) c.dx[1] = c.dx[1] + 2.0f * toward;
    }
    PointSet centred_dx = c.dx;
    accd::centerize(centred_dx);
    c.l = accd::max_relative_u(centred_dx);
    return c;
}

TYPED_TEST(AccdTwins, NeverBeyondTrueTimeOfImpact) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    int contacts = 0, skipped = 0;
    for (int i = 0; i < 1500; i++) {
        const auto [kind, x, dx, l] = random_sweep_case(rng, i);
        const float s = i % 3 == 0 ? 0.0f : 0.05f * u01(rng);
        // ACCD never moves past the first time the distance reaches s + gap, and the
        // gap is 1% of the start clearance; the oracle looks for s + 1e-6 of it.
        const double d0 = ContactOracle{x, dx, kind, l, 0.0}.dist(0.0);
        if (d0 <= s + 1e-4) continue;
        ContactOracle oracle{x, dx, kind, l, s + 1e-6 * (d0 - s)};
        const double T = oracle.first_contact(0.0, 1.0);
        if (T < 0) {
            skipped++;
            continue;
        }
        const float toi = TypeParam::toi(kind, x, dx, s);
        // Float rounding of the distances, relative to the configuration's size 1,
        // lets the float loop run ahead of the double reference by at most 1e-5 / l.
        EXPECT_LE(toi, T + 1e-5 / l) << "case " << i << " kind " << static_cast<int>(kind);
        if (T <= 1) {
            contacts++;
            // Most of the step up to the contact is kept.
            EXPECT_GE(toi, 0.5 * T) << "case " << i;
            // Where it stops, the distance is within the gap band above the shell.
            if (toi > 0.001f) {
                const double d = ContactOracle{x, dx, kind, l, 0.0}.dist(toi);
                EXPECT_LE(d, s + 0.03 * (d0 - s) + 1e-5) << "case " << i;
            }
        }
    }
    EXPECT_GT(contacts, 200);
    EXPECT_LT(skipped, 15);
}

// Pairs that start inside their shell (thickness twice the start distance) are
// never brought closer than half of their start distance.
TYPED_TEST(AccdTwins, InsideTheShellNeverReachesHalfTheStartDistance) {
    std::mt19937 rng(13);
    int contacts = 0;
    for (int i = 0; i < 600; i++) {
        const auto [kind, x, dx, l] = random_sweep_case(rng, i);
        const double d0 = ContactOracle{x, dx, kind, l, 0.0}.dist(0.0);
        ContactOracle oracle{x, dx, kind, l, 0.5 * d0 * (1.0 - 1e-6)};
        const double T = oracle.first_contact(0.0, 1.0);
        if (T < 0) continue;
        const float toi = TypeParam::toi(kind, x, dx, static_cast<float>(2.0 * d0));
        EXPECT_LE(toi, T + 1e-5 / l) << "case " << i;
        contacts += T <= 1;
    }
    EXPECT_GT(contacts, 200);
}

// Queries of a public CCD benchmark with exact ground truth (tests/data/
// ccd-sample-queries, MIT licence, format in its README): 8 rows of rational
// coordinates per query, the start positions and then the end positions.
struct BenchmarkQuery {
    long double start[4][3], end[4][3];
    bool collides;
    std::string where;
};

std::vector<BenchmarkQuery> read_benchmark(const char* kind) {
    namespace fs = std::filesystem;
    std::vector<BenchmarkQuery> queries;
    std::vector<fs::path> files;
    for (const auto& scene : fs::directory_iterator(fs::path(QLT_TEST_DATA_DIR) / "ccd-sample-queries"))
        if (scene.is_directory())
            for (const auto& f : fs::directory_iterator(scene.path() / kind)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file);
        std::string line;
        int row = 0;
        BenchmarkQuery q{};
        while (std::getline(in, line)) {
            std::stringstream ss(line);
            std::string cell[7];
            for (std::string& c : cell) std::getline(ss, c, ',');
            long double* v = row < 4 ? q.start[row] : q.end[row - 4];
            for (int k = 0; k < 3; k++) v[k] = std::stold(cell[2 * k]) / std::stold(cell[2 * k + 1]);
            q.collides = cell[6] == "1";
            if (++row == 8) {
                q.where = file.parent_path().parent_path().filename().string() + "/" + file.filename().string() +
                          " query " + std::to_string(queries.size());
                queries.push_back(q);
                row = 0;
            }
        }
    }
    return queries;
}

// With thickness 0, every query whose ground truth is a collision must stop
// before the end of the step, at the benchmark's scale and scaled by 1e-3 and 1e3;
// a conservative answer for some of the others is allowed. All but a few grazing
// queries, colliding or not, get the same time of impact at the three scales.
TYPED_TEST(AccdTwins, BenchmarkQueriesHaveNoFalseNegativesAtEveryScale) {
    for (const Kind kind : {Kind::PointTriangle, Kind::EdgeEdge}) {
        const std::vector<BenchmarkQuery> queries = read_benchmark(kind == Kind::EdgeEdge ? "edge-edge" : "vertex-face");
        ASSERT_GT(queries.size(), 700u);
        int collisions = 0, grazing = 0;
        std::vector<float> unscaled(queries.size());
        for (const long double scale : {1.0L, 1e-3L, 1e3L}) {
            for (size_t n = 0; n < queries.size(); n++) {
                const BenchmarkQuery& q = queries[n];
                PointSet x, dx;
                for (int i = 0; i < 4; i++) {
                    float3 a, b;
                    for (int k = 0; k < 3; k++) {
                        a[k] = static_cast<float>(q.start[i][k] * scale);
                        b[k] = static_cast<float>((q.end[i][k] - q.start[i][k]) * scale);
                    }
                    x[i] = a;
                    dx[i] = b;
                }
                const float toi = TypeParam::toi(kind, x, dx, 0.0f);
                // The same time of impact at every scale, up to the rounding of the
                // inputs and the gap the loop stops in (at most 3.5e-4 here), but
                // for grazing motions: there the rounding decides whether a
                // separating plane steps over a pass through the gap band.
                if (scale == 1.0L) unscaled[n] = toi;
                grazing += std::abs(toi - unscaled[n]) > 1e-3f;
                if (!q.collides) continue;
                collisions++;
                EXPECT_LT(toi, 1.0f) << q.where << " scale " << double(scale);
            }
        }
        EXPECT_GT(collisions, 3 * 150);
        EXPECT_LT(grazing, 2 * int(queries.size()) / 50);  // 2 % of the scaled answers
    }
}

}  // namespace
}  // namespace qlt

#include "Solver/LinearSolver/multilevel_preconditioner.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tests/LinearSolver/block_systems.h"
#include "tests/LinearSolver/pcg_harness.h"

namespace qlt {
namespace {

using tavra::float3;
using tavra::float3x3;
using test_systems::BlockSystem;

// A system with its triplet lists: the material slots, and optionally a
// second list of long-range couplings standing in for contacts, and affine
// bodies (four DOFs each, coupled to soft DOFs through the second list).
struct MultilevelCase {
    std::string name;
    BlockSystem system;  // the whole matrix, for products and oracles
    std::vector<MatrixTriplet3x3> material, contact;
    uint32_t soft_count = 0;
    float lambda = 0.0f;
    bool with_positions = true;

    MultilevelSystem view() const {
        return MultilevelSystem{.diagonal = system.diag,
                                .lambda = lambda,
                                .material = material,
                                .contact = contact,
                                .positions = with_positions ? std::span<const float3>(system.positions)
                                                            : std::span<const float3>{},
                                .soft_count = soft_count};
    }
};

// Random SPD: springs k (d d^T + 0.01 I) on a grid of w x h DOFs (the
// material slots), plus `extra` springs between random DOF pairs and
// `bodies` groups of four DOFs tied to random soft DOFs (the second list).
// Each body DOF is coupled to `body_couplings` random soft vertices, as an
// affine body is to the cloth vertices in contact with it.
MultilevelCase random_case(std::string name, uint32_t w, uint32_t h, uint32_t extra, uint32_t bodies,
                           uint32_t seed, float far_stiffness = 1000.0f, uint32_t body_couplings = 1) {
    const uint32_t soft = w * h, n = soft + 4 * bodies;
    test_systems::SpringSystemBuilder grid(n, 0.05f, seed), far(n, 0.0f, seed + 1);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto direction = [&] { return float3{u(rng), u(rng), u(rng) + 1.5f}; };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t i = y * w + x;
            if (x + 1 < w) grid.add_spring(i, i + 1, 100.0f * (1.0f + u(rng) * u(rng)), direction());
            if (y + 1 < h) grid.add_spring(i, i + w, 100.0f * (1.0f + u(rng) * u(rng)), direction());
            if (x + 1 < w && y + 1 < h) grid.add_spring(i, i + w + 1, 30.0f, direction());
        }
    for (uint32_t k = 0; k < extra; ++k) {
        const uint32_t i = uint32_t(rng() % soft), j = uint32_t(rng() % soft);
        if (i != j) far.add_spring(i, j, far_stiffness * (1.0f + u(rng)), direction());
    }
    for (uint32_t b = 0; b < bodies; ++b)
        for (uint32_t d = 0; d < 4; ++d) {
            const uint32_t dof = soft + 4 * b + d;
            grid.add_spring(dof, soft + 4 * b + (d + 1) % 4, 50.0f, direction());
            for (uint32_t k = 0; k < body_couplings; ++k)
                far.add_spring(dof, uint32_t(rng() % soft), 200.0f, direction());
        }
    BlockSystem material = grid.finish(), contact = far.finish();
    MultilevelCase c;
    c.name = std::move(name);
    c.soft_count = soft;
    c.material = material.triplets();
    c.contact = contact.triplets();
    // The whole matrix: both diagonals, both off-diagonal lists merged per row.
    c.system = material;
    for (uint32_t i = 0; i < n; ++i) c.system.diag[i] = material.diag[i] + contact.diag[i];
    c.system.row_begin.assign(1, 0);
    c.system.cols.clear();
    c.system.blocks.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<std::pair<uint32_t, float3x3>> row;
        for (const BlockSystem* s : {&material, &contact})
            for (uint32_t e = s->row_begin[i]; e < s->row_begin[i + 1]; ++e) row.emplace_back(s->cols[e], s->blocks[e]);
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [col, block] : row) {
            c.system.cols.push_back(col);
            c.system.blocks.push_back(block);
        }
        c.system.row_begin.push_back(uint32_t(c.system.cols.size()));
    }
    for (uint32_t i = 0; i < n; ++i)
        c.system.positions.push_back(i < soft ? float3{float(i % w), 0.1f * u(rng), float(i / w)}
                                              : float3{u(rng), u(rng), u(rng)});
    return c;
}

MultilevelCase grid_case(std::string name, uint32_t w, uint32_t h, float lambda = 0.0f) {
    MultilevelCase c;
    c.name = std::move(name);
    c.system = test_systems::grid_system(w, h);
    c.material = c.system.triplets();
    c.soft_count = c.system.n;
    c.lambda = lambda;
    return c;
}

// The preconditioner as a dense matrix, column by column from unit vectors.
Eigen::MatrixXd dense_cycle(MultilevelPreconditioner& m, uint32_t n) {
    Eigen::MatrixXd b(3 * n, 3 * n);
    std::vector<float3> r(n), z(n);
    for (uint32_t c = 0; c < 3 * n; ++c) {
        std::fill(r.begin(), r.end(), float3{});
        r[c / 3][c % 3] = 1.0f;
        m.host_apply(r, z);
        for (uint32_t k = 0; k < 3 * n; ++k) b(k, c) = z[k / 3][k % 3];
    }
    return b;
}

TEST(MultilevelCycle, IsSymmetricPositiveDefinite) {
    std::vector<MultilevelCase> cases;
    cases.push_back(random_case("grid springs", 9, 8, 0, 0, 1));
    cases.push_back(random_case("with long-range couplings", 10, 7, 25, 0, 2));
    // Couplings far weaker than the grid's leave level 0 for its diagonal.
    cases.push_back(random_case("with weak long-range couplings", 10, 7, 25, 0, 7, 0.5f));
    cases.push_back(random_case("with affine bodies", 8, 8, 10, 2, 3));
    cases.push_back(grid_case("cloth grid", 11, 9));
    cases.push_back(grid_case("cloth grid regularised", 11, 9, 0.5f));
    // 40 bodies keep 80 nodes to the coarsest level: too many to factor, so
    // it is smoothed.
    cases.push_back(random_case("coarsest level smoothed", 6, 6, 10, 40, 6));
    MultilevelCase translations = random_case("translations only", 9, 9, 5, 1, 4);
    translations.with_positions = false;
    cases.push_back(std::move(translations));
    for (MultilevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        MultilevelPreconditioner m;
        ASSERT_TRUE(m.setup(c.view(), "CPU"));
        ASSERT_GE(m.coarse_level_count(), 1u);
        EXPECT_EQ(m.coarsest_unknowns() == 0, c.name == "coarsest level smoothed");
        if (c.name == "with weak long-range couplings") EXPECT_EQ(m.block_count(0), c.system.n + c.material.size());
        const Eigen::MatrixXd b = dense_cycle(m, c.system.n);
        // Symmetric to float round-off, and definite.
        EXPECT_LT((b - b.transpose()).norm(), 1e-5 * b.norm());
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (b + b.transpose()));
        EXPECT_GT(eig.eigenvalues().minCoeff(), 0.0);
        // And it is a good inverse: B A has its eigenvalues near 1 (the
        // spread bounds the iteration count of CG).
        const Eigen::MatrixXd a = Eigen::MatrixXd(c.system.eigen_matrix(c.lambda));
        const Eigen::EigenSolver<Eigen::MatrixXd> ba(b * a);
        const Eigen::VectorXd lambdas = ba.eigenvalues().real();
        EXPECT_GT(lambdas.minCoeff(), 0.0);
        // A coarsest level that is only smoothed leaves its smooth modes to CG.
        if (m.coarsest_unknowns() > 0) EXPECT_LT(lambdas.maxCoeff() / lambdas.minCoeff(), 60.0);
    }
}

// The cycle's passes are gathers in a fixed order: the same bits on the host,
// on the device and with any number of tasks, set-up included. In the second
// case a body's rows and its coarse node's restriction rows hold over a
// thousand entries each: the device passes close their blocks at them.
TEST(MultilevelCycle, SameBitsOnEveryPathAndTaskCount) {
    for (const MultilevelCase& c :
         {random_case("grid", 60, 50, 300, 3, 5),
          random_case("body coupled to most vertices", 60, 50, 300, 2, 8, 1000.0f, 2500)}) {
        SCOPED_TRACE(c.name);
        const uint32_t n = c.system.n;
        std::vector<float3> r(n), reference, z(n);
        for (uint32_t i = 0; i < n; ++i)
            r[i] = float3{test_systems::pair_noise(i, 1), test_systems::pair_noise(i, 2),
                          test_systems::pair_noise(i, 3)};
        tavra::compute::Context context;
        const tavra::compute::Device device = context.create_device("cuda");
        tavra::compute::Stream stream = device.create_stream();
        tavra::compute::Buffer<float3> device_r = device.create_buffer<float3>(n);
        tavra::compute::Buffer<float3> device_z = device.create_buffer<float3>(n);
        stream << device_r.copy_from(r);
        for (size_t tasks : {tavra::fiber::hardware_concurrency(), size_t{1}, size_t{3}}) {
            SCOPED_TRACE(tasks);
            tavra::fiber::TaskLimit limit(tasks);
            MultilevelPreconditioner m;
            m.compile(device);
            ASSERT_TRUE(m.setup(c.view(), "CPU"));
            ASSERT_GE(m.coarse_level_count(), 2u);
            m.host_apply(r, z);
            if (reference.empty()) reference = z;
            EXPECT_EQ(std::memcmp(reference.data(), z.data(), n * sizeof(float3)), 0);
            m.upload(device, stream);
            m.device_apply(stream, device_r, device_z);
            stream << device_z.copy_to(z);
            EXPECT_EQ(std::memcmp(reference.data(), z.data(), n * sizeof(float3)), 0);
        }
    }
}

// Pass blocks cover every row once, in order, at most 256 a block, and give a
// row far heavier than the mean a block of its own; split into 6 unknowns,
// such a row takes a block per unknown instead, and every other row stays
// whole.
TEST(MultilevelCycle, PassBlocksIsolateHeavyRows) {
    std::vector<uint32_t> with_heavy(1000, 9);
    with_heavy[500] = with_heavy[501] = 6000;
    for (const uint32_t components : {1u, 6u})
        for (const std::vector<uint32_t>& lengths :
             {std::vector<uint32_t>{}, std::vector<uint32_t>{5}, std::vector<uint32_t>(1000, 9), with_heavy}) {
            SCOPED_TRACE(testing::Message() << lengths.size() << " rows, " << components << " unknowns");
            std::vector<uint32_t> row_begin(1, 0u);
            for (uint32_t l : lengths) row_begin.push_back(row_begin.back() + l);
            std::vector<uint32_t> passes;
            multilevel::build_pass_blocks(row_begin, passes, components);
            const uint32_t rows = uint32_t(lengths.size());
            ASSERT_GE(passes.size(), 1u);
            EXPECT_EQ(passes.front() & multilevel::pass_row_mask, 0u);
            EXPECT_EQ(passes.back(), rows);
            const bool split = components > 1 && lengths == with_heavy;
            // Per row, the whole-row visits and a bit per unknown visited.
            std::vector<uint32_t> whole(rows, 0u), parts(rows, 0u);
            for (uint32_t t = 0; t < multilevel::pass_threads(passes); ++t) {
                const multilevel::PassUnit u = multilevel::pass_unit(t, passes);
                if (u.row == multilevel::no_unit) continue;
                ASSERT_LT(u.row, rows);
                if (u.component == multilevel::whole_row) {
                    ++whole[u.row];
                } else {
                    ASSERT_LT(u.component, components);
                    EXPECT_EQ(parts[u.row] & (1u << u.component), 0u) << "row " << u.row;
                    parts[u.row] |= 1u << u.component;
                }
            }
            for (uint32_t row = 0; row < rows; ++row) {
                const bool heavy = split && (row == 500 || row == 501);
                EXPECT_EQ(whole[row], heavy ? 0u : 1u) << "row " << row;
                EXPECT_EQ(parts[row], heavy ? (1u << components) - 1u : 0u) << "row " << row;
            }
            for (size_t b = 0; b + 1 < passes.size(); ++b) {
                const uint32_t first = passes[b] & multilevel::pass_row_mask,
                               next = passes[b + 1] & multilevel::pass_row_mask;
                if (passes[b] >> multilevel::pass_tag_shift != 0) {
                    EXPECT_LE(next, first + 1);
                } else {
                    EXPECT_GT(next, first);
                    EXPECT_LE(next - first, 256u);
                }
            }
            if (lengths == with_heavy && !split)
                for (uint32_t heavy : {500u, 501u}) {
                    const auto b = std::upper_bound(passes.begin(), passes.end(), heavy) - passes.begin() - 1;
                    EXPECT_EQ(passes[b], heavy);
                    EXPECT_EQ(passes[b + 1], heavy + 1);
                }
        }
}

// A row split into its unknowns gives each unknown the bits the whole row
// gives it, for the coarse residual and for both restrictions.
TEST(MultilevelCycle, SplitRowsSumEachUnknownAsTheWholeRow) {
    constexpr uint32_t entries = 300, nodes = 40;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::vector<uint32_t> row_begin = {0u, entries}, entry_of = [&] {
        std::vector<uint32_t> e(entries);
        for (uint32_t k = 0; k < entries; ++k) e[k] = (k * 7) % entries;
        return e;
    }();
    std::vector<uint32_t> cols(entries);
    for (uint32_t& c : cols) c = rng() % nodes;
    std::vector<multilevel::Block66> a(entries);
    std::vector<multilevel::Block36> p3(entries);
    std::vector<multilevel::Values6> x(nodes), b(1);
    std::vector<float3> r3(nodes);
    for (auto& m : a) for (float& v : m.v) v = u(rng);
    for (auto& m : p3) for (float& v : m.v) v = u(rng);
    for (auto& v : x) for (float& c : v.v) c = u(rng);
    for (float& c : b[0].v) c = u(rng);
    for (float3& v : r3) v = float3{u(rng), u(rng), u(rng)};
    std::vector<multilevel::Values6> whole(1), parts(1);
    const auto same = [](const multilevel::Values6& p, const multilevel::Values6& q) {
        return std::memcmp(&p, &q, sizeof(p)) == 0;
    };
    multilevel::residual_node(0, row_begin, cols, a, b, x, whole);
    for (uint32_t k = 0; k < multilevel::coarse_width; ++k)
        multilevel::residual_component(0, k, row_begin, cols, a, b, x, parts);
    EXPECT_TRUE(same(whole[0], parts[0]));
    multilevel::restrict_node(0, row_begin, cols, entry_of, p3, r3, whole);
    for (uint32_t k = 0; k < multilevel::coarse_width; ++k)
        multilevel::restrict_component(0, k, row_begin, cols, entry_of, p3, r3, parts);
    EXPECT_TRUE(same(whole[0], parts[0]));
    multilevel::restrict_node(0, row_begin, cols, entry_of, a, x, whole);
    for (uint32_t k = 0; k < multilevel::coarse_width; ++k)
        multilevel::restrict_component(0, k, row_begin, cols, entry_of, a, x, parts);
    EXPECT_TRUE(same(whole[0], parts[0]));
}

// Static mode leaves an affine body's translation without a Hessian: rows
// that are empty while the right-hand side is not. The cycle gives them
// nothing, as the Jacobi block does (z = r there let CG grow x without
// bound), and stays definite on the other rows.
TEST(MultilevelCycle, EmptyRowsGetNoCorrection) {
    MultilevelCase c = random_case("with affine bodies", 8, 8, 10, 2, 3);
    const uint32_t n = c.system.n;
    const std::vector<uint32_t> empty = {c.soft_count, 17};  // a body's translation, a soft DOF
    const auto is_empty = [&](uint32_t i) { return std::find(empty.begin(), empty.end(), i) != empty.end(); };
    for (uint32_t i : empty) c.system.diag[i] = float3x3{};
    for (std::vector<MatrixTriplet3x3>* list : {&c.material, &c.contact})
        std::erase_if(*list, [&](const MatrixTriplet3x3& t) {
            return is_empty(t.get_row_idx()) || is_empty(t.get_col_idx());
        });
    MultilevelPreconditioner m;
    ASSERT_TRUE(m.setup(c.view(), "CPU"));
    const Eigen::MatrixXd b = dense_cycle(m, n);
    std::vector<int> live;
    for (uint32_t k = 0; k < 3 * n; ++k) {
        if (!is_empty(k / 3)) {
            live.push_back(int(k));
            continue;
        }
        EXPECT_EQ(b.row(k).norm(), 0.0) << k;
        EXPECT_EQ(b.col(k).norm(), 0.0) << k;
    }
    const Eigen::MatrixXd b_live = b(live, live);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (b_live + b_live.transpose()));
    EXPECT_GT(eig.eigenvalues().minCoeff(), 0.0);
}

TEST(MultilevelCycle, SystemsWithoutCouplingsStayWithJacobi) {
    MultilevelCase c = grid_case("grid", 12, 12);
    c.material.clear();
    MultilevelPreconditioner m;
    EXPECT_FALSE(m.setup(c.view(), "CPU"));
    EXPECT_FALSE(m.active());
    // Slots without the valid flag are no couplings either.
    c.material = c.system.triplets();
    for (MatrixTriplet3x3& t : c.material) t.info[2] &= ~MatrixTriplet::flag_is_valid;
    EXPECT_FALSE(m.setup(c.view(), "CPU"));
}

// A system that is not positive definite (the intersection-removal scenes
// can hand one over) still gives a finite cycle: the dense coarsest factor
// of an indefinite level would overflow, so that level is smoothed instead.
TEST(MultilevelCycle, IndefiniteSystemsGiveFiniteResults) {
    MultilevelCase c = grid_case("negated grid", 14, 12);
    for (float3x3& d : c.system.diag) d = -1.0f * d;
    for (MatrixTriplet3x3& t : c.material)
        for (float& v : t.values) v = -v;
    MultilevelPreconditioner m;
    ASSERT_TRUE(m.setup(c.view(), "CPU"));
    EXPECT_EQ(m.coarsest_unknowns(), 0u);
    const uint32_t n = c.system.n;
    std::vector<float3> r(n), z(n);
    for (uint32_t i = 0; i < n; ++i)
        r[i] = float3{test_systems::pair_noise(i, 1), test_systems::pair_noise(i, 2), test_systems::pair_noise(i, 3)};
    m.host_apply(r, z);
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(pcg::is_finite(z[i])) << i;
}

TEST(MultilevelCycle, NonFiniteBlockIsTheScriptsErrorAndNamesItsRow) {
    MultilevelCase c = grid_case("grid", 12, 12);
    c.material[40].values[4] = std::numeric_limits<float>::quiet_NaN();
    MultilevelPreconditioner m;
    try {
        m.setup(c.view(), "GPU");
        ADD_FAILURE() << "no NonFiniteValueError";
    } catch (const NonFiniteValueError& e) {
        EXPECT_STREQ(e.what(),
                     "GPU PCG cannot construct a finite multilevel preconditioner at lambda=0.0e+00; an off-diagonal "
                     "block of the Hessian contains NaN or Inf.");
        EXPECT_EQ(e.dof, c.material[40].get_row_idx());
    }
}

TEST(MultilevelCycleDeathTest, BadLayouts) {
    MultilevelCase c = grid_case("grid", 12, 12);
    MultilevelPreconditioner m;
    c.contact.push_back(make_matrix_triplet(3, 144, MatrixTriplet::flag_is_valid, float3x3{}));
    EXPECT_DEATH(m.setup(c.view(), "CPU"),
                 "CPU PCG contact triplet slot 0 couples DOFs 3 and 144; the system has 144 DOFs");
    c = grid_case("grid", 12, 12);
    c.soft_count = 142;
    EXPECT_DEATH(m.setup(c.view(), "CPU"),
                 "CPU PCG system of 144 DOFs cannot hold 142 soft DOFs and whole affine bodies of 4");
}

// --- The solver with the cycle -------------------------------------------

using pcg_test::Path;

struct IterationCase {
    const char* name;
    BlockSystem (*make)();
    float lambda;
};

// Solves to 1e-6 on both paths take a fraction of the Jacobi iterations
// (about 13 against 100 to 500 here), and ever fewer as the condition number
// grows.
TEST(PcgMultilevel, ReducesTheIterationCount) {
    const IterationCase cases[] = {
        {"chain", [] { return test_systems::chain_system(400); }, 0.0f},
        {"grid", [] { return test_systems::grid_system(40, 40); }, 0.0f},
        {"stiff grid", [] { return test_systems::grid_system(60, 50, 0.05f, 200.0f); }, 0.0f},
        {"stiff grid regularised", [] { return test_systems::grid_system(60, 50, 0.05f, 200.0f); }, 0.002f},
    };
    for (const IterationCase& c : cases) {
        SCOPED_TRACE(c.name);
        pcg_test::PcgHarness h;
        h.params().pcg_iter_count = 5000;
        h.load(c.make(), true);
        h.solver().preconditioner = ConjugateGradientSolver::Preconditioner::jacobi;
        const PcgSolveReport jacobi = h.solve(Path::Host, c.lambda);
        ASSERT_TRUE(jacobi.converged) << jacobi.reason;
        h.solver().preconditioner = ConjugateGradientSolver::Preconditioner::multilevel;
        for (Path path : {Path::Host, Path::Device}) {
            SCOPED_TRACE(pcg_test::label(path));
            const PcgSolveReport report = h.solve(path, c.lambda);
            EXPECT_TRUE(report.converged) << report.reason;
            // The float recurrence drifts from the true residual by about
            // cond(A) x 1e-7; the stiff grid's is a few hundred.
            EXPECT_LT(h.system().relative_residual(h.x(), c.lambda), 1e-4);
            EXPECT_LT(4 * report.iterations, jacobi.iterations)
                << report.iterations << " multilevel against " << jacobi.iterations << " Jacobi iterations";
        }
    }
}

}  // namespace
}  // namespace qlt

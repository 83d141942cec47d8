// The segmented product of the triplet layout on both paths against a double
// reference, with stiff and soft rows sharing one block.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "SimulationSolver/step_scenes.h"

using namespace qlt;
using tavra::float3;
using tavra::float3x3;

namespace {

struct Row {
    uint32_t row, first, last;  // slots [first, last]
    float scale;
};

// Rows of 1e8 and 1e-2 in one block, a row crossing a warp, a row spanning two
// blocks, unused slots in between.
const std::vector<Row> rows = {{0, 3, 12, 1e8f}, {1, 13, 20, 1e-2f}, {2, 21, 70, 1e-2f},
                               {3, 71, 71, 1e8f}, {4, 72, 80, 1e-2f}, {5, 240, 300, 1e-2f}, {6, 301, 310, 1e8f}};
constexpr uint32_t slot_count = 512;
constexpr uint32_t dof_count = 16;

std::vector<MatrixTriplet3x3> make_layout(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<MatrixTriplet3x3> t(slot_count);
    for (const Row& r : rows)
        for (uint32_t s = r.first; s <= r.last; ++s) {
            float3x3 b;
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) b[c][k] = r.scale * u(rng);
            t[s] = make_matrix_triplet(r.row, (s * 7) % dof_count,
                                       MatrixTriplet::make_triplet_property_in_block(s, r.first, r.last), b);
        }
    // Values in unused slots must not leak into any row.
    t[1].values.fill(1e9f);
    return t;
}

std::vector<double> reference(const std::vector<MatrixTriplet3x3>& t, const std::vector<float3>& x) {
    std::vector<double> y(3 * dof_count, 0.0);
    for (const MatrixTriplet3x3& s : t) {
        if ((s.info[2] & MatrixTriplet::flag_is_valid) == 0) continue;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) y[3 * s.info[0] + r] += double(s.values[3 * c + r]) * x[s.info[1]][c];
    }
    return y;
}

// Each row's error against its own magnitude (sum of |B x| over its slots).
void expect_rows_match(const std::vector<float3>& got, const std::vector<double>& want,
                       const std::vector<MatrixTriplet3x3>& t, const std::vector<float3>& x, const char* path) {
    std::vector<double> magnitude(3 * dof_count, 0.0);
    for (const MatrixTriplet3x3& s : t) {
        if ((s.info[2] & MatrixTriplet::flag_is_valid) == 0) continue;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                magnitude[3 * s.info[0] + r] += std::fabs(double(s.values[3 * c + r]) * x[s.info[1]][c]);
    }
    for (const Row& r : rows)
        for (int k = 0; k < 3; ++k) {
            const double m = magnitude[3 * r.row + k];
            // float summation of at most 61 terms: well inside 1e-5 of the row's own magnitude.
            EXPECT_NEAR(got[r.row][k], want[3 * r.row + k], 1e-5 * m) << path << " row " << r.row << " comp " << k;
        }
}

struct SpmvFixture : ::testing::Test {
    NewtonSolver solver;
    void SetUp() override {
        step_scenes::init_quiet_newton_solver(solver, {test_scenes::cloth_grid(4)});
    }
    void TearDown() override { tavra::log_level_info(); }
};

}  // namespace

TEST_F(SpmvFixture, SegmentSumsKeepSoftRowsAfterStiffRows) {
    std::mt19937 rng(7);
    const std::vector<MatrixTriplet3x3> layout = make_layout(rng);
    std::vector<float3> x(dof_count);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float3& v : x) v = float3{u(rng), u(rng), u(rng)};
    const std::vector<double> want = reference(layout, x);

    // Device: the block kernel over the whole layout onto y = 0.
    auto& dev = solver.device();
    auto& s = solver.stream();
    auto triplets = dev.create_buffer<MatrixTriplet3x3>(slot_count);
    auto xb = dev.create_buffer<float3>(dof_count);
    auto yb = dev.create_buffer<float3>(dof_count);
    std::vector<float3> zero(dof_count), got(dof_count);
    s << triplets.copy_from(layout) << xb.copy_from(x) << yb.copy_from(zero);
    s << solver.fn_spmv_offdiag_triplet(triplets, xb, yb).dispatch(slot_count);
    s << yb.copy_to(got);
    s.synchronize();
    expect_rows_match(got, want, layout, x, "device");

    // Host: the same layout as the material triplets, a zero diagonal, no
    // contacts; parallel and serial walks.
    auto& host = solver.solver_data.host_sim_data;
    const auto saved_triplets = host.sa_cgA_offdiag_triplet;
    const auto saved_diag = host.sa_cgA_diag;
    host.sa_cgA_offdiag_triplet = layout;
    host.sa_cgA_diag.assign(dof_count, float3x3{});
    solver.solver_data.host_collision_data.narrow_phase_collision_count.assign(12, 0u);
    for (bool serial : {false, true}) {
        solver.scene_params->consistent_solve = serial;
        std::vector<float3> y(dof_count, float3{5, 5, 5});  // stale values are overwritten
        solver.host_SpMV(s, x, y);
        expect_rows_match(y, want, layout, x, serial ? "host serial" : "host parallel");
    }
    solver.scene_params->consistent_solve = false;
    host.sa_cgA_offdiag_triplet = saved_triplets;
    host.sa_cgA_diag = saved_diag;
}

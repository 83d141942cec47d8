#pragma once
// Symmetric block systems of 3x3 blocks shared by the linear-solver tests and
// the solver benchmark, with their matrix-vector products on the host and on
// the device. Rows are gathered (no scatter), so products are deterministic.
#include <Eigen/SparseCore>

#include <cstdint>
#include <random>
#include <vector>

#include "Solver/Core/matrix_triplet.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/compute.h"

namespace qlt::test_systems {

using tavra::float3;
using tavra::float3x3;

struct BlockSystem {
    uint32_t n = 0;
    std::vector<float3x3> diag;        // per DOF: A_ii
    std::vector<uint32_t> row_begin;   // n + 1 offsets into cols / blocks
    std::vector<uint32_t> cols;        // off-diagonal column of each block, ascending per row
    std::vector<float3x3> blocks;      // off-diagonal A_ij
    std::vector<float3> b;             // right-hand side
    std::vector<float3> positions;     // per DOF, where the system has a geometry (grids, chains)

    // The off-diagonal blocks as triplet slots, row by row in column order,
    // with the layout flags of the solver's material slots.
    std::vector<MatrixTriplet3x3> triplets() const {
        std::vector<MatrixTriplet3x3> t;
        t.reserve(blocks.size());
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e)
                t.push_back(make_matrix_triplet(
                    i, cols[e], MatrixTriplet::make_triplet_property_in_block(e, row_begin[i], row_begin[i + 1] - 1),
                    blocks[e]));
        return t;
    }

    // y = A x, one row per index, columns in ascending order after the diagonal.
    float3 row_product(uint32_t i, const float3* x) const {
        return gathered_row(diag.data(), blocks.data(), cols.data(), row_begin[i], row_begin[i + 1], i, x);
    }
    // The row in plain scalars: the product is the bulk of an iteration.
    template <typename Blocks, typename Cols, typename X>
    static float3 gathered_row(const Blocks& diag, const Blocks& blocks, const Cols& cols, uint32_t first,
                               uint32_t last, uint32_t i, const X& x) {
        float3 y = diag[i] * x[i];
        float yx = y.x, yy = y.y, yz = y.z;
        for (uint32_t e = first; e < last; ++e) {
            const float3x3& m = blocks[e];
            const float3& v = x[cols[e]];
            yx += m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z;
            yy += m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z;
            yz += m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z;
        }
        return float3{yx, yy, yz};
    }
    void multiply(const std::vector<float3>& x, std::vector<float3>& y) const {
        const float3* xs = x.data();
        float3* ys = y.data();
        CpuParallel::parallel_for(0, n, [&](uint32_t i) { ys[i] = row_product(i, xs); });
    }

    // A + lambda S in double precision, S_ii = max(trace(A_ii) / 3, 0) I; the
    // oracle of the residual checks.
    Eigen::SparseMatrix<double> eigen_matrix(double lambda = 0.0, bool lower_only = false) const {
        std::vector<Eigen::Triplet<double>> t;
        auto add = [&](uint32_t bi, uint32_t bj, const float3x3& m) {
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    if (!lower_only || 3 * bi + r >= 3 * bj + c) t.emplace_back(3 * bi + r, 3 * bj + c, m[c][r]);
        };
        for (uint32_t i = 0; i < n; ++i) {
            add(i, i, diag[i]);
            const float tr = (diag[i][0][0] + diag[i][1][1] + diag[i][2][2]) / 3.0f;
            for (int k = 0; k < 3; ++k) t.emplace_back(3 * i + k, 3 * i + k, lambda * std::max(double(tr), 0.0));
            for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e) add(i, cols[e], blocks[e]);
        }
        Eigen::SparseMatrix<double> m(3 * n, 3 * n);
        m.setFromTriplets(t.begin(), t.end());
        return m;
    }
    Eigen::VectorXd eigen_rhs() const {
        Eigen::VectorXd v(3 * n);
        for (uint32_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) v[3 * i + k] = b[i][k];
        return v;
    }
    // |b - (A + lambda S) x| / |b| in double precision.
    double relative_residual(const std::vector<float3>& x, double lambda = 0.0) const {
        Eigen::VectorXd xv(3 * n);
        for (uint32_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) xv[3 * i + k] = x[i][k];
        const Eigen::VectorXd rhs = eigen_rhs();
        return (rhs - eigen_matrix(lambda) * xv).norm() / rhs.norm();
    }
};

inline float3x3 outer(const float3& u, const float3& v) {
    return tavra::make_float3x3(u * v.x, u * v.y, u * v.z);
}

// Builds the system of springs between DOF pairs: each pair (i, j) with unit
// direction d adds K = k (d d^T + 0.01 I) to A_ii and A_jj and -K to A_ij and
// A_ji; every DOF has mass m I on its diagonal. Symmetric positive definite.
class SpringSystemBuilder {
public:
    SpringSystemBuilder(uint32_t n, float mass, uint32_t seed) : n_(n), rng_(seed), adj_(n) {
        sys_.n = n;
        sys_.diag.assign(n, tavra::make_float3x3(mass));
    }
    void add_spring(uint32_t i, uint32_t j, float k, float3 d) {
        d = tavra::normalize(d);
        const float3x3 K = k * (outer(d, d) + tavra::make_float3x3(0.01f));
        sys_.diag[i] = sys_.diag[i] + K;
        sys_.diag[j] = sys_.diag[j] + K;
        adj_[i].push_back({j, -1.0f * K});
        adj_[j].push_back({i, -1.0f * K});
    }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    BlockSystem finish() {
        sys_.row_begin.assign(1, 0);
        for (uint32_t i = 0; i < n_; ++i) {
            std::sort(adj_[i].begin(), adj_[i].end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
            for (const Entry& e : adj_[i]) {
                sys_.cols.push_back(e.col);
                sys_.blocks.push_back(e.block);
            }
            sys_.row_begin.push_back(uint32_t(sys_.cols.size()));
        }
        sys_.b.resize(n_);
        for (float3& v : sys_.b) v = float3{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
        return std::move(sys_);
    }

private:
    struct Entry {
        uint32_t col;
        float3x3 block;
    };
    uint32_t n_;
    std::mt19937 rng_;
    std::vector<std::vector<Entry>> adj_;
    BlockSystem sys_;
};

// Uncoupled DOFs with random SPD diagonal blocks.
inline BlockSystem diagonal_system(uint32_t n, uint32_t seed = 1) {
    SpringSystemBuilder builder(n, 1.0f, seed);
    for (uint32_t i = 0; i < n; ++i) {
        const float3 d{builder.uniform(-1, 1), builder.uniform(-1, 1), builder.uniform(0.1f, 1)};
        builder.add_spring(i, i, builder.uniform(0.5f, 5.0f), d);
    }
    BlockSystem s = builder.finish();
    s.row_begin.assign(n + 1, 0);
    s.cols.clear();
    s.blocks.clear();
    return s;
}

// A chain of n DOFs with a spring between neighbours.
inline BlockSystem chain_system(uint32_t n, float stiffness = 50.0f, uint32_t seed = 2) {
    SpringSystemBuilder builder(n, 1.0f, seed);
    for (uint32_t i = 0; i + 1 < n; ++i)
        builder.add_spring(i, i + 1, stiffness, float3{1.0f, builder.uniform(-0.3f, 0.3f), builder.uniform(-0.3f, 0.3f)});
    BlockSystem s = builder.finish();
    for (uint32_t i = 0; i < n; ++i) s.positions.push_back(float3{float(i), 0.0f, 0.0f});
    return s;
}

// A hash of two indices mapped to [-1, 1), so that a pair's values do not
// depend on the order in which it is met.
inline float pair_noise(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return float(h >> 8) * (2.0f / 16777216.0f) - 1.0f;
}

// A cloth-like w x h grid with springs to the 12 neighbours of the stencil
// (+-1, 0), (0, +-1), (+-1, +-1), (+-2, 0), (0, +-2), as stretch, shear and
// bending couplings give a cloth vertex; each spring is a block K = k (d d^T +
// 0.01 I) along its grid direction tilted out of plane. Built row by row
// without temporaries, so that it also serves systems of 10^6 DOFs.
inline BlockSystem grid_system(uint32_t w, uint32_t h, float mass = 1.0f, float stiffness = 20.0f,
                               uint32_t seed = 3) {
    // Ascending column order for grids wider than 4.
    constexpr int offsets[12][2] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0},
                                    {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};
    BlockSystem s;
    s.n = w * h;
    s.diag.assign(s.n, tavra::make_float3x3(mass));
    s.row_begin.reserve(s.n + 1);
    s.cols.reserve(size_t(s.n) * 12);
    s.blocks.reserve(size_t(s.n) * 12);
    s.b.resize(s.n);
    s.positions.reserve(s.n);
    s.row_begin.push_back(0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t i = y * w + x;
            for (const auto& o : offsets) {
                const int nx = int(x) + o[0], ny = int(y) + o[1];
                if (nx < 0 || ny < 0 || nx >= int(w) || ny >= int(h)) continue;
                const uint32_t j = uint32_t(ny) * w + uint32_t(nx);
                // The direction from the lower index to the higher, so that both rows agree.
                const float sign = j > i ? 1.0f : -1.0f;
                const float3 d = tavra::normalize(float3{sign * float(o[0]),
                                                         0.2f * pair_noise(std::min(i, j) + seed, std::max(i, j)),
                                                         sign * float(o[1])});
                const float3x3 K = stiffness * (outer(d, d) + tavra::make_float3x3(0.01f));
                s.diag[i] = s.diag[i] + K;
                s.cols.push_back(j);
                s.blocks.push_back(-1.0f * K);
            }
            s.row_begin.push_back(uint32_t(s.cols.size()));
            s.b[i] = float3{pair_noise(i, seed), pair_noise(i, seed + 1), pair_noise(i, seed + 2)};
            s.positions.push_back(float3{float(x), 0.0f, float(y)});
        }
    return s;
}

// Device form of a system's matrix and its product kernel.
class DeviceBlockMatrix {
public:
    DeviceBlockMatrix(const tavra::compute::Device& device, tavra::compute::Stream& stream, const BlockSystem& s)
        : n_(s.n),
          diag_(device.create_buffer<float3x3>(std::max<size_t>(s.n, 1))),
          row_begin_(device.create_buffer<uint32_t>(s.row_begin.size())),
          cols_(device.create_buffer<uint32_t>(std::max<size_t>(s.cols.size(), 1))),
          blocks_(device.create_buffer<float3x3>(std::max<size_t>(s.blocks.size(), 1))) {
        if (s.n) stream << diag_.view(0, s.n).copy_from(s.diag);
        stream << row_begin_.copy_from(s.row_begin);
        if (!s.cols.empty())
            stream << cols_.copy_from(s.cols) << blocks_.copy_from(s.blocks);
        using tavra::compute::BufferView;
        const BufferView<const float3x3> diag{diag_.view()}, blocks{blocks_.view()};
        const BufferView<const uint32_t> row_begin{row_begin_.view()}, cols{cols_.view()};
        kernel_ = device.compile(tavra::compute::Kernel1D{
            [=](uint32_t i, BufferView<const float3> x, BufferView<float3> y) {
                y[i] = BlockSystem::gathered_row(diag, blocks, cols, row_begin[i], row_begin[i + 1], i, x);
            }});
    }
    void multiply(tavra::compute::Stream& stream, const tavra::compute::Buffer<float3>& x,
                  tavra::compute::Buffer<float3>& y) const {
        stream << kernel_(tavra::compute::BufferView<const float3>{x.view()}, y.view()).dispatch(n_);
    }

private:
    uint32_t n_;
    tavra::compute::Buffer<float3x3> diag_;
    tavra::compute::Buffer<uint32_t> row_begin_;
    tavra::compute::Buffer<uint32_t> cols_;
    tavra::compute::Buffer<float3x3> blocks_;
    tavra::compute::Shader1D<tavra::compute::BufferView<const float3>, tavra::compute::BufferView<float3>> kernel_;
};

}  // namespace qlt::test_systems

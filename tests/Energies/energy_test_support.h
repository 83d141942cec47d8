#pragma once
// Shared by the energy tests: device set-up, mirroring of element blocks, a
// fixture with a live SceneParams, bitwise comparison and the double-precision
// oracles (central differences, eigenvalues).
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/compute.h"
#include "tests/device_transfer.h"

namespace qlt::energy_test {

using tavra::float3;
using tavra::float3x3;
using tavra::compute::Buffer;

struct Gpu {
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();

    // The device form of a host block: every mirrored member with the host
    // contents (one zero element where the host member is empty).
    template <template <template <typename...> typename> typename Record>
    Record<Buffer> upload(const Record<std::vector>& host) {
        return test_support::upload_block(device, stream, host);
    }
    Buffer<float3> upload_positions(const std::vector<float3>& x) {
        Buffer<float3> b = device.create_buffer<float3>(x.size());
        stream << b.copy_from(x);
        return b;
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        return test_support::download(stream, b);
    }
};

// A term compiled on a device of its own, with the energy slots it adds to
// and a host record for the test to fill.
template <typename Term>
struct TermRig {
    Gpu gpu;
    Buffer<float> energies = gpu.device.create_buffer<float>(energy_slot_count);
    Term term{energies.view()};
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;

    TermRig() {
        AsyncCompiler compiler{gpu.device};
        term.compile(compiler);
    }
};

// Coordinates of the entities of one element, 3 per entity, in double.
using Coordinates = Eigen::VectorXd;
using ScalarFunction = std::function<double(const Coordinates&)>;

inline Eigen::VectorXd central_gradient(const ScalarFunction& f, const Coordinates& x, double h) {
    Eigen::VectorXd g(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        Coordinates a = x, b = x;
        a[i] += h;
        b[i] -= h;
        g[i] = (f(a) - f(b)) / (2 * h);
    }
    return g;
}

inline Eigen::MatrixXd central_hessian(const ScalarFunction& f, const Coordinates& x, double h) {
    const Eigen::Index n = x.size();
    Eigen::MatrixXd H(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            auto at = [&](double si, double sj) {
                Coordinates y = x;
                y[i] += si * h;
                y[j] += sj * h;
                return f(y);
            };
            H(i, j) = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h * h);
        }
    return H;
}

inline double min_eigenvalue(const Eigen::MatrixXd& symmetric) {
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(symmetric).eigenvalues().minCoeff();
}

// The nearest positive semi-definite matrix: negative eigenvalues set to 0.
inline Eigen::MatrixXd psd_projection(const Eigen::MatrixXd& symmetric) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (symmetric + symmetric.transpose()));
    const Eigen::VectorXd l = es.eigenvalues().cwiseMax(0.0);
    return es.eigenvectors() * l.asDiagonal() * es.eigenvectors().transpose();
}

// Element e's gradients as one vector and its Hessian blocks as one matrix
// (row 3a + r, column 3b + c from block (a, b), row r, column c), as the
// assembly reads them from the work its kind stores (Element::work).
template <typename Element, typename Record>
Eigen::VectorXd work_gradient(const Record& block, uint32_t e) {
    constexpr uint32_t v = Record::stride;
    const auto w = Element::work(block, e);
    Eigen::VectorXd g(3 * v);
    for (uint32_t a = 0; a < v; ++a)
        for (int r = 0; r < 3; ++r) g[3 * a + r] = w.gradient(a)[r];
    return g;
}
template <typename Element, typename Record>
Eigen::MatrixXd work_hessian(const Record& block, uint32_t e) {
    constexpr uint32_t v = Record::stride;
    const auto w = Element::work(block, e);
    Eigen::MatrixXd H(3 * v, 3 * v);
    for (uint32_t a = 0; a < v; ++a)
        for (uint32_t b = 0; b < v; ++b)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) H(3 * a + r, 3 * b + c) = w.hessian(a, b)[c][r];
    return H;
}

inline Eigen::Vector3d entity(const Coordinates& x, int a) { return x.segment<3>(3 * a); }
inline Coordinates coordinates(std::initializer_list<float3> points) {
    Coordinates x(3 * Eigen::Index(points.size()));
    Eigen::Index k = 0;
    for (const float3& p : points)
        for (int r = 0; r < 3; ++r) x[k++] = p[r];
    return x;
}
inline float3 to_float3(const Eigen::Vector3d& v) { return float3(float(v.x()), float(v.y()), float(v.z())); }


// The device of Gpu with a live SceneParams and the energy slots.
class DeviceFixture : public ::testing::Test, public Gpu {
protected:
    void SetUp() override { set_scene_params_ptr(params); }

    template <typename T>
    Buffer<T> upload(const std::vector<T>& host) {
        Buffer<T> b = device.create_buffer<T>(host.size());
        stream << b.copy_from(host);
        return b;
    }
    // Device form of an element block (test_support::mirror_block).
    template <template <template <typename...> typename> typename Record>
    Record<Buffer> mirror(const Record<std::vector>& host) {
        return test_support::mirror_block(device, stream, host);
    }
    std::vector<float> energies() {
        std::vector<float> host(energy_slot_count);
        stream << sa_energy.copy_to(host) << tavra::compute::synchronize();
        return host;
    }
    void clear_energies() {
        const std::vector<float> zero(energy_slot_count, 0.0f);
        stream << sa_energy.copy_from(zero) << tavra::compute::synchronize();
    }

    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    AsyncCompiler compiler{device};
    Buffer<float> sa_energy = device.create_buffer<float>(energy_slot_count);
    std::mt19937 rng{12345};

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    float3 random_float3(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
};

// (use_static_mode, use_quasi_static_mode, qs_inertia_mode) of an inertia
// test case.
using InertiaSwitches = std::tuple<bool, bool, uint32_t>;

// A host record for an inertia term, run over both paths at the case's
// switches.
class InertiaFixture : public DeviceFixture, public ::testing::WithParamInterface<InertiaSwitches> {
protected:
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;

    // The case's switches on the live SceneParams.
    void apply_switches() {
        const auto [static_mode, quasi_static, mode] = GetParam();
        params->use_static_mode = static_mode;
        params->use_quasi_static_mode = quasi_static;
        params->qs_inertia_mode = static_cast<QuasiStaticInertiaMode>(mode);
    }

    // What the device passes wrote, and the term's entry of their energies.
    struct DevicePaths {
        std::vector<float3> gradients;
        std::vector<float3x3> hessians;
        std::vector<float> energies;
        double term_entry;
    };
    // The device energy and evaluate passes of a Term over n elements of a
    // mirror of host_block at sim's positions, then the CPU twin on sim.
    template <typename Term, typename HostBlock>
    DevicePaths run_both_paths(const HostBlock& host_block, float h, uint32_t n) {
        const Buffer<float3> q_tilde = upload(sim.sa_q_tilde);
        const Buffer<uint32_t> fixed = upload(sim.sa_dof_is_fixed);
        Term term(q_tilde.view(), fixed.view(), sa_energy.view());
        term.compile(compiler);
        auto block = mirror(host_block);
        const Buffer<float3> q = upload(sim.sa_q);
        clear_energies();
        term.device_compute_energy(stream, block, q, h, n);
        term.device_evaluate(stream, block, q, h, n);
        DevicePaths out{download(block.gradients), download(block.hessians), energies(), 0.0};
        out.term_entry = term.host_evaluate(out.energies);
        term.host_evaluate(sim, mesh);
        return out;
    }
};

inline bool same_bits(const float3x3& a, const float3x3& b) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            if (std::bit_cast<uint32_t>(a[c][r]) != std::bit_cast<uint32_t>(b[c][r])) return false;
    return true;
}
inline bool same_bits(const float3& a, const float3& b) {
    for (int r = 0; r < 3; ++r)
        if (std::bit_cast<uint32_t>(a[r]) != std::bit_cast<uint32_t>(b[r])) return false;
    return true;
}

}  // namespace qlt::energy_test

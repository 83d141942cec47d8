/*
 * Holds one block system in a form that lets the same solver run on the host or on the device. A
 * load fills the host record, mirrors it to the device record, points the solver at both and
 * builds the device matrix, so it has to come before any solve. A solve then passes the solver a
 * product callback for the chosen path: the host one reads the stored system, the device one the
 * matrix uploaded from it.
 */
#pragma once
// The conjugate-gradient solver over a host and a device record holding one
// block system, with the system's own product on either path; shared by the
// solver's tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "tests/LinearSolver/block_systems.h"

namespace qlt::pcg_test {

using tavra::float3;
using test_systems::BlockSystem;
using Buffer3 = tavra::compute::Buffer<float3>;

enum class Path { Host, Device };
// GoogleTest puts this string into the test's name, so it has to be unique per value and hold only
// letters, digits or underscores.
inline std::string path_name(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::Host ? "Host" : "Device";
}
inline const char* label(Path path) { return path == Path::Host ? "CPU" : "GPU"; }

// The solver, its two records and the system it solves.
class PcgHarness {
public:
    PcgHarness() : device_(context_.create_device("cuda")), stream_(device_.create_stream()) {
        params_ = std::make_shared<SceneParams>();
        params_->print_pcg_info = false;
        set_scene_params_ptr(params_);
    }
    ~PcgHarness() { set_scene_params_ptr(nullptr); }

    // with_blocks also hands the system's off-diagonal blocks (as the
    // record's material slots) and its positions to the solver, so that the
    // multilevel preconditioner can serve it.
    void load(BlockSystem system, bool with_blocks = false) {
        system_ = std::move(system);
        const uint32_t n = system_.n;
        // Resetting both records keeps the blocks and positions of an earlier load from reaching a
        // later one made without with_blocks.
        host_ = {};
        device_data_ = {};
        host_.num_dof = n;
        host_.sa_num_dof.assign(1, n);
        // The solver keeps raw pointers to these members. The harness can be neither copied nor
        // moved, so they stay valid for its lifetime.
        solver_.host_sim_data = &host_;
        solver_.device_sim_data = &device_data_;
        if (n == 0) return;
        Initializer::resize_pcg_data(device_, stream_, nullptr, &host_, &device_data_);
        device_data_.sa_num_dof = device_.create_buffer<uint32_t>(1);
        // The records get copies. The products read system_, so editing the host diagonal later
        // changes what the solver sees there but not A x.
        host_.sa_cgB = system_.b;
        host_.sa_cgA_diag = system_.diag;
        if (with_blocks) {
            host_.sa_cgA_offdiag_triplet = system_.triplets();
            // A diagonal_system has no off-diagonal blocks; the check avoids creating a buffer of
            // size zero.
            if (!host_.sa_cgA_offdiag_triplet.empty()) {
                device_data_.sa_cgA_offdiag_triplet =
                    device_.create_buffer<MatrixTriplet3x3>(host_.sa_cgA_offdiag_triplet.size());
                stream_ << device_data_.sa_cgA_offdiag_triplet.copy_from(host_.sa_cgA_offdiag_triplet);
            }
            // Positions are passed on only if there is one for each DOF; diagonal_system, for
            // instance, leaves them empty.
            if (system_.positions.size() == n) {
                host_.sa_q = system_.positions;
                device_data_.sa_q = device_.create_buffer<float3>(n);
                stream_ << device_data_.sa_q.copy_from(host_.sa_q);
            }
        }
        upload_system();
        AsyncCompiler compiler(device_);
        solver_.compile(compiler);
        matrix_ = std::make_unique<test_systems::DeviceBlockMatrix>(device_, stream_, system_);
    }
    // Sends the host right-hand side and diagonal blocks to the device record.
    void upload_system() {
        stream_ << device_data_.sa_num_dof.copy_from(host_.sa_num_dof)
                << device_data_.sa_cgB.copy_from(host_.sa_cgB)
                << device_data_.sa_cgA_diag.copy_from(host_.sa_cgA_diag);
    }

    // Both callbacks compute A x alone; lambda goes to the solver as a separate argument. The
    // returned reference names the solver's own report, so copy it before solving again if two
    // runs are to be compared.
    const PcgSolveReport& solve(Path path, std::optional<float> lambda = std::nullopt) {
        if (path == Path::Host)
            solver_.host_solve(
                stream_, [this](const std::vector<float3>& x, std::vector<float3>& y) { system_.multiply(x, y); },
                [] { return 0.0; }, lambda);
        else
            solver_.device_solve(
                stream_, [this](const Buffer3& x, Buffer3& y) { matrix_->multiply(stream_, x, y); },
                [] { return 0.0; }, lambda);
        return solver_.last_report;
    }

    // Changes made through this after load reach the host product only: the device matrix and both
    // records keep the values they were given.
    BlockSystem& system() { return system_; }
    SceneParams& params() { return *params_; }
    SimulationData<std::vector>& host() { return host_; }
    SimulationData<tavra::compute::Buffer>& device_data() { return device_data_; }
    ConjugateGradientSolver& solver() { return solver_; }
    tavra::compute::Stream& stream() { return stream_; }
    const tavra::compute::Device& device() const { return device_; }
    const std::vector<float3>& x() const { return host_.sa_cgX; }

private:
    std::shared_ptr<SceneParams> params_;
    // Declaration order matters: the device is created from the context and the stream from the
    // device, and the buffers declared below are destroyed before all three.
    tavra::compute::Context context_;
    tavra::compute::Device device_;
    tavra::compute::Stream stream_;
    BlockSystem system_;
    SimulationData<std::vector> host_;
    SimulationData<tavra::compute::Buffer> device_data_;
    ConjugateGradientSolver solver_;
    std::unique_ptr<test_systems::DeviceBlockMatrix> matrix_;
};

}  // namespace qlt::pcg_test

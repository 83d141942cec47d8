#pragma once
// The facade tests' scene: two cloths and an affine box, registered out of
// sorted order and built through the real set-up on a CPU device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Solver/SimulationSolver/solver_interface.h"
#include "SimulationCore/setup_scenes.h"

namespace qlt::facade_test {

using Initializer::WorldData;

// Registration order: cloth "upper" (id 0, 3 x 3 vertices at y = 1, vertex 0
// pinned), the box (id 1, 8 vertices at y = 3, vertices 6 and 2 pinned) and
// cloth "lower" (id 2, 2 x 2 vertices at y = 2). Sorted: upper, lower, box.
inline std::vector<WorldData> two_cloths_and_a_box() {
    WorldData upper = test_scenes::cloth_grid(3, 1.0f, "upper");
    upper.translation = tavra::float3{0.0f, 1.0f, 0.0f};
    upper.set_pinned_verts_from_indices({0}, 1.0f, {});
    WorldData box = test_scenes::rigid_cube(false, "box");
    box.translation = tavra::float3{0.5f, 3.0f, 0.5f};
    box.set_pinned_verts_from_indices({6, 2}, 1.0f, {});
    WorldData lower = test_scenes::cloth_grid(2, 1.0f, "lower");
    lower.translation = tavra::float3{0.0f, 2.0f, 0.0f};
    return {upper, box, lower};
}

// Registers objects as the module does: registration id = list position.
inline void register_objects(SolverInterface& solver, std::vector<WorldData> objects) {
    for (WorldData& w : objects) {
        w.registration_id = uint32_t(solver.world_data.size());
        solver.world_data.push_back(std::move(w));
    }
}

// init_solver without the stepper's own kernels: records, stages, start state.
inline void init_solver(SolverInterface& solver) {
    solver.init_data(solver.device(), solver.stream());
    AsyncCompiler compiler{solver.device()};
    solver.compile(compiler);
    compiler.wait();
    solver.restart_system();
}

struct FacadeFixture : ::testing::Test {
    SolverInterface solver;

    void SetUp() override {
        solver.create_device("", "cpu");
        register_objects(solver, two_cloths_and_a_box());
        init_solver(solver);
    }

    const MeshData<std::vector>& mesh() const { return solver.solver_data.host_mesh_data; }
    SimulationData<std::vector>& sim() { return solver.solver_data.host_sim_data; }
};

// f() must raise std::runtime_error with exactly this text.
inline void expect_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, message);
    }
}

// The whole text of a file; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream in{path};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder under the system's temporary folder, removed afterwards.
struct TemporaryFolder {
    std::filesystem::path path;
    explicit TemporaryFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("qlt_facade_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

}  // namespace qlt::facade_test

// Time per element of the cloth energy terms: the evaluate kernel, its CPU
// twin and the energy kernel, for 1e5 and 1e6 elements, printed with the
// bytes each element moves as a share of a STREAM-style triad measured in the
// same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/constitution_rest_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tests/device_transfer.h"

#include "bench_timer.h"
#include "host_triad.h"

namespace {

namespace tc = tavra::compute;
using tavra::float3;
using tavra::float3x3;

struct Row {
    const char* term;
    size_t n;
    double evaluate, twin, energy;  // seconds
    double evaluate_bytes, energy_bytes;  // per element
};

void print(const Row& r, double triad) {
    auto line = [&](const char* what, double t, double bytes) {
        const double bw = bytes * double(r.n) / t;
        std::printf("  %-13s %8zu  %-16s %7.2f ns/element  %6.2f GB/s (%5.1f%% of the triad)\n", r.term, r.n, what,
                    t / double(r.n) * 1e9, bw * 1e-9, 100.0 * bw / triad);
    };
    line("evaluate kernel", r.evaluate, r.evaluate_bytes);
    line("CPU twin", r.twin, r.evaluate_bytes);
    line("energy kernel", r.energy, r.energy_bytes);
}

// A wavy strip of vertices; element i uses vertices i, i + 1, ...
std::vector<float3> strip(size_t n) {
    std::vector<float3> x(n);
    for (size_t i = 0; i < n; ++i) {
        const float s = float(i);
        x[i] = float3(0.01f * s, 0.1f * std::sin(0.37f * s), (i % 2) ? 0.01f : 0.f);
    }
    return x;
}

// The three timings of a term over its n elements; uniforms go to the
// device passes (the twin reads its own).
template <typename Term, typename... Uniforms>
Row time_term(const char* name, Term& term, tc::Stream& stream, const typename Term::Record& block,
              const tc::Buffer<float3>& x, qlt::SimulationData<std::vector>& sim,
              qlt::MeshData<std::vector>& mesh, size_t n, Uniforms... uniforms) {
    constexpr int reps = 5;
    Row r{name, n, 0, 0, 0, 0, 0};
    r.evaluate = best_seconds(reps, [&] { term.device_evaluate(stream, block, x, uniforms..., n); });
    r.twin = best_seconds(reps, [&] { term.host_evaluate(sim, mesh); });
    r.energy = best_seconds(reps, [&] { term.device_compute_energy(stream, block, x, uniforms..., n); });
    return r;
}

}  // namespace

int main() {
    auto params = std::make_shared<qlt::SceneParams>();
    qlt::set_scene_params_ptr(params);
    tc::Context ctx{"."};
    tc::Device device = ctx.create_device("cpu");
    tc::Stream stream = device.create_stream();
    qlt::AsyncCompiler compiler{device};
    auto energies = device.create_buffer<float>(qlt::energy_slot_count);

    const double triad = HostTriad(uint32_t(1) << 24).bytes_per_second(7);  // 64 MB per array
    std::printf("energy_bench: %zu hardware threads, triad reference %.2f GB/s\n",
                tavra::fiber::hardware_concurrency(), triad * 1e-9);

    qlt::SpringEnergy spring{energies.view()};
    qlt::StretchFaceEnergy face{energies.view()};
    qlt::BendingEnergy bending{energies.view()};
    spring.compile(compiler);
    face.compile(compiler);
    bending.compile(compiler);
    qlt::MeshData<std::vector> mesh;

    for (size_t n : {size_t(100000), size_t(1000000)}) {
        qlt::SimulationData<std::vector> sim;
        sim.sa_x = strip(n + 3);
        auto x = device.create_buffer<float3>(sim.sa_x.size());
        stream << x.copy_from(sim.sa_x);
        {
            auto& b = sim.stretch_springs;
            for (uint32_t i = 0; i < n; ++i) {
                b.elements.push_back({i, i + 1});
                b.rest_length.push_back(0.9f * tavra::length(sim.sa_x[i + 1] - sim.sa_x[i]));
                b.stiffness.push_back(100.f);
            }
            b.gradients.resize(n);
            b.hessians.resize(n);
            const auto d = qlt::test_support::upload_block(device, stream, b);
            Row r = time_term("spring", spring, stream, d, x, sim, mesh, n);
            // Indices, two floats, positions of one new vertex; 1 gradient, 1 block.
            r.energy_bytes = 8 + 8 + 16;
            r.evaluate_bytes = r.energy_bytes + 16 + 48;
            print(r, triad);
        }
        {
            auto& b = sim.stretch_faces;
            for (uint32_t i = 0; i < n; ++i) {
                const auto rest = qlt::Constitutions::stretch_face_rest(sim.sa_x[i], sim.sa_x[i + 1] * 1.01f,
                                                                        sim.sa_x[i + 2]);
                b.elements.push_back({i, i + 1, i + 2});
                b.rest_area.push_back(rest.rest_area);
                b.lame.push_back(qlt::Constitutions::lame_parameters(1e6, 0.35, 1e-3));
                b.inv_rest_shape.push_back(rest.inv_rest_shape);
            }
            b.gradients.resize(3 * n);
            b.hessians.resize(4 * n);
            const auto d = qlt::test_support::upload_block(device, stream, b);
            Row r = time_term("stretch face", face, stream, d, x, sim, mesh, n);
            // Indices, area, stiffness, rest shape, one new vertex; 3 gradients, 4 F-space blocks.
            r.energy_bytes = 16 + 4 + 8 + 16 + 16;
            r.evaluate_bytes = r.energy_bytes + 3 * 16 + 4 * 48;
            print(r, triad);
        }
        {
            auto& b = sim.bending_edges;
            for (uint32_t i = 0; i < n; ++i) {
                b.elements.push_back({i + 1, i + 2, i, i + 3});
                b.rest_angle.push_back(0.1f);
                b.bending_stiffness_area.push_back(0.05f);
                b.quadratic_form.push_back({});
                b.area_weight.push_back(1.f);
            }
            b.gradients.resize(4 * n);
            b.work_weights.resize(n);
            const auto d = qlt::test_support::upload_block(device, stream, b);
            Row r = time_term("bending", bending, stream, d, x, sim, mesh, n, 1.f);
            // Indices, rest angle, stiffness, weight, one new vertex; 4 gradients, 2 weights.
            r.energy_bytes = 16 + 12 + 16;
            r.evaluate_bytes = r.energy_bytes + 4 * 16 + 8;
            print(r, triad);
        }
    }
    return 0;
}

// Inertia, affine-body and ground-contact terms: ns per element of each
// term's energy kernel, evaluate kernel and CPU twin, beside the streaming
// bandwidth of a triad kernel measured in the same run.
#include <fmt/format.h>

#include <memory>
#include <random>
#include <vector>

#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "tavra/compute.h"
#include "tests/device_transfer.h"

#include "bench_timer.h"

using namespace qlt;
using tavra::float3;
using tavra::float3x3;
using tavra::compute::Buffer;

namespace {

// Fills scenes of random data in host vectors, copies them to the device and times each term on
// the same elements as kernels and as host code. Each function below follows one path: fill
// SimulationData and MeshData, upload the arrays, build the term over views of the buffers,
// compile it, then print rows. The stream, the energy buffer and the random generator in Bench are
// shared by all of them. Because the generator runs on from one function to the next, changing the
// order or the sizes of the runs changes the data of the later ones.
struct Bench {
    tavra::compute::Context context{"."};
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();
    AsyncCompiler compiler{device};
    Buffer<float> sa_energy = device.create_buffer<float>(energy_slot_count);
    std::mt19937 rng{1};

    template <typename T>
    Buffer<T> upload(const std::vector<T>& host) {
        // The copy is waited for before returning, so the host vector may be a temporary, as the
        // slip array in ground is.
        Buffer<T> b = device.create_buffer<T>(host.size());
        stream << b.copy_from(host) << tavra::compute::synchronize();
        return b;
    }
    template <template <template <typename...> typename> typename Record>
    Record<Buffer> mirror(const Record<std::vector>& host) {
        return test_support::mirror_block(device, stream, host);
    }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    // The braces fix the draws in x, y, z order; as arguments of a function call their order would
    // be unspecified, and the data could differ between compilers.
    float3 random_float3(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }

    template <typename F>
    double ns_per(size_t n, F&& f) {
        // Synchronizing inside the timed body makes the figure cover the finished work and not
        // just its submission. The best of five runs is scaled to one element: 2 ms over 100,000
        // elements gives 20 ns.
        return best_seconds(5, [&] {
                   f();
                   stream.synchronize();
               }) *
               1e9 / double(n);
    }
    void row(const char* what, size_t n, double ns) { fmt::print("{:<44} {:>8} {:9.2f} ns/element\n", what, n, ns); }
    // The energy kernel, evaluate kernel and CPU twin rows of a term over n
    // elements at the positions q; uniforms go to the device passes.
    template <typename Term, typename Block, typename... Uniforms>
    void term_rows(const char* name, Term& term, const Block& block, const Buffer<float3>& q, uint32_t n,
                   SimulationData<std::vector>& sim, MeshData<std::vector>& mesh, Uniforms... uniforms) {
        // The element count goes last, after the term's own uniforms, so a term used here must
        // take its arguments in that order. The ground term takes its floor and contact parameters
        // differently and prints its rows itself.
        row(fmt::format("{}, energy kernel", name).c_str(), n,
            ns_per(n, [&] { term.device_compute_energy(stream, block, q, uniforms..., n); }));
        row(fmt::format("{}, evaluate kernel", name).c_str(), n,
            ns_per(n, [&] { term.device_evaluate(stream, block, q, uniforms..., n); }));
        // The twin reads the host vectors and not the uploaded copies, so both must hold the same
        // scene for the rows to be comparable.
        row(fmt::format("{}, CPU twin", name).c_str(), n, ns_per(n, [&] { term.host_evaluate(sim, mesh); }));
    }
};

void triad(Bench& b) {
    const size_t n = size_t{1} << 24;
    Buffer<float> x = b.device.create_buffer<float>(n), y = b.device.create_buffer<float>(n),
                  z = b.device.create_buffer<float>(n);
    auto kernel = b.device.compile(tavra::compute::Kernel1D{
        [](uint32_t i, tavra::compute::BufferView<float> x_, tavra::compute::BufferView<float> y_,
           tavra::compute::BufferView<float> z_, float s) { x_[i] = y_[i] + s * z_[i]; }});
    // One unmeasured run first, so that one-off costs of the first launch stay out of the figure.
    b.stream << kernel(x.view(), y.view(), z.view(), 3.0f).dispatch(n);
    const double t = best_seconds(5, [&] { b.stream << kernel(x.view(), y.view(), z.view(), 3.0f).dispatch(n); });
    // Each element moves three floats, two read and one written: 12 bytes times 2^24 elements is
    // about 201 MB per run.
    fmt::print("reference: triad kernel {:.2f} GB/s on {} threads\n\n", 3.0 * 4 * n / t * 1e-9,
               tavra::fiber::hardware_concurrency());
}

void soft_inertia(Bench& b, uint32_t n) {
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;
    sim.num_verts_soft = n;
    auto& blk = sim.soft_inertia;
    for (uint32_t i = 0; i < n; ++i) {
        sim.sa_q.push_back(b.random_float3(-1, 1));
        sim.sa_q_tilde.push_back(b.random_float3(-1, 1));
        sim.sa_dof_is_fixed.push_back(0);
        // Element i is vertex i, so no two elements share a vertex and there is one gradient and
        // one 3x3 Hessian block for each.
        blk.elements.push_back(i);
        blk.mass.push_back(1.0f);
        blk.inertia_scale.push_back(1.0f);
    }
    blk.gradients.assign(n, float3{});
    blk.hessians.assign(n, float3x3{});
    // These two lists hold a single zero and not an entry per element. A term that came to index
    // them by element in the timed calls would run past their end.
    blk.triplet_slots = {0};
    blk.dof_elements_packed = {0};
    const auto q = b.upload(sim.sa_q);
    const auto q_tilde = b.upload(sim.sa_q_tilde);
    const auto fixed = b.upload(sim.sa_dof_is_fixed);
    auto dev = b.mirror(blk);
    // The term is given views, so the buffers behind them have to stay alive until the last row is
    // printed.
    SoftInertiaEnergy term(q_tilde.view(), fixed.view(), b.sa_energy.view());
    term.compile(b.compiler);
    const float h = get_scene_params()->get_substep_dt();
    b.term_rows("soft inertia", term, dev, q, n, sim, mesh, h);
}

void affine_terms(Bench& b, uint32_t bodies) {
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;
    auto& in = sim.affine_inertia;
    auto& ortho = sim.affine_orthogonality;
    for (uint32_t k = 0; k < bodies; ++k) {
        for (int j = 0; j < 4; ++j) {
            sim.sa_q.push_back(b.random_float3(-1, 1));
            sim.sa_q_tilde.push_back(b.random_float3(-1, 1));
            sim.sa_dof_is_fixed.push_back(0);
        }
        // A body owns four consecutive float3 unknowns: body 2 has 8, 9, 10 and 11. The
        // orthogonality term takes only the last three, here 9, 10 and 11.
        in.elements.push_back({4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3});
        in.inertia_scale.push_back(1.0f);
        in.mass_matrix.push_back(tavra::float4x4::diagonal(1.0f));
        ortho.elements.push_back({4 * k + 1, 4 * k + 2, 4 * k + 3});
        ortho.stiffness.push_back(1e6f);
        ortho.volume.push_back(1.0f);
    }
    in.gradients.assign(4 * bodies, float3{});
    // Blocks are stored for every pair of a body's unknowns: 4 x 4 = 16 for inertia, and 3 x 3 = 9
    // for orthogonality below.
    in.hessians.assign(16 * bodies, float3x3{});
    in.triplet_slots = {0};
    in.dof_elements_packed = {0};
    ortho.gradients.assign(3 * bodies, float3{});
    ortho.hessians.assign(9 * bodies, float3x3{});
    ortho.triplet_slots = {0};
    ortho.dof_elements_packed = {0};
    const auto q = b.upload(sim.sa_q);
    const auto q_tilde = b.upload(sim.sa_q_tilde);
    const auto fixed = b.upload(sim.sa_dof_is_fixed);
    auto dev_in = b.mirror(in);
    auto dev_ortho = b.mirror(ortho);
    AbdInertiaEnergy inertia(q_tilde.view(), fixed.view(), b.sa_energy.view());
    AbdOrthoEnergy orthogonality(b.sa_energy.view(), q.view());
    inertia.compile(b.compiler);
    orthogonality.compile(b.compiler);
    const float h = get_scene_params()->get_substep_dt();
    // The count is in bodies, so these rows give ns per body and not per vertex or unknown.
    b.term_rows("affine inertia", inertia, dev_in, q, bodies, sim, mesh, h);
    b.term_rows("affine orthogonality", orthogonality, dev_ortho, q, bodies, sim, mesh);
}

// n soft vertices, or (rigid) one body of n vertices, all within d_hat of
// the floor: the contended case of the affine pass.
void ground(Bench& b, uint32_t n, bool rigid) {
    SimulationData<std::vector> sim;
    MeshData<std::vector> mesh;
    const float d_hat = 1e-2f;
    for (uint32_t v = 0; v < n; ++v) {
        // Heights fall between 0.1 and 0.9 of d_hat, that is 0.001 to 0.009, which keeps the
        // vertices off both ends of the contact range.
        const float3 x0{b.uniform(-1, 1), b.uniform(0.1f, 0.9f) * d_hat, b.uniform(-1, 1)};
        sim.sa_x_step_start.push_back(x0);
        // The step moves a vertex along x only, by at most 1e-3, so there is tangential motion
        // while the height stays as drawn.
        sim.sa_x.push_back(x0 + float3{b.uniform(-1e-3f, 1e-3f), 0, 0});
        sim.sa_vert_contact_offset.push_back(0);
        sim.sa_vert_d_hat.push_back(d_hat);
        sim.sa_vert_friction_mu.push_back(0.3f);
        sim.sa_vert_template.push_back(b.random_float3(-1, 1));
        // In the rigid case every vertex maps to affine index 0; otherwise vertex v maps to its
        // own soft index v.
        sim.sa_vert_to_dof.push_back(rigid ? VertexToDofMap::make_affine(0) : VertexToDofMap::make_soft(v));
        mesh.sa_vert_area.push_back(1e-4f);
        mesh.sa_is_fixed.push_back(0);
    }
    if (rigid) {
        sim.num_verts_rigid = n;
        auto& in = sim.affine_inertia;
        in.elements = {{0, 1, 2, 3}};
        in.inertia_scale = {1.0f};
        in.mass_matrix = {tavra::float4x4::diagonal(1.0f)};
        // Sized for the one body whatever n is, so contributions of all n vertices end up in the
        // same 4 gradients and 16 blocks.
        in.gradients.assign(4, float3{});
        in.hessians.assign(16, float3x3{});
        in.triplet_slots = {0};
        in.dof_elements_packed = {0};
    } else {
        sim.num_verts_soft = n;
        auto& s = sim.soft_inertia;
        for (uint32_t v = 0; v < n; ++v) s.elements.push_back(v);
        s.mass.assign(n, 1.0f);
        s.inertia_scale.assign(n, 1.0f);
        s.gradients.assign(n, float3{});
        s.hessians.assign(n, float3x3{});
        s.triplet_slots = {0};
        s.dof_elements_packed = {0};
    }
    const auto area = b.upload(mesh.sa_vert_area), offset = b.upload(sim.sa_vert_contact_offset),
               dh = b.upload(sim.sa_vert_d_hat), mu = b.upload(sim.sa_vert_friction_mu);
    const auto fixed = b.upload(mesh.sa_is_fixed);
    const auto x = b.upload(sim.sa_x), x0 = b.upload(sim.sa_x_step_start), rest = b.upload(sim.sa_vert_template);
    const auto slip = b.upload(std::vector<float3>(sim.sa_x.size()));
    const auto to_dof = b.upload(sim.sa_vert_to_dof);
    // Several neighbouring arguments are views of the same element type, such as dh and mu or x0
    // and slip, so a swapped pair would still compile.
    GroundCollisionEnergy term(area.view(), fixed.view(), offset.view(), dh.view(), mu.view(), x0.view(),
                               slip.view(), x.view(), rest.view(), to_dof.view(), b.sa_energy.view());
    term.compile(b.compiler);
    const SceneParams& p = *get_scene_params();
    // The rigid scene fills only the affine block, so this branch returns before the soft rows,
    // whose block would be empty.
    if (rigid) {
        auto dev = b.mirror(sim.affine_inertia);
        b.row("ground, affine kernel, one body", n, b.ns_per(n, [&] {
                  term.device_compute_energy(b.stream, dev, p.floor.y, true, p.stiffness_collision, 0u,
                                             p.contact_energy_type, n);
              }));
        b.row("ground, CPU twin, one body", n, b.ns_per(n, [&] { term.host_evaluate(sim, mesh); }));
        return;
    }
    auto dev = b.mirror(sim.soft_inertia);
    b.row("ground, energy kernel", n, b.ns_per(n, [&] {
              // The second argument picks the overload: the position buffer x here, the mirrored
              // soft block in the next row.
              term.device_compute_energy(b.stream, x, p.floor.y, true, p.stiffness_collision, p.contact_energy_type, n);
          }));
    b.row("ground, soft-vertex kernel", n, b.ns_per(n, [&] {
              term.device_compute_energy(b.stream, dev, p.floor.y, true, p.stiffness_collision, p.contact_energy_type, n);
          }));
    b.row("ground, CPU twin, soft vertices", n, b.ns_per(n, [&] { term.host_evaluate(sim, mesh); }));
}

}  // namespace

int main() {
    auto params = std::make_shared<SceneParams>();
    // The parameters must be set before any term runs, since the functions above read the time
    // step and the floor through get_scene_params.
    set_scene_params_ptr(params);
    tavra::fiber::Scheduler scheduler;
    tavra::fiber::SchedulerBinding binding(scheduler);
    // Declared after the scheduler and its binding, so the device and stream are destroyed before
    // them.
    Bench b;
    triad(b);
    for (uint32_t n : {100'000u, 1'000'000u}) soft_inertia(b, n);
    for (uint32_t n : {10'000u, 100'000u}) affine_terms(b, n);
    for (uint32_t n : {100'000u, 1'000'000u}) ground(b, n, false);
    ground(b, 100'000u, true);
    return 0;
}

/*
 * Checks the energy terms at two levels: the helpers they share, then the cloth terms run end to
 * end. The helper tests use a spring block whose rest lengths are 1 to n, so an energy sum has a
 * closed form, and they pin the fatal messages for bad counts and slots. The scene test builds
 * host records, uploads them, displaces the vertices and evaluates each term on the device and
 * through its CPU twin. Both sides must hold the same positions before they run, since their
 * derivatives are compared byte for byte.
 */
#include "Solver/Energies/energy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tests/SimulationCore/setup_scenes.h"
#include "tests/device_transfer.h"

namespace qlt {
namespace {

using tavra::float3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;
using SpringViews = energy_detail::RecordViews<Constitutions::StretchSpring>;

// The count and the float uniform sit side by side in every device operation;
// swapping them must not compile.
static_assert(std::is_convertible_v<size_t, ElementCount>);
// size_t and uint32_t convert implicitly, so callers can pass container sizes directly; the
// refused float, double and bool would otherwise turn silently into an integer.
static_assert(std::is_convertible_v<uint32_t, ElementCount>);
static_assert(!std::is_convertible_v<float, ElementCount>);
static_assert(!std::is_convertible_v<double, ElementCount>);
static_assert(!std::is_convertible_v<bool, ElementCount>);

// A term's device operation called with the count and the float uniform in
// the wrong order.
template <typename Term>
concept takes_count_before_scale = requires(Term& term, tavra::compute::Stream& stream,
                                            const typename Term::Record& block, const Buffer<float3>& x) {
    term.device_evaluate(stream, block, x, size_t{1}, 1.0f);
};
template <typename Term>
concept takes_scale_before_count = requires(Term& term, tavra::compute::Stream& stream,
                                            const typename Term::Record& block, const Buffer<float3>& x) {
    term.device_evaluate(stream, block, x, 1.0f, size_t{1});
};
// Both halves are needed. If the signature changed in some other way, neither order would compile
// and the negated half alone would still hold.
static_assert(takes_scale_before_count<BendingEnergy> && !takes_count_before_scale<BendingEnergy>);

class EnergyFrame : public ::testing::Test {
protected:
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();

    // A spring block of n elements whose rest_length holds 1, 2, ..., n: the
    // energy kernel below sums it, exactly in float for these counts.
    Constitutions::StretchSpring<Buffer> block(size_t n) {
        Constitutions::StretchSpring<Buffer> b;
        b.elements = device.create_buffer<tavra::uint2>(n);
        b.triplet_slots = device.create_buffer<uint32_t>(2 * n);
        b.gradients = device.create_buffer<float3>(n);
        b.hessians = device.create_buffer<tavra::float3x3>(n);
        b.dof_elements_packed = device.create_buffer<uint32_t>(1);
        b.rest_length = device.create_buffer<float>(n);
        b.stiffness = device.create_buffer<float>(n);
        std::vector<float> values(n);
        std::iota(values.begin(), values.end(), 1.f);
        // Only rest_length is filled; the other buffers keep whatever create_buffer gave them, so
        // a test may not rely on their contents.
        stream << b.rest_length.copy_from(values);
        return b;
    }
};

TEST_F(EnergyFrame, RecordViewsSeeEveryDeviceMember) {
    const auto b = block(3);
    const SpringViews v = energy_detail::record_views(b);
    // Handles identify the underlying buffers, so two same-typed members swapped in the views,
    // such as rest_length and stiffness, are caught although both have n entries.
    EXPECT_EQ(v.elements.handle(), b.elements.handle());
    EXPECT_EQ(v.triplet_slots.handle(), b.triplet_slots.handle());
    EXPECT_EQ(v.gradients.handle(), b.gradients.handle());
    EXPECT_EQ(v.hessians.handle(), b.hessians.handle());
    EXPECT_EQ(v.dof_elements_packed.handle(), b.dof_elements_packed.handle());
    EXPECT_EQ(v.rest_length.handle(), b.rest_length.handle());
    EXPECT_EQ(v.stiffness.handle(), b.stiffness.handle());
    EXPECT_EQ(v.rest_length.size(), 3u);
}

// Each block's sum enters the slot exactly once, also for a partial last block
// and a single element; other slots are untouched.
TEST_F(EnergyFrame, EnergyKernelAddsEachBlockOnce) {
    Buffer<float> energies = device.create_buffer<float>(10240);
    const auto shader = device.compile(energy_detail::energy_kernel<SpringViews>(
        energies.view(), 2,
        [](const SpringViews& r, const BufferView<const float3>&, uint32_t i) { return r.rest_length[i]; }));
    // The summing lambda ignores positions, yet the kernel signature takes them, so a one-element
    // buffer satisfies the call.
    const Buffer<float3> positions = device.create_buffer<float3>(1);
    // The counts straddle 256: 255 is one partial block, 257 a full block plus a single element,
    // and 1000 three full blocks plus 232. The largest sum is 1000 * 1001 / 2 = 500500, well under
    // 2^24, so the float comparison can be exact.
    for (size_t n : {1u, 255u, 256u, 257u, 1000u}) {
        const auto b = block(n);
        std::vector<float> host(10240, 0.f);
        // Zeroing all slots before each dispatch leaves slot 2 with this count's sum alone and
        // makes a stray write to a checked neighbour visible.
        stream << energies.copy_from(host);
        stream << shader(energy_detail::record_views(b), positions.view()).dispatch(n);
        stream << energies.copy_to(host) << tavra::compute::synchronize();
        EXPECT_EQ(host[2], float(n * (n + 1) / 2)) << n << " elements";
        EXPECT_EQ(host[1] + host[3] + host[7], 0.f) << n << " elements";
    }
}

TEST_F(EnergyFrame, HostLoopVisitsEveryElementOnce) {
    for (size_t n : {0u, 1u, 257u}) {
        // A missed index leaves 0 and a repeated one gives 2; either lowers the number of ones
        // below n. For n = 0 the body must not be called at all, as there is no entry to
        // increment.
        std::vector<int> visits(n, 0);
        energy_detail::host_loop(n, [&](uint32_t i) { ++visits[i]; });
        EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), std::ptrdiff_t(n));
    }
}

TEST_F(EnergyFrame, EnergyEntryIsTheSlotWidened) {
    const std::vector<float> v{0, 1, 2, 3, 4, 5, 6, 7};
    for (uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(energy_detail::energy_entry(v, slot), double(slot));
    EXPECT_DEATH(energy_detail::energy_entry(v, 8), "Energy slot 8 read from an energy vector of 8 entries");
}

TEST_F(EnergyFrame, CountBeyondTheBlockIsFatal) {
    const auto b = block(4);
    // A count equal to the block's capacity passes and comes back unchanged; one more is fatal.
    EXPECT_EQ(energy_detail::checked_count(b, size_t{4}, "SpringEnergy"), 4u);
    EXPECT_DEATH(energy_detail::checked_count(b, size_t{5}, "SpringEnergy"),
                 "SpringEnergy dispatched over 5 elements, its block holds 4");
    // A negative count is refused on construction instead of wrapping to 4294967295.
    EXPECT_DEATH(ElementCount(-1), "Energy dispatch over -1 elements is outside the 32-bit thread range");
}

using test_support::download;

// Bitwise rather than numeric equality: 0 and -0 differ, and identical NaN patterns match. Sizes
// are compared first, so memcmp cannot read beyond the shorter vector.
template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The cloth terms on the records the set-up builds: the device evaluation and
// the CPU twin write the same bytes into every element's entries, and the
// energy kernels fill their own slots.
TEST_F(EnergyFrame, ClothTermsOnASetUpScene) {
    auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    const auto objects = test_scenes::sorted_scene({test_scenes::cloth_grid(7), test_scenes::rod_strip(9)});
    MeshData<std::vector> mesh;
    SimulationData<std::vector> sim;
    Initializer::init_mesh_data(objects, &mesh);
    Initializer::init_sim_data(objects, &mesh, &sim);
    SimulationData<Buffer> dev;
    Initializer::upload_sim_buffers(device, stream, &sim, &dev);
    // An empty block would let the byte comparisons below pass without testing anything.
    ASSERT_GT(sim.stretch_springs.elements.size(), 0u);
    ASSERT_GT(sim.stretch_faces.elements.size(), 0u);
    ASSERT_GT(sim.bending_edges.elements.size(), 0u);

    std::mt19937 rng(1);
    // Random offsets of up to 0.05 per axis move the mesh off its rest shape; the fixed seed
    // reproduces the same positions on each run.
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    sim.sa_x = mesh.sa_rest_x;
    for (float3& x : sim.sa_x) x = x + float3(u(rng), u(rng), u(rng));
    // The buffers were uploaded before the displacement, so the device positions have to be
    // refreshed, or the two sides would evaluate different shapes.
    stream << dev.sa_x.copy_from(sim.sa_x);

    // The three terms share sa_energy; each fills its own slot, which the host_evaluate overload
    // taking the downloaded vector reads back.
    SpringEnergy spring{dev.sa_energy.view()};
    StretchFaceEnergy face{dev.sa_energy.view()};
    BendingEnergy bending{dev.sa_energy.view()};
    AsyncCompiler compiler{device};
    spring.compile(compiler);
    face.compile(compiler);
    bending.compile(compiler);

    spring.device_evaluate(stream, dev.stretch_springs, dev.sa_x, sim.stretch_springs.elements.size());
    face.device_evaluate(stream, dev.stretch_faces, dev.sa_x, sim.stretch_faces.elements.size());
    // The CPU twin takes no stiffness argument, so the device is given the scene's own value for
    // the bytes to match.
    bending.device_evaluate(stream, dev.bending_edges, dev.sa_x, params->stiffness_bending_ui,
                            sim.bending_edges.elements.size());
    spring.host_evaluate(sim, mesh);
    face.host_evaluate(sim, mesh);
    bending.host_evaluate(sim, mesh);
    EXPECT_TRUE(same_bytes(download(stream, dev.stretch_springs.gradients), sim.stretch_springs.gradients));
    EXPECT_TRUE(same_bytes(download(stream, dev.stretch_springs.hessians), sim.stretch_springs.hessians));
    EXPECT_TRUE(same_bytes(download(stream, dev.stretch_faces.gradients), sim.stretch_faces.gradients));
    EXPECT_TRUE(same_bytes(download(stream, dev.stretch_faces.hessians), sim.stretch_faces.hessians));
    EXPECT_TRUE(same_bytes(download(stream, dev.bending_edges.gradients), sim.bending_edges.gradients));
    EXPECT_TRUE(same_bytes(download(stream, dev.bending_edges.work_weights), sim.bending_edges.work_weights));

    spring.device_compute_energy(stream, dev.stretch_springs, dev.sa_x, sim.stretch_springs.elements.size());
    face.device_compute_energy(stream, dev.stretch_faces, dev.sa_x, sim.stretch_faces.elements.size());
    // Bending energy is taken at unit scale here, unlike the evaluation above, and the reference
    // sum below uses the same 1.0f.
    bending.device_compute_energy(stream, dev.bending_edges, dev.sa_x, 1.0f, sim.bending_edges.elements.size());
    const std::vector<float> e = download(stream, dev.sa_energy);
    double expected[3] = {0, 0, 0};
    for (uint32_t i = 0; i < sim.stretch_springs.elements.size(); ++i)
        expected[0] += SpringElement::energy(sim.stretch_springs, sim.sa_x, i);
    for (uint32_t i = 0; i < sim.stretch_faces.elements.size(); ++i)
        expected[1] += StretchFaceElement::energy(sim.stretch_faces, sim.sa_x, i);
    for (uint32_t i = 0; i < sim.bending_edges.elements.size(); ++i)
        expected[2] += BendingElement::energy(sim.bending_edges, sim.sa_x, 1.0f, i);
    // Block sums in float against one sum in double: 1e-5 relative.
    EXPECT_NEAR(spring.host_evaluate(e), expected[0], 1e-5 * expected[0]);
    EXPECT_NEAR(face.host_evaluate(e), expected[1], 1e-5 * expected[1]);
    EXPECT_NEAR(bending.host_evaluate(e), expected[2], 1e-5 * expected[2]);
    // With zero energies on both sides the checks above would pass trivially; a positive product
    // rules out a zero in any of the three.
    EXPECT_GT(expected[0] * expected[1] * expected[2], 0.0);
}

}  // namespace
}  // namespace qlt

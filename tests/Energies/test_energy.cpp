#include "Solver/Energies/energy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

namespace qlt {
namespace {

using tavra::float3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;
using SpringViews = energy_detail::RecordViews<Constitutions::StretchSpring>;

// The count and the float uniform sit side by side in every device operation;
// swapping them must not compile.
static_assert(std::is_convertible_v<size_t, ElementCount>);
static_assert(std::is_convertible_v<uint32_t, ElementCount>);
static_assert(!std::is_convertible_v<float, ElementCount>);
static_assert(!std::is_convertible_v<double, ElementCount>);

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
        b.gradients = device.create_buffer<float3>(2 * n);
        b.hessians = device.create_buffer<tavra::float3x3>(4 * n);
        b.dof_elements_packed = device.create_buffer<uint32_t>(1);
        b.rest_length = device.create_buffer<float>(n);
        b.stiffness = device.create_buffer<float>(n);
        std::vector<float> values(n);
        std::iota(values.begin(), values.end(), 1.f);
        stream << b.rest_length.copy_from(values.data());
        return b;
    }
};

TEST_F(EnergyFrame, RecordViewsSeeEveryDeviceMember) {
    const auto b = block(3);
    const SpringViews v = energy_detail::record_views(b);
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
        energies.view(), 2, [](const SpringViews& r, const BufferView<float3>&, uint32_t i) { return r.rest_length[i]; }));
    const Buffer<float3> positions = device.create_buffer<float3>(1);
    for (size_t n : {1u, 255u, 256u, 257u, 1000u}) {
        const auto b = block(n);
        std::vector<float> host(10240, 0.f);
        stream << energies.copy_from(host.data());
        stream << shader(energy_detail::record_views(b), positions.view()).dispatch(n);
        stream << energies.copy_to(host.data()) << tavra::compute::synchronize();
        EXPECT_EQ(host[2], float(n * (n + 1) / 2)) << n << " elements";
        EXPECT_EQ(host[1] + host[3] + host[7], 0.f) << n << " elements";
    }
}

TEST_F(EnergyFrame, HostLoopVisitsEveryElementOnce) {
    for (size_t n : {0u, 1u, 257u}) {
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
    EXPECT_EQ(energy_detail::checked_count(b, size_t{4}, "SpringEnergy"), 4u);
    EXPECT_DEATH(energy_detail::checked_count(b, size_t{5}, "SpringEnergy"),
                 "SpringEnergy dispatched over 5 elements, its block holds 4");
    EXPECT_DEATH(ElementCount(-1), "Energy dispatch over -1 elements is outside the 32-bit thread range");
}

}  // namespace
}  // namespace qlt

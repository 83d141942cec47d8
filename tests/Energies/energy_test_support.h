#pragma once
// Device, stream, published scene parameters and record mirroring for the
// energy-term tests.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/compute.h"

namespace qlt::energy_test {

using tavra::float3;
using tavra::float3x3;
using tavra::compute::Buffer;

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override { set_scene_params_ptr(params); }

    template <typename T>
    Buffer<T> upload(const std::vector<T>& host) {
        Buffer<T> b = device.create_buffer<T>(host.size());
        stream << b.copy_from(host.data());
        return b;
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        std::vector<T> host(b.size());
        stream << b.copy_to(host.data()) << tavra::compute::synchronize();
        return host;
    }
    // Device form of an element block: every mirrored member at its host size
    // and contents (gradients and Hessians too, since the ground term adds
    // onto them).
    template <template <template <typename...> typename> typename Record>
    Record<Buffer> mirror(const Record<std::vector>& host) {
        Record<Buffer> dev;
        Constitutions::for_each_field(
            [&](const RecordField&, const auto& h, auto& d) { stream << make_upload_command(device, d, h); }, host,
            dev);
        stream.synchronize();
        return dev;
    }
    std::vector<float> energies() {
        std::vector<float> host(energy_slot_count);
        stream << sa_energy.copy_to(host.data()) << tavra::compute::synchronize();
        return host;
    }
    void clear_energies() {
        const std::vector<float> zero(energy_slot_count, 0.0f);
        stream << sa_energy.copy_from(zero.data()) << tavra::compute::synchronize();
    }

    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    tavra::compute::Context context{"."};
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();
    AsyncCompiler compiler{device};
    Buffer<float> sa_energy = device.create_buffer<float>(energy_slot_count);
    std::mt19937 rng{12345};

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    float3 random_float3(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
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

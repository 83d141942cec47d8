/*
 * Provides a fixture that owns a CUDA device, a stream and a compiled detector, together with the
 * device and host collision records the detector points to. A test allocates the records, fills
 * candidate lists through set_candidates, runs the stage it is about, and reads the resulting
 * pairs back with pairs. Counts exist on both sides and are copied explicitly, so a value changed
 * on one side is stale on the other until the next copy.
 */
#pragma once
// Shared by the contact-stage tests: a compiled detector on a collision record
// with small capacities, a live SceneParams, and upload/download helpers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/contact_pass.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/compute.h"
#include "tests/device_transfer.h"

namespace qlt::contact_test {

using tavra::float3;
using tavra::float3x3;
using tavra::uint2;
using tavra::uint3;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

class ContactRig : public ::testing::Test {
protected:
    // The detector keeps the addresses of record and host, so both are set once here and later
    // replaced in place.
    void SetUp() override {
        set_scene_params_ptr(params);
        detector.collision_data = &record;
        detector.host_collision_data = &host;
        detector.compile(compiler);
        allocate(16, 1);
    }
    // Fresh record: lists of the given capacity, per-DOF buffers of num_dof.
    void allocate(uint32_t num_dof, uint32_t capacity) {
        // Assigning to the members keeps their addresses, so the detector sees the new buffers.
        // The host counts are then copied over so that both sides start equal.
        record = {};
        host = {};
        allocate_collision_buffers(device, record, host, num_dof, capacity);
        stream << record.broad_phase_collision_count.copy_from(host.broad_phase_collision_count)
               << record.narrow_phase_collision_count.copy_from(host.narrow_phase_collision_count);
    }

    template <typename T>
    Buffer<T> upload(const std::vector<T>& v) {
        // At least one element is created even for an empty vector, so the buffer's size does not
        // tell how many entries are valid.
        Buffer<T> b = device.create_buffer<T>(std::max<size_t>(v.size(), 1));
        if (!v.empty()) stream << b.copy_from(v);
        return b;
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        return test_support::download(stream, b);
    }
    // Sets the candidate list and count of one broad-phase kind (slot 2 VF, 3 EE).
    void set_candidates(uint32_t slot, const std::vector<uint2>& candidates) {
        std::vector<uint32_t> flat;
        for (uint2 c : candidates) {
            flat.push_back(c.x);
            flat.push_back(c.y);
        }
        Buffer<uint32_t>& list = slot == 2 ? record.broad_phase_list_vf : record.broad_phase_list_ee;
        // The list grows when needed and never shrinks. After a shorter set, old entries remain
        // behind the new ones, and the count alone marks where the valid ones end.
        if (list.size() < flat.size()) list = device.create_buffer<uint32_t>(flat.size());
        if (!flat.empty()) stream << list.view(0, flat.size()).copy_from(flat);
        // Counts pairs, not words: three candidates fill six entries and give 3.
        host.broad_phase_collision_count[slot] = uint32_t(candidates.size());
        stream << record.broad_phase_collision_count.copy_from(host.broad_phase_collision_count);
    }
    std::vector<CollisionPair::CollisionPairTemplate> pairs() {
        detector.download_narrowphase_collision_count(stream);
        // The count is limited to what the list can hold: with capacity 1 and a count of 3, one
        // pair is read.
        const uint32_t n = std::min<uint32_t>(host.narrow_phase_collision_count[0], record.narrow_phase_list.size());
        std::vector<CollisionPair::CollisionPairTemplate> out(n);
        // Waits for the copy, because out is read by the host as soon as this returns.
        if (n) stream << record.narrow_phase_list.view(0, n).copy_to(out) << tavra::compute::synchronize();
        return out;
    }

    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    // The order matters: device needs context, and stream and compiler need device. Destruction
    // runs in reverse, so detector and buffers go before the device.
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cuda");
    tavra::compute::Stream stream = device.create_stream();
    AsyncCompiler compiler{device};
    CollisionData<Buffer> record;
    CollisionData<std::vector> host;
    NarrowPhasesDetector detector;
};

}  // namespace qlt::contact_test

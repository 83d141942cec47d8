/*
 * Walks a device set and a host set of buffers in step and checks that both start empty and that
 * field names and addresses are distinct.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "tavra/compute.h"

TEST(PrpDeviceBuffers, OneUniquelyNamedPrpBufferPerFieldAndTheVisitorSeesEachOnce) {
    qlt::PrpDeviceBuffers<tavra::compute::Buffer> device;
    qlt::PrpDeviceBuffers<std::vector> host;
    std::vector<std::string> names;
    std::set<const void*> members;
    for_each_field(
        [&](const char* name, auto& d, auto& h) {
            names.emplace_back(name);
            members.insert(&d);
            EXPECT_EQ(d.size(), 0u) << name << ": created by the device pipeline, not here";
            EXPECT_TRUE(h.empty()) << name;
        },
        device, host);
    // Adding or removing a field means changing this number. The two set sizes below then show
    // that no buffer is visited twice and no name is shared.
    EXPECT_EQ(names.size(), 69u);
    EXPECT_EQ(members.size(), names.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const std::string& n : names) EXPECT_EQ(n.rfind("prp_", 0), 0u) << n;
    // The per-task summaries are the 80-byte records.
    static_assert(decltype(device.prp_batch_combo_summary)::stride() == 80);
}

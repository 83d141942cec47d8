/*
 * Exercises the collision record in its three forms: host vectors, device buffers and the kernel
 * view. Member visitors drive most checks, so the visiting order, the byte total and the copies
 * between host and device are tested against the same member list. The fixture supplies one CPU
 * device and stream, and mirror() fills a device record from a host record and waits for the
 * copies before a test reads it. The last test runs a small kernel over two contact pairs and
 * compares the per-DOF counts it leaves with hand-derived ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"

using namespace tavra;
using namespace tavra::compute;
using qlt::CollisionData;
using qlt::RecordField;
using qlt::CollisionPair::CollisionPairTemplate;

namespace {

// The members are initialised in declaration order, and each one is made from the one above it, so
// context, device and stream must keep this order.
struct CollisionDataFixture : ::testing::Test {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();

    // Mirrors every member of the host record into the device record, as the
    // set-up's upload does: buffers of the host size, empty members stay absent.
    void mirror(const CollisionData<std::vector>& host, CollisionData<Buffer>& dev) {
        // The two records are walked in lockstep: h and d are the same member in its host and
        // device form, and the element type is taken from the host side.
        qlt::for_each_member(
            [&](const RecordField&, const auto& h, auto& d) {
                using T = qlt::container_element_t<decltype(h)>;
                // Returning here leaves d default-constructed, which a later valid() reports as
                // absent.
                if (h.empty()) return;
                d = device.create_buffer<T>(h.size());
                stream << d.copy_from(h);
            },
            host, dev);
        // Waits for the queued copies, so a caller may resize or drop the host vectors as soon as
        // this returns.
        stream << synchronize();
    }
};

// Takes a plain function pointer, so the lambdas passed in must be captureless; each therefore
// builds its own empty record to walk.
std::vector<std::string> member_names(void (*visit)(std::vector<std::string>&)) {
    std::vector<std::string> names;
    visit(names);
    return names;
}

}  // namespace

TEST(CollisionDataMembers, KernelArgumentsAreTheMembersOutsideTheTripletRecordInBindingOrder) {
    // Member names come from the visitor alone; the record is empty, since the walk depends on its
    // members and not on their contents.
    const auto kernel_args = member_names([](std::vector<std::string>& n) {
        CollisionData<std::vector> r;
        qlt::for_each_kernel_argument([&](const RecordField& m, auto&) { n.push_back(m.name); }, r);
    });
    // Compared element by element, so swapping two members in the visitor fails even though the
    // set of names stays the same.
    const std::vector<std::string> binding_order{
        "broad_phase_collision_count", "narrow_phase_collision_count", "friction_pair_count",
        "broad_phase_list_vf", "broad_phase_list_ee", "ccd_toi_buffer", "vert_scratch", "contact_energy",
        "narrow_phase_list", "narrow_phase_list_indices", "broad_phase_list_ef", "narrow_phase_list_ef",
        "narrow_phase_list_ef_indices", "pervert_adj_scratch", "pervert_adj_scratch2", "pervert_collision_count",
        "pervert_collision_count2", "pervert_adj_offset", "pervert_adj_offset2", "narrow_phase_list_block",
        "narrow_phase_list_anchor", "friction_anchor_table"};
    EXPECT_EQ(kernel_args, binding_order);

    auto members = member_names([](std::vector<std::string>& n) {
        CollisionData<std::vector> r;
        qlt::for_each_member([&](const RecordField& m, auto&) { n.push_back(m.name); }, r);
    });
    auto triplet_members = member_names([](std::vector<std::string>& n) {
        qlt::ContactTripletData<std::vector> r;
        qlt::for_each_member([&](const RecordField& m, auto&) { n.push_back(m.name); }, r);
    });
    // 22 kernel arguments plus the 4 triplet buffers make 26.
    EXPECT_EQ(members.size(), 26u);
    // The triplet buffers sit in place of the ninth member.
    EXPECT_TRUE(std::equal(triplet_members.begin(), triplet_members.end(), members.begin() + 8));
    std::vector<std::string> rest = members;
    // Removes indices 8 to 11, the triplet buffers, which leaves the members that should be kernel
    // arguments.
    rest.erase(rest.begin() + 8, rest.begin() + 8 + triplet_members.size());
    auto sorted_args = kernel_args;
    // Both lists are sorted because this comparison is about membership only; the binding order
    // has been checked above.
    std::sort(rest.begin(), rest.end());
    std::sort(sorted_args.begin(), sorted_args.end());
    EXPECT_EQ(rest, sorted_args);
}

// The expected total is built from a table of element sizes written here, independent of the
// element types the record itself uses.
TEST_F(CollisionDataFixture, MemoryBytesCountEveryBufferButTwoOnBothForms) {
    CollisionData<std::vector> host;
    CollisionData<Buffer> dev;
    EXPECT_EQ(host.get_momery_bytes(), 0u);
    EXPECT_EQ(dev.get_momery_bytes(), 0u);

    // Distinct counts per member, so a member counted twice or with the wrong
    // element size changes the total.
    uint count = 1;
    // The counts run 1, 4, 7 and so on in visiting order. The sum is 64-bit, like the byte totals
    // it is compared with.
    uint64_t expect = 0;
    qlt::for_each_member(
        [&](const RecordField& m, auto& h) {
            h.resize(count);
            const std::string name = m.name;
            // Names are matched whole before the suffix rule applies: narrow_phase_list_ef takes
            // 48 bytes, while narrow_phase_list_ef_indices falls through to the suffix rule and
            // takes 8. What matches nothing is a 4-byte element. A new member with another element
            // size needs its own row here.
            const uint64_t element = name == "narrow_phase_list"                ? 64
                                     : name == "sa_cgA_contact_offdiag_triplet" ? 48
                                     : name == "narrow_phase_list_ef"           ? 48
                                     : name == "narrow_phase_list_block"        ? 64
                                     : name == "friction_anchor_table"          ? 32
                                     : name == "narrow_phase_list_anchor"       ? sizeof(tavra::float3)
                                     : name.ends_with("indices") || name.ends_with("indices2") ? 8
                                                                                               : 4;
            // The two uncounted members are still resized and still advance the count, so
            // including either by mistake would raise the total.
            if (name != "vert_scratch" && name != "broad_phase_list_ef") expect += count * element;
            count += 3;
        },
        host);
    EXPECT_EQ(host.get_momery_bytes(), expect);
    mirror(host, dev);
    EXPECT_EQ(dev.get_momery_bytes(), expect);

    // One more 64-byte element must show up in the total, which proves that it follows the current
    // sizes.
    host.narrow_phase_list.emplace_back();
    EXPECT_EQ(host.get_momery_bytes(), expect + 64);
    // Growing the two uncounted members by 1000 elements must leave the total where it was.
    host.vert_scratch.resize(host.vert_scratch.size() + 1000);
    host.broad_phase_list_ef.resize(host.broad_phase_list_ef.size() + 1000);
    EXPECT_EQ(host.get_momery_bytes(), expect + 64);
}

// Sends a partly filled record to the device and back, covering scalar, struct and nested triplet
// members.
TEST_F(CollisionDataFixture, MirroredRecordHoldsTheHostContents) {
    CollisionData<std::vector> host;
    host.broad_phase_collision_count = {0, 0, 3, 4, 5, 0, 0, 0};
    host.ccd_toi_buffer = {0.5f, 1.0f};
    host.narrow_phase_list.resize(2);
    host.narrow_phase_list[1].normal = {1, 2, 3, 4};
    host.contact_triplet_data.sa_cgA_contact_offdiag_triplet_indices2 = {{1, 2}, {3, 4}};
    CollisionData<Buffer> dev;
    mirror(host, dev);
    EXPECT_FALSE(dev.vert_scratch.valid());  // empty members stay absent

    CollisionData<std::vector> back;
    qlt::for_each_member(
        [&](const RecordField&, const auto& d, auto& b) {
            // The destination must have its full size before the copy is queued; an absent buffer
            // gives size 0 and leaves the vector empty.
            b.resize(d.size());
            if (d.valid()) stream << d.copy_to(b);
        },
        dev, back);
    // The copies write into back, so its contents may be compared only after this wait.
    stream << synchronize();
    EXPECT_EQ(back.broad_phase_collision_count, host.broad_phase_collision_count);
    EXPECT_EQ(back.ccd_toi_buffer, host.ccd_toi_buffer);
    // Fatal on a mismatch, because the next line indexes element 1.
    ASSERT_EQ(back.narrow_phase_list.size(), 2u);
    EXPECT_TRUE(all(back.narrow_phase_list[1].normal == float4{1, 2, 3, 4}));
    ASSERT_EQ(back.contact_triplet_data.sa_cgA_contact_offdiag_triplet_indices2.size(), 2u);
    EXPECT_TRUE(all(back.contact_triplet_data.sa_cgA_contact_offdiag_triplet_indices2[1] == uint2{3, 4}));
}

TEST_F(CollisionDataFixture, KernelViewCountsContactCouplingsPerDof) {
    // Each active DOF entry of a pair gains the number of the pair's other
    // entries: a soft PT pair adds 3 to its four DOFs, an EE pair between two
    // affine bodies adds 7 to the eight body DOFs.
    const uint num_soft = 8, num_dofs = num_soft + 8;
    CollisionData<std::vector> host;
    // Slot 0 holds the number of pairs, which the kernel reads as its loop bound; the other slots
    // stay zero.
    host.narrow_phase_collision_count.assign(12, 0);
    host.narrow_phase_collision_count[0] = 2;
    host.narrow_phase_list.resize(2);
    // The first pair uses soft vertices only, all below num_soft. The second joins vertices 8 and
    // 9 of one body with 12 and 13 of another, so the two pairs touch no common DOF.
    host.narrow_phase_list[0].indices = {0, 1, 2, 3};
    host.narrow_phase_list[0].set_collision_type(qlt::CollisionPair::PT);
    host.narrow_phase_list[1].indices = {8, 9, 12, 13};
    host.narrow_phase_list[1].set_collision_type(qlt::CollisionPair::EE);
    host.pervert_collision_count.assign(num_dofs, 0);
    // Four entries make the size check below meaningful: the full view must report 0 while the
    // triplet record's own view reports 4.
    host.contact_triplet_data.sa_triplet_info.assign(4, 0);
    CollisionData<Buffer> dev;
    mirror(host, dev);

    const auto view = qlt::make_kernel_view(dev);
    EXPECT_EQ(view.contact_triplet_data.sa_triplet_info.size(), 0u);  // bound separately
    EXPECT_EQ(qlt::make_kernel_view(dev.contact_triplet_data).sa_triplet_info.size(), 4u);

    // Vertices 8-11 belong to body 0, 12-15 to body 1.
    auto shader = device.compile(Kernel1D{[](uint tid, const CollisionData<BufferView>& c, uint first_body_dof) {
        // The dispatch is wider than the pair list, so threads from 2 upwards leave before they
        // index it.
        if (tid >= c.narrow_phase_collision_count[0]) return;
        const CollisionPairTemplate& pair = c.narrow_phase_list[tid];
        // Keeps just the vertex bits of each word, so that the comparison with first_body_dof and
        // the division in body_of work on plain indices.
        const uint4 m = pair.indices & CollisionPairTemplate::mask_vertex_index;
        auto body_of = [&](uint v) {
            // With first_body_dof = 8, vertex 8 gives (8 - 8) / 4 = 0 and vertex 12 gives (12 - 8)
            // / 4 = 1; vertices below 8 have no body.
            return v < first_body_dof ? CollisionPairTemplate::invalid_body : (v - first_body_dof) / 4;
        };
        // Eight entries hold the larger case here, two affine bodies with four DOFs each.
        std::array<uint, 8> entries;
        uint count_a, count_b;
        // One vertex per side is enough to find its body: x stands for the first side and z for
        // the second.
        pair.get_active_indices(entries, count_a, count_b, {body_of(m.x), body_of(m.z)}, first_body_dof);
        const uint n = count_a + count_b;
        // The soft pair has n = 4 and adds 3 to each entry, the body pair has n = 8 and adds 7.
        // Entries are masked to the DOF index before use, and the add is atomic because pairs run
        // in parallel and may share a DOF.
        for (uint i = 0; i < n; i++)
            atomic_fetch_add(c.pervert_collision_count[entries[i] & CollisionPairTemplate::mask_entry_dof_idx], n - 1);
    }});
    stream << shader(view, num_soft).dispatch(256);
    std::vector<uint> counts(num_dofs);
    stream << dev.pervert_collision_count.copy_to(counts) << synchronize();
    // DOFs 4 to 7 are soft vertices that no pair names, so they must keep their initial zero.
    for (uint d = 0; d < num_dofs; d++) EXPECT_EQ(counts[d], d < 4 ? 3u : d < num_soft ? 0u : 7u) << "DOF " << d;
}

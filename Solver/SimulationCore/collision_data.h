#pragma once
// The collision record: candidate lists, pair lists, counters and contact work
// buffers of one simulation. A class template over its container: std::vector
// on the host, Buffer on the device, BufferView as the kernel-argument form,
// all with the same members in the same order. One visitor per record lists
// the members, and mirroring between the forms, the byte count and the kernel
// views all go through it, so none of them can leave a member out.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tavra/compute.h"

#include "Solver/Core/collision_pair.h"
#include "Solver/Core/matrix_triplet.h"

namespace qlt {

// What a member visitor is told about each member besides the member itself.
struct RecordMember {
    const char* name;
    // False for the work buffers the collision byte total leaves out.
    bool counted_in_memory_bytes = true;
};

// Element type of a container instance (std::vector<T, A>, Buffer<T>, BufferView<T>).
template <typename C>
struct container_element;
template <template <typename...> typename C, typename T, typename... Rest>
struct container_element<C<T, Rest...>> {
    using type = T;
};
template <typename C>
using container_element_t = typename container_element<std::remove_cvref_t<C>>::type;

// The contact off-diagonal triplets and their mapping from adjacency entries;
// embedded in CollisionData, passed to kernels as an argument of its own.
template <template <typename...> typename Container>
struct ContactTripletData {
    // Per adjacency entry: pair index (bits 0-29) | side code << 30.
    Container<uint32_t> sa_triplet_info;
    // Contact off-diagonal triplets, rows laid out in blocks of 256 slots.
    Container<MatrixTriplet3x3> sa_cgA_contact_offdiag_triplet;
    // Per adjacency entry: (row entry word, column entry word).
    Container<tavra::uint2> sa_cgA_contact_offdiag_triplet_indices;
    // Per first-pass triplet: the entry words of the entry that created it.
    Container<tavra::uint2> sa_cgA_contact_offdiag_triplet_indices2;
    // Per adjacency entry: its slot word, later its triplet index.
    Container<uint32_t> sa_cgA_contact_offdiag_triplet_property;
    // Per first-pass triplet: its second-pass slot word.
    Container<uint32_t> sa_cgA_contact_offdiag_triplet_property2;
};

template <typename>
inline constexpr bool is_contact_triplet_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_contact_triplet_data_v<ContactTripletData<C>> = true;

// Calls f(RecordMember, member of each record...) for every member in member
// order; the records may have different containers (host and device forms).
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_contact_triplet_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_member(F&& f, Records&&... r) {
    f(RecordMember{"sa_triplet_info"}, r.sa_triplet_info...);
    f(RecordMember{"sa_cgA_contact_offdiag_triplet"}, r.sa_cgA_contact_offdiag_triplet...);
    f(RecordMember{"sa_cgA_contact_offdiag_triplet_indices"}, r.sa_cgA_contact_offdiag_triplet_indices...);
    f(RecordMember{"sa_cgA_contact_offdiag_triplet_indices2"}, r.sa_cgA_contact_offdiag_triplet_indices2...);
    f(RecordMember{"sa_cgA_contact_offdiag_triplet_property"}, r.sa_cgA_contact_offdiag_triplet_property...);
    f(RecordMember{"sa_cgA_contact_offdiag_triplet_property2"}, r.sa_cgA_contact_offdiag_triplet_property2...);
}

template <template <typename...> typename Container>
struct CollisionData {
    // [2] VF candidates, [3] EE candidates, [4] EF candidates (8 entries).
    Container<uint32_t> broad_phase_collision_count;
    // [0] pairs in narrow_phase_list, [1] pairs in narrow_phase_list_ef,
    // [4] entries of sa_triplet_info, [5] off-diagonal contact triplets (12 entries).
    Container<uint32_t> narrow_phase_collision_count;
    // VF candidates, (vertex, face) per candidate; grows.
    Container<uint32_t> broad_phase_list_vf;
    // EE candidates, (edge, edge) per candidate; grows.
    Container<uint32_t> broad_phase_list_ee;
    // Per DOF: time of impact as a fraction of the step; [0] the global value.
    Container<float> ccd_toi_buffer;
    // Contact energy accumulators (4 entries).
    Container<float> contact_energy;
    // Per pair: contact pairs (the step's friction pairs at the head), then
    // untangling response pairs; grows.
    Container<CollisionPair::CollisionPairTemplate> narrow_phase_list;
    // Per pair of narrow_phase_list; grows.
    Container<tavra::uint2> narrow_phase_list_indices;
    ContactTripletData<Container> contact_triplet_data;
    // Per DOF: work buffers of the per-vertex contact adjacency.
    Container<uint32_t> pervert_adj_scratch;
    Container<uint32_t> pervert_adj_scratch2;
    // Per DOF: number of contact couplings (entries of the other DOFs of each pair).
    Container<uint32_t> pervert_collision_count;
    Container<uint32_t> pervert_collision_count2;
    // Per DOF + 1: start of each DOF's run of coupling entries.
    Container<uint32_t> pervert_adj_offset;
    Container<uint32_t> pervert_adj_offset2;
    // Number of friction pairs kept at the head of narrow_phase_list (1 entry).
    Container<uint32_t> friction_pair_count;
    // Per vertex: work buffer of the contact kernels.
    Container<uint32_t> vert_scratch;
    // EF candidates, (edge, face) per candidate; grows.
    Container<uint32_t> broad_phase_list_ef;
    // Per intersecting edge-face pair; grows.
    Container<CollisionPair::EfPair> narrow_phase_list_ef;
    // Per pair of narrow_phase_list_ef; grows.
    Container<tavra::uint2> narrow_phase_list_ef_indices;

    // Bytes held by the counted buffers: element count x element size.
    uint64_t get_momery_bytes() const;
};

template <typename>
inline constexpr bool is_collision_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_collision_data_v<CollisionData<C>> = true;

template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_collision_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_member(F&& f, Records&&... r) {
    f(RecordMember{"broad_phase_collision_count"}, r.broad_phase_collision_count...);
    f(RecordMember{"narrow_phase_collision_count"}, r.narrow_phase_collision_count...);
    f(RecordMember{"broad_phase_list_vf"}, r.broad_phase_list_vf...);
    f(RecordMember{"broad_phase_list_ee"}, r.broad_phase_list_ee...);
    f(RecordMember{"ccd_toi_buffer"}, r.ccd_toi_buffer...);
    f(RecordMember{"contact_energy"}, r.contact_energy...);
    f(RecordMember{"narrow_phase_list"}, r.narrow_phase_list...);
    f(RecordMember{"narrow_phase_list_indices"}, r.narrow_phase_list_indices...);
    for_each_member(f, r.contact_triplet_data...);
    f(RecordMember{"pervert_adj_scratch"}, r.pervert_adj_scratch...);
    f(RecordMember{"pervert_adj_scratch2"}, r.pervert_adj_scratch2...);
    f(RecordMember{"pervert_collision_count"}, r.pervert_collision_count...);
    f(RecordMember{"pervert_collision_count2"}, r.pervert_collision_count2...);
    f(RecordMember{"pervert_adj_offset"}, r.pervert_adj_offset...);
    f(RecordMember{"pervert_adj_offset2"}, r.pervert_adj_offset2...);
    f(RecordMember{"friction_pair_count"}, r.friction_pair_count...);
    f(RecordMember{"vert_scratch", false}, r.vert_scratch...);
    f(RecordMember{"broad_phase_list_ef", false}, r.broad_phase_list_ef...);
    f(RecordMember{"narrow_phase_list_ef"}, r.narrow_phase_list_ef...);
    f(RecordMember{"narrow_phase_list_ef_indices"}, r.narrow_phase_list_ef_indices...);
}

// The 19 buffers a kernel receives for the collision record, in binding order.
// The contact triplet sub-record is not among them: kernels that need it take
// it as a separate argument right after the collision record.
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_collision_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_kernel_argument(F&& f, Records&&... r) {
    f(RecordMember{"broad_phase_collision_count"}, r.broad_phase_collision_count...);
    f(RecordMember{"narrow_phase_collision_count"}, r.narrow_phase_collision_count...);
    f(RecordMember{"friction_pair_count"}, r.friction_pair_count...);
    f(RecordMember{"broad_phase_list_vf"}, r.broad_phase_list_vf...);
    f(RecordMember{"broad_phase_list_ee"}, r.broad_phase_list_ee...);
    f(RecordMember{"ccd_toi_buffer"}, r.ccd_toi_buffer...);
    f(RecordMember{"vert_scratch", false}, r.vert_scratch...);
    f(RecordMember{"contact_energy"}, r.contact_energy...);
    f(RecordMember{"narrow_phase_list"}, r.narrow_phase_list...);
    f(RecordMember{"narrow_phase_list_indices"}, r.narrow_phase_list_indices...);
    f(RecordMember{"broad_phase_list_ef", false}, r.broad_phase_list_ef...);
    f(RecordMember{"narrow_phase_list_ef"}, r.narrow_phase_list_ef...);
    f(RecordMember{"narrow_phase_list_ef_indices"}, r.narrow_phase_list_ef_indices...);
    f(RecordMember{"pervert_adj_scratch"}, r.pervert_adj_scratch...);
    f(RecordMember{"pervert_adj_scratch2"}, r.pervert_adj_scratch2...);
    f(RecordMember{"pervert_collision_count"}, r.pervert_collision_count...);
    f(RecordMember{"pervert_collision_count2"}, r.pervert_collision_count2...);
    f(RecordMember{"pervert_adj_offset"}, r.pervert_adj_offset...);
    f(RecordMember{"pervert_adj_offset2"}, r.pervert_adj_offset2...);
}

// Kernel-argument form of the device record: views of the 19 bound buffers in
// binding order. Its contact triplet views stay empty; kernels that need them
// take make_kernel_view(record.contact_triplet_data) as their next argument.
inline CollisionData<tavra::compute::BufferView> make_kernel_view(
    const CollisionData<tavra::compute::Buffer>& record) {
    CollisionData<tavra::compute::BufferView> view;
    for_each_kernel_argument([](const RecordMember&, const auto& buffer, auto& v) { v = buffer.view(); }, record,
                             view);
    return view;
}
inline ContactTripletData<tavra::compute::BufferView> make_kernel_view(
    const ContactTripletData<tavra::compute::Buffer>& record) {
    ContactTripletData<tavra::compute::BufferView> view;
    for_each_member([](const RecordMember&, const auto& buffer, auto& v) { v = buffer.view(); }, record, view);
    return view;
}

template <template <typename...> typename Container>
uint64_t CollisionData<Container>::get_momery_bytes() const {
    uint64_t bytes = 0;
    for_each_member(
        [&](const RecordMember& member, const auto& container) {
            if (member.counted_in_memory_bytes)
                bytes += uint64_t(container.size()) * sizeof(container_element_t<decltype(container)>);
        },
        *this);
    return bytes;
}

// Element sizes the byte total is defined with.
static_assert(sizeof(uint32_t) == 4 && sizeof(float) == 4 && sizeof(tavra::uint2) == 8);
static_assert(sizeof(CollisionPair::CollisionPairTemplate) == 64 && sizeof(MatrixTriplet3x3) == 48 &&
              sizeof(CollisionPair::EfPair) == 48);

namespace detail {
template <typename Record>
consteval size_t count_record_members() {
    Record record;
    size_t n = 0;
    for_each_member([&](const RecordMember&, const auto&) { n++; }, record);
    return n;
}
}  // namespace detail
// A member declared but missing from its visitor fails here.
static_assert(detail::count_record_members<ContactTripletData<std::vector>>() * sizeof(std::vector<uint32_t>) ==
              sizeof(ContactTripletData<std::vector>));
static_assert(detail::count_record_members<CollisionData<std::vector>>() * sizeof(std::vector<uint32_t>) ==
              sizeof(CollisionData<std::vector>));

}  // namespace qlt

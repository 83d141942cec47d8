#pragma once
// The collision record: candidate lists, pair lists, counters and contact work
// buffers of one simulation. A class template over its container: std::vector
// on the host, Buffer on the device, BufferView as the kernel-argument form,
// all with the same members in the same order. One field list per record
// declares the members and drives the member visitor (record_fields.h), and
// mirroring between the forms, the byte count and the kernel views all go
// through it, so none of them can leave a member out. The set-up mirrors none
// of these members: the stages size and write them.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavra/compute.h"

#include "Solver/Core/collision_pair.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/record_fields.h"

#define QLT_CONTACT_TRIPLET_DATA_FIELDS(X)                                                                   \
    X(uint32_t, sa_triplet_info, create, stages)           /* per adjacency entry: pair (bits 0-29) | side << 30 */ \
    X(MatrixTriplet3x3, sa_cgA_contact_offdiag_triplet, create, stages) /* rows in blocks of 256 slots */          \
    X(tavra::uint2, sa_cgA_contact_offdiag_triplet_indices, create, stages)  /* per adjacency entry: (row, column) entry words */ \
    X(tavra::uint2, sa_cgA_contact_offdiag_triplet_indices2, create, stages) /* per adjacency entry: (entry, column DOF), each row's run sorted by column */

// The members before and after the embedded contact triplet record.
#define QLT_COLLISION_DATA_FIELDS_HEAD(X)                                                                    \
    X(uint32_t, broad_phase_collision_count, create, stages)  /* [2] VF, [3] EE, [4] EF candidates (8 entries) */ \
    X(uint32_t, narrow_phase_collision_count, create, stages) /* [0] pairs, [1] EF pairs, [4] triplet info entries, [5] contact triplets (12) */ \
    X(uint32_t, broad_phase_list_vf, create, stages)          /* VF candidates, (vertex, face) each; grows */ \
    X(uint32_t, broad_phase_list_ee, create, stages)          /* EE candidates, (edge, edge) each; grows */ \
    X(float, ccd_toi_buffer, create, stages)                  /* per DOF: time of impact [step fraction]; [0] global */ \
    X(float, contact_energy, create, stages)                  /* contact energy accumulators (4 entries) */ \
    X(CollisionPair::CollisionPairTemplate, narrow_phase_list, create, stages) /* per pair: friction pairs at the head, then untangling pairs; grows */ \
    X(tavra::uint2, narrow_phase_list_indices, create, stages) /* per pair of narrow_phase_list; grows */
#define QLT_COLLISION_DATA_FIELDS_TAIL(X)                                                                    \
    X(uint32_t, pervert_adj_scratch, create, stages)       /* per DOF: work buffers of the contact adjacency */ \
    X(uint32_t, pervert_adj_scratch2, create, stages)                                                         \
    X(uint32_t, pervert_collision_count, create, stages)   /* per DOF: contact couplings (other DOFs of each pair) */ \
    X(uint32_t, pervert_collision_count2, create, stages)                                                     \
    X(uint32_t, pervert_adj_offset, create, stages)        /* per DOF + 1: start of the DOF's coupling entries */ \
    X(uint32_t, pervert_adj_offset2, create, stages)                                                          \
    X(uint32_t, friction_pair_count, create, stages)       /* friction pairs at the head of narrow_phase_list (1) */ \
    X(uint32_t, vert_scratch, create, stages)              /* per vertex: work buffer of the contact kernels */ \
    X(uint32_t, broad_phase_list_ef, create, stages)       /* EF candidates, (edge, face) each; grows */ \
    X(CollisionPair::EfPair, narrow_phase_list_ef, create, stages) /* per intersecting edge-face pair; grows */ \
    X(tavra::uint2, narrow_phase_list_ef_indices, create, stages)  /* per pair of narrow_phase_list_ef; grows */ \
    X(CollisionPair::PairBlock, narrow_phase_list_block, create, stages)  /* per pair of narrow_phase_list: its gradient and Hessian block, kept by the per-pair pass for the assembly; grows */ \
    X(tavra::float3, narrow_phase_list_anchor, create, stages) /* per friction pair: the tangential slip it carries in from earlier frames; grows */ \
    X(CollisionPair::FrictionAnchorSlot, friction_anchor_table, create, stages) /* open-addressing table of the pairs that stuck through the last frame; a power of two */

// The 22 buffers a kernel receives for the collision record, in binding order.
#define QLT_COLLISION_DATA_KERNEL_ARGUMENTS(A)                                                                \
    A(broad_phase_collision_count) A(narrow_phase_collision_count) A(friction_pair_count)                     \
    A(broad_phase_list_vf) A(broad_phase_list_ee) A(ccd_toi_buffer) A(vert_scratch) A(contact_energy)        \
    A(narrow_phase_list) A(narrow_phase_list_indices) A(broad_phase_list_ef) A(narrow_phase_list_ef)         \
    A(narrow_phase_list_ef_indices) A(pervert_adj_scratch) A(pervert_adj_scratch2) A(pervert_collision_count) \
    A(pervert_collision_count2) A(pervert_adj_offset) A(pervert_adj_offset2) A(narrow_phase_list_block)      \
    A(narrow_phase_list_anchor) A(friction_anchor_table)

namespace qlt {

// False for the two work buffers the collision byte total leaves out.
constexpr bool counted_in_memory_bytes(std::string_view member) {
    return member != "vert_scratch" && member != "broad_phase_list_ef";
}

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
    QLT_CONTACT_TRIPLET_DATA_FIELDS(QLT_RECORD_DECLARE_MEMBER)
};

template <typename>
inline constexpr bool is_contact_triplet_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_contact_triplet_data_v<ContactTripletData<C>> = true;

// Calls f(RecordField, member of each record...) for every member in member
// order; the records may have different containers (host and device forms).
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_contact_triplet_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_member(F&& f, Records&&... records) {
    QLT_CONTACT_TRIPLET_DATA_FIELDS(QLT_RECORD_VISIT_MEMBER)
}

template <template <typename...> typename Container>
struct CollisionData {
    QLT_COLLISION_DATA_FIELDS_HEAD(QLT_RECORD_DECLARE_MEMBER)
    ContactTripletData<Container> contact_triplet_data;
    QLT_COLLISION_DATA_FIELDS_TAIL(QLT_RECORD_DECLARE_MEMBER)

    // Bytes held by the counted buffers: element count x element size.
    uint64_t get_momery_bytes() const;
};

template <typename>
inline constexpr bool is_collision_data_v = false;
template <template <typename...> typename C>
inline constexpr bool is_collision_data_v<CollisionData<C>> = true;

template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_collision_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_member(F&& f, Records&&... records) {
    QLT_COLLISION_DATA_FIELDS_HEAD(QLT_RECORD_VISIT_MEMBER)
    for_each_member(f, records.contact_triplet_data...);
    QLT_COLLISION_DATA_FIELDS_TAIL(QLT_RECORD_VISIT_MEMBER)
}

// f(RecordField, member of each record...) for the kernel-argument buffers in
// binding order. The contact triplet sub-record is not among them: kernels that
// need it take it as a separate argument right after the collision record.
#define QLT_COLLISION_DATA_VISIT_ARGUMENT(name) \
    f(::qlt::RecordField{#name, ::qlt::Mirror::create, ::qlt::MirrorGroup::stages}, records.name...);
template <typename F, typename... Records>
    requires(sizeof...(Records) > 0 && (is_collision_data_v<std::remove_cvref_t<Records>> && ...))
constexpr void for_each_kernel_argument(F&& f, Records&&... records) {
    QLT_COLLISION_DATA_KERNEL_ARGUMENTS(QLT_COLLISION_DATA_VISIT_ARGUMENT)
}
#undef QLT_COLLISION_DATA_VISIT_ARGUMENT

// Kernel-argument form of the device record: views of the 22 bound buffers in
// binding order. Its contact triplet views stay empty; kernels that need them
// take make_kernel_view(record.contact_triplet_data) as their next argument.
inline CollisionData<tavra::compute::BufferView> make_kernel_view(
    const CollisionData<tavra::compute::Buffer>& record) {
    CollisionData<tavra::compute::BufferView> view;
    for_each_kernel_argument([](const RecordField&, const auto& buffer, auto& v) { v = buffer.view(); }, record,
                             view);
    return view;
}
inline ContactTripletData<tavra::compute::BufferView> make_kernel_view(
    const ContactTripletData<tavra::compute::Buffer>& record) {
    ContactTripletData<tavra::compute::BufferView> view;
    for_each_member([](const RecordField&, const auto& buffer, auto& v) { v = buffer.view(); }, record, view);
    return view;
}

template <template <typename...> typename Container>
uint64_t CollisionData<Container>::get_momery_bytes() const {
    uint64_t bytes = 0;
    for_each_member(
        [&](const RecordField& member, const auto& container) {
            if (counted_in_memory_bytes(member.name))
                bytes += uint64_t(container.size()) * sizeof(container_element_t<decltype(container)>);
        },
        *this);
    return bytes;
}

// Element sizes the byte total is defined with.
static_assert(sizeof(uint32_t) == 4 && sizeof(float) == 4 && sizeof(tavra::uint2) == 8);
static_assert(sizeof(CollisionPair::CollisionPairTemplate) == 64 && sizeof(MatrixTriplet3x3) == 48 &&
              sizeof(CollisionPair::EfPair) == 48 && sizeof(CollisionPair::PairBlock) == 64);

namespace detail {
template <typename Record>
consteval size_t count_record_members() {
    Record record;
    size_t n = 0;
    for_each_member([&](const RecordField&, const auto&) { n++; }, record);
    return n;
}
}  // namespace detail
// A member declared but missing from its visitor fails here.
static_assert(detail::count_record_members<ContactTripletData<std::vector>>() * sizeof(std::vector<uint32_t>) ==
              sizeof(ContactTripletData<std::vector>));
static_assert(detail::count_record_members<CollisionData<std::vector>>() * sizeof(std::vector<uint32_t>) ==
              sizeof(CollisionData<std::vector>));

}  // namespace qlt

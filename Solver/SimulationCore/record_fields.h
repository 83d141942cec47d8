#pragma once
// How the members of a shared record travel between its host form
// (std::vector members) and its device form (Buffer members). Each record
// declares its members once, in a field list that also tells how each member
// is mirrored; declarations and the member visitors are generated from that
// list, so the upload, the device comparison in the tests and the layout checks
// can never miss a member.
#include <cstdint>
#include <type_traits>
#include <vector>

namespace qlt {

enum class Mirror : uint8_t {
    // Device buffer created at the host size when absent, then uploaded.
    upload,
    // As upload, but only when the host vector holds elements (scene-dependent
    // members such as dihedral edges and tetrahedra).
    upload_if_any,
    // Device buffer replaced by a new one of the host size; never uploaded,
    // the stages write it.
    create,
    // A std::vector in both forms; only the host copy is used.
    host_only,
};

// Which set-up routine mirrors the member.
enum class MirrorGroup : uint8_t {
    main,              // the record's own upload
    collision,         // Initializer::upload_collision_buffers
    linear_solver,     // Initializer::resize_pcg_data
    colouring_spring,  // Initializer::upload_colored_data, three groups
    colouring_bending,
    colouring_vert,
    stages,  // none: the stages that use the member size and write it
};

struct RecordField {
    const char* name;
    Mirror mirror;
    MirrorGroup group;
};

namespace record_detail {
template <Mirror M, template <typename...> typename Container, typename T>
using member_t = std::conditional_t<M == Mirror::host_only, std::vector<T>, Container<T>>;

// Host-only members are not visited: they have no device counterpart.
template <Mirror M, typename F, typename... Members>
constexpr void visit(F& f, const RecordField& field, Members&... members) {
    if constexpr (M != Mirror::host_only) f(field, members...);
}
}  // namespace record_detail

}  // namespace qlt

// Field-list entry expanders shared by the records. A list entry is
// X(element type, member name, Mirror kind, MirrorGroup).
#define QLT_RECORD_DECLARE_MEMBER(T, name, mirror, group) \
    ::qlt::record_detail::member_t<::qlt::Mirror::mirror, Container, T> name;
#define QLT_RECORD_VISIT_MEMBER(T, name, mirror, group)                                                  \
    ::qlt::record_detail::visit<::qlt::Mirror::mirror>(                                                 \
        f, ::qlt::RecordField{#name, ::qlt::Mirror::mirror, ::qlt::MirrorGroup::group}, records.name...);

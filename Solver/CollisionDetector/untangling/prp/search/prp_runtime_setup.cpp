/*
 * Prepares a runtime in two steps: initialisation fills in its identity and geometry, then
 * hierarchies are attached for the objects found there. The second step reads the object ids that
 * the first one sets, so the order is fixed. Primitive lists and hierarchies come from stores
 * shared by the pass, keyed by object, so contours that touch the same object reuse them.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_runtime_setup.h"

#include "Solver/Core/errors.h"

namespace qlt {

namespace {

// Object i owns the ids from prefix[i] up to, but not including, prefix[i + 1]. With a prefix of
// 0, 4, 9, object 1 gets ids 4 to 8 and object 2 is fatal. The sum is widened to size_t so that
// the largest 32-bit id cannot wrap to 0 and pass the check.
const std::vector<uint32_t>& object_list(std::unordered_map<uint32_t, std::vector<uint32_t>>& map, std::mutex& mutex,
                                         const std::vector<uint32_t>& prefix, uint32_t object) {
    if (size_t(object) + 1 >= prefix.size())
        fatal("PRP primitive list of object {} with {} objects.", object, prefix.empty() ? 0 : prefix.size() - 1);
    // The lock is held until the list is filled, so another thread cannot find the new entry while
    // it is still incomplete.
    std::lock_guard lock{mutex};
    auto [it, inserted] = map.try_emplace(object);
    if (inserted) {
        const uint32_t first = prefix[object], end = prefix[object + 1];
        it->second.reserve(end - first);
        for (uint32_t id = first; id < end; id++) it->second.push_back(id);
    }
    return it->second;
}

// The 32-bit cache id of (tag, object): the low half of the key list's hash.
uint32_t hierarchy_id(uint32_t tag, uint32_t object) {
    return uint32_t(RayCasting::BVHCache::vector_hash({tag, object, 0u}));
}

}  // namespace

const std::vector<uint32_t>& PrpObjectPrimitiveLists::faces(const MeshData<std::vector>& mesh, uint32_t object) {
    return object_list(object_face_lists, object_face_lists_mutex, mesh.prefix_num_faces, object);
}

const std::vector<uint32_t>& PrpObjectPrimitiveLists::edges(const MeshData<std::vector>& mesh, uint32_t object) {
    return object_list(object_edge_lists, object_edge_lists_mutex, mesh.prefix_num_edges, object);
}

bool prp_initialize_standard_runtime(const PrpRuntimeSetupContext& ctx, PrpStandardContourRuntime& r,
                                     uint32_t contour) {
    const std::vector<uint32_t>& pairs = ctx.untangling->intersection_contours[contour];
    // Initialisation comes before the test for pairs, so it also runs for an empty contour, which
    // then returns false.
    return prp_initialize_runtime_identity_and_geometry(r, contour, pairs, ctx.collision, ctx.untangling, ctx.mesh,
                                                        ctx.directions, nullptr, ctx.contour_object_ids,
                                                        ctx.contour_component_ids, ctx.table_form) &&
           !pairs.empty();
}

// Needs the object ids from initialisation. The runtime receives what the caches return, so the
// hierarchies object must outlive its use of them.
void prp_attach_runtime_hierarchies(PrpPassHierarchies& h, const MeshData<std::vector>& mesh,
                                    const SimulationData<std::vector>& sim, PrpStandardContourRuntime& r) {
    const uint32_t o0 = r.object_id[0], o1 = r.object_id[1];
    const std::vector<uint32_t>& f1 = h.lists.faces(mesh, o1);
    const std::vector<uint32_t>& e1 = h.lists.edges(mesh, o1);
    const std::vector<uint32_t>& f0 = h.lists.faces(mesh, o0);
    const auto& x = sim.sa_x;
    r.face_bvh_dst = h.dst_face_bvh_cache.get_or_build(f1, x, mesh.sa_faces, hierarchy_id(0, o1));
    r.edge_bvh_dst = h.dst_edge_bvh_cache.get_or_build(e1, x, mesh.sa_edges, hierarchy_id(1, o1));
    // A contour within one object casts both ways against that object's faces:
    // one tree, the same that a second build would give.
    r.face_bvh_src = o0 == o1 ? r.face_bvh_dst
                              : h.src_face_bvh_cache.get_or_build(f0, x, mesh.sa_faces, hierarchy_id(3, o0));
}

void build_standard_runtime_task(const PrpRuntimeSetupContext& ctx, PrpStandardContourRuntime& r, uint32_t contour) {
    if (prp_initialize_standard_runtime(ctx, r, contour))
        prp_attach_runtime_hierarchies(*ctx.hierarchies, *ctx.mesh, *ctx.sim, r);
}

}  // namespace qlt

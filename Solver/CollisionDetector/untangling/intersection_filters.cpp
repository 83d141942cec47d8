/*
 * Takes contact pairs and CCD candidates out of ordinary handling while edge-face intersections
 * exist. Compiling the kernels comes first, then filter_invalid_pairs flags vertices in
 * vert_scratch and clears the contact terms of narrow-phase pairs, and then
 * filter_broad_phase_pairs reads the same flags to mark vertex-face and edge-edge candidates. That
 * order matters because the second filter sets no vertex flags itself. Both filters also consult
 * the region lists, whose host copies decide whether a list exists and how long it is. With an
 * edge-face count of zero both filters return without dispatching anything.
 */
#include "Solver/CollisionDetector/untangling/intersection_filters.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "tavra/compute/large_dispatch.h"

namespace qlt {

using CollisionPair::CollisionPairTemplate;
using intersection::RegionLists;
using tavra::compute::Buffer;
using tavra::compute::BufferView;

namespace {


// One kind's device region list as the filters read it: empty when the pass
// built none for that kind, else the part the pass uploaded. A list is read at
// offsets 0 .. elements, so one that does not cover its elements is fatal
// rather than read past its end.
BufferView<const uint32_t> region_list(const Buffer<uint32_t>& device, const std::vector<uint32_t>& host,
                                       uint32_t elements, const char* name) {
    // The host copy decides presence: the device buffer may still have a size when this pass built
    // no list, so it is not asked.
    if (host.empty()) return {};
    // The layout is elements + 1 offsets followed by the entries, with offsets counted from the
    // start of the array. For 3 elements, {4, 4, 6, 7, a, b, c} passes: the first offset is 4 and
    // the last is 7, the total word count. The size test must come first, since it keeps
    // host[elements] in bounds.
    if (host.size() <= elements || host[0] != elements + 1 || host[elements] != host.size())
        fatal("Region list {} of {} words does not cover its {} elements", name, host.size(), elements);
    if (device.size() < host.size())
        fatal("Region list {} holds {} words on the device, {} on the host", name, device.size(), host.size());
    // Cut to the host length, because the device buffer may be larger than the list of this pass.
    return device.view(0, host.size());
}

RegionLists region_lists(const UntanglingData<Buffer>& device, const UntanglingData<std::vector>& host,
                         const MeshData<std::vector>& mesh) {
    // The initializers follow the member order of RegionLists: vertices, edges, faces. All three
    // are plain uint32_t views, so a swap would compile and match elements against the wrong kind.
    return {region_list(device.vert_region_indices_csr, host.vert_region_indices_csr, mesh.num_verts,
                        "vert_region_indices_csr"),
            region_list(device.edge_region_indices_csr, host.edge_region_indices_csr, mesh.num_edges,
                        "edge_region_indices_csr"),
            region_list(device.face_region_indices_csr, host.face_region_indices_csr, mesh.num_faces,
                        "face_region_indices_csr")};
}

bool any_region_list(const RegionLists& lists) {
    return lists.verts.size() != 0 || lists.edges.size() != 0 || lists.faces.size() != 0;
}

// Candidates in a list of two ids each, bounded by the list's capacity.
uint32_t candidates_in(const Buffer<uint32_t>& list, uint32_t count) {
    // The counter may exceed what the list can hold, so the smaller number wins: a list of 10
    // words with a count of 7 gives 5 candidates.
    return uint32_t(std::min<uint64_t>(count, list.size() / 2));
}

// One chunk of candidates [first, first + count).
// The step's start positions, which the CCD sweeps from.
intersection::CandidateGeometry candidate_geometry(const IntersectionResolver& resolver) {
    return {resolver.sim_data->sa_x_iter_start.view(), resolver.sim_data->sa_vert_contact_offset.view()};
}

// Handles candidates first to first + count - 1. The list is bound whole and first goes to the
// kernel, which adds it to its thread index.
void dispatch_vf_broad_phase_filter(tavra::compute::Stream& stream, const IntersectionResolver& resolver,
                                    const RegionLists& lists, uint32_t count, uint32_t first) {
    const CollisionData<Buffer>& c = *resolver.collision_data;
    stream << resolver
                  .filter_vf_broad_phase_shader(c.broad_phase_list_vf.view(), c.vert_scratch.view(), lists,
                                                resolver.mesh_data->sa_faces.view(), candidate_geometry(resolver),
                                                first)
                  .dispatch(count);
}
void dispatch_ee_broad_phase_filter(tavra::compute::Stream& stream, const IntersectionResolver& resolver,
                                    const RegionLists& lists, uint32_t count, uint32_t first) {
    const CollisionData<Buffer>& c = *resolver.collision_data;
    stream << resolver
                  .filter_ee_broad_phase_shader(c.broad_phase_list_ee.view(), c.vert_scratch.view(), lists,
                                                resolver.mesh_data->sa_edges.view(), candidate_geometry(resolver),
                                                first)
                  .dispatch(count);
}

}  // namespace

// Builds the kernels that the two filters dispatch, plus the ICM product kernel. It has to run
// before either filter. Each lambda's parameter order must agree with the arguments given at the
// dispatch sites.
void IntersectionResolver::compile_resolve(AsyncCompiler& compiler) {
    using namespace intersection;
    pair_penetration_flag_shader = compiler.compile_named(
        "pair_penetration_flag_kernel",
        [](uint32_t t, BufferView<const CollisionPairTemplate> pairs, BufferView<const tavra::float3> x,
           BufferView<const float> offsets, BufferView<uint32_t> flags) {
            flag_penetrating_pair(t, pairs, x, offsets, flags);
        });
    ef_pair_vertex_flag_shader = compiler.compile_named(
        "ef_pair_vertex_flag_kernel",
        [](uint32_t t, BufferView<const CollisionPair::EfPair> pairs, BufferView<uint32_t> flags) {
            flag_intersecting_pair(t, pairs, flags);
        });
    pair_vertex_flag_shader = compiler.compile_named(
        "pair_vertex_flag_kernel",
        [](uint32_t t, BufferView<CollisionPairTemplate> pairs, BufferView<const uint32_t> flags) {
            clear_flagged_pair(t, pairs, flags);
        });
    pair_region_filter_shader = compiler.compile_named(
        "pair_region_filter_kernel",
        [](uint32_t t, BufferView<CollisionPairTemplate> pairs, BufferView<const tavra::uint2> element_ids,
           RegionLists lists) { clear_region_matched_pair(t, pairs, element_ids, lists); });
    // The kernel sees thread indices that restart at 0 in each chunk. With first = 1000, thread 5
    // works on candidate 1005, which occupies words 2010 and 2011 of the list.
    filter_vf_broad_phase_shader = compiler.compile_named(
        "filter_vf_broad_phase_kernel",
        [](uint32_t tid, BufferView<uint32_t> list, BufferView<const uint32_t> flags, RegionLists lists,
           BufferView<const tavra::uint3> faces, CandidateGeometry g, uint32_t first) {
            mark_vf_candidate(tid + first, list, flags, lists, faces, g);
        });
    filter_ee_broad_phase_shader = compiler.compile_named(
        "filter_ee_broad_phase_kernel",
        [](uint32_t tid, BufferView<uint32_t> list, BufferView<const uint32_t> flags, RegionLists lists,
           BufferView<const tavra::uint2> edges, CandidateGeometry g, uint32_t first) {
            mark_ee_candidate(tid + first, list, flags, lists, edges, g);
        });
    icm_spmv_shader = icm::compile_spmv_shader(compiler.device, compiler.option);
}

// Flags are only ever set to 1 here, so vert_scratch has to hold zeros for unflagged vertices when
// these kernels run; a leftover nonzero value would clear unrelated pairs.
void IntersectionResolver::filter_invalid_pairs(tavra::compute::Stream& stream) {
    const std::vector<uint32_t>& counts = host_collision_data->narrow_phase_collision_count;
    const uint32_t contact_pairs = counts.at(0), ef_pairs = counts.at(1);
    const size_t response_pairs = host_untangling_data->target_point_template_pairs.size();
    // Guards the unsigned subtraction below. With 3 contact pairs and 5 response pairs it would
    // wrap to a huge number, the minimum would then pick the list size, and the response pairs
    // would be filtered too.
    if (contact_pairs < response_pairs)
        fatal("PRP response pair count {} exceeds narrow-phase pair count {}.", response_pairs, contact_pairs);
    const CollisionData<Buffer>& c = *collision_data;
    // The pairs before the response pairs, bounded by the lists they sit in.
    const uint32_t n = uint32_t(std::min<uint64_t>(
        contact_pairs - response_pairs, std::min(c.narrow_phase_list.size(), c.narrow_phase_list_indices.size())));
    if (ef_pairs == 0) return;
    // The candidates of the line search read these flags even without contact pairs.
    const SceneParams& params = *get_scene_params();
    const uint32_t intersecting = uint32_t(std::min<uint64_t>(ef_pairs, c.narrow_phase_list_ef.size()));
    // Only ICM flags the vertices of the intersecting pairs themselves. This must stay ahead of
    // the return for n == 0, or the broad-phase filter would miss these flags.
    if (params.use_untangling && params.use_untangling_ICM && intersecting != 0)
        stream << ef_pair_vertex_flag_shader(c.narrow_phase_list_ef.view(0, intersecting), c.vert_scratch.view())
                      .dispatch(intersecting);
    if (n == 0) return;
    // The view ends before the response pairs, so they keep their contact terms: 100 contact pairs
    // with 8 response pairs leave the first 92 to filter.
    const BufferView<CollisionPairTemplate> pairs = c.narrow_phase_list.view(0, n);
    // All flags of this pass are set before any pair is cleared by them.
    stream << pair_penetration_flag_shader(pairs, sim_data->sa_x.view(), sim_data->sa_vert_contact_offset.view(),
                                           c.vert_scratch.view())
                  .dispatch(n);
    // Clearing goes through vertices, so a pair that is not penetrating still loses its terms when
    // it shares one vertex with a pair that is.
    stream << pair_vertex_flag_shader(pairs, c.vert_scratch.view()).dispatch(n);
    if (!params.use_untangling) return;
    const RegionLists lists = region_lists(*untangling_data, *host_untangling_data, *host_mesh_data);
    if (!any_region_list(lists)) return;
    // Entry t of narrow_phase_list_indices holds the element ids of pair t, so both views are cut
    // to the same n.
    stream << pair_region_filter_shader(pairs, c.narrow_phase_list_indices.view(0, n), lists).dispatch(n);
}

// Call after filter_invalid_pairs, whose vertex flags it reads, and before the CCD consumes the
// lists, since the marks are written into the candidate ids in place.
void IntersectionResolver::filter_broad_phase_pairs(tavra::compute::Stream& stream) {
    if (host_collision_data->narrow_phase_collision_count.at(1) == 0) return;
    // Without region lists (ICM builds none) the vertex flags still mark
    // candidates: the pairs cleared from the energy must not bound the step.
    const RegionLists lists = region_lists(*untangling_data, *host_untangling_data, *host_mesh_data);
    // Slots 2 and 3 hold the vertex-face and edge-edge candidate counts.
    const std::vector<uint32_t>& counts = host_collision_data->broad_phase_collision_count;
    const uint32_t nvf = candidates_in(collision_data->broad_phase_list_vf, counts.at(2));
    const uint32_t nee = candidates_in(collision_data->broad_phase_list_ee, counts.at(3));
    // Runs the vertex-face candidates in chunks, each passing its own count and starting index.
    tavra::compute::dispatch_large_thread_template(
        [&](uint32_t count, uint32_t first) { dispatch_vf_broad_phase_filter(stream, *this, lists, count, first); },
        nvf);
    tavra::compute::dispatch_large_thread_template(
        [&](uint32_t count, uint32_t first) { dispatch_ee_broad_phase_filter(stream, *this, lists, count, first); },
        nee);
}

}  // namespace qlt

/*
 * Finds EF pairs on the device with two kernels that append to one shared list. The first tests
 * the broad-phase edge-face candidates, and the second derives further pairs from the narrow-phase
 * contacts unless near-zero pairs are ignored. Both kernels must be compiled before the query, and
 * the query needs host copies of the broad-phase counts, because they set the dispatch sizes.
 */
#include "Solver/CollisionDetector/untangling/intersections/intersection_detection.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

void IntersectionResolver::compile_detection(AsyncCompiler& compiler) {
    using namespace intersection;
    // The parameters of each lambda must match, in order and type, the arguments the query passes
    // to the shader.
    segment_triangle_shader = compiler.compile_named(
        "ef_segment_triangle_intersection",
        [](uint32_t i, View<const uint32_t> candidates, EfAppendTarget out, View<const tavra::float3> x,
           View<const tavra::uint2> edges, View<const tavra::uint3> faces, View<const VertexProperty> flags,
           View<const float> vertex_d_hat) {
            detect_ef_candidate(i, candidates, out, x, edges, faces, flags, vertex_d_hat);
        });
    proximity_shader = compiler.compile_named("ef_near_zero_distance_pairs",
                                              [](uint32_t i, ProximityInputs in, EfAppendTarget out) {
                                                  proximity_to_ef(i, in, out);
                                              });
}

// The views describe the buffers at the time of the call, so a target should be built after any
// resize, as the query does for each run.
intersection::EfAppendTarget IntersectionResolver::ef_append_target() const {
    const CollisionData<Buffer>& c = *collision_data;
    // Pairs and keys are one list: bounding by the smaller keeps a key list
    // that has not grown with the pair list (or the reverse) from overflowing.
    const uint32_t capacity =
        uint32_t(std::min(c.narrow_phase_list_ef.size(), c.narrow_phase_list_ef_indices.size()));
    return {c.narrow_phase_collision_count.view(), c.narrow_phase_list_ef.view(),
            c.narrow_phase_list_ef_indices.view(), capacity};
}

// Work is only queued on the stream; the method does not wait for it or read the resulting count.
void IntersectionResolver::ef_dcd_intersection_query(tavra::compute::Stream& stream,
                                                     BufferView<const tavra::float3> positions,
                                                     BufferView<const tavra::uint2> edges,
                                                     BufferView<const tavra::uint3> faces,
                                                     BufferView<const VertexProperty> vertex_properties,
                                                     BufferView<const float> vertex_d_hat) {
    const CollisionData<Buffer>& c = *collision_data;
    const std::vector<uint32_t>& broad_counts = host_collision_data->broad_phase_collision_count;
    // The per-vertex penetration flags of the pair filters start each query clear.
    stream << clear_uint_buffer_shader(c.vert_scratch.view()).dispatch(c.vert_scratch.size());
    const intersection::EfAppendTarget out = ef_append_target();
    // One invocation per candidate, with the number taken from the host count at index 4.
    stream << segment_triangle_shader(c.broad_phase_list_ef.view(), out, positions, edges, faces, vertex_properties,
                                      vertex_d_hat)
                  .dispatch(broad_counts[4]);
    if (get_scene_params()->ignore_near_zero_dist_pairs) return;
    const uint32_t contact_capacity = uint32_t(c.narrow_phase_list.size());
    // The sum is formed in 64 bits because two large 32-bit counts could wrap: 3000000000 +
    // 2000000000 would become 705032704. The limit keeps the dispatch within the contact list when
    // the counts exceed its size.
    const uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(broad_counts[2]) + broad_counts[3], contact_capacity));
    if (n == 0) return;
    const intersection::ProximityInputs in{c.narrow_phase_collision_count.view(),
                                           c.narrow_phase_list.view(),
                                           c.narrow_phase_list_indices.view(),
                                           positions,
                                           edges,
                                           faces,
                                           mesh_data->sa_vert_adj_edges_csr.view(),
                                           mesh_data->sa_edge_adj_faces_csr.view(),
                                           contact_capacity};
    // Takes the same target as the first kernel, so both advance one counter under one capacity.
    stream << proximity_shader(in, out).dispatch(n);
}

}  // namespace qlt

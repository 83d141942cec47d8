/*
 * Narrows raw ray hits down to exact ones on the device and prepares the per-task tables and flags
 * that later stages read. Each task is one contour, and the tables lay out its EF pairs and its
 * per-vertex boundary distances in task order. These tables are costly to build and upload, so the
 * scatter step keeps them in a cache keyed by the ordered list of task contours. The filter itself
 * runs on every call, whether or not the tables are reused.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_exact_scatter.h"

#include <algorithm>

#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"

namespace qlt {

// The dense tables hold V values for side 0 and then V for side 1 of each task, so vertex v on
// side s of task k sits at (2k + s) * V + v. With V = 100, vertex 7 on side 1 of task 3 is entry
// 707.
void prp_build_boundary_tables(PrpBoundaryTables& tables, const std::vector<PrpStandardContourRuntime>& runtimes,
                               const std::vector<uint32_t>& task_contours,
                               const std::vector<CollisionPair::EfPair>& ef_pairs,
                               const std::vector<uint32_t>& ef_pair_sides, uint32_t num_verts) {
    const uint64_t n = task_contours.size(), V = num_verts;
    // Computed in 64 bits and checked before the reserve, so an oversized batch fails here instead
    // of wrapping around.
    if (2 * n * V > prp_device_element_limit - 1)
        tavra::fatal("GPU PRP boundary table exceeds uint range: tasks={}, verts={}", n, V);
    // Starts with 0 and gains one running total per task: tasks with 3 and 2 pairs give {0, 3, 5},
    // so task k owns the records from entry k up to entry k + 1.
    tables.ef_prefix.assign(1, 0);
    tables.locality_max_hop.assign(n, 0xFFFFFFFFu);
    tables.ef_edges.clear();
    tables.ef_faces.clear();
    tables.hop_dense.clear();
    tables.geom_dense.clear();
    tables.hop_dense.reserve(2 * n * V);
    tables.geom_dense.reserve(2 * n * V);
    // Keeps the low 31 bits, so whatever the top bit of a stored index carries does not reach the
    // device tables.
    constexpr uint32_t id_mask = 0x7FFFFFFFu;
    for (const uint32_t c : task_contours) {
        const PrpStandardContourRuntime& r = runtimes[c];
        for (const uint32_t e : r.ef_pair_ids) {
            if (e >= ef_pairs.size() || e >= ef_pair_sides.size())
                tavra::fatal("GPU PRP contour {} names EF pair {} of {}.", r.contour_idx, e, ef_pairs.size());
            // The first two indices are the edge's vertices and the last three the face's.
            const std::array<uint32_t, 5>& v = ef_pairs[e].indices;
            tables.ef_edges.push_back({v[0] & id_mask, v[1] & id_mask, ef_pair_sides[e]});
            tables.ef_faces.push_back({v[2] & id_mask, v[3] & id_mask, v[4] & id_mask});
        }
        if (uint64_t(tables.ef_edges.size()) >= 0xFFFFFFFFull) tavra::fatal("GPU PRP task EF records exceed uint range.");
        tables.ef_prefix.push_back(uint32_t(tables.ef_edges.size()));
        for (uint32_t s = 0; s < 2; s++) {
            // Both sides must have exactly V values; a shorter table would shift the entries of
            // every task after it.
            if (r.boundary_hops[s].size() != V || r.boundary_dists[s].size() != V)
                tavra::fatal("GPU PRP requires dense boundary tables for contour {} side {}.", r.contour_idx, s);
            tables.hop_dense.insert(tables.hop_dense.end(), r.boundary_hops[s].begin(), r.boundary_hops[s].end());
            tables.geom_dense.insert(tables.geom_dense.end(), r.boundary_dists[s].begin(), r.boundary_dists[s].end());
        }
    }
}

PrpScatterResult prp_scatter_exact_hits(const PrpBatchDeviceInputs& in, const PrpBatchRayCounts& counts,
                                        const std::vector<PrpStandardContourRuntime>& runtimes,
                                        const PrpScatterInputs& inputs, PrpBoundaryTableCache& cache) {
    using tavra::compute::Buffer;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    const DevicePRPPrecomputeShaders& s = *in.shaders;
    // R is the stride inside prp_total_counts: blocks begin at 0 and R, and the overflow slot is
    // at 2R + 5, or 517 for R = 256. That slot is cleared before the filter, so no count carries
    // over from an earlier call.
    const uint32_t n = counts.task_count, R = counts.padded_tasks, hits = counts.prefix_total;
    PrpScatterResult out;
    {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.indexed_exact_scatter");
        *in.stream << s.shader_copy_uint(d.prp_total_counts.view(R, R), d.prp_total_counts.view(0, R), n).dispatch(R);
        *in.stream << s.shader_clear_uint(d.prp_total_counts.view(2 * R + 5, 1)).dispatch(1);
        const PrpExactFilterKernelArguments<PrpDeviceView> a = prp_exact_filter_arguments(
            d, R, counts.capacity, n, counts.raw_total, hits, prp_exact_scatter_pass);
        *in.stream << s.shader_indexed_exact_filter(a).dispatch(counts.raw_total);
        *in.stream << d.prp_total_counts.view(2 * R + 5, 1).copy_to(std::span(&out.overflow, 1));
    }
    std::vector<uint32_t> signature{0xFFFFFFFFu};
    // Order matters, as the tables follow it: contours {2, 1} do not match tables built for {1,
    // 2}. Only contour ids are compared, so a cache may be reused only while the pairs and
    // boundary tables of those contours stay the same.
    signature.insert(signature.end(), counts.task_contours.begin(), counts.task_contours.end());
    if (!cache.valid || cache.signature != signature) {
        PrpBoundaryTables t;
        prp_build_boundary_tables(t, runtimes, counts.task_contours, *inputs.ef_pairs, *inputs.ef_pair_sides,
                                  inputs.num_verts);
        const PrpUploadContext up{&in.capacity, in.stream};
        resize_and_upload(up, d.prp_batch_task_ef_prefix, t.ef_prefix, "prp_batch_task_ef_prefix");
        resize_and_upload(up, d.prp_batch_task_ef_edges, t.ef_edges, "prp_batch_task_ef_edges");
        resize_and_upload(up, d.prp_batch_task_ef_faces, t.ef_faces, "prp_batch_task_ef_faces");
        resize_and_upload(up, d.prp_batch_task_boundary_hop_dense, t.hop_dense, "prp_batch_task_boundary_hop_dense");
        resize_and_upload(up, d.prp_batch_task_boundary_geom_dense, t.geom_dense, "prp_batch_task_boundary_geom_dense");
        resize_and_upload(up, d.prp_batch_task_locality_max_hop, t.locality_max_hop, "prp_batch_task_locality_max_hop");
        cache.signature = std::move(signature);
        cache.valid = true;
        ++cache.build_count;
    }
    // The flags start at 1 for each of the hits; the fill covers only that prefix, as the buffer
    // may be larger.
    ensure_buffer_capacity(in.capacity, d.prp_runtime_flags, hits, "prp_runtime_flags");
    *in.stream << s.shader_fill_uint(d.prp_runtime_flags.view(0, hits), 1u).dispatch(hits);
    out.element_count = prp_checked_element_count(uint64_t(inputs.num_verts) + inputs.num_edges + inputs.num_faces,
                                                   "mesh element count");
    // Rounds up to a multiple of 256 and never gives 0: 0 and 256 hits both give 256, and 257
    // gives 512.
    out.padded_hit_count = prp_checked_element_count((uint64_t(std::max(hits, 1u)) + 255) & ~uint64_t(255),
                                                     "padded hit count");
    // Needs at least one task, since the maximum of an empty range cannot be dereferenced.
    out.largest_task_hits = *std::max_element(counts.valid_counts.begin(), counts.valid_counts.end());
    return out;
}

}  // namespace qlt

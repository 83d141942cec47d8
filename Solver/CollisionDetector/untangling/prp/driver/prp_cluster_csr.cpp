/*
 * Groups the compacted hits of a batch into clusters with a union-find on the device. It first
 * builds a hash table keyed by task and primitive whose rows list their hits, doubling the table
 * while probing overflows. It then repeats union, parent and convergence passes over the hits
 * until the device reports convergence. The table, the parent array and a few counters in
 * prp_total_counts are shared between the passes, so their order in the stream matters. The hits
 * must already be compacted, with the counts and offsets of the same cast.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_cluster_csr.h"

#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

namespace {

using tavra::compute::Buffer;
using tavra::compute::BufferView;

// The largest multiple of 256 that fits in 32 bits, so a capacity capped here keeps the rounding
// of round_up_256.
constexpr uint64_t largest_hash_capacity = 0xFFFFFF00u;

// Rounds to the next multiple of 256, for example 1200 to 1280. The sum is 64-bit, so a value
// above 0xFFFFFF00 reaches the range check instead of wrapping to 0.
uint32_t round_up_256(uint64_t v) { return prp_checked_element_count((v + 255) & ~uint64_t(255), "rounded count"); }

// Waits for everything queued on the stream, so each call stalls the host; the loops below call it
// once per table build and once per round of unions.
uint32_t read_one(tavra::compute::Stream& stream, const BufferView<uint32_t>& view) {
    uint32_t v = 0;
    stream << view.copy_to(std::span(&v, 1));
    stream.synchronize();
    return v;
}

}  // namespace

// Gives two slots per hit with a floor of 1024, which keeps probe chains short: 0 hits give 1024
// slots, 600 hits give 1200 rounded up to 1280. The doubling is done in 64 bits so that the limit
// test sees the true value.
uint32_t prp_keyed_hash_capacity(uint32_t hits) {
    const uint64_t a = 2 * uint64_t(std::max(hits, 1u));
    if (a > largest_hash_capacity) tavra::fatal("GPU PRP keyed hash capacity exceeds uint range: raw_hits={}", hits);
    return round_up_256(std::max<uint64_t>(1024, a));
}

// Two more than the rounded-up base-2 logarithm of the largest task, but at least 20. The floor
// holds up to 262144 hits; 1000000 hits give 20 + 2 = 22. This is the length of one round, not a
// limit on the total.
uint32_t prp_union_iteration_count(uint32_t most_task_hits) {
    const double l = std::log2(double(std::max(most_task_hits, 1u)));
    return std::max(20u, uint32_t(std::ceil(l)) + 2);
}

PrpClusterCsr prp_build_csr_for_cluster_culling(const PrpBatchEvalContext& context, const PrpBatchRayCounts& counts,
                                                const PrpScatterResult& scatter) {
    ScopedPRPProfile step("evaluate_batched_combos.build_csr_for_cluster_culling");
    const PrpBatchDeviceInputs& in = context.device;
    const PrpBatchMeshViews& m = context.mesh_views;
    PrpDeviceBuffers<Buffer>& d = *in.buffers;
    const DevicePRPPrecomputeShaders& s = *in.shaders;
    tavra::compute::Stream& stream = *in.stream;
    // H is the number of valid hits and T its padded form. Kernels that scan hits are dispatched
    // with T threads and receive H as the bound, so the padding does not stand for hits.
    const uint32_t n = counts.task_count, H = counts.prefix_total, T = scatter.padded_hit_count;
    // The counters below sit at n + 1 .. n + 6 of the per-task block [0, R).
    if (n + 7 > counts.padded_tasks)
        tavra::fatal("GPU PRP keyed CSR counters of {} tasks do not fit the task block of {}.", n, counts.padded_tasks);
    PrpClusterCsr out;
    out.hits = H;
    out.touched_capacity = T;
    // The lists of touched rows are sized by hits and not by table slots, so the gather, scan and
    // scatter passes run T threads whatever the table capacity is.
    ensure_buffer_capacity(in.capacity, d.prp_csr_touched_rows, T, "prp_csr_touched_rows");
    ensure_buffer_capacity(in.capacity, d.prp_csr_touched_counts, T, "prp_csr_touched_counts");
    ensure_buffer_capacity(in.capacity, d.prp_csr_touched_prefix, T, "prp_csr_touched_prefix");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_cc_parent, H, "prp_runtime_cc_parent");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_cc_changed, 1, "prp_runtime_cc_changed");
    ensure_buffer_capacity(in.capacity, d.prp_runtime_cc_converged, 1, "prp_runtime_cc_converged");
    const BufferView<uint32_t> touched = d.prp_total_counts.view(n + 1, 1);
    std::vector<tavra::uint2> ranges(n);
    // Stores offset and count per task. Valid counts 3, 0, 2 become (0, 3), (3, 0), (3, 2), so an
    // empty task keeps a valid offset with length 0.
    for (uint32_t t = 0; t < n; t++) ranges[t] = {counts.valid_offsets[t], counts.valid_counts[t]};
    resize_and_upload(PrpUploadContext{&in.capacity, in.stream}, d.prp_batch_task_hit_range, ranges,
                      "prp_batch_task_hit_range");
    const BufferView<uint32_t> parent = d.prp_runtime_cc_parent.view(0, H);
    stream << s.shader_cc_parent_init(parent, H).dispatch(H);

    ScopedPRPProfile direct("evaluate_batched_combos.build_csr_for_cluster_culling.direct_union");
    const uint32_t nv = context.scatter.num_verts, ne = context.scatter.num_edges, E = scatter.element_count;
    // The table marks empty slots with a reserved key, so the key space of n times E must stay
    // below the largest uint. The product is 64-bit: 200 tasks with 30,000,000 elements give
    // 6,000,000,000 and are fatal.
    if (uint64_t(n) * E > prp_device_element_limit - 1)
        tavra::fatal("GPU PRP keyed primitive CSR key space exceeds uint sentinel range: tasks={}, elems={}", n, E);
    uint32_t C = prp_keyed_hash_capacity(H);
    // A non-zero hint replaces the computed size as it is; the table can still double from there.
    if (context.hints.hash_capacity) C = context.hints.hash_capacity;
    // These counters use the padding behind the n per-task counts. With n = 249 and R = 256 they
    // are slots 253, 254 and 255, the last that fit. prp_read_device_health reads the same slots
    // later, so nothing in between may reuse them.
    const BufferView<uint32_t> overflow = d.prp_total_counts.view(n + 4, 1), entries = d.prp_total_counts.view(n + 5, 1),
                               fill_failure = d.prp_total_counts.view(n + 6, 1);
    {
        ScopedPRPProfile keyed("evaluate_batched_combos.build_csr_for_cluster_culling.keyed_primitive_csr");
        // Repeats the clear and the count pass until no probe chain runs out. Only the count pass
        // is repeated; prefix and fill run once, on the table that was accepted.
        for (;;) {
            out.table_builds++;
            ensure_buffer_capacity(in.capacity, d.prp_keyed_csr_hash_keys, C, "prp_keyed_csr_hash_keys");
            ensure_buffer_capacity(in.capacity, d.prp_keyed_csr_count_src, C, "prp_keyed_csr_count_src");
            ensure_buffer_capacity(in.capacity, d.prp_keyed_csr_prefix_src, C, "prp_keyed_csr_prefix_src");
            ensure_buffer_capacity(in.capacity, d.prp_keyed_csr_data_src, std::max(H, 1u), "prp_keyed_csr_data_src");
            ensure_buffer_capacity(in.capacity, d.prp_keyed_csr_fill_counts, C, "prp_keyed_csr_fill_counts");
            // Keys, counts and flags restart with each attempt, since entries placed for a smaller
            // capacity would be at the wrong slots. The prefix and fill-count arrays are not
            // cleared here because they are written later for the touched rows.
            stream << s.shader_fill_uint(d.prp_keyed_csr_hash_keys.view(0, C), prp_keyed_csr_empty).dispatch(C)
                   << s.shader_clear_uint(d.prp_keyed_csr_count_src.view(0, C)).dispatch(C)
                   << s.shader_clear_uint(touched).dispatch(1) << s.shader_clear_uint(overflow).dispatch(1)
                   << s.shader_clear_uint(fill_failure).dispatch(1);
            const PrpKeyedCsrCountKernelArguments<PrpDeviceView> count{
                d.prp_runtime_uint2_indices.view(0, H), d.prp_batch_compact_task_id.view(0, H),
                d.prp_keyed_csr_hash_keys.view(0, C),   d.prp_keyed_csr_count_src.view(0, C),
                d.prp_csr_touched_rows.view(0, T),      touched,
                overflow,                               nv,
                ne,                                     E,
                C,                                      H,
                prp_keyed_csr_hashed_mode};
            stream << s.shader_keyed_csr_count(count).dispatch(T);
            // A probe chain that ran out: the same hits in a table twice the size.
            if (read_one(stream, overflow) == 0 || C >= largest_hash_capacity) break;
            // Doubles in 64 bits and caps the result: 1280 becomes 2560, 0x80000000 becomes
            // 0xFFFFFF00. An overflow at the cap leaves the loop with its flag set, and
            // prp_check_keyed_csr_health makes that fatal later.
            C = uint32_t(std::min<uint64_t>(2 * uint64_t(C), largest_hash_capacity));
        }
        // Turns row counts into row offsets using the touched rows alone. If rows 9 and 4 are
        // touched with counts 2 and 3, the scan gives offsets 0 and 2 and an entry total of 5. The
        // offsets are written back to the table and the fill counters zeroed before the fill pass
        // needs both.
        stream << s.shader_keyed_csr_gather_touched_counts(d.prp_keyed_csr_count_src.view(0, C),
                                                           d.prp_csr_touched_rows.view(0, T),
                                                           d.prp_csr_touched_counts.view(0, T), touched, T)
                      .dispatch(T)
               << s.shader_clear_uint(entries).dispatch(1)
               << s.shader_block_exclusive_scan_uint(d.prp_csr_touched_counts.view(0, T),
                                                     d.prp_csr_touched_prefix.view(0, T), entries, 0u)
                      .dispatch(T)
               << s.shader_keyed_csr_scatter_touched_prefix(d.prp_keyed_csr_prefix_src.view(0, C),
                                                            d.prp_csr_touched_rows.view(0, T),
                                                            d.prp_csr_touched_prefix.view(0, T), touched, T)
                      .dispatch(T)
               << s.shader_keyed_csr_clear_touched_fill_counts(d.prp_keyed_csr_fill_counts.view(0, C),
                                                               d.prp_csr_touched_rows.view(0, T), touched, T)
                      .dispatch(T);
        // The fill looks up the same keys as the count pass, so H, nv, ne, E, C and the mode must
        // match that pass, or hits would miss the rows reserved for them.
        const PrpKeyedCsrFillKernelArguments<PrpDeviceView> fill{d.prp_runtime_uint2_indices.view(0, H),
                                                                 d.prp_batch_compact_task_id.view(0, H),
                                                                 d.prp_keyed_csr_hash_keys.view(0, C),
                                                                 d.prp_keyed_csr_prefix_src.view(0, C),
                                                                 d.prp_keyed_csr_fill_counts.view(0, C),
                                                                 d.prp_keyed_csr_data_src.view(0, std::max(H, 1u)),
                                                                 fill_failure,
                                                                 nv,
                                                                 ne,
                                                                 E,
                                                                 C,
                                                                 H,
                                                                 prp_keyed_csr_hashed_mode};
        stream << s.shader_keyed_csr_fill(fill).dispatch(T);
    }
    out.hash_capacity = C;

    const SceneParams& p = *get_scene_params();
    // Joins hits found through the keyed rows, using the mesh adjacency lists to reach
    // neighbouring primitives. It reads the finished table, so it may only be queued after the
    // fill.
    const PrpDirectUnionKernelArguments<PrpDeviceView> direct_union{d.prp_keyed_csr_count_src.view(0, C),
                                                                    d.prp_keyed_csr_prefix_src.view(0, C),
                                                                    d.prp_keyed_csr_data_src.view(0, std::max(H, 1u)),
                                                                    d.prp_keyed_csr_hash_keys.view(0, C),
                                                                    d.prp_runtime_uint2_indices.view(0, H),
                                                                    d.prp_runtime_hit_attrs.view(0, H),
                                                                    d.prp_batch_compact_task_id.view(0, H),
                                                                    parent,
                                                                    d.prp_runtime_cc_changed.view(0, 1),
                                                                    d.prp_runtime_cc_converged.view(0, 1),
                                                                    in.faces,
                                                                    in.edges,
                                                                    m.face_edges,
                                                                    m.vert_adj_verts,
                                                                    m.vert_adj_faces,
                                                                    m.vert_adj_edges,
                                                                    m.edge_adj_faces,
                                                                    m.edge_adj_edges,
                                                                    nv,
                                                                    ne,
                                                                    E,
                                                                    C,
                                                                    H};
    // Works without the table: it takes the hit range and direction of each task together with
    // normals, mesh ids and the two tolerances. The arguments are built even when the setting is
    // off; the dispatch below is what depends on it.
    const PrpAdjacencyUnionKernelArguments<PrpDeviceView> adjacency_union{d.prp_runtime_uint2_indices.view(0, H),
                                                                          d.prp_runtime_hit_attrs.view(0, H),
                                                                          d.prp_batch_compact_task_id.view(0, H),
                                                                          d.prp_batch_task_hit_range.view(0, n),
                                                                          d.prp_batch_combo_dirs.view(0, n),
                                                                          parent,
                                                                          d.prp_runtime_cc_changed.view(0, 1),
                                                                          d.prp_runtime_cc_converged.view(0, 1),
                                                                          in.faces,
                                                                          in.edges,
                                                                          m.face_mesh_ids,
                                                                          m.vert_mesh_ids,
                                                                          m.vert_material_types,
                                                                          m.face_normals,
                                                                          m.edge_normals,
                                                                          H,
                                                                          p.PRP_solid_interior_adjacency_all_meshes ? 1u : 0u,
                                                                          p.PRP_solid_interior_adjacency_normal_eps,
                                                                          p.PRP_solid_interior_adjacency_dist_eps};
    // A round is sized by the task with the most hits, not by the hits of the whole batch; a
    // non-zero hint overrides it.
    const uint32_t P = context.hints.union_iterations ? context.hints.union_iterations
                                                      : prp_union_iteration_count(scatter.largest_task_hits);
    out.round_iterations = P;
    const BufferView<uint32_t> changed = d.prp_runtime_cc_changed.view(0, 1), converged = d.prp_runtime_cc_converged.view(0, 1);
    // Both flags are cleared once before the first round. Between rounds the parents and flags
    // stay as the device left them, so a further round continues the work instead of starting
    // over.
    stream << s.shader_clear_uint(changed).dispatch(1) << s.shader_clear_uint(converged).dispatch(1);
    for (;;) {
        // Queues P iterations without a read-back, which saves a host wait per iteration. Within
        // one iteration the unions come first, then the parent pass, then the check that sets the
        // converged flag from the changed flag.
        for (uint32_t k = 0; k < P; k++) {
            stream << s.shader_direct_union(direct_union).dispatch(T);
            if (p.PRP_solid_interior_adjacency) stream << s.shader_adjacency_union(adjacency_union).dispatch(T);
            stream << s.shader_cc_parent_pass(parent, converged, H).dispatch(H)
                   << s.shader_cc_convergence_check(changed, converged).dispatch(1);
        }
        out.iterations += P;
        if (read_one(stream, converged) != 0) break;
        // Bounds the loop by the number of hits. With H = 100 and P = 20, rounds that do not
        // converge go on to 100 iterations and are fatal at 120; with H = 10 the first round
        // already exceeds 11.
        if (uint64_t(out.iterations) > uint64_t(H) + 1)
            tavra::fatal("Cluster culling failed to converge after {} iterations.", out.iterations);
    }
    return out;
}

}  // namespace qlt

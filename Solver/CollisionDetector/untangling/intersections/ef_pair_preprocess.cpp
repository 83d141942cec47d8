// The host stage between download and contours: canonical order, adjacency,
// removal of isolated degenerate pairs, loop-vertex pairs, points and curve
// lengths, and the upload of the final list.
#include <algorithm>
#include <map>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_adjacency.h"
#include "Solver/CollisionDetector/untangling/intersections/ef_pair_order.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tavra/core/logging.h"

namespace qlt {

// Sizes follow the host count at index 1, not the lengths of the host vectors, so the caller must
// set that count before the call. The copies are only queued on the stream here; the caller
// synchronizes afterwards.
void IntersectionResolver::upload_ef_pairs(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                           std::string_view name) {
    CollisionData<std::vector>& host = *host_collision_data;
    CollisionData<Buffer>& dev = *collision_data;
    const uint32_t n = host.narrow_phase_collision_count[1];
    // Pairs and keys grow together and are uploaded together, so that device
    // key i names device pair i and the next detection's append bound holds
    // for both.
    Initializer::dynamic_resize_template(device, dev.narrow_phase_list_ef, n, name);
    Initializer::dynamic_resize_template(device, dev.narrow_phase_list_ef_indices, n, name);
    // The count goes up even when n is 0, because the device counter would otherwise keep the
    // value left by the detection.
    stream << dev.narrow_phase_collision_count.view(1, 1).copy_from(std::span(&host.narrow_phase_collision_count[1], 1));
    if (n != 0)
        stream << dev.narrow_phase_list_ef.view(0, n).copy_from(host.narrow_phase_list_ef)
               << dev.narrow_phase_list_ef_indices.view(0, n).copy_from(host.narrow_phase_list_ef_indices);
}

// Works on local copies of keys and pairs and writes them back once the list is final. Adjacency
// lists hold positions in these copies, so keys, pairs and adj must change together: a removal
// rebuilds adj, and an append extends all three.
void IntersectionResolver::host_preprocess_ef_pairs(const tavra::compute::Device& device,
                                                    tavra::compute::Stream& stream) {
    using namespace ef_adjacency;
    const SceneParams& params = *get_scene_params();
    CollisionData<std::vector>& host = *host_collision_data;
    UntanglingData<std::vector>& u = *host_untangling_data;
    const MeshData<std::vector>& mesh = *host_mesh_data;
    uint32_t n = host.narrow_phase_collision_count[1];

    // Only the first n entries are live. The host vectors are grown but not shrunk further down,
    // so an earlier, longer list can leave old entries behind them.
    std::vector<tavra::uint2> keys(host.narrow_phase_list_ef_indices.begin(),
                                   host.narrow_phase_list_ef_indices.begin() + n);
    std::vector<CollisionPair::EfPair> pairs(host.narrow_phase_list_ef.begin(), host.narrow_phase_list_ef.begin() + n);
    // GIA too: contours, side labels and region parities follow the list
    // order, which must not be the order of the detection's appends. GIA
    // passes log no fingerprints.
    ef_order::canonical_order(keys, pairs);
    if (params.prp_debug && !params.use_untangling_GIA) ef_order::log_fingerprints(ef_order::fingerprints(keys, pairs));

    // Must come after the sort, since the lists name pairs by their position.
    Lists adj = build_ef_adjacency(keys, mesh);

    // The same flag makes the detection skip its proximity kernel, so this filter runs only when
    // near-zero pairs were asked for.
    if (!params.ignore_near_zero_dist_pairs && n > 0) {
        std::vector<uint8_t> degenerate(n);
        uint32_t degenerate_count = 0;
        // The inner assignment stores the flag of pair i and the outer one adds it to the count.
        for (uint32_t i = 0; i < n; i++) degenerate_count += degenerate[i] = is_degenerate_ef_pair(pairs[i]);
        if (degenerate_count != 0) {
            std::vector<uint32_t> kept;
            uint32_t adjacent = 0;
            for (uint32_t i = 0; i < n; i++) {
                if (!degenerate[i]) {
                    kept.push_back(i);
                    continue;
                }
                // Looks at direct neighbours only. In a chain of good pair 0, degenerate 1 and
                // degenerate 2, pair 1 stays because it touches 0, while pair 2 goes because its
                // one neighbour is degenerate, even though that neighbour is kept.
                const bool next_to_good =
                    std::any_of(adj[i].begin(), adj[i].end(), [&](uint32_t j) { return !degenerate[j]; });
                if (next_to_good) {
                    kept.push_back(i);
                    adjacent++;
                }
            }
            // A non-degenerate pair is always kept, so this is reached only when all n pairs are
            // degenerate. Keys, pairs and adjacency then stay as they are.
            if (kept.empty()) {
                tavra::log_info(
                    "All {} EF pairs are boundary/degenerate (pure boundary intersection complex); retaining all "
                    "pairs for contour solver.",
                    n);
            } else {
                tavra::log_info(
                    "Degenerate EF candidates from proximity search: {} total, {} adjacent to non-degenerate EF "
                    "pairs, {} isolated and removed",
                    degenerate_count, adjacent, degenerate_count - adjacent);
                // When the counts are equal, kept names every pair in its old order, and the copy
                // and the second adjacency build can be skipped.
                if (degenerate_count != adjacent) {
                    std::vector<tavra::uint2> k2;
                    std::vector<CollisionPair::EfPair> p2;
                    for (uint32_t i : kept) {
                        k2.push_back(keys[i]);
                        p2.push_back(pairs[i]);
                    }
                    keys.swap(k2);
                    pairs.swap(p2);
                    n = uint32_t(keys.size());
                    // Removal shifts positions: dropping pair 1 of 0 to 3 turns old pair 3 into
                    // pair 2, so the old lists would name the wrong pairs.
                    adj = build_ef_adjacency(keys, mesh);
                }
            }
        }
    }

    // The filter leaves at least one pair, so n is 0 here only when the detection found none. The
    // results of an earlier pass are emptied and the device count is reset to match.
    if (n == 0) {
        host.narrow_phase_list_ef.clear();
        host.narrow_phase_list_ef_indices.clear();
        u.loop_vertex_pairs.clear();
        u.ef_pair_adj_pairs.clear();
        u.ef_pair_adj_pairs_ext.clear();
        u.ef_pair_pos_2d.clear();
        u.ef_pair_pos_3d.clear();
        u.ef_pair_curve_length.clear();
        host.narrow_phase_collision_count[1] = 0;
        stream << collision_data->narrow_phase_collision_count.view(1, 1).copy_from(
                      std::span(&host.narrow_phase_collision_count[1], 1))
               << tavra::compute::synchronize();
        return;
    }

    std::vector<LoopDetection> detections;
    // All detections are gathered before the first append, so the search covers only the n
    // original pairs, and d.pair stays below n.
    for (uint32_t i = 0; i < n; i++) find_loop_vertex(keys[i].x, keys[i].y, i, mesh, detections);
    u.loop_vertex_pairs.clear();
    // Returns the index of the new pair, which is n or more. Each call is matched by one entry in
    // loop_vertex_pairs; the contour stage subtracts the size of that list from the pair count to
    // find where the loop-vertex pairs start.
    auto append_loop_pair = [&](uint32_t vertex, tavra::uint2 key) {
        keys.push_back(key);
        pairs.push_back(make_loop_vertex_pair(vertex));
        adj.emplace_back();
        return uint32_t(keys.size() - 1);
    };
    if (!params.use_untangling_GIA) {
        for (const LoopDetection& d : detections) {
            // One new pair per detection, linked in both directions. With n = 10, a first
            // detection on pair 4 becomes pair 10: adj[10] is {4} and adj[4] gains 10.
            const uint32_t m = append_loop_pair(d.vertex, d.key);
            adj[m] = {d.pair};
            adj[d.pair].push_back(m);
            u.loop_vertex_pairs.push_back({d.vertex, d.pair});
        }
    } else {
        // One pair per distinct loop vertex, in increasing vertex order.
        std::map<uint32_t, std::vector<const LoopDetection*>> groups;
        for (const LoopDetection& d : detections) groups[d.vertex].push_back(&d);
        for (const auto& [vertex, group] : groups) {
            // The first detection of the group supplies the key and the recorded pair, while the
            // adjacency joins the whole group. Detections of one vertex on pairs 3 and 8 give a
            // single pair linked to both.
            const uint32_t m = append_loop_pair(vertex, group.front()->key);
            for (const LoopDetection* d : group) {
                adj[m].push_back(d->pair);
                adj[d->pair].push_back(m);
            }
            u.loop_vertex_pairs.push_back({vertex, group.front()->pair});
        }
    }
    const uint32_t n2 = uint32_t(keys.size());
    tavra::log_info("EF pairs count = {} (= {} orig pairs + {} loop vertex pairs)", n2, n, n2 - n);

    // A fixed record of the first two neighbours, with 0xFFFFFFFF in an empty slot. Further
    // neighbours are found only in ef_pair_adj_pairs_ext.
    u.ef_pair_adj_pairs.resize(n2);
    for (uint32_t i = 0; i < n2; i++)
        u.ef_pair_adj_pairs[i] = {adj[i].size() > 0 ? adj[i][0] : 0xFFFFFFFFu,
                                  adj[i].size() > 1 ? adj[i][1] : 0xFFFFFFFFu};

    // Grows the lists but never shrinks them, so the count, not the vector size, says where the
    // live pairs end.
    if (host.narrow_phase_list_ef.size() < n2) host.narrow_phase_list_ef.resize(n2);
    if (host.narrow_phase_list_ef_indices.size() < n2) host.narrow_phase_list_ef_indices.resize(n2);
    std::copy(keys.begin(), keys.end(), host.narrow_phase_list_ef_indices.begin());
    std::copy(pairs.begin(), pairs.end(), host.narrow_phase_list_ef.begin());
    host.narrow_phase_collision_count[1] = n2;
    upload_ef_pairs(device, stream, "narrow_phase_list_ef (augmented)");
    // Waits for the queued copies, which read from the host lists and the host count.
    stream << tavra::compute::synchronize();

    // adj is moved from here on; the curve lengths below read the stored lists instead.
    u.ef_pair_adj_pairs_ext = std::move(adj);

    const std::vector<tavra::float2>& M = mesh.sa_material_x;
    const std::vector<tavra::float3>& X = host_sim_data->sa_x;
    u.ef_pair_pos_2d.resize(n2);
    u.ef_pair_pos_3d.resize(n2);
    u.ef_pair_curve_length.resize(n2);
    const uint32_t mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;
    // weights[0] belongs to the first edge vertex, and the last face weight is the remainder: a =
    // 0.2 and b = 0.3 leave 0.5 for f2. The 2D record holds the edge point in its first two
    // components and the face point in the last two; the 3D point is taken on the edge. Each index
    // writes only its own slots.
    CpuParallel::parallel_for(0, n2, [&](uint32_t i) {
        const CollisionPair::EfPair& p = pairs[i];
        const uint32_t e0 = p.indices[0] & mask, e1 = p.indices[1] & mask;
        const uint32_t f0 = p.indices[2] & mask, f1 = p.indices[3] & mask, f2 = p.indices[4] & mask;
        const float t = p.weights[0], a = p.weights[1], b = p.weights[2];
        const tavra::float2 me = M[e0] * t + M[e1] * (1.0f - t);
        const tavra::float2 mf = M[f0] * a + M[f1] * b + M[f2] * (1.0f - a - b);
        u.ef_pair_pos_2d[i] = {me.x, me.y, mf.x, mf.y};
        u.ef_pair_pos_3d[i] = X[e0] * t + X[e1] * (1.0f - t);
    });
    // Needs a loop of its own, because it reads the points of neighbours, which the loop above may
    // fill in any order. Each pair takes half of every adjacent segment: neighbours at distances 2
    // and 4 give 3, and a pair without neighbours gets 0.
    CpuParallel::parallel_for(0, n2, [&](uint32_t i) {
        float sum = 0.0f;
        for (uint32_t j : u.ef_pair_adj_pairs_ext[i]) sum += tavra::length(u.ef_pair_pos_3d[j] - u.ef_pair_pos_3d[i]);
        u.ef_pair_curve_length[i] = 0.5f * sum;
    });
}

}  // namespace qlt

/*
 * Sorts springs, bending edges and DOFs into clusters without internal conflicts, and lays the
 * constraint data out cluster by cluster. One greedy routine does all the colouring; its callers
 * differ only in the rule that says which items exclude each other. Elements conflict through the
 * per-DOF element lists of their block, DOFs through the Hessian neighbour lists, so both must be
 * filled beforehand. The clusters are then stored as running offsets, as packed lists and, for the
 * DOFs, as an inverse map, and the upload copies them to the device.
 */
#include "Solver/SimulationCore/init_colored_data.h"

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt::Initializer {

namespace {

// Fixed-size set of item numbers, 64 to a word. Neither test nor set checks its index, which must
// be below n.
class BitSet {
public:
    // Rounds up to whole words: 70 items need two.
    explicit BitSet(size_t n) : words_((n + 63) / 64, 0) {}
    bool test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    void set(uint32_t i) { words_[i >> 6] |= uint64_t(1) << (i & 63); }

private:
    std::vector<uint64_t> words_;
};

// for_each_blocked(i, block) calls block(j) for every item j that taking i
// excludes from the current pass.
template <typename ForEachBlocked>
std::vector<std::vector<uint32_t>> greedy_clusters(uint32_t n, ForEachBlocked&& for_each_blocked) {
    std::vector<std::vector<uint32_t>> clusters;
    BitSet coloured(n);
    uint32_t total = 0;
    // The body runs at least once, so zero items still give one empty cluster.
    do {
        // Starting from the coloured items skips those of earlier passes, while conflicts noted in
        // the last pass are forgotten. On a chain 0-1-2 the first pass takes 0, blocks 1 and takes
        // 2; the second takes 1.
        BitSet blocked = coloured;
        std::vector<uint32_t> cluster;
        for (uint32_t i = 0; i < n; ++i) {
            // The first uncoloured item of a pass is never blocked, so each pass takes at least
            // one while any remain and the loop ends.
            if (blocked.test(i)) continue;
            coloured.set(i);
            blocked.set(i);
            cluster.push_back(i);
            // The relation has to be symmetric: blocking an item already passed over has no
            // effect, so a conflict known only to the higher item would leave both in one cluster.
            for_each_blocked(i, [&](uint32_t j) { blocked.set(j); });
        }
        total += uint32_t(cluster.size());
        clusters.push_back(std::move(cluster));
    } while (total < n);
    return clusters;
}

std::vector<uint32_t> cluster_offsets(const std::vector<std::vector<uint32_t>>& clusters) {
    std::vector<uint32_t> offsets(clusters.size() + 1, 0);
    // Sizes 2 and 1 give the offsets 0, 2, 3.
    for (size_t k = 0; k < clusters.size(); ++k) offsets[k + 1] = offsets[k] + uint32_t(clusters[k].size());
    return offsets;
}

// Clusters of the elements of a block: taking an element blocks every
// element that shares one of its DOFs.
template <typename Block>
std::vector<std::vector<uint32_t>> element_clusters(const Block& block) {
    return greedy_clusters(uint32_t(block.elements.size()), [&](uint32_t e, auto&& blocked) {
        for (uint32_t k = 0; k < Block::stride; ++k)
            for (uint32_t other : block.dof_elements[block.elements[e][k]]) blocked(other);
    });
}

// Copies element data into colour order, one parallel loop per cluster.
template <typename Copy>
uint32_t copy_in_colour_order(const std::vector<std::vector<uint32_t>>& clusters, Copy&& copy) {
    uint32_t start = 0;
    for (const auto& cluster : clusters) {
        // Each call receives its own target position start + k, so parallel copies within a
        // cluster never write the same entry.
        CpuParallel::parallel_for(0, uint32_t(cluster.size()), [&](uint32_t k) { copy(start + k, cluster[k]); });
        start += uint32_t(cluster.size());
    }
    return start;
}

}  // namespace

void fn_graph_coloring_per_vertex(const std::vector<std::vector<uint32_t>>& adjacency,
                                  std::vector<std::vector<uint32_t>>& clusters, std::vector<uint32_t>& offsets) {
    auto fresh = greedy_clusters(uint32_t(adjacency.size()), [&](uint32_t i, auto&& blocked) {
        for (uint32_t j : adjacency[i]) blocked(j);
    });
    for (auto& cluster : fresh) clusters.push_back(std::move(cluster));
    offsets = cluster_offsets(clusters);
}

void init_colored_data(SimulationData<std::vector>* sim_data) {
    SimulationData<std::vector>& sd = *sim_data;
    const auto& springs = sd.stretch_springs;
    const auto& bendings = sd.bending_edges;

    const auto spring_clusters = element_clusters(springs);
    tavra::log_info("Cluster Count of {} = {}", "Distance  Spring Constraint", spring_clusters.size());
    const auto bending_clusters = element_clusters(bendings);
    tavra::log_info("Cluster Count of {} = {}", "Bending   Angle  Constraint", bending_clusters.size());

    sd.num_spring_clusters = uint32_t(spring_clusters.size());
    sd.num_bending_clusters = uint32_t(bending_clusters.size());
    // These offsets start at 0 and index the colour-ordered arrays below. The packed lists carry
    // offsets of their own, counted from the start of the packed array: clusters {0, 2} and {1}
    // give 0, 2, 3 here and 3, 5, 6, 0, 2, 1 there.
    sd.sa_spring_cluster_offsets = cluster_offsets(spring_clusters);
    sd.sa_bending_cluster_offsets = cluster_offsets(bending_clusters);
    build_csr_offsets(sd.sa_spring_clusters_packed, spring_clusters);
    build_csr_offsets(sd.sa_bending_clusters_packed, bending_clusters);

    sd.sa_vert_cluster_work.resize(size_t(12) * sd.num_dof);
    sd.sa_vert_cluster_work_matrix.resize(sd.num_dof);

    std::vector<std::vector<uint32_t>> dof_clusters;
    fn_graph_coloring_per_vertex(sd.hessian_adj_lists, dof_clusters, sd.sa_vert_cluster_offsets);
    sd.num_vert_clusters = uint32_t(dof_clusters.size());
    build_csr_offsets(sd.sa_vert_clusters_packed, dof_clusters);
    sd.sa_vert_cluster_index.resize(sd.num_dof);
    for (uint32_t c = 0; c < dof_clusters.size(); ++c) {
        const auto& cluster = dof_clusters[c];
        // Every DOF belongs to exactly one cluster, so no two tasks write the same entry.
        CpuParallel::parallel_for(0, uint32_t(cluster.size()), [&](uint32_t k) { sd.sa_vert_cluster_index[cluster[k]] = c; });
    }

    const uint32_t S = uint32_t(springs.elements.size());
    sd.sa_colored_spring_edges.resize(S);
    sd.sa_colored_spring_rest_lengths.resize(S);
    sd.sa_colored_spring_work.resize(S);
    // p is the position in colour order and e the element's number in its block; all arrays filled
    // here must use the same pair.
    const uint32_t spring_total = copy_in_colour_order(spring_clusters, [&](uint32_t p, uint32_t e) {
        sd.sa_colored_spring_edges[p] = springs.elements[e];
        sd.sa_colored_spring_rest_lengths[p] = springs.rest_length[e];
    });
    if (spring_total != S) tavra::fatal("Sum of Mass Spring Cluster Is Not Equal  Than Orig");

    const uint32_t B = uint32_t(bendings.elements.size());
    sd.sa_colored_bending_stencils.resize(B);
    sd.sa_colored_bending_rest_angles.resize(B);
    sd.sa_colored_bending_quadratic_forms.resize(B);
    sd.sa_colored_bending_work.resize(B);
    const uint32_t bending_total = copy_in_colour_order(bending_clusters, [&](uint32_t p, uint32_t e) {
        sd.sa_colored_bending_stencils[p] = bendings.elements[e];
        sd.sa_colored_bending_rest_angles[p] = bendings.rest_angle[e];
        sd.sa_colored_bending_quadratic_forms[p] = bendings.quadratic_form[e];
    });
    if (bending_total != B) tavra::fatal("Sum of Bending Cluster Is Not Equal Than Orig");
}

void upload_colored_data(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                         SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data) {
    device_data->num_spring_clusters = host->num_spring_clusters;
    device_data->num_bending_clusters = host->num_bending_clusters;
    device_data->num_vert_clusters = host->num_vert_clusters;
    // A scene without springs or without bending edges skips that group. The DOF offsets hold at
    // least two entries once init_colored_data has run, so their group is then mirrored even
    // without DOFs.
    if (!host->sa_colored_spring_edges.empty())
        mirror_group(device, stream, *host, *device_data, MirrorGroup::colouring_spring);
    if (!host->sa_colored_bending_stencils.empty())
        mirror_group(device, stream, *host, *device_data, MirrorGroup::colouring_bending);
    if (!host->sa_vert_cluster_offsets.empty())
        mirror_group(device, stream, *host, *device_data, MirrorGroup::colouring_vert);
    stream << tavra::compute::synchronize();
}

}  // namespace qlt::Initializer

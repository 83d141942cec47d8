/*
 * Casts one combo direction for a batch of contours and reduces the hits to a scored result per
 * contour. Each contour gets a slot, and rays and sweeps are grouped by hierarchy, so contours
 * sharing one are cast together. The hits are packed slot after slot, flagged where they touch the
 * contour on both sides, linked to neighbouring hits and split into connected components, of which
 * a slot keeps at most one. The steps share the evaluation object's members and depend on their
 * order: packing fixes the indices that flags and links use, and culling needs both finished.
 */
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_evaluation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "Solver/CollisionDetector/untangling/prp/search/prp_cast_requests.h"
#include "Solver/CollisionDetector/untangling/prp/search/prp_combo_scoring.h"
#include "Solver/CollisionDetector/untangling/prp/prp_hit_adjacency.h"
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

using RayCasting::BatchedEdgeRayRequest;
using RayCasting::BatchedVertRayRequest;
using RayCasting::CachedBVH;
using RayCasting::HitInfo;
using tavra::float3;

// The values index raw_counts, the reservation table and candidate_target_nodes, so changing them
// means changing the layout of those as well.
enum RayKind : uint32_t { vf_kind = 0, ee_kind = 1, fv_kind = 2 };
// Doubles as the "no winner yet" mark in cull_slot, which works because component numbers count up
// from 0 within a slot.
constexpr uint32_t no_component = 0xFFFFFFFFu;
// Travel is measured in multiples of the direction vector, so 1 is the combo direction's full
// length. The requests cap their own max_dist at the same value.
constexpr float cast_max_distance = 1.0f;

// One request list per hierarchy: cast() makes a single batched call for each entry, whichever
// contours its requests come from.
template <typename Request>
using BvhRequestLists = std::vector<std::pair<const CachedBVH*, std::vector<Request>>>;

// What one ray kind of one contour casts from and against.
struct KindLists : PrpCastLists {
    // Built over the object that owns the targets, so it has to change sides together with them.
    const CachedBVH* bvh;
};

// VF and EE cast from side 0 at side 1. FV swaps the roles: its sources come from side 1, and its
// targets, hops and hierarchy from side 0. With kring the candidate lists are used; without it the
// range lists, with no hop limit and no node mask.
KindLists kind_lists(const PrpStandardContourRuntime& r, uint32_t kind, bool kring) {
    constexpr uint32_t no_limit = RayCasting::invalid_id;
    // The k-ring targets are the candidates, whose vertices all lie within the
    // ring: the hop filter only repeats that, and the sparse form has no table.
    const auto hops = [&](uint32_t side) {
        // `side` is the side being hit, because the hop table is read per target vertex. An empty
        // table becomes null, which PrpCastLists defines as no hop filter.
        return kring && !r.boundary_hops[side].empty() ? &r.boundary_hops[side] : nullptr;
    };
    // An empty mask has to become null too: null stands for all nodes, while an empty list would
    // hold no bit for the nodes to be looked up in.
    const auto nodes = kring && !r.candidate_target_nodes[kind].empty() ? &r.candidate_target_nodes[kind] : nullptr;
    switch (kind) {
        case vf_kind:
            return {{kring ? &r.candidate_verts[0] : &r.range_verts[0], kring ? &r.candidate_faces[1] : &r.range_faces[1],
                     hops(1), kring ? r.kring[1] : no_limit, nodes},
                    r.face_bvh_dst};
        case ee_kind:
            return {{kring ? &r.candidate_edges[0] : &r.range_edges[0], kring ? &r.candidate_edges[1] : &r.range_edges[1],
                     hops(1), kring ? r.kring[1] : no_limit, nodes},
                    r.edge_bvh_dst};
        default:
            return {{kring ? &r.candidate_verts[1] : &r.range_verts[1], kring ? &r.candidate_faces[0] : &r.range_faces[0],
                     hops(0), kring ? r.kring[0] : no_limit, nodes},
                    r.face_bvh_src};
    }
}

float dot3(const float3& a, const float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

float3 hit_dir(const HitInfo& h) { return float3{h.dir[0], h.dir[1], h.dir[2]}; }

// Binary search, so each vertex's key list must be ascending. A vertex beyond the table counts as
// lying on no boundary instead of being read out of range.
bool sorted_key_list_contains(const std::vector<std::vector<uint32_t>>& keys, uint32_t v, uint32_t key) {
    if (v >= keys.size()) return false;
    const auto& list = keys[v];
    const auto it = std::lower_bound(list.begin(), list.end(), key);
    return it != list.end() && *it == key;
}

// Every source vertex lies on the contour's side `side` boundary and every hit
// vertex on the other side's.
bool is_hit_adj_contour(const HitInfo& h, const std::vector<std::vector<uint32_t>>& keys, uint32_t contour) {
    const PrpHitVertexCounts n = prp_hit_vertex_counts(h.type);
    // A key is 2 contour + side. For contour 5 and a hit with side 1, the source vertices need key
    // 11 and the hit vertices key 10.
    const uint32_t own = 2u * contour + uint32_t(h.side), other = 2u * contour + (1u - uint32_t(h.side));
    for (uint32_t k = 0; k < n.src; k++)
        if (!sorted_key_list_contains(keys, h.src_verts[k], own)) return false;
    for (uint32_t k = 0; k < n.dst; k++)
        if (!sorted_key_list_contains(keys, h.dst_verts[k], other)) return false;
    return true;
}

// Gives a hit an identity that does not depend on its packed position, used to break ties between
// components. The type sits in the top two bits, the low 30 bits of src_id start at bit 31 and the
// low 31 bits of dst_id fill the rest, so keys order by type, then source, then destination. Type
// 1, source 3, destination 5 gives (1 << 62) + (3 << 31) + 5.
uint64_t canonical_hit_key(const HitInfo& h) {
    const uint64_t type = h.type == 0 ? 0 : h.type == 1 ? 1 : 2;
    return (type << 62) | ((uint64_t(h.src_id) << 31) & ((uint64_t(1) << 61) - 1)) | (h.dst_id & 0x7FFFFFFFu);
}

// The packed hits of all slots and what the steps derive per hit.
struct PackedHits {
    std::vector<HitInfo> hits;
    // Slot g owns the packed range [offsets[g], offsets[g] + counts[g]); an empty slot has a count
    // of 0 and shares its offset with the slot after it, if there is one.
    std::vector<uint32_t> offsets, counts;  // per slot
    std::vector<uint32_t> contours;         // per hit: its contour
    // Bytes and not vector<bool>, since parallel tasks write neighbouring entries and packed bits
    // would make those writes race. The same holds for keep.
    std::vector<uint8_t> boundary_flags;    // per hit: touches the contour on both sides
    std::vector<uint32_t> components;       // per hit: boundary-attached component, 0xFFFFFFFF none
    // The indices count over all slots, not from the start of the slot, yet both ends of a link
    // must lie in the same slot and each end must list the other; check_slot_adjacency enforces
    // this.
    std::vector<std::vector<uint32_t>> adjacency;  // per hit: packed indices
    std::vector<uint8_t> keep;              // per hit: in its slot's kept cluster
};

struct SlotComponents {
    uint32_t all = 0;       // connected components of the slot's hits
    uint32_t attached = 0;  // of these, the boundary-attached ones
};

// Good for one run() only: the request lists and packed hits are appended to and never cleared, so
// a second run would add to the first one's data. It keeps references to its arguments, which must
// outlive it.
class ComboEvaluation {
public:
    ComboEvaluation(const PrpEvaluationContext& ctx, const std::vector<PrpStandardContourRuntime>& runtimes,
                    const std::vector<uint32_t>& contours, uint32_t combo, bool kring)
        : ctx(ctx), mesh(*ctx.mesh), runtimes(runtimes), contours(contours), combo(combo), kring(kring),
          slots(uint32_t(contours.size())) {}

    std::vector<PRPMinContourHitInfo> run();

private:
    const PrpEvaluationContext& ctx;
    const MeshData<std::vector>& mesh;
    const std::vector<PrpStandardContourRuntime>& runtimes;
    const std::vector<uint32_t>& contours;
    const uint32_t combo;
    const bool kring;
    const uint32_t slots;

    // Holds the hits only between cast() and pack_hits(), which moves them to the packed arrays
    // and frees each list.
    std::vector<std::vector<HitInfo>> slot_hits;
    std::vector<std::array<uint32_t, 3>> raw_counts;  // per slot: VF, EE, FV
    BvhRequestLists<BatchedVertRayRequest> vf_requests, fv_requests;
    BvhRequestLists<BatchedEdgeRayRequest> ee_requests;
    PackedHits packed;
    std::vector<SlotComponents> slot_components;

    // Goes from slot to contour to runtime without a bounds check; run() has already rejected
    // contours outside `runtimes`.
    const PrpStandardContourRuntime& runtime_of_slot(uint32_t g) const { return runtimes[contours[g]]; }
    void prepare_requests();
    void append_requests(uint32_t g, uint32_t kind);
    void cast();
    void pack_hits();
    void build_slot_adjacency(uint32_t g);
    uint32_t link_solid_interior(const std::vector<uint32_t>& vert_touched, const std::vector<uint32_t>& fv_touched,
                                 const std::vector<uint32_t>& edge_touched);
    void check_slot_adjacency(uint32_t g) const;
    void cull_slot(uint32_t g);
    void assemble(std::vector<PRPMinContourHitInfo>& results);
};

void ComboEvaluation::append_requests(uint32_t g, uint32_t kind) {
    const PrpStandardContourRuntime& r = runtime_of_slot(g);
    const KindLists l = kind_lists(r, kind, kring);
    // The append functions read the first and last target to form the id range, so an empty target
    // list must not reach them.
    if (l.targets->empty() || l.sources->empty()) return;
    if (!l.bvh) fatal("PRP contour {} has {} targets of ray kind {} but no hierarchy.", r.contour_idx, l.targets->size(), kind);
    // The index is in range because prepare_requests() checks the combo against every slot's
    // runtime before it appends the first request.
    const float3 d = r.combo_dirs[combo];
    const auto& x = ctx.sim->sa_x;
    if (kind == ee_kind)
        prp_append_edge_sweep_requests(prp_find_or_insert_bvh_requests(ee_requests, l.bvh), g, l, d, x,
                                       mesh.sa_edges);
    else
        prp_append_vertex_ray_requests(
            prp_find_or_insert_bvh_requests(kind == vf_kind ? vf_requests : fv_requests, l.bvh), g, l, d,
            kind == fv_kind, x, mesh.sa_faces);  // FV rays run against the direction
}

void ComboEvaluation::prepare_requests() {
    ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.prepare_requests");
    // Reserved from a counting pass, so the lists grow once.
    std::vector<std::pair<const CachedBVH*, size_t>> reserved[3];
    for (uint32_t g = 0; g < slots; g++) {
        const PrpStandardContourRuntime& r = runtime_of_slot(g);
        if (combo >= r.combo_dirs.size())
            fatal("PRP combo {} evaluated for contour {} with {} combos.", combo, r.contour_idx, r.combo_dirs.size());
        for (uint32_t kind = 0; kind < 3; kind++) {
            const KindLists l = kind_lists(r, kind, kring);
            if (l.targets->empty()) continue;
            auto& counts = reserved[kind];
            // Sums the sources per hierarchy. The append functions push exactly one request per
            // source, so two contours casting 40 and 60 vertices at the same hierarchy reserve
            // room for 100.
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == l.bvh; });
            if (it == counts.end()) it = counts.insert(counts.end(), {l.bvh, 0});
            it->second += l.sources->size();
        }
    }
    for (const auto& [bvh, n] : reserved[vf_kind]) prp_find_or_insert_bvh_requests(vf_requests, bvh).reserve(n);
    for (const auto& [bvh, n] : reserved[ee_kind]) prp_find_or_insert_bvh_requests(ee_requests, bvh).reserve(n);
    for (const auto& [bvh, n] : reserved[fv_kind]) prp_find_or_insert_bvh_requests(fv_requests, bvh).reserve(n);
    for (uint32_t g = 0; g < slots; g++)
        for (uint32_t kind = 0; kind < 3; kind++) append_requests(g, kind);
}

// The kinds run in a fixed order, VF, EE, FV, and the hits of a slot keep that order through
// packing and into the final hit list.
void ComboEvaluation::cast() {
    ScopedPRPProfile scope("raycasting");
    // Entry g of `groups` belongs to slot g, since the requests carry the slot as their output
    // group. Counts are added and not assigned because a kind may be cast against several
    // hierarchies.
    const auto gather = [&](std::vector<std::vector<HitInfo>>&& groups, uint32_t kind) {
        for (uint32_t g = 0; g < slots; g++) {
            raw_counts[g][kind] += uint32_t(groups[g].size());
            slot_hits[g].insert(slot_hits[g].end(), groups[g].begin(), groups[g].end());
        }
    };
    {
        ScopedPRPProfile s("raycasting.raycast_VF");
        for (const auto& [bvh, requests] : vf_requests)
            gather(bvh->ray_cast_from_verts_batched(requests, mesh.sa_faces, slots, cast_max_distance, nullptr), vf_kind);
    }
    {
        ScopedPRPProfile s("raycasting.raycast_EE");
        for (const auto& [bvh, requests] : ee_requests)
            gather(bvh->ray_cast_from_edges_batched(requests, mesh.sa_edges, mesh.sa_edges, slots, cast_max_distance,
                                                    nullptr),
                   ee_kind);
    }
    {
        ScopedPRPProfile s("raycasting.raycast_FV");
        for (const auto& [bvh, requests] : fv_requests)
            gather(bvh->ray_cast_from_verts_batched(requests, mesh.sa_faces, slots, cast_max_distance, nullptr), fv_kind);
    }
}

// Turns the per-slot lists into one flat array with a running offset. Slot sizes 3, 0 and 2 give
// offsets 0, 3 and 3 and a total of 5.
void ComboEvaluation::pack_hits() {
    ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.pack_hits");
    packed.offsets.resize(slots);
    packed.counts.resize(slots);
    uint32_t total = 0;
    for (uint32_t g = 0; g < slots; g++) {
        packed.offsets[g] = total;
        packed.counts[g] = uint32_t(slot_hits[g].size());
        total += packed.counts[g];
    }
    packed.hits.reserve(total);
    packed.contours.reserve(total);
    for (uint32_t g = 0; g < slots; g++) {
        packed.hits.insert(packed.hits.end(), slot_hits[g].begin(), slot_hits[g].end());
        packed.contours.insert(packed.contours.end(), packed.counts[g], contours[g]);
        // Swapping with an empty vector releases the memory, which clear() would keep, so the hits
        // are not held twice for longer than one slot.
        std::vector<HitInfo>().swap(slot_hits[g]);
    }
    // These defaults are also the final values where a later step does not apply: a hit outside
    // any attached component keeps no_component, and one outside the kept cluster keeps 0.
    packed.boundary_flags.assign(total, 0);
    packed.components.assign(total, no_component);
    packed.adjacency.resize(total);
    packed.keep.assign(total, 0);
}

// Links a to b both ways, each side only once; returns the entries appended.
uint32_t link_hits(std::vector<std::vector<uint32_t>>& adjacency, uint32_t a, uint32_t b) {
    uint32_t added = 0;
    // The pair may already be linked by find_adjacent_hits. The search keeps the lists free of
    // repeats and makes the returned count cover new entries only, so it is 0, 1 or 2.
    const auto add = [&](uint32_t from, uint32_t to) {
        auto& list = adjacency[from];
        if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to), added++;
    };
    add(a, b);
    add(b, a);
    return added;
}

// Joins hits on opposite walls of one solid, which surface adjacency may leave in separate
// components. It adds to lists that build_slot_adjacency has already filled, and runs serially
// because each link writes the lists of two hits.
uint32_t ComboEvaluation::link_solid_interior(const std::vector<uint32_t>& vert_touched,
                                              const std::vector<uint32_t>& fv_touched,
                                              const std::vector<uint32_t>& edge_touched) {
    const SceneParams& p = *get_scene_params();
    const bool all_meshes = p.PRP_solid_interior_adjacency_all_meshes;
    const float e_n = p.PRP_solid_interior_adjacency_normal_eps, e_d = p.PRP_solid_interior_adjacency_dist_eps;
    const auto solid = [&](uint32_t v) {
        const uint32_t m = mesh.sa_vert_material_type[v];
        return all_meshes || m == 1 || m == 2;  // tetrahedral or rigid
    };
    const auto& fn = *ctx.face_normals;
    const auto& en = *ctx.edge_normals;
    // One pass: the hits of `type` in each touched bucket, by distance; a
    // consecutive pair (a, b) brackets a solid's interior when both elements
    // are of one object, a's is solid, b lies further along the ray, and the
    // normals of a's and b's elements face the ray in opposite senses.
    struct Pass {
        const std::vector<std::vector<uint32_t>>* buckets;
        const std::vector<uint32_t>* touched;
        int32_t type;
        bool exit_first;  // a's normal against the ray, b's along it
    };
    const Pass passes[3] = {{&ctx.buckets->vert, &vert_touched, 0, true},
                            {&ctx.buckets->fv_vert, &fv_touched, 2, false},
                            {&ctx.buckets->edge, &edge_touched, 1, true}};
    uint32_t linked = 0;
    std::vector<uint32_t> run;
    for (const Pass& pass : passes) {
        for (const uint32_t bucket : *pass.touched) {
            run.clear();
            for (const uint32_t i : (*pass.buckets)[bucket])
                if (packed.hits[i].type == pass.type) run.push_back(i);
            if (run.size() < 2) continue;
            // Hits at equal distance stay in filing order, which is ascending packed index, so the
            // pairs formed below do not vary from run to run.
            std::stable_sort(run.begin(), run.end(),
                             [&](uint32_t a, uint32_t b) { return packed.hits[a].dist < packed.hits[b].dist; });
            // Only direct neighbours along the ray are compared. If object A is hit at 0.1 and 0.3
            // and object B at 0.2, neither pair has a common owner and A's two hits are not linked
            // here.
            for (size_t k = 0; k + 1 < run.size(); k++) {
                const HitInfo& a = packed.hits[run[k]];
                const HitInfo& b = packed.hits[run[k + 1]];
                uint32_t ea, eb, first_vertex, owner_a, owner_b;
                float3 na, nb;
                if (pass.type == 1) {
                    ea = a.dst_id, eb = b.dst_id;
                    // An edge has no material or owner table here, so its first vertex stands in
                    // for it in the solid test and the owner comparison.
                    first_vertex = mesh.sa_edges[ea].x;
                    owner_a = mesh.sa_vert_mesh_id[mesh.sa_edges[ea].x], owner_b = mesh.sa_vert_mesh_id[mesh.sa_edges[eb].x];
                    na = en[ea], nb = en[eb];
                } else {
                    // Both vertex passes group by vertex, so the face is the destination of a VF
                    // hit but the source of an FV hit.
                    ea = pass.type == 0 ? a.dst_id : a.src_id, eb = pass.type == 0 ? b.dst_id : b.src_id;
                    first_vertex = mesh.sa_faces[ea].x;
                    owner_a = mesh.sa_face_mesh_id[ea], owner_b = mesh.sa_face_mesh_id[eb];
                    na = fn[ea], nb = fn[eb];
                }
                // The gap must exceed the threshold strictly, so hits at the same depth are not
                // paired when e_d is 0 or more. Written as a negated comparison, the test also
                // drops a pair whose distance is NaN.
                if (owner_a != owner_b || !solid(first_vertex) || !(b.dist - a.dist > e_d)) continue;
                const float3 d = hit_dir(a);
                const float ca = dot3(na, d), cb = dot3(nb, d);
                // With d = (0, 0, 1), a's normal (0, 0, -1) and b's (0, 0, 1), ca is -1 and cb is
                // 1: a VF or EE pair is linked if e_n is below 1, an FV pair is not. A normal
                // nearly at right angles to the ray fails either way when e_n is positive.
                const bool brackets = pass.exit_first ? (ca < -e_n && cb > e_n) : (ca > e_n && cb < -e_n);
                if (brackets) linked += link_hits(packed.adjacency, run[k], run[k + 1]);
            }
        }
    }
    return linked;
}

// Guards what cull_slot relies on. With a one-way link the components would depend on which hit
// the walk starts from, and a link into another slot would mix the hits of two contours.
void ComboEvaluation::check_slot_adjacency(uint32_t g) const {
    const uint32_t first = packed.offsets[g], end = first + packed.counts[g];
    for (uint32_t u = first; u < end; u++)
        for (const uint32_t v : packed.adjacency[u]) {
            if (v < first || v >= end)
                fatal("PRP hit adjacency escaped its slot: slot={}, local_src={}, src_global={}, dst_global={}, "
                      "slot=[{}, {}).",
                      g, u - first, u, v, first, end);
            const auto& back = packed.adjacency[v];
            if (std::find(back.begin(), back.end(), u) == back.end()) {
                const auto type = [](const HitInfo& h) { return h.type == 0 || h.type == 1 ? h.type : 2; };
                const HitInfo& a = packed.hits[u];
                const HitInfo& b = packed.hits[v];
                fatal("PRP hit adjacency is not dual: slot={}, contour={}, src_global={}, dst_global={}, "
                      "src(type={}, src_id={}, dst_id={}), dst(type={}, src_id={}, dst_id={}).",
                      g, packed.contours[u], u, v, type(a), a.src_id, a.dst_id, type(b), b.src_id, b.dst_id);
            }
        }
}

// Files the slot's hits by element, finds each hit's neighbours through those buckets, then
// empties them. The tables belong to the context and are shared by the slots, so slots must be
// handled one after another and each must leave the tables empty.
void ComboEvaluation::build_slot_adjacency(uint32_t g) {
    PrpHitBuckets& buckets = *ctx.buckets;
    const uint32_t first = packed.offsets[g], n = packed.counts[g];
    std::vector<uint32_t> vert_touched, edge_touched, face_touched, fv_touched;
    const auto file = [](std::vector<std::vector<uint32_t>>& table, std::vector<uint32_t>& touched, uint32_t bucket,
                         uint32_t hit) {
        // A bucket is noted the first time it receives a hit. This works only if it was empty on
        // entry; a leftover hit would keep it off the list and it would never be cleared.
        if (table[bucket].empty()) touched.push_back(bucket);
        table[bucket].push_back(hit);
    };
    for (uint32_t i = first; i < first + n; i++) {
        const HitInfo& h = packed.hits[i];
        switch (h.type) {
            case 0: file(buckets.vert, vert_touched, h.src_id, i); break;
            case 1: file(buckets.edge, edge_touched, h.src_id, i); break;
            case 2:
                file(buckets.face, face_touched, h.src_id, i);
                if (h.dst_id < buckets.fv_vert.size()) file(buckets.fv_vert, fv_touched, h.dst_id, i);
                break;
            default: break;
        }
    }
    const auto find_hit_neighbours_task = [&](uint32_t k) {
        const uint32_t i = first + k;
        // Each task assigns only its own hit's list and just reads the buckets, so the loop can
        // run in parallel. The assignment replaces the list, hence the interior links are added
        // afterwards.
        packed.adjacency[i] = find_adjacent_hits(packed.hits, i, &mesh, buckets.vert, buckets.edge, buckets.face, 1, 0,
                                                 nullptr, 0);
    };
    CpuParallel::parallel_for(0, n, find_hit_neighbours_task, 32);
    const SceneParams& p = *get_scene_params();
    if (p.PRP_solid_interior_adjacency) {
        const uint32_t linked = link_solid_interior(vert_touched, fv_touched, edge_touched);
        if (p.prp_debug && linked != 0)
            tavra::log_info("PRP Solid Interior Adjacency: established {} volumetric connections across solid interior.",
                            linked);
    }
    check_slot_adjacency(g);
    // Clearing only the touched buckets makes the cost follow the slot's hits and not the size of
    // the mesh.
    for (const uint32_t b : vert_touched) buckets.vert[b].clear();
    for (const uint32_t b : edge_touched) buckets.edge[b].clear();
    for (const uint32_t b : face_touched) buckets.face[b].clear();
    for (const uint32_t b : fv_touched) buckets.fv_vert[b].clear();
}

// Splits the slot into connected components and marks the hits of the best boundary-attached one.
// It writes only to its own slot's range and counters, so slots can run in parallel. If no
// component is attached, no hit is kept.
void ComboEvaluation::cull_slot(uint32_t g) {
    const uint32_t first = packed.offsets[g], n = packed.counts[g];
    if (n == 0) return;
    const PrpStandardContourRuntime& r = runtime_of_slot(g);
    std::vector<uint8_t> visited(n, 0);
    std::vector<uint32_t> stack, members;
    struct Best {
        uint32_t covered = 0, hits = 0, component = no_component;
        uint64_t key = 0;
        std::vector<uint32_t> members;
    } best;
    SlotComponents counted;
    for (uint32_t start = 0; start < n; start++) {
        if (visited[start]) continue;
        // Depth-first walk from the smallest unvisited hit.
        members.clear();
        stack.assign(1, first + start);
        // Marked when pushed, not when popped, so a hit reachable from several neighbours enters
        // the stack once.
        visited[start] = 1;
        bool attached = false;
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            members.push_back(i);
            // One hit touching the contour on both sides is enough to attach the whole component,
            // including hits far from the boundary.
            attached = attached || packed.boundary_flags[i] != 0;
            for (const uint32_t j : packed.adjacency[i]) {
                if (j < first || j >= first + n || visited[j - first]) continue;
                visited[j - first] = 1;
                stack.push_back(j);
            }
        }
        counted.all++;
        if (!attached) continue;
        const uint32_t component = counted.attached++;
        uint64_t key = UINT64_MAX;
        for (const uint32_t i : members) {
            packed.components[i] = component;
            // Taking the smallest key over the members makes the tie-break independent of the
            // order in which the walk visited them.
            key = std::min(key, canonical_hit_key(packed.hits[i]));
        }
        const uint32_t covered =
            prp_anchor_coverage(
                members.size(), [&](size_t k) -> const HitInfo& { return packed.hits[members[k]]; }, r.ef_pair_ids,
                ctx.collision->narrow_phase_list_ef, ctx.untangling->ef_pair_mesh_index, mesh.num_verts)
                .covered;
        const uint32_t hits = uint32_t(members.size());
        // More covered anchors win, then more hits, then the smaller key. Five covered with 2 hits
        // beats four covered with 9, and five covered with 3 hits beats both. The first attached
        // component wins outright, even with nothing covered.
        const bool wins = best.component == no_component || covered > best.covered ||
                          (covered == best.covered && (hits > best.hits || (hits == best.hits && key < best.key)));
        if (wins) best = {covered, hits, component, key, members};
    }
    for (const uint32_t i : best.members) packed.keep[i] = 1;
    slot_components[g] = counted;
}

void ComboEvaluation::assemble(std::vector<PRPMinContourHitInfo>& results) {
    ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.assemble_contour_results");
    const SceneParams& p = *get_scene_params();
    for (uint32_t g = 0; g < slots; g++) {
        const uint32_t c = contours[g];
        const PrpStandardContourRuntime& r = runtimes[c];
        // Results are indexed by contour and the packed arrays by slot; mixing the two would go
        // unnoticed whenever the batch happens to list contours 0, 1, 2 in order.
        PRPMinContourHitInfo& out = results[c];
        out.contour_idx = c;
        out.combo_idx = combo;
        out.sep_dir = r.combo_dirs[combo];
        out.kring_src = kring ? r.kring[0] : RayCasting::invalid_id;
        out.kring_dst = kring ? r.kring[1] : RayCasting::invalid_id;
        if (!kring) out.full_mesh_evaluated = true;
        // Taken before the early exits, so a contour whose hits were all culled still reports how
        // many its casts found.
        out.unculled = raw_counts[g][0] + raw_counts[g][1] + raw_counts[g][2];
        const uint32_t first = packed.offsets[g], n = packed.counts[g];
        if (n == 0) continue;
        std::vector<HitInfo> kept;
        {
            ScopedPRPProfile s("assemble_contour_results.build_hit_list");
            for (uint32_t i = first; i < first + n; i++)
                if (packed.keep[i]) kept.push_back(packed.hits[i]);
        }
        // Leaving here keeps the record's initial scores and empty hit list; only the fields set
        // above identify the combo.
        if (kept.empty()) continue;
        prp_fill_combo_eval_info(out, r, kept, ctx.untangling, ctx.collision, &mesh, mesh.sa_face_area,
                                 mesh.sa_edge_area, mesh.sa_vert_area, *ctx.face_normals, *ctx.edge_normals,
                                 *ctx.vert_normals);
        if (p.prp_debug) {
            auto& stats = get_scene_params()->prp_debug_info;
            // The keys name the contour but not the combo, so a later evaluation that writes them
            // replaces these values.
            const std::string prefix = fmt::format("prp.c{}.", c);
            stats.uint_stats[prefix + "raw_hit_count"] = n;
            stats.uint_stats[prefix + "valid_hit_count"] = uint32_t(kept.size());
            stats.uint_stats[prefix + "component_count"] = slot_components[g].all;
            stats.uint_stats[prefix + "boundary_attached_component_count"] = slot_components[g].attached;
            stats.float_stats[prefix + "coverage"] = out.coverage;
            stats.uint_stats[prefix + "covered_anchor_count"] = out.covered_anchor_count;
            stats.uint_stats[prefix + "boundary_anchor_count"] = out.boundary_anchor_count;
        }
        // The move comes last because the scoring and the statistics above still read `kept`.
        out.hits = std::move(kept);
    }
}

std::vector<PRPMinContourHitInfo> ComboEvaluation::run() {
    ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo");
    const auto t0 = std::chrono::steady_clock::now();
    // Sized for all contours, not for the batch; entries of contours outside the batch stay in
    // their initial state.
    std::vector<PRPMinContourHitInfo> results(ctx.contour_count);
    {
        ScopedPRPProfile s("evaluate_batched_contours_of_single_combo.init_scratch");
        for (const uint32_t c : contours) {
            // Must precede the other steps, which index the runtimes and the results by contour
            // without checking.
            if (c >= runtimes.size() || c >= ctx.contour_count)
                fatal("PRP combo evaluation of contour {} with {} runtimes and {} contours.", c, runtimes.size(),
                      ctx.contour_count);
            // The sparse form keeps no whole-object lists: its casts would be empty.
            if (!kring && runtimes[c].sparse_tables)
                fatal("PRP whole-object evaluation of contour {}, whose runtime holds sparse boundary tables.", c);
        }
        slot_hits.resize(slots);
        raw_counts.assign(slots, {0, 0, 0});
        slot_components.assign(slots, {});
    }
    prepare_requests();
    cast();
    pack_hits();
    const uint32_t total = uint32_t(packed.hits.size());
    {
        ScopedPRPProfile s("evaluate_batched_contours_of_single_combo.mark_boundary_adjacency");
        const auto mark_boundary_adjacency_task = [&](uint32_t i) {
            packed.boundary_flags[i] = is_hit_adj_contour(packed.hits[i], *ctx.vert_boundary_keys, packed.contours[i]);
        };
        CpuParallel::parallel_for(0, total, mark_boundary_adjacency_task, 64);
    }
    // With a single hit overall there is nothing to link. Its adjacency list stays empty and
    // cull_slot treats it as a component of its own.
    if (total > 1) {
        ScopedPRPProfile s("evaluate_batched_contours_of_single_combo.build_hit_adjacency");
        for (uint32_t g = 0; g < slots; g++)
            if (packed.counts[g] != 0) build_slot_adjacency(g);
    }
    {
        ScopedPRPProfile s("parallel_cluster_culling");
        CpuParallel::parallel_for(0, slots, [&](uint32_t g) { cull_slot(g); }, 1);
    }
    assemble(results);
    // Covers the whole run, not only the casts, and is shared out evenly: 12 ms for a batch of
    // three adds 4 ms to each contour, whatever each one really cost.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ctx.contour_raycast_ms && slots != 0)
        for (const uint32_t c : contours) (*ctx.contour_raycast_ms)[c] += ms / double(slots);
    return results;
}

}  // namespace

// Builds a fresh evaluation per call, so request lists and packed hits do not carry over between
// combos. The bucket tables and timings behind `context` do persist, and so do the debug
// statistics, so calls sharing a context must not overlap.
std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    const PrpEvaluationContext& context, const std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint32_t>& contours, uint32_t combo, bool restrict_to_kring) {
    return ComboEvaluation(context, runtimes, contours, combo, restrict_to_kring).run();
}

}  // namespace qlt

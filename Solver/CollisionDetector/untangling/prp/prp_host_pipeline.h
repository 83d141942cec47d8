#pragma once
// One host PRP untangling pass: from this step's edge-face intersection pairs
// to response pairs in the narrow-phase list (host and device) and region
// lists for the contact filter, with its statistics, "[DET]" fingerprints
// (logged with prp_debug) and the profile file, rewritten every pass.
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersections/ef_pair_order.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

namespace qlt {

// Builds and classifies the contours of the EF pairs (entry 1 of the pair
// count), searches each active contour's response, appends the response pairs
// and writes the region lists. Every step runs, also without pairs.
void host_resolve_intersections_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                                    CollisionData<tavra::compute::Buffer>* collision_device,
                                    CollisionData<std::vector>* collision, UntanglingData<std::vector>* untangling,
                                    MeshData<std::vector>* mesh, SimulationData<std::vector>* sim);

// The "[DET]" hash: FNV-1a-64 over bytes, from the state 0x14650fb0739d0383
// (not the usual offset basis).
class PrpFingerprint {
public:
    // The 8 little-endian bytes of x widened to 64 bits (sign-extended when signed).
    template <typename T>
    void word(T x) {
        const uint64_t w = std::is_signed_v<T> ? uint64_t(int64_t(x)) : uint64_t(x);
        add(&w, sizeof(w));
    }
    // x as held in memory.
    template <typename T>
    void bytes(const T& x) {
        add(&x, sizeof(T));
    }
    // The element count as a word, then every element's bytes.
    template <typename T>
    void list(const std::vector<T>& v) {
        word(uint64_t(v.size()));
        if (!v.empty()) add(v.data(), v.size() * sizeof(T));
    }
    uint64_t value() const { return h; }

private:
    void add(const void* data, size_t n);
    uint64_t h = ef_order::fnv_initial_state;
};

// The result fingerprints of a pass: P4a over every field of the
// evaluation row, then one per field (P4f, in row order), P4b over the hit
// lists as stored and P4c over each list sorted by its bytes.
struct PrpResultFingerprints {
    uint64_t scalars = 0;
    std::array<uint64_t, 14> fields{};
    uint64_t hit_lists = 0;
    uint64_t canonical_hit_sets = 0;
};
PrpResultFingerprints prp_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results);

// The P4f field names, in row order.
inline constexpr std::array<const char*, 14> prp_result_fingerprint_fields{
    "contour_idx", "combo_idx", "sep_dir",  "depth",     "volume",    "objective", "area",
    "cost",        "hit_count", "unculled", "kring_src", "kring_dst", "eligible",  "terminal"};

}  // namespace qlt

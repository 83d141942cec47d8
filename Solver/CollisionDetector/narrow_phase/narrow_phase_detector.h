#pragma once
// The contact stage: turns the broad-phase candidates into barrier contact
// pairs and everything the Newton stepper needs from them (friction data,
// per-DOF adjacency, the contact triplet layout, gradient and Hessian
// assembly on the device or deterministically on the host, the contact
// energy, the CCD time of impact), and grows the collision buffers when a
// count passes its capacity.
//
// Appending kernels count every item and store those below the capacity; the
// host downloads the counters, grows the lists to twice the count and reruns.
// Kernels bind the record's buffers at each dispatch, so growth needs no
// recompilation. Narrow-phase count slots: [0] pairs (friction head first),
// [1] edge-face pairs, [4] adjacency entries, [5] off-diagonal triplets,
// [6] pairs found inside their thickness shell, [7] pairs dropped for a
// non-finite stiffness. The host reads [6] and [7] after the count download.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/Core/container_bytes.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/vertex_property.h"
#include "Solver/CollisionDetector/narrow_phase/friction_anchor.h"
#include "Solver/CollisionDetector/narrow_phase/object_residual.h"
#include "Solver/SimulationCore/collision_data.h"
#include "tavra/compute.h"
#include "tavra/compute/large_dispatch.h"

namespace qlt {

namespace narrow_detail {
template <typename T>
using View = tavra::compute::BufferView<T>;
template <typename T>
using CView = tavra::compute::BufferView<const T>;
using CollisionView = CollisionData<tavra::compute::BufferView>;
using TripletView = ContactTripletData<tavra::compute::BufferView>;
// Marks the CCD leaves on a broad-phase entry above its primitive index: the
// intersection resolver's filter, and a pair the CCD bounded.
inline constexpr uint32_t mask_filtered = 0xC0000000u;
inline constexpr uint32_t flag_bounded = 0x20000000u;
using tavra::compute::Shader1D;

// The passes over the row DOFs run one block of 256 threads per pass block,
// which takes its rows one after another. The rows come in groups of 256,
// whose entries the adjacency lays out as one run per group (in no fixed
// order of the groups); pass block k of a group takes the group's
// consecutive rows whose entries start in the k-th of row_pass_splits equal
// parts of the group's run. Consecutive rows share most of their pairs, which
// one core then reads once, and a row heavier than a part ends its pass
// block: an affine body's rows hold an entry for every pair of the body
// (tens of thousands under a cloth), and in one block with their neighbours
// they kept one core busy for most of a pass. The pass blocks run part-major,
// so that the parts of one group fall far apart in the order in which the
// cores claim blocks. Each row is still summed by one thread in its own
// order: the blocks change which thread computes a row, not its value.
inline constexpr uint32_t row_pass_splits = 8;
struct RowPasses {
    uint32_t rows = 0, threads = 0;
};
inline RowPasses row_passes(uint32_t rows) { return {rows, (rows + 255u) / 256u * row_pass_splits * 256u}; }
struct RowRun {
    uint32_t first = 0, end = 0;
};
// The rows of pass block `pass`; counts and offsets hold each row's entry
// count and first entry.
template <typename Counts, typename Offsets>
inline RowRun pass_rows(uint32_t pass, const RowPasses& p, const Counts& counts, const Offsets& offsets) {
    const uint32_t groups = (p.rows + 255u) / 256u;
    if (pass >= groups * row_pass_splits) return {};
    const uint32_t begin = pass % groups * 256u, part = pass / groups;
    const uint32_t end = begin + 256u < p.rows ? begin + 256u : p.rows;
    const uint32_t base = offsets[begin];
    const uint64_t total = uint64_t(offsets[end - 1] - base) + counts[end - 1];
    // With no entries the first part holds every row.
    if (total == 0) return part == 0 ? RowRun{begin, end} : RowRun{end, end};
    // The first row whose first entry, in parts, reaches part k.
    const auto first_reaching = [&](uint32_t k) {
        uint32_t lo = begin, hi = end;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2u;
            if (uint64_t(offsets[mid] - base) * row_pass_splits >= uint64_t(k) * total)
                hi = mid;
            else
                lo = mid + 1u;
        }
        return lo;
    };
    // Empty rows after the last entry start at the run's end: the last part keeps them.
    return {first_reaching(part), part + 1u == row_pass_splits ? end : first_reaching(part + 1u)};
}
}  // namespace narrow_detail

// One off-diagonal block of the host assembly before merging: row and column
// DOF, the pair's position in the content order, the block.
struct contact_block_record {
    uint32_t row, col, position;
    tavra::float3x3 block;
};

// Chunk of the large dispatches: a multiple of 256 below the framework limit.

class NarrowPhasesDetector {
    template <typename T>
    using View = narrow_detail::View<T>;
    template <typename T>
    using CView = narrow_detail::CView<T>;
    template <typename... A>
    using Shader = narrow_detail::Shader1D<A...>;
    using CollisionView = narrow_detail::CollisionView;
    using TripletView = narrow_detail::TripletView;
    using float3 = tavra::float3;
    using float3x3 = tavra::float3x3;
    using uint2 = tavra::uint2;
    using uint3 = tavra::uint3;
    using Stream = tavra::compute::Stream;
    using Device = tavra::compute::Device;

public:
    // Set by the owner before compile; not owned.
    CollisionData<tavra::compute::Buffer>* collision_data = nullptr;
    CollisionData<std::vector>* host_collision_data = nullptr;
    // Per vertex: its object, which keys the pairs' carried slips.
    CView<uint32_t> vertex_objects;

    // Utility fills and the vertex flag clear.
    Shader<View<VertexProperty>> shader_clear_vertex_flag;
    // CCD: record, start, end, faces | edges, properties, vertex-to-DOF map,
    // barrier reach, contact offset, global toi, first pair.
    Shader<CollisionView, CView<float3>, CView<float3>, CView<uint3>, CView<VertexProperty>, CView<VertexToDofMap>,
           CView<float>, CView<float>, bool, uint32_t>
        shader_vf_ccd;
    Shader<CollisionView, CView<float3>, CView<float3>, CView<uint2>, CView<VertexProperty>, CView<VertexToDofMap>,
           CView<float>, CView<float>, bool, uint32_t>
        shader_ee_ccd;
    // Swept candidates the step never saw, pushing: record, start, end, faces |
    // edges, properties, d_hat, offset, areas, kappa, vertex objects, object
    // scales, object sums, first pair.
    Shader<CollisionView, CView<float3>, CView<float3>, CView<uint3>, CView<VertexProperty>, CView<float>, CView<float>,
           CView<float>, CView<float>, float, CView<uint32_t>, CView<object_residual::ObjectScale>, View<uint64_t>,
           uint32_t>
        shader_vf_unseen;
    Shader<CollisionView, CView<float3>, CView<float3>, CView<uint2>, CView<VertexProperty>, CView<float>, CView<float>,
           CView<float>, float, CView<uint32_t>, CView<object_residual::ObjectScale>, View<uint64_t>, uint32_t>
        shader_ee_unseen;
    Shader<View<float>> shader_reset_toi;
    Shader<View<float>> shader_reset_energy;
    Shader<View<uint32_t>> shader_reset_uint;
    // DCD: record, positions, primitive-A areas, primitive-B areas, faces |
    // edges, properties, d_hat, offset, kappa, model, capacity, first candidate.
    Shader<CollisionView, CView<float3>, CView<float>, CView<float>, CView<uint3>, CView<VertexProperty>,
           CView<float>, CView<float>, float, uint32_t, uint32_t, uint32_t>
        shader_vf_dcd;
    Shader<CollisionView, CView<float3>, CView<float>, CView<uint2>, CView<VertexProperty>, CView<float>,
           CView<float>, float, uint32_t, uint32_t, uint32_t>
        shader_ee_dcd;
    // Energy: record, positions, step-start positions, d_hat, offset, kappa, model.
    Shader<CollisionView, CView<float3>, CView<float3>, CView<float>, CView<float>, float, uint32_t>
        shader_contact_energy;
    // Friction: record, positions, step-start positions, mu, vertex objects,
    // iteration 0, epoch of the anchor record to look up (0: none).
    Shader<CollisionView, CView<float3>, CView<float3>, CView<float>, CView<uint32_t>, bool, uint32_t> shader_friction;
    // Friction anchors: the table reset; the record of the sticking pairs
    // (record, positions, step-start positions, vertex objects, epoch).
    Shader<View<CollisionPair::FrictionAnchorSlot>> shader_clear_anchor_table;
    Shader<CollisionView, CView<float3>, CView<float3>, CView<uint32_t>, uint32_t> shader_record_anchors;
    // How far each pair's contact left the step's linearisation: record,
    // iteration-start positions, positions, step-start positions, d_hat,
    // offset, kappa, model, vertex objects, object scales, object sums.
    Shader<CollisionView, CView<float3>, CView<float3>, CView<float3>, CView<float>, CView<float>, float, uint32_t,
           CView<uint32_t>, CView<object_residual::ObjectScale>, View<uint64_t>>
        shader_add_model_residual;
    // Adjacency: record, [triplets,] vertex-to-body map, S.
    Shader<CollisionView, CView<uint32_t>, uint32_t> shader_adj_count;
    Shader<CollisionView> shader_adj_offset;
    Shader<CollisionView> shader_triplet_offset;
    Shader<CollisionView, TripletView, CView<uint32_t>, uint32_t> shader_adj_fill;
    // Triplet layout, a block per pass block (pass_rows): record, triplets,
    // row passes, first thread.
    Shader<CollisionView, TripletView, narrow_detail::RowPasses, uint32_t> shader_triplet_row_sort;
    // Assembly, a block per pass block (pass_rows): record, triplets, rest
    // positions, S, RHS, diagonal, row passes, first thread.
    Shader<CollisionView, TripletView, CView<float3>, uint32_t, View<float3>, View<float3x3>, narrow_detail::RowPasses,
           uint32_t>
        shader_assemble_contact;
    Shader<View<MatrixTriplet3x3>> shader_triplet_padding;
    // Per pair: record; keeps the pair's block for the assembly.
    Shader<CollisionView> shader_perpair_gradient_hessian;
    // Product: record, vertex-to-body map, rest positions, S, x, y (per DOF).
    Shader<CollisionView, CView<uint32_t>, CView<float3>, uint32_t, CView<float3>, View<float3>> shader_contact_spmv;

    void compile(AsyncCompiler& compiler);
    void compile_ccd(AsyncCompiler& compiler);
    void compile_dcd(AsyncCompiler& compiler);
    void compile_friction(AsyncCompiler& compiler);
    void compile_friction_anchors(AsyncCompiler& compiler);
    void compile_energy(AsyncCompiler& compiler);
    void compile_construct_pervert_adj_collision_list(AsyncCompiler& compiler);
    void compile_make_contact_triplet(AsyncCompiler& compiler);
    void compile_assemble_atomic(AsyncCompiler& compiler);
    void compile_SpMV(AsyncCompiler& compiler);
    void unit_test(Device& device, Stream& stream);

    // ---- resets, downloads, fit tests ----------------------------------------
    void reset_toi(Stream& stream);
    void reset_broadphase_count(Stream& stream);
    void reset_energy(Stream& stream);
    // Zeroes the narrow counts; after Newton iteration 0 slot 0 restarts at the
    // friction head.
    void reset_narrowphase_count(Stream& stream);
    void reset_pervert_collision_count(Stream& stream);
    // True when every candidate list holds its count (two uints per candidate).
    bool download_broadphase_collision_count(Stream& stream);
    // The candidate counts of the last download back on the device.
    void upload_broadphase_collision_count(Stream& stream);
    // True when the pair lists and the triplet arrays hold their counts.
    bool download_narrowphase_collision_count(Stream& stream);
    void snapshot_friction_pair_count(Stream& stream);
    std::pair<float, float> download_energy(Stream& stream);
    void download_narrow_phase_list(Stream& stream);
    void upload_spd_narrowphase_list(Stream& stream);
    // Downloads the triplets in whole blocks of 256.
    void download_contact_triplet(Stream& stream);
    // Element 0 of the host toi mirror; fatal below 1e-6.
    float get_global_toi(Stream& stream);
    // fn(thread count, first index) per chunk of at most the layer's large-dispatch chunk.
    template <typename F>
    static void dispatch_large_thread_template(F&& fn, uint32_t n) {
        tavra::compute::dispatch_large_thread_template(std::forward<F>(fn), n);
    }
    // shader(args..., first) over n threads in those chunks, first being the
    // chunk's first thread.
    template <typename S, typename... Args>
    static void dispatch_in_chunks(Stream& stream, S& shader, uint32_t n, const Args&... args) {
        dispatch_large_thread_template(
            [&](uint32_t threads, uint32_t first) { stream << shader(args..., first).dispatch(threads); }, n);
    }

    // ---- growth --------------------------------------------------------------
    // Grows every list below its last downloaded need to twice the need,
    // keeping the friction head after iteration 0; fatal beyond 2 GiB.
    void resize_buffers(Device& device, Stream& stream);

    // ---- proximity (DCD) -----------------------------------------------------
    void vf_dcd_query_repulsion(Stream& stream, CView<float3> positions, CView<float3> rest_positions,
                                CView<float> vert_areas, CView<float> face_areas, CView<uint3> faces,
                                View<VertexProperty> properties, CView<float> d_hat, CView<float> offsets,
                                float kappa);
    void ee_dcd_query_repulsion(Stream& stream, CView<float3> positions, CView<float3> rest_positions,
                                CView<float> edge_areas, CView<uint2> edges, CView<VertexProperty> properties,
                                CView<float> d_hat, CView<float> offsets, float kappa);

    // ---- CCD -----------------------------------------------------------------
    // `global`: one time of impact in the first toi entry; otherwise each
    // pair lowers the entries of its DOFs.
    void vf_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint3> faces,
                      CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof, CView<float> d_hat,
                      CView<float> offsets, bool global);
    void ee_ccd_query(Stream& stream, CView<float3> start, CView<float3> end, CView<uint2> edges,
                      CView<VertexProperty> properties, CView<VertexToDofMap> vert_to_dof, CView<float> d_hat,
                      CView<float> offsets, bool global);
    // After a step from start to end bounded by the CCD queries: adds to the
    // objects' sums the barrier gradient of each swept candidate from beyond
    // its barrier's reach that pushes at the end, a contact the step was
    // taken without.
    struct UnseenContactViews {
        CView<uint3> faces;
        CView<uint2> edges;
        CView<VertexProperty> properties;
        CView<float> d_hat, offsets, vert_areas, face_areas, edge_areas;
    };
    void add_unseen_residual(Stream& stream, CView<float3> start, CView<float3> end, const UnseenContactViews& scene,
                             CView<object_residual::ObjectScale> scales, View<uint64_t> sums);
    // Every edge of A against every edge of B (every vertex of A against every
    // face of B), without a broad phase; lowers element 0 of the host toi
    // mirror. Shared vertex indices exclude a pair only when both sides index
    // the same position array.
    void host_ee_ccd_query(Stream& stream, const std::vector<float3>& start_a, const std::vector<float3>& start_b,
                           const std::vector<float3>& end_a, const std::vector<float3>& end_b,
                           const std::vector<uint2>& edges_a, const std::vector<uint2>& edges_b, float thickness_a,
                           float thickness_b);
    void host_vf_ccd_query(Stream& stream, const std::vector<float3>& start_a, const std::vector<float3>& start_b,
                           const std::vector<float3>& end_a, const std::vector<float3>& end_b,
                           const std::vector<uint3>& faces_b, float thickness_a, float thickness_b);

    // ---- energy and friction -------------------------------------------------
    // The stepper's signatures: the element areas, faces and friction
    // coefficients of the energy call, and d_hat and the offsets of the
    // friction call, are accepted and not read.
    void compute_contact_energy_from_iter_start_list(Stream& stream, CView<float3> positions,
                                                     CView<float3> step_start_positions, CView<float> vert_areas,
                                                     CView<float> face_areas, CView<uint3> faces, CView<float> d_hat,
                                                     CView<float> offsets, CView<float> friction_mu, float kappa);
    void device_process_collision_friction(Stream& stream, CView<float3> positions,
                                           CView<float3> step_start_positions, CView<float> friction_mu,
                                           CView<float> d_hat, CView<float> offsets);
    // At the end of a frame, positions being its result: the friction head's
    // pairs carry their slip, cut to the sliding threshold, into the next
    // frame's first friction pass. Clearing drops every carried slip.
    void record_friction_anchors(Device& device, Stream& stream, CView<float3> positions,
                                 CView<float3> step_start_positions);
    void clear_friction_anchors();
    // After a Newton step from iteration_start_positions to `positions`: adds
    // to the objects' sums how far each pair's friction and barrier miss the
    // linearisation the step was taken on (friction_model_miss,
    // barrier_model_miss).
    void add_model_residual(Stream& stream, CView<float3> iteration_start_positions, CView<float3> positions,
                            CView<float3> step_start_positions, CView<float> d_hat, CView<float> offsets, float kappa,
                            CView<object_residual::ObjectScale> scales, View<uint64_t> sums);
    // The slips of the last record (none when it is not valid), and a record
    // rebuilt from such slips under a new epoch: a saved state carries them.
    std::vector<friction_anchor::CarriedSlip> download_friction_anchors(Stream& stream) const;
    void restore_friction_anchors(Device& device, Stream& stream, const std::vector<friction_anchor::CarriedSlip>& slips);

    // ---- adjacency and triplet layout ----------------------------------------
    void prescan_pervert_adj_list(Stream& stream, CView<uint32_t> vert_affine_body, uint32_t num_verts_soft);
    void construct_pervert_adj_list(Stream& stream, CView<uint32_t> vert_affine_body, uint32_t num_verts_soft);
    // The layout: every row's entries sorted by column, the row's triplet
    // count and offset, count[5]; one triplet per distinct key. Ends with a
    // count download.
    void device_sort_contact_triplet(Stream& stream);
    // The same layout built on the host, rows in DOF order.
    void host_sort_contact_triplet(Device& device, Stream& stream);

    // ---- gradient, Hessian, assembly, product --------------------------------
    // Runs the friction pass first. Keeps the block of each pair for the
    // assembly, which adds their diagonal and RHS shares.
    void device_perPair_evaluate_gradient_hessian(Stream& stream, CView<float3> positions,
                                                  CView<float3> step_start_positions, CView<float> friction_mu,
                                                  CView<float> d_hat, CView<float> offsets);
    // After the per-pair pass of the same iteration: adds the diagonal and
    // RHS shares of the adjacency's pairs, writes every triplet of the layout
    // whole (header and summed block) and pads the last block.
    void device_assemble_contact_triplet(Stream& stream, CView<float3> rest_positions, uint32_t num_verts_soft,
                                         View<float3> rhs, View<float3x3> diag);
    // Deterministic twins on the host record (pairs sorted by content first).
    void host_perPair_evaluate_gradient_hessian(const std::vector<uint32_t>& vert_affine_body,
                                                const std::vector<float3>& rest_positions, uint32_t num_verts_soft,
                                                std::vector<float3>& rhs, std::vector<float3x3>& diag);
    // Mirrors the triplets into the device record, unless its list is too
    // small for them (a warning; the device count is then 0).
    void host_assemble_contact_triplet(Stream& stream, const std::vector<uint32_t>& vert_affine_body,
                                       const std::vector<float3>& rest_positions, uint32_t num_verts_soft);
    // The same, growing the device list when it is too small for the mirror.
    void host_assemble_contact_triplet(Device& device, Stream& stream, const std::vector<uint32_t>& vert_affine_body,
                                       const std::vector<float3>& rest_positions, uint32_t num_verts_soft);
    // y += H_contact x per pair, in DOF space (x and y one float3 per DOF).
    void device_perPair_spmv(Stream& stream, CView<uint32_t> vert_affine_body, CView<float3> rest_positions,
                             uint32_t num_verts_soft, CView<float3> x, View<float3> y);
    void host_perPair_spmv(const std::vector<uint32_t>& vert_affine_body, const std::vector<float3>& rest_positions,
                           uint32_t num_verts_soft, const std::vector<float3>& x, std::vector<float3>& y);

    // Bytes of the host work arrays below.
    uint64_t scratch_bytes() const {
        return container_bytes(pair_order_) + container_bytes(block_records_) + container_bytes(block_order_) +
               container_bytes(head_records_) + container_bytes(head_indices_) + container_bytes(head_anchors_);
    }

private:
    // The two CCD query shaders, built after the utility shaders.
    void compile_ccd_queries(AsyncCompiler& compiler);
    CollisionData<tavra::compute::Buffer>& dev() const;
    CollisionData<std::vector>& host() const;
    CollisionView kernel_view() const { return make_kernel_view(dev()); }
    TripletView triplet_view() const { return make_kernel_view(dev().contact_triplet_data); }
    void clear(Stream& stream, View<uint32_t> buffer);
    void sort_pair_indices(std::vector<uint32_t>& order) const;
    // The host assembly of the contact triplets; device, when given, grows
    // the device list to hold their mirror.
    void assemble_host_contact_triplets(Device* device, Stream& stream, const std::vector<uint32_t>& vert_affine_body,
                                        const std::vector<float3>& rest_positions, uint32_t num_verts_soft);

    // Host work arrays, kept so the per-iteration paths do not allocate once warm.
    std::vector<uint32_t> pair_order_;
    std::vector<contact_block_record> block_records_;
    std::vector<std::pair<uint64_t, uint32_t>> block_order_;
    std::vector<CollisionPair::CollisionPairTemplate> head_records_;
    std::vector<uint2> head_indices_;
    std::vector<float3> head_anchors_;
    // Epoch of the last anchor record; its slots count only while valid.
    uint32_t anchor_epoch_ = 0;
    bool anchors_valid_ = false;
};

// Strict weak order of two pair records of the host list: type, then the four
// vertex indices, then the whole records as bytes.
bool contact_pair_less(const CollisionPair::CollisionPairTemplate& a, const CollisionPair::CollisionPairTemplate& b);

}  // namespace qlt

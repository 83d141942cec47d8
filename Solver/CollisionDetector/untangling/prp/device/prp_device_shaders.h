#pragma once
// The device kernels of the PRP untangling path, built once per device by
// compile() and released by reset() when the device goes. Every member is a
// one-dimensional kernel in blocks of 256, dispatched with its exact thread
// count; each family is built by its own compile_ routine, in the order
// compile() runs them. No kernel captures a buffer when it is built: every
// buffer, the mesh's included, is a dispatch argument, so a scene set up
// again (new mesh buffers) runs on the same set. Kernels with long argument
// lists take one argument record (fields in binding order) over device
// views; their host twins take the same record over host spans.
#include <cstdint>

#include "Solver/CollisionDetector/untangling/prp/device/prp_combo_summary.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_roots.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_component_selection.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_exact_filter.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_hit_compaction.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_hit_unions.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_keyed_csr.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_scatter_traversal.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_task_ray_boxes.h"
#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_union_find.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "tavra/compute.h"
#include "tavra/core/vector.h"

namespace qlt {

class DevicePRPPrecomputeShaders {
public:
    template <typename T>
    using View = tavra::compute::BufferView<T>;
    template <template <template <typename> typename> typename Record>
    using RecordShader = tavra::compute::Shader1D<Record<PrpDeviceView>>;

    // 0-2. Normals (prp_normals.h). Per face: faces (uint3), positions (float3
    // per vertex), face object, per-object face orientation; writes the face
    // normal. Per edge (per vertex): packed edge-to-faces (vertex-to-faces)
    // adjacency, face areas, face normals; writes the area-weighted average
    // normal. Run after the face kernel on the same stream.
    tavra::compute::Shader1D<View<const tavra::uint3>, View<const tavra::float3>, View<const uint32_t>,
                             View<const uint32_t>, View<tavra::float3>>
        shader_face_normals;
    tavra::compute::Shader1D<View<const uint32_t>, View<const float>, View<const tavra::float3>, View<tavra::float3>>
        shader_edge_normals;
    tavra::compute::Shader1D<View<const uint32_t>, View<const float>, View<const tavra::float3>, View<tavra::float3>>
        shader_vertex_normals;

    // 3-6. The uint buffer utilities (prp_buffer_utils.h). Clear, fill and
    // scan have no bound test: they are dispatched with exactly the element
    // count (views of a larger buffer are fine).
    // target[i] = 0.
    tavra::compute::Shader1D<View<uint32_t>> shader_clear_uint;
    // target[i] = value.
    tavra::compute::Shader1D<View<uint32_t>, uint32_t> shader_fill_uint;
    // destination[i] = source[i] for i < count; count must fit both.
    tavra::compute::Shader1D<View<const uint32_t>, View<uint32_t>, uint32_t> shader_copy_uint;
    // Exclusive prefix sums of counts within each block of 256, each block
    // shifted by the range it reserves with one atomic add of its total into
    // counter[slot]: (counts, offsets, counter, slot). Blocks take their
    // ranges in the order of their adds, not necessarily block order.
    tavra::compute::Shader1D<View<const uint32_t>, View<uint32_t>, View<uint32_t>, uint32_t>
        shader_block_exclusive_scan_uint;

    // 7-9. Scatter traversals of the VF, EE and FV ray requests into the raw
    // hit slots (prp_scatter_traversal.h).
    RecordShader<PrpTraversalKernelArguments> shader_vf_scatter_traversal;
    RecordShader<PrpEdgeTraversalKernelArguments> shader_ee_scatter_traversal;
    RecordShader<PrpTraversalKernelArguments> shader_fv_scatter_traversal;

    // 10. Kept hits into dense outputs through one slot counter
    // (prp_hit_compaction.h).
    RecordShader<PrpCompactValidHitsKernelArguments> shader_compact_valid_hits;
    // 11-12. Per-task summaries: reset of the first n (summaries, n), then
    // accumulation of the kept hits (prp_combo_summary.h).
    tavra::compute::Shader1D<View<PRPDeviceComboSummary>, uint32_t> shader_reset_combo_summary;
    RecordShader<PrpComboSummaryKernelArguments> shader_combo_summary;

    // 13. Count and scatter passes of the exact filter (prp_exact_filter.h).
    RecordShader<PrpExactFilterKernelArguments> shader_indexed_exact_filter;

    // 14-16. Union-find over the compact hits (prp_union_find.h): parent[i] = i
    // for i < count; (parent, converged, count) points every hit at its root
    // unless converged; (changed, converged), one thread, turns an iteration
    // without change into converged and clears changed.
    tavra::compute::Shader1D<View<uint32_t>, uint32_t> shader_cc_parent_init;
    tavra::compute::Shader1D<View<uint32_t>, View<const uint32_t>, uint32_t> shader_cc_parent_pass;
    tavra::compute::Shader1D<View<uint32_t>, View<uint32_t>> shader_cc_convergence_check;

    // 17-26. Component records and the choice of one component per task
    // (prp_component_roots.h, prp_component_selection.h), in their order of use.
    RecordShader<PrpRootStatsResetArguments> shader_root_stats_reset;
    RecordShader<PrpTaskSelectionResetKernelArguments> shader_task_selection_reset;
    RecordShader<PrpRootStatsKernelArguments> shader_root_stats;
    RecordShader<PrpRootDenseIdArguments> shader_root_dense_id;
    RecordShader<PrpCoverageMaskKernelArguments> shader_coverage_mask;
    RecordShader<PrpRootCoverageCountArguments> shader_root_coverage_count;
    RecordShader<PrpRootCanonicalKeyArguments> shader_root_canonical_key;
    RecordShader<PrpComponentSelectionKernelArguments> shader_component_selection;
    RecordShader<PrpTaskComponentStatsKernelArguments> shader_task_component_stats;
    RecordShader<PrpFlagSelectedHitsArguments> shader_flag_selected_hits;

    // 27-29. Keyed CSR rows of the touched slots (prp_keyed_csr.h), each over
    // n threads: (slot counts, touched rows, touched counts, touched count, n);
    // (slot prefix, touched rows, touched prefix, touched count, n); (fill
    // counts, touched rows, touched count, n).
    tavra::compute::Shader1D<View<const uint32_t>, View<const uint32_t>, View<uint32_t>, View<const uint32_t>, uint32_t>
        shader_keyed_csr_gather_touched_counts;
    tavra::compute::Shader1D<View<uint32_t>, View<const uint32_t>, View<const uint32_t>, View<const uint32_t>, uint32_t>
        shader_keyed_csr_scatter_touched_prefix;
    tavra::compute::Shader1D<View<uint32_t>, View<const uint32_t>, View<const uint32_t>, uint32_t>
        shader_keyed_csr_clear_touched_fill_counts;
    // 30-31. Keyed CSR count and fill over the hits (prp_keyed_csr.h).
    RecordShader<PrpKeyedCsrCountKernelArguments> shader_keyed_csr_count;
    RecordShader<PrpKeyedCsrFillKernelArguments> shader_keyed_csr_fill;
    // 32-33. The direct and the solid-interior unions of one union-find
    // iteration (prp_hit_unions.h).
    RecordShader<PrpDirectUnionKernelArguments> shader_direct_union;
    RecordShader<PrpAdjacencyUnionKernelArguments> shader_adjacency_union;

    // 34-35. The boxes of each task's ray targets (prp_task_ray_boxes.h): the
    // first count boxes set empty (boxes, count), then the reduction over the
    // three row tables, one thread per prp_task_box_group row entries. Run
    // before the traversals, which clip their rays to these boxes.
    tavra::compute::Shader1D<View<PrpNodeBox>, uint32_t> shader_reset_task_ray_boxes;
    RecordShader<PrpTaskRayBoxKernelArguments> shader_task_ray_boxes;

    bool compiled = false;

    // Builds every family and sets compiled; does nothing while compiled is
    // set, whatever the mesh record.
    void compile(AsyncCompiler& compiler, MeshData<tavra::compute::Buffer>* mesh);
    // Back to the state before compile: every member empty (its kernel
    // released), compiled false. Harmless when already empty.
    void reset();

    // The family builders, in the order compile() runs them; members are
    // filled in the order 0-2; 3-6; 10-12; 32, 33, 30, 31; 14-26; 27-29; 13,
    // 7, 8, 9; 34-35.
    void compile_normals(AsyncCompiler& compiler);
    void compile_buffer_utils(AsyncCompiler& compiler);
    void compile_hit_compaction(AsyncCompiler& compiler);
    // The mesh record is taken for the builders' interface only: no kernel
    // captures a buffer, the mesh buffers are dispatch arguments.
    void compile_product_adjacency_and_union_find(AsyncCompiler& compiler, MeshData<tavra::compute::Buffer>* mesh);
    void compile_cluster_culling(AsyncCompiler& compiler);
    void compile_batch_keyed_csr(AsyncCompiler& compiler);
    void compile_exact_filter_and_raycast(AsyncCompiler& compiler);
    void compile_task_ray_boxes(AsyncCompiler& compiler);
};

}  // namespace qlt

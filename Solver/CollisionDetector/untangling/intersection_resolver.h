#pragma once
// Intersection detection and untangling of one solver. The resolver reaches the
// solver's records through non-owning pointers that the facade sets before
// compile(); the records never move, so the pointers stay valid for the
// solver's life. It owns its kernels.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/untangling/icm/icm_untangling.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_curves.h"
#include "Solver/CollisionDetector/untangling/intersections/intersection_detection.h"
#include "Solver/CollisionDetector/untangling/intersection_filters.h"
#include "Solver/CollisionDetector/broad_phase/lbvh_data.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pass.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_buffers.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "tavra/compute.h"

namespace qlt {

// Checks the ids of host pair i against the mesh; fatal when one is outside.
void validate_ef_pair(uint32_t i, const CollisionData<std::vector>& collision, const MeshData<std::vector>& mesh);

class IntersectionResolver final : public ContactPassUntangling {
public:
    template <typename T>
    using Buffer = tavra::compute::Buffer<T>;
    template <typename T>
    using BufferView = tavra::compute::BufferView<T>;

    // The device PRP kernels, built at the end of compile() and released by
    // the facade's device clean-up.
    DevicePRPPrecomputeShaders device_prp_shaders;
    // The device PRP pass's own buffers, grown by its passes (never shrunk)
    // and released with the kernels.
    PrpDeviceBuffers<tavra::compute::Buffer> device_prp_buffers;

    // Set by the solver facade before compile(), device record first in each
    // pair; not owned.
    CollisionData<Buffer>* collision_data = nullptr;
    CollisionData<std::vector>* host_collision_data = nullptr;
    UntanglingData<Buffer>* untangling_data = nullptr;
    UntanglingData<std::vector>* host_untangling_data = nullptr;
    MeshData<Buffer>* mesh_data = nullptr;
    MeshData<std::vector>* host_mesh_data = nullptr;
    SimulationData<Buffer>* sim_data = nullptr;
    SimulationData<std::vector>* host_sim_data = nullptr;
    LbvhData<Buffer>* lbvh_data_face = nullptr;
    LbvhData<Buffer>* lbvh_data_edge = nullptr;

    // Writes 0 into every element of a uint buffer; dispatched with exactly the
    // buffer's element count.
    tavra::compute::Shader1D<tavra::compute::BufferView<uint32_t>> clear_uint_buffer_shader;
    // One thread per broad-phase EF candidate.
    tavra::compute::Shader1D<BufferView<const uint32_t>, intersection::EfAppendTarget, BufferView<const tavra::float3>,
                             BufferView<const tavra::uint2>, BufferView<const tavra::uint3>,
                             BufferView<const VertexProperty>, BufferView<const float>>
        segment_triangle_shader;
    // One thread per contact pair.
    tavra::compute::Shader1D<intersection::ProximityInputs, intersection::EfAppendTarget> proximity_shader;
    // The contact-pair filters, one thread per contact pair (the first three)
    // or per broad-phase candidate (the last two, told their first index).
    tavra::compute::Shader1D<BufferView<const CollisionPair::CollisionPairTemplate>, BufferView<const tavra::float3>,
                             BufferView<const float>, BufferView<uint32_t>>
        pair_penetration_flag_shader;
    tavra::compute::Shader1D<BufferView<CollisionPair::CollisionPairTemplate>, BufferView<const uint32_t>>
        pair_vertex_flag_shader;
    // ICM only, one thread per EF pair.
    tavra::compute::Shader1D<BufferView<const CollisionPair::EfPair>, BufferView<uint32_t>> ef_pair_vertex_flag_shader;
    tavra::compute::Shader1D<BufferView<CollisionPair::CollisionPairTemplate>, BufferView<const tavra::uint2>,
                             intersection::RegionLists>
        pair_region_filter_shader;
    tavra::compute::Shader1D<BufferView<uint32_t>, BufferView<const uint32_t>, intersection::RegionLists,
                             BufferView<const tavra::uint3>, intersection::CandidateGeometry, uint32_t>
        filter_vf_broad_phase_shader;
    tavra::compute::Shader1D<BufferView<uint32_t>, BufferView<const uint32_t>, intersection::RegionLists,
                             BufferView<const tavra::uint2>, intersection::CandidateGeometry, uint32_t>
        filter_ee_broad_phase_shader;
    // One thread per EF pair: the off-diagonal untangling product.
    icm::SpmvShader icm_spmv_shader;
    // One thread per EF pair: the ICM terms of a Newton system on the device.
    icm::AssembleShader icm_assemble_shader;

    // Set by the stepper before each pass: the running step builds its Newton
    // system on the device, so the pass adds its diagonal and right-hand-side
    // terms there; otherwise into the host arrays.
    bool system_on_device = false;

    // Sizes vertex_locks to the host mesh's vertex count (new locks free) and
    // builds the resolver's kernels on the compiler's device, then the device
    // PRP kernels unless they are already built. Needs the host untangling
    // and host mesh pointers.
    void compile(AsyncCompiler& compiler);

    // Start of an untangling pass: the contour count goes to 0 and the
    // contours, their infos, the PRP response pairs and the three host region
    // lists are emptied. Nothing else of the record changes: the response
    // pairs' index records stay until the next PRP pass rebuilds them.
    void host_clear();
    // Sizes the untangling records, host and device, to their first
    // capacities over the host mesh, unless they already are. The first pass
    // that finds intersecting pairs calls it, so that a scene that never
    // intersects, or never untangles, holds none of them.
    void size_records(const tavra::compute::Device& device);

    // Builds the two detection kernels.
    void compile_detection(AsyncCompiler& compiler);
    // Appends the EF pairs of the current positions to the device EF list:
    // edges crossing faces, and, unless ignore_near_zero_dist_pairs is set,
    // contacts whose elements touch. Clears the per-vertex penetration flags
    // first. The EF counter (narrow-phase count 1) must be 0 on entry; it
    // counts past the capacity, which the caller compares afterwards. Reads
    // the host broad-phase counts.
    void ef_dcd_intersection_query(tavra::compute::Stream& stream, BufferView<const tavra::float3> positions,
                                   BufferView<const tavra::uint2> edges, BufferView<const tavra::uint3> faces,
                                   BufferView<const VertexProperty> vertex_properties,
                                   BufferView<const float> vertex_d_hat) override;
    intersection::EfAppendTarget ef_append_target() const;

    // Copies the n detected pairs and their keys into the host lists (sized
    // to the device capacity) and checks every id; an id outside the mesh is
    // fatal.
    void download_intersection_list(tavra::compute::Stream& stream);
    // Canonical order, adjacency, removal of isolated degenerate pairs,
    // loop-vertex pairs, points and curve lengths; writes the final list back
    // to the host and device records. May change n.
    void host_preprocess_ef_pairs(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // Boundary flags of the pairs, contour_count and one ContourInfo per
    // contour, and the type histogram in the log. Needs the contours of the
    // same pass.
    void host_identify_contour_type(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // The line drawing of the last pass (intersection_curves.h) from the host
    // untangling, collision and simulation records; changes nothing.
    void get_intersection_curves(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                                 std::vector<CurvePoint>& colors) const;
    // The host EF count, pairs and keys to the device, both lists grown
    // together to hold them.
    // Directions and stiffness of the host pairs, and their penalty terms in
    // the host right-hand side and diagonal blocks.
    void host_resolve_ICM(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // GIA, in this order: the region code of every host pair (needs the
    // contours and their classes), then the split mesh, the region sets and
    // the three host region lists, then the pairs' directions and stiffness
    // and their terms in the host right-hand side and diagonal blocks (the
    // pass calls this last one only with GIA_use_EF_response).
    void host_identify_region(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    void host_flood_filling(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    void host_resolve_GIA(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // The untangling share of y = H x, added last: with ICM, or with GIA when
    // it leaves its response in the pairs; nothing otherwise.
    void host_spmv(tavra::compute::Stream& stream, const std::vector<tavra::float3>& x, std::vector<tavra::float3>& y);
    void device_spmv(tavra::compute::Stream& stream, BufferView<const tavra::float3> x, BufferView<tavra::float3> y);

    void upload_ef_pairs(const tavra::compute::Device& device, tavra::compute::Stream& stream, std::string_view name);

    // Builds the six filter kernels and the untangling product kernel.
    void compile_resolve(AsyncCompiler& compiler);
    // After the untangling pass of an iteration: clears the contact terms of
    // the contact pairs closer than their offsets and of every pair sharing a
    // vertex with one (flagging those vertices; with ICM the vertices of every
    // EF pair are flagged too), then of the pairs on opposite sides of a
    // contour. The PRP response pairs at the tail of the list are
    // never touched. Nothing runs without EF pairs. Reads the host counts and
    // region lists; fatal when the response pairs outnumber the pairs.
    void filter_invalid_pairs(tavra::compute::Stream& stream);
    // Before the CCD queries of the line search, after the candidate counts
    // were downloaded: marks the VF and EE candidates touching a flagged
    // vertex or whose elements already touch at the step's start (bit 30), or
    // on opposite sides of a contour (bit 31). Nothing runs without EF pairs.
    void filter_broad_phase_pairs(tavra::compute::Stream& stream) override;

    // One host PRP pass (prp_host_pipeline.h), or with use_gpu_untangling one
    // device PRP pass (prp_device_pipeline.h), over the resolver's records;
    // with prp_debug its wall time [ms] goes to "untangling_total_time".
    void host_resolve_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    void device_resolve_PRP(const tavra::compute::Device& device, tavra::compute::Stream& stream);

    // One untangling pass of a Newton iteration, after the contact-list
    // update whose counts are on the host: statistics, the EF pairs to the
    // host, preprocessing, the method the settings select (PRP when none is
    // chosen, on the device with use_gpu_untangling), then the region lists,
    // the pairs and their count back to the device. Nothing is transferred
    // when detection found no pair. Throws std::runtime_error on bad settings.
    void host_resolve(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // Stores *count under "intersection_resolver_input_ef_pair_count" while
    // prp_debug or collect_iteration_debug is set.
    void record_input_ef_pair_count(const uint32_t* count);

private:
    // Runs a PRP pass and records its wall time with prp_debug.
    static void timed_PRP_pass(const std::function<void()>& pass);
    // The GIA method of a pass, from the contours on.
    void host_resolve_GIA_pass(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // Region lists to the device, each grown to hold its host list.
    void upload_region_lists(const tavra::compute::Device& device, tavra::compute::Stream& stream);
};

}  // namespace qlt

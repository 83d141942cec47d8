#pragma once
// The solver facade: the one object that owns the registered objects, the host
// and device form of every record, the stage objects, the energy terms, the
// animation targets, a CPU scheduler, the compute device and a share of the
// process-wide SceneParams. It orders and validates the objects, builds and
// mirrors the records, compiles the stages, turns animation targets into
// velocities around each step, answers index queries and reads and writes the
// result, state and contour files.
//
// Index spaces: objects by registration id (scripts) or sorted index (records);
// vertices, faces and edges by global id, each object owning a contiguous
// range (prefix_num_* of the mesh record); DOFs as in simulation_data.h. The
// frame state (sa_q_frame, sa_q_v_frame, sa_x_frame, sa_v_frame) is what the
// getters and files see; its body translations are about each body's vertex
// centroid, while the state file and the body targets hold them about the
// mesh origin (affine_body_frame.h).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/broad_phase/lbvh.h"
#include "Solver/CollisionDetector/broad_phase/lbvh_data.h"
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/SimulationSolver/compute_device.h"
#include "scene/animation.h"
#include "scene/world_data.h"
#include "tavra/compute.h"
#include "tavra/fiber/parallel.h"

namespace qlt {

// Sentinel of every failed index query.
inline constexpr uint32_t invalid_query_index = 0xFFFFFFFFu;

class SolverInterface {
public:
    template <typename T>
    using Buffer = tavra::compute::Buffer<T>;
    using Position = std::array<float, 3>;
    using Triangle = std::array<uint32_t, 3>;
    using Edge = std::array<uint32_t, 2>;

    // The records, each empty until init_data sizes it.
    struct SolverData {
        MeshData<std::vector> host_mesh_data;
        MeshData<Buffer> mesh_data;
        SimulationData<std::vector> host_sim_data;
        SimulationData<Buffer> sim_data;
        LbvhData<Buffer> lbvh_data_face;
        LbvhData<Buffer> lbvh_data_edge;
        CollisionData<std::vector> host_collision_data;
        CollisionData<Buffer> collision_data;
        UntanglingData<std::vector> host_untangling_data;
        UntanglingData<Buffer> untangling_data;
    };

    // The stage objects, without records or kernels until compile.
    struct SolverHelper {
        LBVH lbvh_face;
        LBVH lbvh_edge;
        NarrowPhasesDetector narrow_phase_detector;
        ConjugateGradientSolver pcg_solver;
        IntersectionResolver intersection_resolver;
    };

    // How the stages and the stepper reach the records and stage objects of
    // this solver; every entry points into this object, so it never changes.
    struct DataPointers {
        MeshData<std::vector>* host_mesh_data = nullptr;
        MeshData<Buffer>* mesh_data = nullptr;
        SimulationData<std::vector>* host_sim_data = nullptr;
        SimulationData<Buffer>* sim_data = nullptr;
        LbvhData<Buffer>* lbvh_data_face = nullptr;
        LbvhData<Buffer>* lbvh_data_edge = nullptr;
        CollisionData<std::vector>* host_collision_data = nullptr;
        CollisionData<Buffer>* collision_data = nullptr;
        UntanglingData<std::vector>* host_untangling_data = nullptr;
        UntanglingData<Buffer>* untangling_data = nullptr;
        LBVH* lbvh_face = nullptr;
        LBVH* lbvh_edge = nullptr;
        NarrowPhasesDetector* narrow_phase_detector = nullptr;
        ConjugateGradientSolver* pcg_solver = nullptr;
        IntersectionResolver* intersection_resolver = nullptr;
    };

    // Adopts the live SceneParams, or publishes fresh defaults when there is none.
    SolverInterface();
    ~SolverInterface();
    SolverInterface(const SolverInterface&) = delete;
    SolverInterface& operator=(const SolverInterface&) = delete;

    void set_data_pointer(SolverData& data, SolverHelper& helper);

    // --- Objects and records ---
    // Sorts the registered objects by (rigid last, material type,
    // registration id), numbers them, fills in type-dependent material
    // fields and checks them. Throws for an empty scene and for objects a
    // script made invalid.
    void init_world_data();
    // Builds every record from the registered objects on device, queuing all
    // uploads on stream, then the animation targets. Starts from empty
    // records, so a second call rebuilds the scene from scratch; until compile
    // has run again the solver is not initialised.
    void init_data(tavra::compute::Device& device, tavra::compute::Stream& stream);

    // --- Device (owned or borrowed) ---
    void create_device(std::string_view binary_path, std::string_view backend_name);
    // Borrows a device and stream another solver of this process created; the
    // addresses are looked up, never dereferenced, and the borrower shares
    // their ownership.
    void set_device_from_pointers(uint64_t device_ptr, uint64_t stream_ptr);
    uint64_t get_device_ptr() const;
    uint64_t get_stream_ptr() const;
    // Gives the device up. A solver built on it releases its kernels, energies
    // and records first and is no longer initialised; init_solver must run
    // again on the next device.
    void cleanup_device();
    bool is_device_initialized() const { return compute.device != nullptr; }
    // The active device and stream; throw when none is set.
    tavra::compute::Device& device() const;
    tavra::compute::Stream& stream() const;

    // --- Stages ---
    // Creates the energies and builds every stage's kernels on the records of
    // the last init_data; the solver is initialised afterwards.
    void compile(AsyncCompiler& compiler);
    void compile_compute_energy(AsyncCompiler& compiler);
    bool is_initialized() const { return solver_initialized; }
    // Throws "Solver not initialized. Call init_solver() first." unless initialised.
    void require_initialized() const;

    // Energies of the device positions (sa_q, sa_x) by term name, inserted into
    // energies; waits for the stream.
    void device_compute_elastic_energy(tavra::compute::Stream& stream, std::map<std::string, double>& energies);

    // --- Animation targets and step hooks ---
    void init_animation();
    void update_per_vertex_animation(uint32_t registration_id, uint32_t local_vid, const Position& target);
    void update_per_body_animation(uint32_t registration_id, const Position& target_translation,
                                   const Position& target_rotation);
    // Targets of every pin with a default animation, taken at the end time
    // of the next step; called by the script before each step it wants them in.
    void update_default_animations();
    // The frame state becomes the step-start state, then targets become the
    // pinned DOFs' start-of-step velocities (reached in one step) in the
    // step's copy; the frame state itself is not written.
    void physics_step_prev_operation();
    // The end-of-step state becomes the frame state; current_frame + 1.
    void physics_step_post_operation();
    // The initial state becomes the frame state; current_frame is kept.
    void restart_system();

    // --- Script input checks (solver_input_checks.cpp) ---
    // One NaN or inf written into the frame state or a target reaches every
    // Newton system of the next step, which cannot recover from it; these
    // refuse such input at the call, before anything is written, naming the
    // object and the vertex or body. The registration id must be valid.
    // rows[i] is the `what` ("position", "target") of local vertex first_vid + i.
    void require_finite_vertex_rows(uint32_t registration_id, uint32_t first_vid, std::span<const Position> rows,
                                    std::string_view what) const;
    // `what` is "target translation" or "target rotation".
    void require_finite_body_value(uint32_t registration_id, const Position& value, std::string_view what) const;
    // Refuses a frame state that holds a free vertex deeper below the ground
    // (floor plus its contact offset) than the gap at which the log barrier's
    // derivatives are taken: the barrier holds a vertex above the ground but
    // cannot lift one out of it, so the step would keep it there without a
    // word. Called by both steps before anything moves; pinned vertices and
    // the quadratic penalty (finite and lifting below the ground) are exempt.
    void require_free_vertices_above_ground() const;
    // "vertex 3 of object 'cloth' (registration id 0)"; "DOF 2 of body 'box'
    // (registration id 1)" for the four DOFs of an affine body (0 its
    // translation, 1 to 3 its columns).
    std::string describe_global_vertex(uint32_t global_vid) const;
    std::string describe_dof(uint32_t dof) const;

    // --- Index queries (invalid_query_index and a warning on a miss) ---
    uint32_t query_local_vid_from_global_vid(uint32_t global_vid) const;
    uint32_t query_sorted_index_from_registration_id(uint32_t registration_id) const;
    uint32_t query_registration_id_from_sorted_index(uint32_t sorted_index) const;
    uint32_t query_registration_id_from_global_vid(uint32_t global_vid) const;
    uint32_t query_global_vid_from_registration_id_and_local_vid(uint32_t registration_id, uint32_t local_vid) const;
    std::vector<uint32_t> query_vert_adj_edges(uint32_t global_vid) const;

    // --- Results, one list per object at the index of its registration id ---
    void get_curr_vertices_to_host(std::vector<std::vector<Position>>& out) const;
    void get_rest_vertices_to_host(std::vector<std::vector<Position>>& out) const;
    void get_triangles_to_host(std::vector<std::vector<Triangle>>& out) const;
    void get_edges_to_host(std::vector<std::vector<Edge>>& out) const;
    void get_object_sim_result_by_registration_id(uint32_t registration_id, std::vector<Position>& vertices,
                                                  std::vector<Triangle>& faces) const;
    // Frame-state vertex positions of one object; soft vertices move their
    // DOFs too, affine-body DOFs are left alone.
    void set_object_sim_result_by_registration_id(uint32_t registration_id, const std::vector<Position>& positions);
    // Curves of the last untangling pass for a viewer: vertices, edges into
    // them and one colour per edge (intersection_curves.h).
    void get_visualize_curves(std::vector<CurvePoint>& vertices, std::vector<CurveEdge>& edges,
                              std::vector<CurvePoint>& colors) const;

    // --- Files ---
    void save_mesh_to_obj(std::string_view path) const;
    void load_state_from_obj_file(std::string_view path);
    void save_current_frame_state_file(std::string_view path) const;
    void load_state_from_state_file(std::string_view path);
    std::vector<std::string> export_contour_submeshes(std::string_view output_dir, uint32_t contour_idx,
                                                      uint32_t ring_count) const;

    // Declared first so that it is destroyed last: every buffer and kernel
    // below is released while its device still exists.
    ComputeDeviceHandles compute;
    bool device_owned = false;
    std::shared_ptr<SceneParams> scene_params;
    // Bound to the calling thread for the length of the set-up and of each step.
    tavra::fiber::Scheduler scheduler;

    // Registration order until init_world_data sorts it; then position = sorted index.
    std::vector<Initializer::WorldData> world_data;
    SolverData solver_data;
    SolverHelper solver_helper;

    std::unordered_map<uint32_t, uint32_t> vertex_animation_index;  // global vertex id -> per_vertex_animations entry
    std::unordered_map<uint32_t, uint32_t> body_animation_index;    // sorted index -> per_body_animations entry
    std::vector<Animation::PerVertexAnimation> per_vertex_animations;  // vid = global vertex id = its DOF
    std::vector<Animation::PerBodyAnimation> per_body_animations;      // body_id = the body's first DOF
    // Kept between frames so that playing the default animations allocates nothing.
    std::vector<Animation::PerVertexAnimation> default_animation_targets;  // vid = mesh-local vertex id
    // Cleared when a script sets the frame state (positions, a state file, a
    // restart): the slips the contacts carry belong to the state before, so
    // the next step starts every contact afresh, from the slips the state file
    // carried where it carried them. Until then, saving the state writes the
    // loaded slips.
    bool carried_slips_valid = true;
    struct CarriedContacts {
        std::vector<tavra::float3> ground_slips;  // per vertex; empty: none
        std::vector<friction_anchor::CarriedSlip> pair_slips;
    };
    std::optional<CarriedContacts> loaded_contacts;
    void drop_carried_slips() {
        carried_slips_valid = false;
        loaded_contacts.reset();
    }

    DataPointers data;

    // Writes 0.0 at every dispatched index of a float buffer.
    tavra::compute::Shader1D<tavra::compute::BufferView<float>> reset_float_buffer_shader;
    std::unique_ptr<SoftInertiaEnergy> soft_inertia_energy;
    std::unique_ptr<AbdInertiaEnergy> abd_inertia_energy;
    std::unique_ptr<GroundCollisionEnergy> ground_collision_energy;
    std::unique_ptr<SpringEnergy> spring_energy;
    std::unique_ptr<StretchFaceEnergy> stretch_face_energy;
    std::unique_ptr<BendingEnergy> bending_energy;
    std::unique_ptr<AbdOrthoEnergy> abd_ortho_energy;

private:
    // Kernels, energies, stage objects, records and animation targets back to
    // their constructed state (the device is kept); not initialised after.
    void release_solver_state();
    // The sorted index of a registration id; throws "Invalid registration_id {}.
    // Out of range." for an id the records do not hold.
    uint32_t checked_sorted_index(uint32_t registration_id) const;

    bool solver_initialized = false;
};

// First capacities of the collision buffers that grow with the contacts, on the
// device (S = V + E): candidate and pair lists, adjacency, triplets, each its
// worst case for the scene's size up to 16 Ki entries; logs the byte total.
void allocate_collision_buffers(CollisionData<tavra::compute::Buffer>& record, const tavra::compute::Device& device,
                                uint32_t num_verts, uint32_t num_edges, bool alloc_pair_lists,
                                bool alloc_contact_triplets);

// Creates the missing parent folders of a file path. A bare file name needs
// none; a folder that cannot be created is reported on standard error, and the
// open that follows fails with its own message.
void check_directory_exists(std::string_view path);

// Refuses a path that holds a NUL character: the file system would stop the
// name there and read or write another file than the one named.
void require_path_without_nul(std::string_view path);

}  // namespace qlt

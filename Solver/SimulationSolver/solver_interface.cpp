/*
 * Manages the solver's lifetime: it takes or creates a compute device, links the records and
 * stages to each other, compiles the kernels and tears everything down again. The records and
 * stages live inside the solver, and a table of plain pointers gives the methods access to them. A
 * device must be present and the records filled before compile, which raises solver_initialized as
 * its last act. Release runs the other way, dropping the flag first, then the energies and stages,
 * then the records, with the device going last.
 */
#include "Solver/SimulationSolver/solver_interface.h"

#include <exception>
#include <string>

#include "Solver/Core/errors.h"

namespace qlt {

namespace {
constexpr const char* device_missing_message =
    "Device not initialized. Call create_device() or set_device_from_pointers() first.";
}  // namespace

SolverInterface::SolverInterface() {
    scene_params = get_scene_params_ptr();
    // Parameters already registered are adopted rather than replaced, so solvers that find the
    // same object share it and a change made through one is seen by the others.
    if (!scene_params) {
        scene_params = std::make_shared<SceneParams>();
        set_scene_params_ptr(scene_params);
    }
    // The records never move, so the block can be filled now; init_data
    // writes the same addresses again.
    set_data_pointer(solver_data, solver_helper);
}

// Members go in reverse declaration order: energies, kernels, stages and
// records before the scheduler, the parameters and, last, the device.
SolverInterface::~SolverInterface() = default;

// Stores addresses only and owns nothing, so both arguments must outlive their use through data.
void SolverInterface::set_data_pointer(SolverData& d, SolverHelper& helper) {
    data.host_mesh_data = &d.host_mesh_data;
    data.mesh_data = &d.mesh_data;
    data.host_sim_data = &d.host_sim_data;
    data.sim_data = &d.sim_data;
    data.lbvh_data_face = &d.lbvh_data_face;
    data.lbvh_data_edge = &d.lbvh_data_edge;
    data.host_collision_data = &d.host_collision_data;
    data.collision_data = &d.collision_data;
    data.host_untangling_data = &d.host_untangling_data;
    data.untangling_data = &d.untangling_data;
    data.lbvh_face = &helper.lbvh_face;
    data.lbvh_edge = &helper.lbvh_edge;
    data.narrow_phase_detector = &helper.narrow_phase_detector;
    data.pcg_solver = &helper.pcg_solver;
    data.intersection_resolver = &helper.intersection_resolver;
}

// Takes the solver back to its state before initialisation but keeps the device. The flag falls
// first, so require_initialized refuses from then on, and the energies go before the buffers whose
// views they were built with.
void SolverInterface::release_solver_state() {
    solver_initialized = false;
    loaded_contacts.reset();
    abd_ortho_energy.reset();
    bending_energy.reset();
    stretch_face_energy.reset();
    spring_energy.reset();
    ground_collision_energy.reset();
    abd_inertia_energy.reset();
    soft_inertia_energy.reset();
    reset_float_buffer_shader = {};
    per_body_animations.clear();
    per_vertex_animations.clear();
    body_animation_index.clear();
    vertex_animation_index.clear();
    // Assigned in place, so the addresses held in data stay valid. The stages go before the
    // records they point to, and the links compile gave them are lost, so compile has to run again
    // before the next use.
    solver_helper = SolverHelper{};
    solver_data = SolverData{};
}

// ---------------------------------------------------------------- device

void SolverInterface::create_device(std::string_view binary_path, std::string_view backend_name) {
    if (is_device_initialized())
        throw_error("Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set "
                    "external device and stream.");
    tavra::log_level_info();
    tavra::log_info("Creating tavra compute context/device/stream...");
    // An empty name selects the "cuda" backend.
    const std::string backend = backend_name.empty() ? std::string{"cuda"} : std::string{backend_name};
    tavra::compute::Context context{std::string{binary_path}};
    const std::vector<std::string> names = context.backend_device_names(backend);
    if (names.empty()) {
        tavra::log_warning("No hardware device found for backend '{}'.", backend);
        throw_error("No hardware device found for backend: {}", backend);
    }
    for (size_t i = 0; i < names.size(); ++i) tavra::log_info("Device {}: {}", i, names[i]);
    try {
        // The context is moved away here, so the device names had to be read before. If creation
        // throws, compute and device_owned keep their values and the solver still has no device.
        compute = create_compute_device(std::move(context), backend);
    } catch (const std::exception& e) {
        throw_error("Failed to create tavra device: {}", e.what());
    }
    device_owned = true;
}

// Takes the addresses as plain integers, the form in which get_device_ptr and get_stream_ptr give
// them out. Those return 0 when there is no device, which is refused here.
void SolverInterface::set_device_from_pointers(uint64_t device_ptr, uint64_t stream_ptr) {
    if (device_ptr == 0 || stream_ptr == 0) throw_error("device_ptr and stream_ptr must be non-null.");
    if (is_device_initialized()) throw_error("Device already initialized. Call cleanup_device() first.");
    compute = find_compute_device(device_ptr, stream_ptr);
    device_owned = false;
}

uint64_t SolverInterface::get_device_ptr() const { return reinterpret_cast<uint64_t>(compute.device.get()); }
uint64_t SolverInterface::get_stream_ptr() const { return reinterpret_cast<uint64_t>(compute.stream.get()); }

// Both ways of getting a device refuse while one is present, so this call has to come before
// switching to another.
void SolverInterface::cleanup_device() {
    // Kernels and buffers made on this device go before it; a solver never
    // stays initialised on a device it gave up.
    solver_helper.intersection_resolver.device_prp_shaders.reset();
    solver_helper.intersection_resolver.device_prp_buffers = {};
    release_solver_state();
    compute = {};
    device_owned = false;
}

tavra::compute::Device& SolverInterface::device() const {
    if (!is_device_initialized()) throw_error("{}", device_missing_message);
    return *compute.device;
}

tavra::compute::Stream& SolverInterface::stream() const {
    if (!is_device_initialized()) throw_error("{}", device_missing_message);
    return *compute.stream;
}

void SolverInterface::require_initialized() const {
    // Tested before the device, so a solver lacking both reports the missing init_solver() call.
    if (!solver_initialized) throw_error("Solver not initialized. Call init_solver() first.");
    if (!is_device_initialized()) throw_error("{}", device_missing_message);
}

// ---------------------------------------------------------------- stages

void SolverInterface::compile(AsyncCompiler& compiler) {
    if (solver_data.host_mesh_data.num_meshes == 0) fatal("SolverInterface::compile before init_data built the records");
    tavra::log_info("JIT Compiling Energy Kernels...");
    compile_compute_energy(compiler);

    tavra::log_info("JIT Compiling LBVH construction kernels...");
    // Each stage gets its record pointers before its own compile. They must be set on every
    // compile, because release_solver_state replaces the stages with fresh ones.
    data.lbvh_face->lbvh_data = data.lbvh_data_face;
    data.lbvh_edge->lbvh_data = data.lbvh_data_edge;
    data.lbvh_face->compile(compiler);
    data.lbvh_edge->compile(compiler);

    tavra::log_info("JIT Compiling Narrow Phase Detector...");
    NarrowPhasesDetector& detector = *data.narrow_phase_detector;
    detector.collision_data = data.collision_data;
    detector.host_collision_data = data.host_collision_data;
    detector.vertex_objects = data.mesh_data->sa_vert_mesh_id;
    detector.compile(compiler);
    {
        // The self-test runs on a stream of its own, independent of the solver's.
        tavra::compute::Stream test_stream = compiler.device.create_stream(1);
        detector.unit_test(device(), test_stream);
    }

    tavra::log_info("JIT Compiling Solver...");
    ConjugateGradientSolver& pcg = *data.pcg_solver;
    pcg.host_mesh_data = data.host_mesh_data;
    pcg.device_mesh_data = data.mesh_data;
    pcg.host_sim_data = data.host_sim_data;
    pcg.device_sim_data = data.sim_data;
    pcg.compile(compiler);

    tavra::log_info("JIT Compiling Intersection Resolver...");
    IntersectionResolver& resolver = *data.intersection_resolver;
    resolver.collision_data = data.collision_data;
    resolver.host_collision_data = data.host_collision_data;
    resolver.untangling_data = data.untangling_data;
    resolver.host_untangling_data = data.host_untangling_data;
    resolver.mesh_data = data.mesh_data;
    resolver.host_mesh_data = data.host_mesh_data;
    resolver.sim_data = data.sim_data;
    resolver.host_sim_data = data.host_sim_data;
    resolver.lbvh_data_face = data.lbvh_data_face;
    resolver.lbvh_data_edge = data.lbvh_data_edge;
    resolver.compile(compiler);

    // Set last: if a stage throws on a new or released solver, the flag stays false and
    // require_initialized keeps callers away from a half-built one.
    solver_initialized = true;
}

namespace {
// Installs a new energy in its member, then destroys the one it replaces, then
// compiles the new one.
template <typename E>
void install_energy(std::unique_ptr<E>& member, std::unique_ptr<E> energy, AsyncCompiler& compiler) {
    // The new energy was already constructed by the caller, so both exist for a moment, but the
    // old one is gone before the new one compiles. If compile throws, the member holds the new
    // energy without its kernels.
    std::unique_ptr<E> previous = std::exchange(member, std::move(energy));
    previous.reset();
    member->compile(compiler);
}
}  // namespace

// The energies are built with views of the current device buffers, so this must run after the
// buffers are allocated and again whenever they are replaced. They share sa_energy, from which
// device_compute_elastic_energy reads one slot per term.
void SolverInterface::compile_compute_energy(AsyncCompiler& compiler) {
    // A copy, so the kernel name set here does not carry over to kernels compiled later with
    // compiler.option.
    tavra::compute::ShaderOption option = compiler.option;
    option.name = "reset_float_buffer";
    reset_float_buffer_shader = compiler.device.compile(
        tavra::compute::Kernel1D{[](uint32_t i, tavra::compute::BufferView<float> buffer) { buffer[i] = 0.0f; }},
        option);

    const SimulationData<Buffer>& sim = *data.sim_data;
    const MeshData<Buffer>& mesh = *data.mesh_data;
    install_energy(soft_inertia_energy,
                   std::make_unique<SoftInertiaEnergy>(sim.sa_q_tilde.view(), sim.sa_dof_is_fixed.view(),
                                                       sim.sa_energy.view()),
                   compiler);
    // The views are matched by position and several share an element type, so a swapped pair may
    // compile without complaint.
    install_energy(ground_collision_energy,
                   std::make_unique<GroundCollisionEnergy>(
                       mesh.sa_vert_area.view(), mesh.sa_is_fixed.view(), sim.sa_vert_contact_offset.view(),
                       sim.sa_vert_d_hat.view(), sim.sa_vert_friction_mu.view(), sim.sa_x_step_start.view(),
                       sim.sa_ground_slip.view(), sim.sa_x.view(), sim.sa_vert_template.view(), sim.sa_vert_to_dof.view(), sim.sa_energy.view()),
                   compiler);
    // The springs, faces and bending edges get only the energy buffer here; their elements and
    // positions are passed with each evaluation.
    install_energy(spring_energy, std::make_unique<SpringEnergy>(sim.sa_energy.view()), compiler);
    install_energy(stretch_face_energy, std::make_unique<StretchFaceEnergy>(sim.sa_energy.view()), compiler);
    install_energy(bending_energy, std::make_unique<BendingEnergy>(sim.sa_energy.view()), compiler);
    install_energy(abd_inertia_energy,
                   std::make_unique<AbdInertiaEnergy>(sim.sa_q_tilde.view(), sim.sa_dof_is_fixed.view(),
                                                      sim.sa_energy.view()),
                   compiler);
    install_energy(abd_ortho_energy, std::make_unique<AbdOrthoEnergy>(sim.sa_energy.view(), sim.sa_q.view()),
                   compiler);
}

}  // namespace qlt

#pragma once
// The Newton time stepper: the solver facade plus the stepper's own kernels.
// One call of physics_step_GPU or physics_step_CPU advances one frame by one
// implicit step of length implicit_dt / num_substep: predict the inertial
// target, then Newton iterations (reset the system, evaluate and assemble
// every energy, refresh the contacts, solve, gate oversized directions, line
// search bounded by CCD), then the velocity update and the hand-over of the
// end state to the facade.
//
// Index spaces: per DOF (sa_q, sa_q_v, sa_dq, sa_cgB, ...) and per vertex
// (sa_x, sa_dx, sa_v, ...) as in simulation_data.h; a move always writes both
// from their iteration-start copies, so the two never drift apart.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/contact_pass.h"
#include "Solver/CollisionDetector/narrow_phase/object_residual.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationSolver/newton_arithmetic.h"
#include "Solver/SimulationSolver/solver_interface.h"

namespace qlt {

// Wall time of the stages of the steps run since the last reset [s], and the
// work they did; read by the step benchmark.
struct NewtonStageTimes {
    double set_up = 0.0;             // transfers, mapping, prediction, hierarchy build
    double energies_assembly = 0.0;  // system reset, energy evaluation and assembly
    double contact = 0.0;            // proximity pass and contact assembly
    double linear_solve = 0.0;       // PCG and the delta gate
    double line_search = 0.0;        // CCD bound, energy trials, moves
    double total = 0.0;
    uint32_t frames = 0, newton_iterations = 0, pcg_iterations = 0;
    // Solves that met non-positive curvature: their system was not positive
    // definite, which the energies and contacts never make on their own.
    uint32_t pcg_breakdowns = 0;
    // Relative residual of the last frame's first solve, the one that carries
    // the frame's motion; the later ones solve for what the step left.
    float first_solve_residual = 0.0f;
};

class NewtonSolver : public SolverInterface {
public:
    template <typename T>
    using View = tavra::compute::BufferView<T>;
    template <typename T>
    using CView = tavra::compute::BufferView<const T>;
    template <typename... A>
    using Shader = tavra::compute::Shader1D<A...>;
    template <template <template <typename...> typename> typename Record>
    using RecordViews = energy_detail::RecordViews<Record>;
    using float3 = tavra::float3;
    using float3x3 = tavra::float3x3;
    using Stream = tavra::compute::Stream;
    using Device = tavra::compute::Device;

    // --- Kernel set, filled by compile(); the slot number is the position ---
    Shader<View<float>, float> fn_fill_float;                  // 0: b[i] = v
    Shader<View<float>, float> fn_scale_toi;                   // 1: b[i] *= s unless b[i] == 1
    Shader<View<float3>> fn_reset_float3;                      // 2
    Shader<View<float3x3>> fn_reset_float3x3;                  // 3
    Shader<> fn_reset_offdiag_triplets;                        // 4: values zero, slot headers kept
    Shader<float, float3, bool, bool> fn_predict_position;     // 5: h, gravity, quasi-static, static
    Shader<float, bool, float> fn_update_velocity;             // 6: h, fix_scene, damping_rate
    Shader<float, bool, bool> fn_ground_toi;                   // 7: floor_y, use_floor, use_global_ccd
    // Slots 8 to 15 are reserved and never filled; they hold no member.
    // 16 to 21: the assembly of each element kind, one thread per row DOF from the first row given.
    Shader<RecordViews<Constitutions::StretchSpring>, uint32_t> fn_assemble_stretch_spring;        // 16
    Shader<RecordViews<Constitutions::StretchFace>, uint32_t> fn_assemble_stretch_face;            // 17
    Shader<RecordViews<Constitutions::BendingEdge>, uint32_t> fn_assemble_bending_edge;            // 18
    Shader<RecordViews<Constitutions::SoftInertia>, uint32_t> fn_assemble_soft_inertia;            // 19
    Shader<RecordViews<Constitutions::AbdInertia>, uint32_t> fn_assemble_abd_inertia;              // 20
    Shader<RecordViews<Constitutions::AbdOrthogonality>, uint32_t> fn_assemble_abd_orthogonality;  // 21
    Shader<CView<float3>, View<float3>> fn_spmv_diag;          // 22: y = diag x
    // Slots 23 and 24 (row-wise and warp-level products) are never dispatched
    // and are not built.
    Shader<CView<MatrixTriplet3x3>, CView<float3>, View<float3>> fn_spmv_offdiag_triplet;  // 25
    Shader<View<float3>, CView<float3>, CView<float3>, float> fn_step_from_scalar;        // 26
    Shader<CView<float3>, View<float3>> fn_apply_q_to_x;       // 27: DOF vector -> vertex vector
    Shader<View<float3>, CView<float3>, CView<float3>, CView<float>, CView<VertexToDofMap>>
        fn_step_vertex_from_array;                             // 28
    Shader<View<float3>, CView<float3>, CView<float3>, CView<float>, CView<DofProperty>>
        fn_step_dof_from_array;                                // 29

    NewtonStageTimes stage_times;

    // The narrow phase's contact margins, built from the per-vertex d_hat and
    // offsets when the kernels are compiled.
    BroadPhaseMargins contact_margins;

    // --- Compilation (after SolverInterface::compile) ---
    void compile(AsyncCompiler& compiler);
    void compile_advancing(AsyncCompiler& compiler, const tavra::compute::ShaderOption& option);
    void compile_assembly(AsyncCompiler& compiler, const tavra::compute::ShaderOption& option);
    void compile_evaluate(AsyncCompiler& compiler, const tavra::compute::ShaderOption& option);

    // --- Time steps ---
    // Throws for settings that make no sense before anything moves,
    // untangling settings included, and for a free vertex below the ground.
    void validate_step_settings() const;
    // A step whose arithmetic meets a value out of range (NonFiniteValueError)
    // is undone: the frame state and current_frame are written only at its
    // end, so they stay as they were, and a runtime_error names the step and
    // the object and vertex where the value was found.
    void physics_step_GPU();
    void physics_step_CPU();

    // --- Prediction, velocity update, DOF-to-vertex mapping ---
    void device_apply_q_to_x(Stream& stream, const tavra::compute::Buffer<float3>& dof_values,
                             tavra::compute::Buffer<float3>& vertex_values);
    void host_apply_q_to_x(const std::vector<float3>& dof_values, std::vector<float3>& vertex_values);
    void host_predict_position();
    // The largest move of a DOF from its step start to its inertial target,
    // on the host copies.
    float largest_inertial_move() const;
    void host_update_velocity();

    // --- Newton system ---
    void host_reset_cgB_cgX_diagA();
    void host_reset_off_diag();
    void device_reset_system(Stream& stream);
    // Device evaluation and assembly of the six element kinds (ground term
    // inside the two inertia blocks); kinds without elements are skipped.
    void device_evaluate_and_assemble(Stream& stream, float h);
    void host_material_energy_assembly();
    void device_SpMV(Stream& stream, const tavra::compute::Buffer<float3>& x, tavra::compute::Buffer<float3>& y);
    void host_SpMV(Stream& stream, const std::vector<float3>& x, std::vector<float3>& y);

    // --- Linear solve and delta gate ---
    // Device solve into sa_cgX, then sa_dq and sa_dx on both sides.
    void device_linear_solve(Stream& stream, std::optional<float> lambda);
    // Host solve into sa_cgX, then sa_dq and sa_dx on both sides.
    void host_linear_solve(Stream& stream, std::optional<float> lambda);
    // Solves, then re-solves once regularised when the direction is more than
    // newton_delta_gate_ratio times the reference: the larger of the frame's
    // first direction and its largest move to the inertial target. first_norm
    // < 0 means no solve yet in this step.
    void solve_with_delta_gate(Stream& stream, bool on_device, float& first_norm);
    // After a solve that broke down on non-positive curvature: re-solves with
    // lambda = pcg_lm_escalation_factor, tenfold more each time, at most
    // pcg_breakdown_retries times (when pcg_lm_adaptive is set); a direction
    // no solve got through for is replaced by no step.
    template <typename Solve>
    void recover_from_breakdown(Stream& stream, const Solve& solve);

    // --- Contacts ---
    void device_construct_lbvh(Stream& stream);
    void device_reset_contact_list(Stream& stream);
    void device_update_contact_list(Device& device, Stream& stream);
    void device_assemble_contacts(Stream& stream);
    // The untangling pass after the contact-list update, when self-collision
    // and untangling are on; its diagonal and right-hand-side terms go into
    // the device system or the host one.
    void resolve_intersections(Device& device, Stream& stream, bool system_on_device);
    // The CPU step's contact assembly: host material system up, contacts on
    // the host (consistent_solve) or on the device, both sides equal after.
    void host_assemble_contacts(Device& device, Stream& stream);
    // After the frame's last iteration: the friction pairs and the ground
    // contacts that stuck carry their slip into the next frame (none with
    // fix_scene, which puts the frame back at its start). The pairs are
    // recorded on the device positions, the ground on the step's own side.
    void carry_friction_anchors(Device& device, Stream& stream, bool on_device);
    // At the step start, after a script set the frame state: no contact
    // carries a slip into this step but those a loaded state file carried.
    void forget_carried_slips(Stream& stream);

    // --- Line search and moves ---
    void line_search(Device& device, Stream& stream, bool& converged, bool& stop);
    // Whether the untangling pass found intersections in this iteration's
    // contact pass: such an iteration ends the frame once nonlinear_iter_count
    // iterations ran, whatever the stopping test would say.
    bool untangling_at_work() const;
    // After the line search moved the iterate: whether the energies that are
    // far from quadratic over a step still follow the linearisation the step
    // was taken on, so that a full or small step may end the frame. No free
    // affine body turned by more than body_turn_tolerance, and no object's
    // contacts (ground, pairs, and swept candidates the step never saw) leave
    // a net force or torque that would move it by a hundredth of the step
    // length (object_residual).
    bool step_model_holds(Device& device, Stream& stream);
    // The CCD bound of the move from sa_x_iter_start to sa_x on the device:
    // the smallest time of impact (the first entry when `global`, else one
    // entry per DOF). `sweep` runs the swept broad phase of that move;
    // without it the candidates of the last sweep are bounded again, which
    // holds for a move whose every vertex stays on its segment of the swept one.
    float ccd_bound(Device& device, Stream& stream, bool global, bool sweep = true);
    void device_ccd_line_search(Device& device, Stream& stream, bool global, bool sweep);
    double line_search_energy(Stream& stream, float alpha);
    void device_compute_contact_energy(Stream& stream, std::map<std::string, double>& energies);
    void device_interpulate_dx_dq_from_scalar(Stream& stream, float alpha);
    void host_interpulate_dx_dq_from_scalar(float alpha);
    void device_interpulate_dx_dq_from_array(Stream& stream, const tavra::compute::Buffer<float>& alpha);
    void host_interpulate_dx_dq_from_array(const std::vector<float>& alpha);

    // --- Diagnostics (no step calls them) ---
    // Eigen CG on the host system; logs the residual and the solution size.
    void host_solve_eigen(Stream& stream);
    // Smallest distance between surface primitives of the device positions
    // that do not share a vertex; fatal when it is below the contact offsets.
    void device_post_dist_check(Stream& stream);

private:
    // The two steps' bodies; the public calls undo a step that throws
    // NonFiniteValueError and report it as the named step's error.
    void device_step();
    void host_step();
    void run_undoable_step(const char* name, void (NewtonSolver::*step)());

    ContactSceneViews contact_scene(CView<float3> positions) const;
    // Moves both sides by the step that the line search accepted: the per-DOF
    // times of impact when use_array, else the scalar.
    void apply_step(Stream& stream, float alpha, bool use_array);
    void device_apply_step(Stream& stream, float alpha, bool use_array);
    void check_dirichlet(uint32_t iter);
    // The step a global CCD bound cut short, bent: see newton_line_search.cpp.
    // Leaves the device iterate at it and its per-DOF fractions in
    // bent_fractions_ (both sides); returns its energy and its smallest fraction.
    double bent_step_energy(Device& device, Stream& stream, float& smallest);
    tavra::compute::Buffer<float> bent_fractions_;
    std::vector<float> host_bent_fractions_;

    // Host scratch of the line search and the row locks' byte view.
    std::vector<float> dirichlet_partials_;
    // The frame's largest move of a DOF to its inertial target, the delta
    // gate's floor.
    float inertial_move_ = 0.0f;
    // Per object: the scale of its unbalanced force and torque, the fixed
    // point sums of both (object_residual), and the mass, radius and centre
    // the scale is made of (zero mass for an object that cannot move). The
    // scales are stale at each frame's start, as the centres move.
    tavra::compute::Buffer<object_residual::ObjectScale> object_scales_;
    tavra::compute::Buffer<uint64_t> object_sums_;
    std::vector<object_residual::ObjectScale> host_object_scales_;
    std::vector<uint64_t> host_object_sums_;
    std::vector<float> object_mass_, object_radius_;
    std::vector<float3> object_centres_;
    std::vector<double> object_centre_sums_;
    bool object_scales_stale_ = true;
    void prepare_object_residual(Device& device, Stream& stream);
    // Whether every ground slip is zero on both sides, so that a scene without
    // a floor does not clear them again every frame.
    bool ground_slips_zero_ = true;
    // Set by a line search whose CCD swept the step from the iteration's
    // start and left every vertex on its segment; the next proximity pass of
    // the frame then takes its candidates from that sweep.
    bool swept_candidates_hold_ = false;
    void clear_ground_slips(Stream& stream);
};

// Largest Euclidean length of the elements of v; -1e9 when v is empty.
float host_dq_inf_norm(const std::vector<tavra::float3>& v);

}  // namespace qlt

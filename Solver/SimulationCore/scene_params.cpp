#include "Solver/SimulationCore/scene_params.h"

#include <cmath>
#include <string_view>

#include "Solver/Core/errors.h"

namespace qlt {

namespace {
// Constant-initialised, so it is usable from any static initialiser; a weak
// reference, so the record dies with its last solver.
std::weak_ptr<SceneParams> live_scene_params;
}  // namespace

void set_scene_params_ptr(const std::shared_ptr<SceneParams>& p) { live_scene_params = p; }

std::shared_ptr<SceneParams> get_scene_params_ptr() { return live_scene_params.lock(); }

SceneParams* get_scene_params() {
    // The strong reference only proves liveness; the owners keep the record.
    SceneParams* params = live_scene_params.lock().get();
    if (params == nullptr) {
        throw_error("SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.");
    }
    return params;
}

UntanglingMethod SceneParams::validate_untangling_configuration() const {
    if (!use_untangling) return UntanglingMethod::none;
    if (use_untangling_ICM || use_untangling_GIA) {
        if (use_untangling_PRP || (use_untangling_ICM && use_untangling_GIA)) {
            throw_error(
                "Invalid untangling configuration: multiple methods enabled (PRP={}, ICM={}, GIA={}). Only one method "
                "may be enabled at a time.",
                use_untangling_PRP, use_untangling_ICM, use_untangling_GIA);
        }
        if (use_gpu_untangling) {
            throw_error("Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM={}, GIA={}).",
                        use_untangling_ICM, use_untangling_GIA);
        }
        return use_untangling_ICM ? UntanglingMethod::ICM : UntanglingMethod::GIA;
    }
    // PRP, chosen or by default, on either pipeline: only now its tuning matters.
    if (PRP_use_deformed_boundary_distance_for_intrinsic_candidates && !PRP_use_intrinsic_contour_side_candidates) {
        throw_error("Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.");
    }
    if (!std::isfinite(PRP_intrinsic_tau) || PRP_intrinsic_tau < 0.0f || PRP_intrinsic_tau > 1.0f) {
        throw_error("PRP_intrinsic_tau must be finite and lie in [0, 1], got {}.", PRP_intrinsic_tau);
    }
    // A non-finite weight fails every candidate's test: nothing untangles.
    if (PRP_use_blended_intrinsic_coordinates && !std::isfinite(PRP_intrinsic_blend_weight))
        throw_error("Invalid PRP_intrinsic_blend_weight {}: the blend weight must be finite.",
                    PRP_intrinsic_blend_weight);
    if (PRP_cpu_contour_batch_size == 0) throw_error("PRP_cpu_contour_batch_size must be positive.");
    // Response index records keep the contour index in 23 bits.
    if (untangling_process_contours_count > (1u << 23)) {
        throw_error("untangling_process_contours_count must not exceed 8388608 (23-bit contour indices), got {}.",
                    untangling_process_contours_count);
    }
    // Every response pair's target enters the Newton system (its stiffness
    // is checked with the other stiffnesses at step entry).
    if (!std::isfinite(untangling_response_depth) || untangling_response_depth < 0.0f) {
        throw_error("Invalid untangling_response_depth {}: the value must be non-negative and finite.",
                    untangling_response_depth);
    }
    return UntanglingMethod::PRP;
}

void SceneParams::validate_step_configuration() const {
    if (!(std::isfinite(implicit_dt) && implicit_dt > 0.0f))
        throw_error("Invalid implicit_dt {}: the time step must be positive and finite.", implicit_dt);
    if (num_substep == 0) throw_error("Invalid num_substep 0: a frame needs at least one substep.");
    // A solve without iterations leaves every Newton step zero: nothing moves.
    if (pcg_iter_count == 0) throw_error("Invalid pcg_iter_count 0: the linear solve needs at least one iteration.");
    if (nonlinear_iter_count > uint32_t(INT32_MAX))
        throw_error("Invalid nonlinear_iter_count {}: the iteration count must not be negative.",
                    int32_t(nonlinear_iter_count));
    if (!(std::isfinite(damping_rate) && damping_rate >= 0.0f))
        throw_error("Invalid damping_rate {}: damping must be non-negative and finite.", damping_rate);
    if (pcg_lm_adaptive && !(std::isfinite(pcg_lm_escalation_factor) && pcg_lm_escalation_factor >= 0.0f))
        throw_error("Invalid pcg_lm_escalation_factor {}: the regularisation factor must be non-negative and finite.",
                    pcg_lm_escalation_factor);
    // Values every step feeds into the force and contact terms: a non-finite
    // one would reach the linear solve as NaN and stop the process there.
    const auto require_non_negative = [](std::string_view name, float value) {
        if (!(std::isfinite(value) && value >= 0.0f))
            throw_error("Invalid {} {}: the value must be non-negative and finite.", name, value);
    };
    // Without stiffness the floor and the contacts hold nothing up.
    if (!(std::isfinite(stiffness_collision) && stiffness_collision > 0.0f))
        throw_error("Invalid stiffness_collision {}: the value must be positive and finite.", stiffness_collision);
    require_non_negative("stiffness_bending_ui", stiffness_bending_ui);
    require_non_negative("stiffness_dirichlet", stiffness_dirichlet);
    require_non_negative("stiffness_untangling", stiffness_untangling);
    require_non_negative("d_hat", d_hat);
    const auto require_finite = [](std::string_view name, const auto& v) {
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)))
            throw_error("Invalid {} ({}, {}, {}): every component must be finite.", name, v.x, v.y, v.z);
    };
    require_finite("gravity", gravity);
    if (use_floor) require_finite("floor", floor);
    validate_untangling_configuration();
}

void SceneParams::update_dt(float x) {
    dt = x;
    inv_dt = 1.0f / x;
    inv_dt_squared = inv_dt * inv_dt;
}

float SceneParams::get_substep_dt() const { return implicit_dt / static_cast<float>(num_substep); }

float SceneParams::get_bending_stiffness_scaling() const { return stiffness_bending_ui; }

}  // namespace qlt

#include "Solver/SimulationCore/scene_params.h"

#include <cmath>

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

void SceneParams::update_dt(float x) {
    dt = x;
    inv_dt = 1.0f / x;
    inv_dt_squared = inv_dt * inv_dt;
}

float SceneParams::get_substep_dt() const { return implicit_dt / static_cast<float>(num_substep); }

float SceneParams::get_bending_stiffness_scaling() const { return stiffness_bending_ui; }

}  // namespace qlt

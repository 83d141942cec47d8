#pragma once
// The process-wide simulation settings. One live record per process, owned by
// the solvers and published through a weak reference, so that every stage reads
// the settings at the point of use instead of having them passed down.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavra/core/vector.h"

namespace qlt {

// How the inertia term enters in quasi-static mode. Kernels receive it as an
// unsigned integer, hence the fixed 32-bit representation.
enum class QuasiStaticInertiaMode : uint32_t {
    Off = 0,
    HessianOnly = 1,
    Full = 2,
};

// The settings in declaration order, as FIELD(type, name, default) under the
// access a script gets: RW read-write, RO read-only, HIDDEN not exposed.
// Bindings expand the list to register one property per field under the
// field's own name; the record below expands it into its members.
// Units: lengths [m], times [s].
// clang-format off
#define QLT_SCENE_PARAMS_FIELDS(RW, RO, HIDDEN)                                                            \
    /* untangling diagnostics; each PRP pass clears prp_debug_info at its start when set */                \
    RW(bool, prp_debug, false)                                                                             \
    HIDDEN(PRPDebugInfo, prp_debug_info, {})                                                               \
    /* written by the time step: true when the device step ran, false for the CPU step */                  \
    RW(bool, use_gpu, true)                                                                                \
    /* the velocity update keeps every DOF at its start-of-step position */                                \
    RW(bool, fix_scene, false)                                                                             \
    RW(bool, use_energy_linesearch, false)                                                                 \
    /* the line search bounds the step by the CCD time of impact */                                        \
    RW(bool, use_ccd_linesearch, true)                                                                     \
    /* one global time of impact; when false, per-vertex bounds */                                         \
    RW(bool, use_global_ccd, true)                                                                         \
    RW(bool, use_quasi_static_mode, false)                                                                 \
    RW(bool, use_static_mode, false)                                                                       \
    RW(QuasiStaticInertiaMode, qs_inertia_mode, QuasiStaticInertiaMode::HessianOnly)                       \
    RW(bool, print_system_energy, false)                                                                   \
    RW(bool, print_pcg_info, true)                                                                         \
    RW(bool, print_collision_info, true)                                                                   \
    RW(bool, use_floor, true)                                                                              \
    RW(bool, use_self_collision, true)                                                                     \
    RW(bool, ignore_near_zero_dist_pairs, true)                                                            \
    /* intersection detection and untangling; the method switches follow */                                \
    RW(bool, use_untangling, false)                                                                        \
    /* PRP runs its device pipeline instead of the host pipeline */                                        \
    RW(bool, use_gpu_untangling, false)                                                                    \
    RW(bool, use_untangling_ICM, false)                                                                    \
    RW(bool, use_untangling_GIA, false)                                                                    \
    /* with none of the three set, untangling runs PRP; the switch itself stays unset */                   \
    RW(bool, use_untangling_PRP, false)                                                                    \
    RW(bool, accumulate_ICM_correction, true)                                                              \
    RW(bool, GIA_use_EF_response, true)                                                                    \
    RW(uint32_t, PRP_direction_optimization_iterations, 0u)                                                \
    /* target separation of PRP response pairs [m] */                                                      \
    RW(float, untangling_response_depth, 0.003f)                                                           \
    /* contours beyond this count wait for a later pass */                                                 \
    RW(uint32_t, untangling_process_contours_count, 256u)                                                  \
    /* contours per batch of the host PRP evaluation; must be positive */                                  \
    RW(uint32_t, PRP_cpu_contour_batch_size, 32u)                                                          \
    RW(bool, PRP_use_intrinsic_contour_side_candidates, true)                                              \
    /* threshold of the intrinsic side test, in [0, 1] */                                                  \
    RW(float, PRP_intrinsic_tau, 0.25f)                                                                    \
    RW(bool, PRP_use_blended_intrinsic_coordinates, false)                                                 \
    RW(float, PRP_intrinsic_blend_weight, 0.5f)                                                            \
    RW(bool, PRP_use_rest_geodesic_distance_for_intrinsic_candidates, true)                                \
    /* requires PRP_use_intrinsic_contour_side_candidates */                                               \
    RW(bool, PRP_use_deformed_boundary_distance_for_intrinsic_candidates, true)                            \
    RW(bool, PRP_solid_interior_adjacency, true)                                                           \
    RW(bool, PRP_solid_interior_adjacency_all_meshes, false)                                               \
    RW(float, PRP_solid_interior_adjacency_normal_eps, 1e-4f)                                              \
    /* [m] */                                                                                              \
    RW(float, PRP_solid_interior_adjacency_dist_eps, 1e-5f)                                                \
    /* re-solve a Newton step much larger than the frame's first one, regularised */                       \
    RW(bool, pcg_lm_adaptive, true)                                                                        \
    RW(float, pcg_lm_escalation_factor, 0.1f)                                                              \
    /* a device step request runs the deterministic CPU step instead */                                    \
    RW(bool, consistent_solve, false)                                                                      \
    RW(bool, output_per_frame, false)                                                                      \
    RW(bool, output_per_iteration, false)                                                                  \
    RW(uint32_t, scene_id, 0u)                                                                             \
    RW(uint32_t, load_state_frame, 0u)                                                                     \
    /* substeps per frame; the substep length is implicit_dt / num_substep */                              \
    RO(uint32_t, num_substep, 1u)                                                                          \
    /* Newton iterations per step */                                                                       \
    RW(uint32_t, nonlinear_iter_count, 1u)                                                                 \
    /* iteration limit of the linear solver */                                                             \
    RW(uint32_t, pcg_iter_count, 100u)                                                                     \
    /* frames completed; the facade adds one after every step */                                           \
    RW(uint32_t, current_frame, 0u)                                                                        \
    /* running Newton iteration, written by the time step */                                               \
    RO(uint32_t, current_nonlinear_iter, 0u)                                                               \
    /* iterations of the last linear solve, written by the linear solver */                                \
    RO(uint32_t, current_pcg_it, 0u)                                                                       \
    RO(uint32_t, current_substep, 0u)                                                                      \
    /* stages write their statistics into prp_debug_info */                                                \
    RW(bool, collect_iteration_debug, true)                                                                \
    RW(uint32_t, collision_detection_frequece, 1u)                                                         \
    /* form of the ground and surface contact energies */                                                  \
    RW(uint32_t, contact_energy_type, 1u)                                                                  \
    /* time step of a frame [s] */                                                                         \
    RW(float, implicit_dt, 1.0f / 60.0f)                                                                   \
    RW(float, explicit_dt, 1e-4f)                                                                          \
    /* dt, inv_dt and inv_dt_squared start as update_dt(1/60) leaves them, in single precision */          \
    RO(float, dt, 1.0f / 60.0f)                                                                            \
    HIDDEN(float, inv_dt, 1.0f / (1.0f / 60.0f))                                                           \
    HIDDEN(float, inv_dt_squared, (1.0f / (1.0f / 60.0f)) * (1.0f / (1.0f / 60.0f)))                       \
    /* scaling of the bending stiffness */                                                                 \
    RW(float, stiffness_bending_ui, 1.0f)                                                                  \
    /* contact barrier stiffness */                                                                        \
    RW(float, stiffness_collision, 1e8f)                                                                   \
    /* stiffness of untangling response pairs */                                                           \
    RW(float, stiffness_untangling, 1e8f)                                                                  \
    RW(float, stiffness_dirichlet, 1e9f)                                                                   \
    /* the updated velocity is multiplied by exp(-damping_rate * substep length) [1/s] */                  \
    RW(float, damping_rate, 2.0f)                                                                          \
    /* contact distance [m] */                                                                             \
    RW(float, d_hat, 0.001f)                                                                               \
    /* gravitational acceleration [m/s^2] */                                                               \
    RW(tavra::float3, gravity, tavra::float3(0.0f, -9.8f, 0.0f))                                           \
    /* a point of the ground plane; its y is the floor height [m] */                                       \
    RW(tavra::float3, floor, tavra::float3(0.0f, 0.0f, 0.0f))
// clang-format on

enum class UntanglingMethod : uint32_t { none, PRP, ICM, GIA };

struct SceneParams {
    // Statistics the stages collect while debugging; writers insert missing
    // keys with a zero value. Also used alone as per-contour scratch that is
    // merged into the live maps later.
    struct PRPDebugInfo {
        // Lets writers look keys up by string_view without building a string.
        struct KeyHash {
            using is_transparent = void;
            size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
        };
        template <typename V>
        using Map = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

        Map<bool> bool_stats;
        Map<uint32_t> uint_stats;
        Map<float> float_stats;
    };

#define QLT_SCENE_PARAMS_DECLARE(type, name, init) type name = init;
    QLT_SCENE_PARAMS_FIELDS(QLT_SCENE_PARAMS_DECLARE, QLT_SCENE_PARAMS_DECLARE, QLT_SCENE_PARAMS_DECLARE)
#undef QLT_SCENE_PARAMS_DECLARE

    // The untangling method a pass runs: none while use_untangling is off,
    // else the one switched on, PRP when none is. Throws std::runtime_error on
    // a bad combination, and on bad PRP tuning when PRP is the method. Never
    // writes the record: it is shared by every solver of the process, so a
    // default chosen here must not look like a script's choice later.
    UntanglingMethod validate_untangling_configuration() const;
    // Throws std::runtime_error, naming the field and its value, for the
    // settings no step can run with (the untangling ones included); checked
    // when a solver initialises and at every step.
    void validate_step_configuration() const;

    // Sets dt, inv_dt and inv_dt_squared in single precision; implicit_dt is
    // left alone.
    void update_dt(float x);
    float get_substep_dt() const;
    float get_bending_stiffness_scaling() const;
};

// Makes the process-wide weak reference refer to p; it never keeps p alive.
void set_scene_params_ptr(const std::shared_ptr<SceneParams>& p);
// The live record, or empty when none was published or its last owner is gone.
std::shared_ptr<SceneParams> get_scene_params_ptr();
// The live record; throws std::runtime_error when there is none. The pointer
// stays valid while some owner (a solver) holds the record.
SceneParams* get_scene_params();

}  // namespace qlt

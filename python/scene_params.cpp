// SceneParams: a view of the live process-wide record; Python gets it only by
// reference from a solver. Properties come from the record's own field list,
// so none can be missed, and register in the order scripts list them.
#include <array>
#include <string_view>
#include <type_traits>

#include "Solver/SimulationCore/scene_params.h"
#include "bindings.h"
#include "tavra/core/vector.h"

namespace qlt::python {
namespace {

using Class = py::class_<SceneParams>;

// One exposed field: its Python name and the function that adds it to the class. A plain function
// pointer is enough because the lambdas in the table capture nothing, and it lets the table be
// constexpr.
struct Property {
    std::string_view name;
    void (*define)(Class&);
};

// Registers one writable field. The choice between a view and the plain read-write property is
// made at compile time from the field's type.
template <typename T>
void define_rw(Class& c, const char* name, T SceneParams::*member) {
    if constexpr (std::is_enum_v<T>) {
        // The binding library hands enums out as copies; this one is a view
        // of the member, like the Float3 members, so it shows later writes.
        c.def_property(
            name,
            [member](py::object self) {
                // self arrives as a Python object, not as SceneParams&, because the cast below
                // needs it as the parent: reference_internal keeps it alive for as long as the
                // enum view exists.
                T& value = self.cast<SceneParams&>().*member;
                return py::reinterpret_steal<py::object>(py::detail::type_caster_base<T>::cast(
                    &value, py::return_value_policy::reference_internal, self));
            },
            [member](SceneParams& s, T value) { s.*member = value; });
    } else {
        c.def_readwrite(name, member);
    }
}

// Each macro turns one line of the field list into a table entry with its trailing comma. A hidden
// field expands to nothing, so it gets no property and must not appear in registration_order.
#define QLT_PY_RW(type, name, init) {#name, [](Class& c) { define_rw(c, #name, &SceneParams::name); }},
#define QLT_PY_RO(type, name, init) {#name, [](Class& c) { c.def_readonly(#name, &SceneParams::name); }},
#define QLT_PY_HIDDEN(type, name, init)
constexpr Property properties[] = {QLT_SCENE_PARAMS_FIELDS(QLT_PY_RW, QLT_PY_RO, QLT_PY_HIDDEN)};
#undef QLT_PY_RW
#undef QLT_PY_RO
#undef QLT_PY_HIDDEN

// The size is fixed at 64. Dropping a name leaves an empty entry at the end that matches no
// property, and the check below then fails for the field that was dropped.
constexpr std::array<std::string_view, 64> registration_order{
    "use_gpu", "fix_scene", "use_energy_linesearch", "use_ccd_linesearch", "use_global_ccd",
    "use_quasi_static_mode", "use_static_mode", "qs_inertia_mode", "print_system_energy", "print_pcg_info",
    "print_collision_info", "use_floor", "use_self_collision", "output_per_frame", "output_per_iteration",
    "scene_id", "load_state_frame", "num_substep", "nonlinear_iter_count", "pcg_iter_count", "current_frame",
    "current_nonlinear_iter", "current_pcg_it", "current_substep", "collision_detection_frequece",
    "contact_energy_type", "implicit_dt", "explicit_dt", "dt", "floor", "gravity", "stiffness_bending_ui",
    "stiffness_collision", "stiffness_untangling", "stiffness_dirichlet", "damping_rate", "d_hat",
    "use_untangling", "use_untangling_ICM", "use_untangling_GIA", "use_untangling_PRP", "use_gpu_untangling",
    "PRP_use_intrinsic_contour_side_candidates", "PRP_use_rest_geodesic_distance_for_intrinsic_candidates",
    "PRP_intrinsic_tau", "PRP_use_blended_intrinsic_coordinates", "PRP_intrinsic_blend_weight",
    "PRP_use_deformed_boundary_distance_for_intrinsic_candidates", "PRP_direction_optimization_iterations",
    "accumulate_ICM_correction", "GIA_use_EF_response", "ignore_near_zero_dist_pairs",
    "PRP_cpu_contour_batch_size", "untangling_process_contours_count", "untangling_response_depth",
    "pcg_lm_adaptive", "pcg_lm_escalation_factor", "consistent_solve", "collect_iteration_debug", "prp_debug",
    "PRP_solid_interior_adjacency", "PRP_solid_interior_adjacency_all_meshes",
    "PRP_solid_interior_adjacency_normal_eps", "PRP_solid_interior_adjacency_dist_eps"};

// Equal sizes and one match per property together make the two lists a one-to-one match. A
// misspelt or repeated name uses up a slot, so some property is then seen zero times or twice.
constexpr bool order_covers_every_property() {
    if (std::size(properties) != registration_order.size()) return false;
    for (const Property& p : properties) {
        int seen = 0;
        for (std::string_view name : registration_order) seen += name == p.name;
        if (seen != 1) return false;
    }
    return true;
}
static_assert(order_covers_every_property(), "registration_order must name every exposed field exactly once");

}  // namespace

void define_scene_params(py::module_& m) {
    Class c(m, "SceneParams");
    c.def("update_dt", &SceneParams::update_dt);
    // The outer loop sets the order of registration. The static_assert guarantees one match per
    // name, so the inner loop defines each property once; the 64 by 64 comparisons run only when
    // the module registers.
    for (std::string_view name : registration_order)
        for (const Property& p : properties)
            if (p.name == name) p.define(c);
    c.def("get_substep_dt", &SceneParams::get_substep_dt);
    c.def("get_bending_stiffness_scaling", &SceneParams::get_bending_stiffness_scaling);
}

}  // namespace qlt::python

/*
 * Checks the solver's shared settings record: its defaults, which fields scripts may change, how
 * the current record is published, and the rules for combining untangling options. Defaults are
 * held in tables of member pointers and then matched against the field list macro, so a field
 * added without an expected default fails the test. The published record is process-wide and held
 * weakly, so the tests that need none to exist assert that first and depend on earlier owners
 * having been released. The remaining tests work on local records and touch no shared state.
 */
#include "Solver/SimulationCore/scene_params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlt {
namespace {

// The exact text get_scene_params throws when no record is alive.
constexpr const char* kNotInitialized =
    "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.";

// One expected default. The member pointer lets a single loop read many fields, and the name both
// labels a failure and marks the field as checked.
template <typename T>
struct Default {
    const char* name;
    T SceneParams::*field;
    T expected;
};

// Writes the name once and derives the text, the member pointer and the type from it. A field
// placed in a table of another type does not compile, because its Default<T> does not convert.
#define QLT_DEFAULT(name, value) Default<decltype(SceneParams::name)>{#name, &SceneParams::name, value}

// Written from the documented defaults, independently of the field list.
const Default<bool> kBoolDefaults[] = {
    QLT_DEFAULT(prp_debug, false),
    QLT_DEFAULT(use_gpu, true),
    QLT_DEFAULT(fix_scene, false),
    QLT_DEFAULT(use_energy_linesearch, false),
    QLT_DEFAULT(use_ccd_linesearch, true),
    QLT_DEFAULT(use_global_ccd, true),
    QLT_DEFAULT(use_quasi_static_mode, false),
    QLT_DEFAULT(use_static_mode, false),
    QLT_DEFAULT(print_system_energy, false),
    QLT_DEFAULT(print_pcg_info, true),
    QLT_DEFAULT(print_collision_info, true),
    QLT_DEFAULT(use_floor, true),
    QLT_DEFAULT(use_self_collision, true),
    QLT_DEFAULT(ignore_near_zero_dist_pairs, true),
    QLT_DEFAULT(use_untangling, false),
    QLT_DEFAULT(use_gpu_untangling, false),
    QLT_DEFAULT(use_untangling_ICM, false),
    QLT_DEFAULT(use_untangling_GIA, false),
    QLT_DEFAULT(use_untangling_PRP, false),
    QLT_DEFAULT(accumulate_ICM_correction, true),
    QLT_DEFAULT(GIA_use_EF_response, true),
    QLT_DEFAULT(PRP_use_intrinsic_contour_side_candidates, true),
    QLT_DEFAULT(PRP_use_blended_intrinsic_coordinates, false),
    QLT_DEFAULT(PRP_use_rest_geodesic_distance_for_intrinsic_candidates, true),
    QLT_DEFAULT(PRP_use_deformed_boundary_distance_for_intrinsic_candidates, true),
    QLT_DEFAULT(PRP_solid_interior_adjacency, true),
    QLT_DEFAULT(PRP_solid_interior_adjacency_all_meshes, false),
    QLT_DEFAULT(pcg_lm_adaptive, true),
    QLT_DEFAULT(consistent_solve, false),
    QLT_DEFAULT(output_per_frame, false),
    QLT_DEFAULT(output_per_iteration, false),
    QLT_DEFAULT(collect_iteration_debug, true),
};
const Default<uint32_t> kUintDefaults[] = {
    QLT_DEFAULT(PRP_direction_optimization_iterations, 0u),
    QLT_DEFAULT(untangling_process_contours_count, 256u),
    QLT_DEFAULT(PRP_cpu_contour_batch_size, 32u),
    QLT_DEFAULT(scene_id, 0u),
    QLT_DEFAULT(load_state_frame, 0u),
    QLT_DEFAULT(num_substep, 1u),
    QLT_DEFAULT(nonlinear_iter_count, 1u),
    QLT_DEFAULT(pcg_iter_count, 100u),
    QLT_DEFAULT(current_frame, 0u),
    QLT_DEFAULT(current_nonlinear_iter, 0u),
    QLT_DEFAULT(current_pcg_it, 0u),
    QLT_DEFAULT(current_substep, 0u),
    QLT_DEFAULT(collision_detection_frequece, 1u),
    QLT_DEFAULT(contact_energy_type, 1u),
};
// Compared bit for bit: dt, inv_dt and inv_dt_squared are the single-precision
// results of update_dt(1/60), not 60 and 3600.
const Default<float> kFloatDefaults[] = {
    QLT_DEFAULT(untangling_response_depth, 0.003f),
    QLT_DEFAULT(PRP_intrinsic_tau, 0.25f),
    QLT_DEFAULT(PRP_intrinsic_blend_weight, 0.5f),
    QLT_DEFAULT(PRP_solid_interior_adjacency_normal_eps, 1e-4f),
    QLT_DEFAULT(PRP_solid_interior_adjacency_dist_eps, 1e-5f),
    QLT_DEFAULT(pcg_lm_escalation_factor, 0.1f),
    QLT_DEFAULT(implicit_dt, 0.016666668f),
    QLT_DEFAULT(explicit_dt, 1e-4f),
    QLT_DEFAULT(dt, 0.016666668f),
    QLT_DEFAULT(inv_dt, 59.999996f),
    QLT_DEFAULT(inv_dt_squared, 3599.9995f),
    QLT_DEFAULT(stiffness_bending_ui, 1.0f),
    QLT_DEFAULT(stiffness_collision, 1e8f),
    QLT_DEFAULT(stiffness_untangling, 1e8f),
    QLT_DEFAULT(stiffness_dirichlet, 1e9f),
    QLT_DEFAULT(damping_rate, 2.0f),
    QLT_DEFAULT(d_hat, 0.001f),
};
#undef QLT_DEFAULT

TEST(SceneParams, DefaultsOfEveryField) {
    const SceneParams p;
    // Collects the name of each field whose default has been tested, for the comparison with the
    // field list at the end.
    std::set<std::string> checked;
    for (const auto& d : kBoolDefaults) {
        EXPECT_EQ(p.*d.field, d.expected) << d.name;
        checked.insert(d.name);
    }
    for (const auto& d : kUintDefaults) {
        EXPECT_EQ(p.*d.field, d.expected) << d.name;
        checked.insert(d.name);
    }
    for (const auto& d : kFloatDefaults) {
        // Comparing bits catches a difference of one rounding step and tells 0 from -0. On a
        // mismatch the values are printed as floats, which is easier to read than the two
        // integers.
        EXPECT_EQ(std::bit_cast<uint32_t>(p.*d.field), std::bit_cast<uint32_t>(d.expected))
            << d.name << ": " << p.*d.field << " != " << d.expected;
        checked.insert(d.name);
    }
    // Fields whose types fit none of the three tables are tested by hand, and each has to be added
    // to the checked set by hand as well.
    EXPECT_EQ(p.qs_inertia_mode, QuasiStaticInertiaMode::HessianOnly);
    // The number behind the name is fixed too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<uint32_t>(p.qs_inertia_mode), 1u);
    checked.insert("qs_inertia_mode");
    EXPECT_EQ(p.gravity.x, 0.0f);
    EXPECT_EQ(p.gravity.y, -9.8f);
    EXPECT_EQ(p.gravity.z, 0.0f);
    EXPECT_EQ(p.floor.x, 0.0f);
    EXPECT_EQ(p.floor.y, 0.0f);
    EXPECT_EQ(p.floor.z, 0.0f);
    checked.insert({"gravity", "floor"});
    EXPECT_TRUE(p.prp_debug_info.bool_stats.empty());
    EXPECT_TRUE(p.prp_debug_info.uint_stats.empty());
    EXPECT_TRUE(p.prp_debug_info.float_stats.empty());
    checked.insert("prp_debug_info");

    // Every field of the list has its default checked above.
    std::set<std::string> listed;
#define QLT_LISTED(type, name, init) listed.insert(#name);
    // The same macro is passed for all three access kinds, so hidden and read-only fields are
    // listed as well. Set equality works both ways: it reports a listed field with no expected
    // default and a checked name that is not listed.
    QLT_SCENE_PARAMS_FIELDS(QLT_LISTED, QLT_LISTED, QLT_LISTED)
#undef QLT_LISTED
    EXPECT_EQ(listed, checked);
}

TEST(SceneParams, FieldListAccess) {
    // Bindings expose RW fields read-write and RO fields read-only, and skip
    // HIDDEN ones; these sets decide what a script may change.
    std::vector<std::string> rw, ro, hidden;
#define QLT_RW(type, name, init) rw.push_back(#name);
#define QLT_RO(type, name, init) ro.push_back(#name);
#define QLT_HIDDEN(type, name, init) hidden.push_back(#name);
    // Each access kind gets its own macro, which sorts the names into three vectors in list order.
    // The comparisons below therefore depend on the order of the fields as well as on their
    // access.
    QLT_SCENE_PARAMS_FIELDS(QLT_RW, QLT_RO, QLT_HIDDEN)
#undef QLT_RW
#undef QLT_RO
#undef QLT_HIDDEN
    EXPECT_EQ(ro, (std::vector<std::string>{"num_substep", "current_nonlinear_iter", "current_pcg_it",
                                            "current_substep", "dt"}));
    EXPECT_EQ(hidden, (std::vector<std::string>{"prp_debug_info", "inv_dt", "inv_dt_squared"}));
    // With 5 read-only and 3 hidden fields, 59 are left for read-write. A new read-write field
    // changes this total, so it cannot become open to scripts unnoticed.
    EXPECT_EQ(rw.size() + ro.size() + hidden.size(), 67u);
}

TEST(SceneParams, NoRecordBeforeAnySolver) {
    // A record still owned elsewhere in the process would make the call below succeed, so the test
    // stops here in that case.
    ASSERT_EQ(get_scene_params_ptr(), nullptr);
    try {
        get_scene_params();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kNotInitialized);
    }
}

// Follows one published record through two owners, its release and its replacement. The order of
// the resets matters, since the record lives exactly as long as some shared pointer holds it.
TEST(SceneParams, WeakReferenceFollowsOwners) {
    ASSERT_EQ(get_scene_params_ptr(), nullptr);
    // What a solver constructor does: adopt the live record or publish a new one.
    auto adopt_or_create = [] {
        // Taking a shared pointer keeps an existing record alive while it is adopted; a null
        // result means that none is published or that its last owner is gone.
        std::shared_ptr<SceneParams> own = get_scene_params_ptr();
        if (!own) {
            own = std::make_shared<SceneParams>();
            // Publishing adds no owner, so the pointer returned from here is what keeps a new
            // record alive. A caller that dropped it would lose the record at once.
            set_scene_params_ptr(own);
        }
        return own;
    };

    auto first = adopt_or_create();
    EXPECT_EQ(first.use_count(), 1) << "the published reference must not own the record";
    EXPECT_EQ(get_scene_params(), first.get());
    EXPECT_EQ(first.use_count(), 1) << "get_scene_params must not keep a reference";

    auto second = adopt_or_create();
    EXPECT_EQ(second.get(), first.get());
    // Written through one owner and read back through the global access, which shows that both
    // reach the same record and not a copy.
    second->current_frame = 7;
    EXPECT_EQ(get_scene_params()->current_frame, 7u);

    first.reset();
    EXPECT_EQ(get_scene_params(), second.get()) << "alive while one owner remains";

    // With the last owner gone the weak reference expires by itself. The two accessors then behave
    // differently: the pointer version returns null and the other throws.
    second.reset();
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
    EXPECT_THROW(get_scene_params(), std::runtime_error);

    // A later solver starts from the defaults again, not from the old settings.
    auto third = adopt_or_create();
    EXPECT_EQ(get_scene_params(), third.get());
    EXPECT_EQ(third->current_frame, 0u);

    // Publishing another record replaces the reference.
    auto other = std::make_shared<SceneParams>();
    // The third record is still owned while this one takes its place. When the new record dies,
    // the lookup must give null and not fall back to the third.
    set_scene_params_ptr(other);
    EXPECT_EQ(get_scene_params(), other.get());
    other.reset();
    EXPECT_EQ(get_scene_params_ptr(), nullptr) << "the replaced record is not published again";
    third.reset();
}

// Checks that one call sets dt and both derived inverses together, so that they cannot disagree.
TEST(SceneParams, UpdateDt) {
    SceneParams p;
    p.update_dt(0.01f);
    EXPECT_EQ(p.dt, 0.01f);
    EXPECT_EQ(p.inv_dt, 100.0f);
    EXPECT_EQ(p.inv_dt_squared, 10000.0f);
    EXPECT_EQ(p.implicit_dt, 1.0f / 60.0f) << "update_dt must leave implicit_dt alone";

    // The defaults are exactly what update_dt(1/60) produces.
    const SceneParams defaults;
    // The same record held the values for 0.01 before, so all three have to be overwritten. The
    // float nearest to 1 / 60 is slightly too large, which is why its inverse is 59.999996 and not
    // 60.
    p.update_dt(1.0f / 60.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(p.dt), std::bit_cast<uint32_t>(defaults.dt));
    EXPECT_EQ(std::bit_cast<uint32_t>(p.inv_dt), std::bit_cast<uint32_t>(defaults.inv_dt));
    EXPECT_EQ(std::bit_cast<uint32_t>(p.inv_dt_squared), std::bit_cast<uint32_t>(defaults.inv_dt_squared));
}

// These values are computed on request: changing num_substep takes effect without another call.
// The step is taken from implicit_dt, as 0.02 / 4 = 0.005 shows, while dt still has its default of
// about 0.0167.
TEST(SceneParams, DerivedStepValues) {
    SceneParams p;
    p.implicit_dt = 0.02f;
    p.num_substep = 4;
    EXPECT_FLOAT_EQ(p.get_substep_dt(), 0.005f);
    p.num_substep = 3;
    // Exact equality requires the division to be done in single precision with the count converted
    // to float.
    EXPECT_EQ(p.get_substep_dt(), 0.02f / 3.0f);
    p.stiffness_bending_ui = 0.25f;
    EXPECT_EQ(p.get_bending_stiffness_scaling(), 0.25f);
}

// The member defaults describe untangling switched on with no method chosen and tuning values that
// pass, so a case names just what it changes. Designated initializers must follow the order of
// declaration, which new members have to respect.
struct UntanglingCase {
    const char* label;
    bool untangling = true;
    bool icm = false, gia = false, prp = false, gpu = false;
    float tau = 0.25f;
    bool deformed_boundary = true, intrinsic_side = true;
    const char* error = nullptr;  // exact message, or nullptr when the check passes
    UntanglingMethod method = UntanglingMethod::none;  // the method a passing check resolves
};
// The placeholders stand in the order PRP, ICM, GIA, which differs from the order of the flags in
// the cases.
const char* const kMultiple =
    "Invalid untangling configuration: multiple methods enabled (PRP={}, ICM={}, GIA={}). Only one method may be "
    "enabled at a time.";

// Fills the placeholders from left to right. A replaced one no longer matches, so each search
// finds the next: multiple(false, true, true) gives PRP=false, ICM=true, GIA=true.
std::string multiple(bool prp, bool icm, bool gia) {
    std::string s = kMultiple;
    for (bool v : {prp, icm, gia}) s.replace(s.find("{}"), 2, v ? "true" : "false");
    return s;
}

// Runs a table of settings through the check and compares either the exact error or the chosen
// method. Where several rules are broken at once, the expected message fixes which comes first:
// multiple methods before the device rule, and the boundary rule before tau.
TEST(SceneParams, ValidateUntanglingConfiguration) {
    const std::string tau_message = "PRP_intrinsic_tau must be finite and lie in [0, 1], got ";
    const std::string deformed =
        "Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.";
    // The cases keep raw pointers into these strings, so the strings must be named variables that
    // outlive the table; a temporary would leave its pointer dangling.
    const std::string m_icm_gia = multiple(false, true, true);
    const std::string m_icm_prp = multiple(true, true, false);
    const std::string m_gia_prp = multiple(true, false, true);
    const std::string m_all = multiple(true, true, true);
    const std::string t_15 = tau_message + "1.5.", t_neg = tau_message + "-0.1.", t_nan = tau_message + "nan.",
                      t_inf = tau_message + "inf.";
    const char* gpu_gia =
        "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=false, GIA=true).";
    const char* gpu_icm =
        "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=true, GIA=false).";
    // NaN compares false with both ends of a range, so a test written as tau < 0 or tau > 1 would
    // let it pass. It therefore gets its own case, as does infinity.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    using M = UntanglingMethod;
    const UntanglingCase cases[] = {
        {.label = "off: nothing chosen", .untangling = false},
        {.label = "off: methods are not checked", .untangling = false, .icm = true, .gia = true, .gpu = true},
        {.label = "off: tau is not checked", .untangling = false, .tau = 1.5f},
        {.label = "off: deformed boundary is not checked", .untangling = false, .intrinsic_side = false},
        {.label = "default PRP: tau checked", .tau = 1.5f, .error = t_15.c_str()},
        {.label = "default PRP: deformed boundary checked", .intrinsic_side = false, .error = deformed.c_str()},
        {.label = "deformed boundary before tau", .tau = nan, .intrinsic_side = false, .error = deformed.c_str()},
        {.label = "PRP tuning is not checked for ICM", .icm = true, .tau = nan, .intrinsic_side = false,
         .method = M::ICM},
        {.label = "PRP tuning is not checked for GIA", .gia = true, .tau = -1.0f, .method = M::GIA},
        {.label = "no deformed boundary, no side test", .deformed_boundary = false, .intrinsic_side = false,
         .method = M::PRP},
        {.label = "tau 0", .tau = 0.0f, .method = M::PRP},
        {.label = "tau 1", .tau = 1.0f, .method = M::PRP},
        {.label = "tau below 0", .tau = -0.1f, .error = t_neg.c_str()},
        {.label = "tau nan", .tau = nan, .error = t_nan.c_str()},
        {.label = "tau inf", .tau = inf, .error = t_inf.c_str()},
        {.label = "no method resolves PRP", .method = M::PRP},
        {.label = "no method on the device resolves PRP", .gpu = true, .method = M::PRP},
        {.label = "PRP chosen", .prp = true, .method = M::PRP},
        {.label = "PRP on the device", .prp = true, .gpu = true, .method = M::PRP},
        {.label = "ICM alone", .icm = true, .method = M::ICM},
        {.label = "GIA alone", .gia = true, .method = M::GIA},
        {.label = "ICM and GIA", .icm = true, .gia = true, .error = m_icm_gia.c_str()},
        {.label = "ICM and PRP", .icm = true, .prp = true, .error = m_icm_prp.c_str()},
        {.label = "GIA and PRP", .gia = true, .prp = true, .error = m_gia_prp.c_str()},
        {.label = "all three, on the device", .icm = true, .gia = true, .prp = true, .gpu = true,
         .error = m_all.c_str()},
        {.label = "GIA on the device", .gia = true, .gpu = true, .error = gpu_gia},
        {.label = "ICM on the device", .icm = true, .gpu = true, .error = gpu_icm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new record per case, so nothing set by one case carries over to the next.
        SceneParams p;
        p.use_untangling = c.untangling;
        p.use_untangling_ICM = c.icm;
        p.use_untangling_GIA = c.gia;
        p.use_untangling_PRP = c.prp;
        p.use_gpu_untangling = c.gpu;
        p.PRP_intrinsic_tau = c.tau;
        p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates = c.deformed_boundary;
        p.PRP_use_intrinsic_contour_side_candidates = c.intrinsic_side;
        // Empty means that nothing was thrown, which keeps a passing check apart from an error
        // with empty text.
        std::optional<std::string> error;
        UntanglingMethod method = UntanglingMethod::none;
        try {
            method = p.validate_untangling_configuration();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (c.error != nullptr) {
            // The fallback text matches no expected message, so a check that wrongly passes fails
            // here with a readable output.
            EXPECT_EQ(error.value_or("<no error>"), c.error);
        } else {
            EXPECT_EQ(error.value_or(""), "");
            // The method is compared only when no error is expected; after an exception it would
            // still be the initial none.
            EXPECT_EQ(method, c.method);
        }
        // The default is resolved, never written: the record is shared.
        EXPECT_EQ(p.use_untangling_PRP, c.prp);
        EXPECT_EQ(p.use_untangling_ICM, c.icm);
        EXPECT_EQ(p.use_untangling_GIA, c.gia);
        EXPECT_EQ(p.use_gpu_untangling, c.gpu);
    }
}

// Copying a record must copy its statistics maps, so that changes to a copy do not show up in the
// source.
TEST(SceneParams, CopiesOwnTheirStatistics) {
    SceneParams source;
    source.prp_debug_info.uint_stats["pcg_iters"] = 3;
    source.prp_debug_info.float_stats["pcg_residual"] = 0.5f;

    SceneParams copy = source;
    // The key does not exist yet: operator[] inserts it with 0, so adding 2 gives the 2 expected
    // below.
    copy.prp_debug_info.uint_stats["narrow_phase_count"] += 2;
    copy.prp_debug_info.uint_stats["pcg_iters"] = 9;
    copy.prp_debug_info.bool_stats["prp.c0.converged"] = true;
    // The source still has its single key, so the insertion and the overwritten pcg_iters stayed
    // in the copy.
    EXPECT_EQ(source.prp_debug_info.uint_stats.size(), 1u);
    EXPECT_EQ(source.prp_debug_info.uint_stats.at("pcg_iters"), 3u);
    EXPECT_TRUE(source.prp_debug_info.bool_stats.empty());
    EXPECT_EQ(copy.prp_debug_info.uint_stats.at("narrow_phase_count"), 2u);
    EXPECT_EQ(copy.prp_debug_info.float_stats.at("pcg_residual"), 0.5f);

    // Moving must carry over what the copy gained: two counters, pcg_iters and narrow_phase_count,
    // and one flag. The moved-from copy is not read again.
    SceneParams moved = std::move(copy);
    EXPECT_EQ(moved.prp_debug_info.uint_stats.size(), 2u);
    EXPECT_EQ(moved.prp_debug_info.bool_stats.count("prp.c0.converged"), 1u);
}

}  // namespace
}  // namespace qlt

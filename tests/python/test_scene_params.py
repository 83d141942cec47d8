# SceneParams: every property with its default, access and conversions; the
# in-place Float3 and enum views; the three methods.
import gc

import numpy as np
import pytest

import qlt_py
from qlt_py import Float3, QuasiStaticInertiaMode, SceneParams


def f32(x):
    return float(np.float32(x))


# (name, default) in registration order; float defaults are single precision.
DEFAULTS = [
    ("use_gpu", True), ("fix_scene", False), ("use_energy_linesearch", False), ("use_ccd_linesearch", True),
    ("use_global_ccd", True), ("use_quasi_static_mode", False), ("use_static_mode", False),
    ("qs_inertia_mode", QuasiStaticInertiaMode.HessianOnly), ("print_system_energy", False),
    ("print_pcg_info", True), ("print_collision_info", True), ("use_floor", True), ("use_self_collision", True),
    ("output_per_frame", False), ("output_per_iteration", False), ("scene_id", 0), ("load_state_frame", 0),
    ("num_substep", 1), ("nonlinear_iter_count", 1), ("pcg_iter_count", 100), ("current_frame", 0),
    ("current_nonlinear_iter", 0), ("current_pcg_it", 0), ("current_substep", 0),
    ("collision_detection_frequece", 1), ("contact_energy_type", 1), ("implicit_dt", 0.01666666753590107),
    ("explicit_dt", f32(1e-4)), ("dt", 0.01666666753590107), ("floor", (0.0, 0.0, 0.0)),
    ("gravity", (0.0, f32(-9.8), 0.0)), ("stiffness_bending_ui", 1.0), ("stiffness_collision", 1e8),
    ("stiffness_untangling", 1e8), ("stiffness_dirichlet", 1e9), ("damping_rate", 2.0), ("d_hat", f32(0.001)),
    ("use_untangling", False), ("use_untangling_ICM", False), ("use_untangling_GIA", False),
    ("use_untangling_PRP", False), ("use_gpu_untangling", False), ("PRP_use_intrinsic_contour_side_candidates", True),
    ("PRP_use_rest_geodesic_distance_for_intrinsic_candidates", True), ("PRP_intrinsic_tau", 0.25),
    ("PRP_use_blended_intrinsic_coordinates", False), ("PRP_intrinsic_blend_weight", 0.5),
    ("PRP_use_deformed_boundary_distance_for_intrinsic_candidates", True),
    ("PRP_direction_optimization_iterations", 0), ("accumulate_ICM_correction", True),
    ("GIA_use_EF_response", True), ("ignore_near_zero_dist_pairs", True), ("PRP_cpu_contour_batch_size", 32),
    ("untangling_process_contours_count", 256), ("untangling_response_depth", 0.003000000026077032),
    ("pcg_lm_adaptive", True), ("pcg_lm_escalation_factor", f32(0.1)), ("consistent_solve", False),
    ("collect_iteration_debug", True), ("prp_debug", False), ("PRP_solid_interior_adjacency", True),
    ("PRP_solid_interior_adjacency_all_meshes", False), ("PRP_solid_interior_adjacency_normal_eps", f32(1e-4)),
    ("PRP_solid_interior_adjacency_dist_eps", f32(1e-5)),
]
READ_ONLY = {"num_substep", "current_nonlinear_iter", "current_pcg_it", "current_substep", "dt"}


def kind(value):
    return type(value) if not isinstance(value, tuple) else Float3


def test_members_register_in_order():
    members = [k for k in vars(SceneParams) if not k.startswith("_")]
    assert members == ["update_dt"] + [name for name, _ in DEFAULTS] + \
        ["get_substep_dt", "get_bending_stiffness_scaling"]


def test_a_fresh_record_reads_every_default(config):
    for name, default in DEFAULTS:
        value = getattr(config, name)
        if isinstance(default, tuple):
            assert (value.x, value.y, value.z) == default, name
        else:
            assert type(value) is type(default) and value == default, name


def test_read_only_properties_refuse_writes(config):
    for name in READ_ONLY:
        with pytest.raises(AttributeError):
            setattr(config, name, getattr(config, name))
    assert config.dt == 0.01666666753590107


@pytest.mark.parametrize("name", [n for n, d in DEFAULTS if type(d) is int and n not in READ_ONLY])
def test_uint_properties_take_0_to_2_pow_32_minus_1(config, name):
    for bad in (-1, 2 ** 32, 2.0, "1"):
        with pytest.raises(TypeError):
            setattr(config, name, bad)
    assert getattr(config, name) == dict(DEFAULTS)[name]
    setattr(config, name, 4294967295)
    assert getattr(config, name) == 4294967295
    setattr(config, name, np.uint32(7))
    assert getattr(config, name) == 7


@pytest.mark.parametrize("name", [n for n, d in DEFAULTS if type(d) is float and n not in READ_ONLY])
def test_float_properties_store_single_precision(config, name):
    setattr(config, name, 0.003)
    assert getattr(config, name) == 0.003000000026077032
    setattr(config, name, 1)
    assert getattr(config, name) == 1.0 and type(getattr(config, name)) is float
    with pytest.raises(TypeError):
        setattr(config, name, "1")
    assert getattr(config, name) == 1.0


@pytest.mark.parametrize("name", [n for n, d in DEFAULTS if type(d) is bool])
def test_bool_properties_convert_truth_values(config, name):
    for value, stored in ((0, False), (1, True), (np.bool_(False), False), (None, False), (True, True)):
        setattr(config, name, value)
        assert getattr(config, name) is stored
    with pytest.raises(TypeError):
        setattr(config, name, "yes")
    assert getattr(config, name) is True


def test_qs_inertia_mode_takes_only_its_enum_and_views_the_member(config):
    with pytest.raises(TypeError):
        config.qs_inertia_mode = 2
    view = config.qs_inertia_mode
    config.qs_inertia_mode = QuasiStaticInertiaMode.Full
    assert config.qs_inertia_mode == QuasiStaticInertiaMode.Full
    assert view == QuasiStaticInertiaMode.Full


def test_float3_properties_are_views_of_the_record(config):
    gravity = config.gravity
    gravity.x = 1.0
    assert config.gravity.x == 1.0
    config.gravity = Float3(0, -1, 0)
    assert (gravity.x, gravity.y, gravity.z) == (0.0, -1.0, 0.0)
    floor = config.floor
    floor.y = -0.5
    assert config.floor.y == -0.5 and config.gravity.y == -1.0
    with pytest.raises(TypeError):
        config.floor = (0, 1, 0)


def test_a_view_keeps_the_record_alive():
    gravity = qlt_py.NewtonSolver().get_config().gravity
    gc.collect()
    gravity.y = -3.0
    # A new solver adopts the live record rather than making a default one.
    assert qlt_py.NewtonSolver().get_config().gravity.y == -3.0


def test_update_dt_sets_dt_only(config):
    config.update_dt(0.01)
    assert config.dt == 0.009999999776482582
    assert config.implicit_dt == 0.01666666753590107
    assert config.get_substep_dt() == 0.01666666753590107
    config.implicit_dt = 0.02
    assert config.get_substep_dt() == f32(0.02)
    config.stiffness_bending_ui = 0.5
    assert config.get_bending_stiffness_scaling() == 0.5
    with pytest.raises(TypeError):
        config.update_dt(dt=0.1)


def test_no_range_checks(config):
    config.implicit_dt = -1.0
    config.pcg_iter_count = 0
    assert (config.implicit_dt, config.pcg_iter_count) == (-1.0, 0)


def test_two_solvers_share_one_process_wide_record(config):
    other = qlt_py.NewtonSolver().get_config()
    config.scene_id = 42
    assert other.scene_id == 42

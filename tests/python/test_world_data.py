# WorldData: setters that chain, materials, pins, transform and the getters.
import pathlib

import numpy as np
import pytest

import qlt_py
import qlt_py_testing
from qlt_py import MaterialType


def test_a_fresh_handle(make_world_data):
    w = make_world_data("cloth")
    assert (w.get_id(), w.get_registration_index()) == (4294967295, 4294967295)
    assert w.get_name() == "cloth"
    assert (w.get_rest_translation(), w.get_rest_rotation(), w.get_rest_scale()) == \
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 1.0, 1.0])
    assert w.get_fixed_point_indices() == []
    assert qlt_py_testing.stored_face_orientation(w) == 0


DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


def test_a_handle_from_an_obj_file():
    w = qlt_py.NewtonSolver().create_world_data_from_file_path("quad", str(DATA / "quad_uv.obj"))
    np.testing.assert_array_equal(w.get_rest_positions(), [[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]])
    missing = str(DATA / "missing.obj")
    with pytest.raises(RuntimeError, match=r"^Cannot read OBJ file '.*missing\.obj': Cannot open file"):
        qlt_py.NewtonSolver().create_world_data_from_file_path("m", missing)
    with pytest.raises(RuntimeError, match=r"^obj_file_path holds a NUL character\.$"):
        qlt_py.NewtonSolver().create_world_data_from_file_path("m", str(DATA / "quad_uv.obj") + "\0.txt")


def test_every_setter_returns_the_same_object(make_world_data):
    w = make_world_data()
    chained = (w.set_name("a").set_simulation_type(MaterialType.Rod).set_auto_scaling(True)
               .set_physics_material_cloth().set_physics_material_tet().set_physics_material_rigid()
               .set_physics_material_rod().add_fixed_point_by_method("All").add_fixed_point_by_indices([0])
               .set_translation(0, 0, 0).set_rotation(0, 0, 0).set_scale(1).set_face_orientation())
    assert chained is w


def test_transform_round_trips_and_moves_rest_positions(make_world_data):
    w = make_world_data().set_translation(1, 2, 3).set_rotation(0, 0, np.pi / 2).set_scale(2.0)
    assert w.get_rest_translation() == [1.0, 2.0, 3.0]
    assert w.get_rest_rotation() == [0.0, 0.0, float(np.float32(np.pi / 2))]
    assert w.get_rest_scale() == [2.0, 2.0, 2.0]
    # p -> t + Rz(pi/2) (2 p), in double precision.
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], np.float64)
    expected = np.array([1, 2, 3]) + (2 * v) @ np.array([[0, 1, 0], [-1, 0, 0], [0, 0, 1]])
    np.testing.assert_allclose(w.get_rest_positions(), expected, atol=1e-6)


def test_rest_positions_are_a_fresh_float32_n_by_3_array(make_world_data):
    w = make_world_data(vertices=[[0.1, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]])
    p = w.get_rest_positions()
    assert p.dtype == np.float32 and p.shape == (4, 3) and p.flags.c_contiguous and p.flags.writeable
    assert float(p[0, 0]) == 0.10000000149011612
    p[:] = 7
    assert w.get_rest_positions()[0, 0] == np.float32(0.1)
    empty = qlt_py.NewtonSolver().create_world_data_from_array("e", np.zeros((0, 3)), np.zeros((0, 3), np.int32))
    assert empty.get_rest_positions().shape == (0, 3)


def test_face_orientation_stores_1_along_and_2_against_the_winding(make_world_data):
    w = make_world_data()
    assert qlt_py_testing.stored_face_orientation(w.set_face_orientation()) == 1
    assert qlt_py_testing.stored_face_orientation(w.set_face_orientation(along_triangle_winding=False)) == 2


def test_names_take_str_bytes_and_bytearray(make_world_data):
    w = make_world_data()
    assert w.set_name(b"bytes").get_name() == "bytes"
    assert w.set_name(bytearray(b"array")).get_name() == "array"
    w.set_name(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        w.get_name()


def test_simulation_type_changes_only_the_type(make_world_data):
    w = make_world_data().set_simulation_type(MaterialType.Rigid)
    stored = qlt_py_testing.stored_material(w)
    assert stored["material_type"] == MaterialType.Rigid and stored["record"] == 0
    with pytest.raises(TypeError):
        w.set_simulation_type(2)


HEAD = {"contact_offset": 0.0, "mass": 0.0, "density": 1000.0, "d_hat": 0.0010000000474974513, "friction_mu": 0.5}


@pytest.mark.parametrize("setter, kwargs, expected", [
    ("set_physics_material_cloth", {},
     {"material_type": MaterialType.Cloth, "record": 0, **HEAD, "is_shell": True, "stretch_model": "FEM_BW98",
      "bending_model": "DihedralAngle", "thickness": 0.0010000000474974513, "youngs_modulus": 1e6,
      "poisson_ratio": 0.3499999940395355, "area_bending_stiffness": 0.05000000074505806}),
    ("set_physics_material_cloth",
     {"stretch_model": "fem_bw98", "bending_model": "QuadraticBending", "thickness": 0.002, "d_hat": 0.5,
      "contact_offset": 0.25},
     {"material_type": MaterialType.Cloth, "record": 0, **HEAD, "d_hat": 0.5, "contact_offset": 0.25,
      "is_shell": True, "stretch_model": "FEM_BW98", "bending_model": "QuadraticBending",
      "thickness": 0.0020000000949949026, "youngs_modulus": 1e6, "poisson_ratio": 0.3499999940395355,
      "area_bending_stiffness": 0.05000000074505806}),
    ("set_physics_material_tet", {"model": "StVK", "youngs_modulus": 2e5, "density": 500, "mass": 3},
     {"material_type": MaterialType.Tetrahedral, "record": 1, **HEAD, "density": 500.0, "mass": 3.0,
      "is_shell": False, "model": "StVK", "youngs_modulus": 2e5, "poisson_ratio": 0.3499999940395355}),
    ("set_physics_material_rigid", {"model": "ARAP", "stiffness": 5.0},
     {"material_type": MaterialType.Rigid, "record": 2, **HEAD, "is_shell": True, "model": "ARAP",
      "is_solid": True, "thickness": 0.0010000000474974513, "stiffness": 5.0}),
    ("set_physics_material_rod", {"d_hat": 0.002, "contact_offset": 0.001},
     {"material_type": MaterialType.Rod, "record": 3, **HEAD, "d_hat": 0.0020000000949949026,
      "contact_offset": 0.0010000000474974513, "is_shell": True, "model": "Spring",
      "radius": 0.0010000000474974513, "bending_stiffness": 1e4, "twisting_stiffness": 1e4}),
])
def test_material_setters_replace_the_whole_record(make_world_data, setter, kwargs, expected):
    w = make_world_data().set_physics_material_rod(mass=9.0)
    getattr(w, setter)(**kwargs)
    assert qlt_py_testing.stored_material(w) == expected


def test_material_defaults_show_in_single_precision():
    doc = qlt_py.WorldData.set_physics_material_rigid.__doc__
    assert "model: str = 'Orthogonality'" in doc and "= 0.0010000000474974513" in doc
    assert "stretch_model: str = 'FEM_BW98'" in qlt_py.WorldData.set_physics_material_cloth.__doc__
    assert "indices: numpy.ndarray[numpy.int32]" in qlt_py.WorldData.add_fixed_point_by_indices.__doc__


def test_pins_by_indices_keep_duplicates(make_world_data):
    w = make_world_data().add_fixed_point_by_indices(np.array([3, 3], np.int32), stiffness=2.0)
    assert w.get_fixed_point_indices() == [3, 3]
    assert qlt_py_testing.stored_pin_lists(w) == ([3, 3], [2.0, 2.0], [3, 3])
    w.add_fixed_point_by_indices(np.array([], np.int32)).add_fixed_point_by_indices([])
    w.add_fixed_point_by_indices(np.array([1], np.uint64))
    assert w.get_fixed_point_indices() == [3, 3, 1]


def test_pins_by_indices_refuse_bad_input_and_change_nothing(make_world_data):
    w = make_world_data().add_fixed_point_by_indices([0])
    with pytest.raises(RuntimeError) as shape_error:
        w.add_fixed_point_by_indices(np.zeros((2, 2), np.int32))
    assert str(shape_error.value) == "indices must be a 1-D array of ints"
    assert isinstance(shape_error.value, ValueError)
    with pytest.raises(TypeError, match=r"^indices must be a 1-D array of ints, not an array of float64$"):
        w.add_fixed_point_by_indices(np.array([1.0, 2.0]))
    # Every id is checked before any is pinned.
    with pytest.raises(RuntimeError, match=r"^Mesh 'quad': pinned vertex 4 is out of range, the mesh has 4 "
                                           r"vertices\.$"):
        w.add_fixed_point_by_indices([1, 4])
    with pytest.raises(RuntimeError, match="pinned vertex 4294967295 is out of range"):
        w.add_fixed_point_by_indices(np.array([2 ** 32 + 1], np.int64))
    assert qlt_py_testing.stored_pin_lists(w) == ([0], [1.0], [0])


@pytest.mark.parametrize("method, kwargs, pinned", [
    ("Left", {}, [0, 3]),
    ("Right", {}, [1, 2]),
    ("Front", {}, [0, 1]),
    ("Back", {}, [2, 3]),
    ("LeftFront", {}, [3]),
    ("RightBack", {}, [1]),
    ("Up", {}, []),                 # a flat mesh: normalised y is 0 everywhere
    ("Down", {}, [0, 1, 2, 3]),
    ("All", {"stiffness": 3.0, "range": 0.5}, [0, 1, 2, 3]),
])
def test_pins_by_method(make_world_data, method, kwargs, pinned):
    w = make_world_data().add_fixed_point_by_method(method, **kwargs)
    assert w.get_fixed_point_indices() == pinned
    assert qlt_py_testing.stored_pin_lists(w)[1] == [kwargs.get("stiffness", 1.0)] * len(pinned)


def test_pins_by_a_method_that_names_no_region_are_refused(make_world_data):
    w = make_world_data()
    for method in ("None", "FromIndices", "FromFunction"):
        with pytest.raises(RuntimeError) as e:
            w.add_fixed_point_by_method(method)
        assert str(e.value) == (f"add_fixed_point_by_method: '{method}' names no region of the mesh; pin listed "
                                "vertices with add_fixed_point_by_indices.")
    assert w.get_fixed_point_indices() == []


METHODS = ("None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, LeftBack, LeftFront, RightBack, "
           "RightFront, All")


# Each value is refused by the call that sets it, naming the field and the
# value, and the object keeps what it had.
@pytest.mark.parametrize("call, kwargs, message", [
    ("set_physics_material_cloth", {"d_hat": 0.0}, "Object 'quad': d_hat = 0 is refused: it must be positive and finite."),
    ("set_physics_material_cloth", {"d_hat": -0.01}, "Object 'quad': d_hat = -0.01 is refused: it must be positive "
                                                     "and finite."),
    ("set_physics_material_tet", {"d_hat": float("nan")}, "Object 'quad': d_hat = nan is refused: it must be "
                                                          "positive and finite."),
    ("set_physics_material_rigid", {"d_hat": 0.0}, "Object 'quad': d_hat = 0 is refused: it must be positive and "
                                                   "finite."),
    ("set_physics_material_rod", {"d_hat": -1.0}, "Object 'quad': d_hat = -1 is refused: it must be positive and "
                                                  "finite."),
    ("set_physics_material_cloth", {"thickness": -0.001}, "Object 'quad': thickness = -0.001 is refused: it must be "
                                                          "positive and finite."),
    ("set_physics_material_cloth", {"area_bending_stiffness": -10.0}, "Object 'quad': area_bending_stiffness = -10 "
                                                                      "is refused: it must be non-negative and finite."),
    ("set_physics_material_cloth", {"poisson_ratio": 0.5}, "Object 'quad': poisson_ratio = 0.5 is refused: it must "
                                                           "lie strictly between -1 and 0.5."),
    ("set_physics_material_rigid", {"stiffness": 0.0}, "Object 'quad': stiffness = 0 is refused: it must be positive "
                                                       "and finite."),
    ("set_physics_material_rod", {"radius": 0.0}, "Object 'quad': radius = 0 is refused: it must be positive and "
                                                  "finite."),
    ("set_physics_material_tet", {"density": 0.0}, "Object 'quad': density = 0 is refused: it must be positive and "
                                                   "finite."),
    ("set_scale", {"args": (0.0,)}, "Object 'quad': scale = 0 is refused: it must be non-zero and finite."),
    ("add_fixed_point_by_indices", {"indices": np.array([2, -1], np.int32)},
     "indices[1] = -1 is negative: vertex indices start at 0."),
    ("add_fixed_point_by_method", {"method": "left"},
     f"add_fixed_point_by_method: unknown method 'left'; the methods are {METHODS}."),
])
def test_values_no_scene_can_use_are_refused_and_change_nothing(make_world_data, call, kwargs, message):
    w = make_world_data().set_physics_material_rod(mass=9.0).add_fixed_point_by_indices([0])
    before = (qlt_py_testing.stored_material(w), qlt_py_testing.stored_pin_lists(w), w.get_rest_scale(),
              w.get_rest_positions())
    with pytest.raises(RuntimeError) as e:
        kw = dict(kwargs)
        getattr(w, call)(*kw.pop("args", ()), **kw)
    assert str(e.value) == message
    after = (qlt_py_testing.stored_material(w), qlt_py_testing.stored_pin_lists(w), w.get_rest_scale(),
             w.get_rest_positions())
    assert after[:3] == before[:3]
    np.testing.assert_array_equal(after[3], before[3])


def test_auto_scaling_shrinks_a_large_mesh_and_undoes_it(make_world_data):
    w = make_world_data(vertices=np.array([[0, 0, 0], [3, 0, 0], [3, 0, 3], [0, 0, 3]], np.float64))
    w.set_auto_scaling(enabled=True)
    p = w.get_rest_positions()
    assert np.ptp(p[:, 0]) == pytest.approx(0.5) and p[:, 0].mean() == pytest.approx(1.5)
    w.set_auto_scaling(False)
    np.testing.assert_array_equal(w.get_rest_positions()[:, 0], [0, 3, 3, 0])
    w.set_auto_scaling(True).set_scale(0.25)   # 0.25 * 3 m is small enough
    np.testing.assert_allclose(w.get_rest_positions()[:, 0], [0, 0.75, 0.75, 0])

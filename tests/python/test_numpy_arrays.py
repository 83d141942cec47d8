# NumPy readers, through the function that makes a WorldData from two arrays.
import numpy as np
import pytest

import qlt_py



def world_data_from_arrays(name, vertices, triangles):
    # A solver of its own, gone once the handle is made, so that no record outlives the test.
    return qlt_py.NewtonSolver().create_world_data_from_array(name, vertices, triangles)

QUAD = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], np.float64)
TRIS = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
VERTICES = "vertices must be a (N,3) array of floats"
TRIANGLES = "triangles must be a (M,3) array of ints"


@pytest.mark.parametrize("vertices, triangles, message", [
    (np.zeros((4, 2)), TRIS, VERTICES),
    (np.zeros((4, 2)), np.zeros((2, 2), np.int32), VERTICES),   # vertices are checked first
    (np.zeros(12), TRIS, VERTICES),
    (np.zeros((4, 3, 1)), TRIS, VERTICES),
    ([[0, 0, 0], [1, 0]], TRIS, VERTICES),                      # ragged
    (5.0, TRIS, VERTICES),
    (QUAD, np.zeros((2, 2), np.int32), TRIANGLES),
    (QUAD, [0, 1, 2], TRIANGLES),
])
def test_a_wrong_shape_is_a_value_error_and_a_runtime_error(vertices, triangles, message):
    with pytest.raises(ValueError) as e:
        world_data_from_arrays("m", vertices, triangles)
    assert str(e.value) == message and isinstance(e.value, RuntimeError)


@pytest.mark.parametrize("vertices, triangles, message", [
    (QUAD.astype(np.complex128), TRIS, VERTICES + ", not an array of complex128"),
    (QUAD.astype(str), TRIS, VERTICES + ", not an array of <U32"),
    (QUAD.astype(bool), TRIS, VERTICES + ", not an array of bool"),
    (QUAD, TRIS.astype(np.float64), TRIANGLES + ", not an array of float64"),
    (QUAD, np.array([[0, 1, None]], object), TRIANGLES + ", not an array of object"),
])
def test_a_dtype_that_would_lose_values_is_a_type_error(vertices, triangles, message):
    with pytest.raises(TypeError) as e:
        world_data_from_arrays("m", vertices, triangles)
    assert str(e.value) == message


@pytest.mark.parametrize("vertices", [
    QUAD.tolist(),
    QUAD.astype(np.float32),
    QUAD.astype(np.int16),
    np.asfortranarray(QUAD),
    np.repeat(QUAD, 2, axis=1)[:, ::2],       # strided view
    QUAD[::-1][::-1],
])
@pytest.mark.parametrize("triangles", [TRIS, TRIS.tolist(), TRIS.astype(np.int64), TRIS.astype(np.uint16),
                                       np.asfortranarray(TRIS.astype(np.uint64))])
def test_safe_conversions_round_trip(vertices, triangles):
    p = world_data_from_arrays("m", vertices, triangles).add_fixed_point_by_indices([0]).get_rest_positions()
    np.testing.assert_array_equal(p, QUAD.astype(np.float32))


def test_positions_narrow_to_single_precision():
    v = QUAD.copy()
    v[1, 0] = 0.1
    assert float(world_data_from_arrays("m", v, TRIS).get_rest_positions()[1, 0]) == 0.10000000149011612


@pytest.mark.parametrize("bad", [-1, 4, 2 ** 32 + 1])
def test_ids_outside_the_mesh_never_wrap_into_it(bad):
    t = TRIS.astype(np.int64)
    t[1, 2] = bad
    shown = bad if 0 <= bad < 2 ** 32 else 4294967295
    with pytest.raises(RuntimeError) as e:
        world_data_from_arrays("m", QUAD, t)
    assert str(e.value) == f"Mesh 'm': face 1 uses vertex {shown} but the mesh has 4 vertices."


def test_non_finite_positions_are_refused():
    v = QUAD.copy()
    v[2, 1] = np.nan
    with pytest.raises(RuntimeError, match=r"^Mesh 'm': vertex 2 has the non-finite position"):
        world_data_from_arrays("m", v, TRIS)


def test_empty_arrays_make_an_empty_object():
    w = world_data_from_arrays("m", np.zeros((0, 3)), np.zeros((0, 3), np.int32))
    assert w.get_rest_positions().shape == (0, 3)

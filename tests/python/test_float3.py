# Float3: three single-precision floats with a %f representation.
import pytest

from qlt_py import Float3


@pytest.mark.parametrize("args, text", [
    ((), "Float3(0.000000, 0.000000, 0.000000)"),
    ((1, 2.5, -3), "Float3(1.000000, 2.500000, -3.000000)"),
    ((1e8, 1 / 60, -9.8), "Float3(100000000.000000, 0.016667, -9.800000)"),
])
def test_repr_is_fixed_notation_with_six_digits(args, text):
    assert repr(Float3(*args)) == text


def test_components_are_single_precision_and_writable():
    v = Float3(0.1, 0, 0)
    assert v.x == 0.10000000149011612
    v.y = 2
    v.z = -0.5
    assert (v.x, v.y, v.z) == (0.10000000149011612, 2.0, -0.5)
    with pytest.raises(TypeError):
        v.x = "1"


def test_positional_construction_and_identity_equality():
    with pytest.raises(TypeError):
        Float3(x=1, y=2, z=3)
    with pytest.raises(TypeError):
        Float3(1, 2)
    assert Float3(1, 2, 3) != Float3(1, 2, 3)

# MakeFixedPointsInterface: the native pin request; its method has no Python type.
import pytest

from qlt_py import MakeFixedPointsInterface


def test_range_defaults_to_single_precision_and_round_trips():
    request = MakeFixedPointsInterface()
    assert request.range == 0.0010000000474974513
    request.range = 0.25
    assert request.range == 0.25


def test_method_cannot_be_read_or_written():
    request = MakeFixedPointsInterface()
    with pytest.raises(TypeError):
        request.method
    with pytest.raises(TypeError):
        request.method = 3

# QuasiStaticInertiaMode: scoped enum over an unsigned 32-bit value, not exported.
import pytest

import qlt_py
from qlt_py import QuasiStaticInertiaMode


def test_members_and_values_stay_inside_the_enum():
    assert {k: int(v) for k, v in QuasiStaticInertiaMode.__members__.items()} == \
        {"Off": 0, "HessianOnly": 1, "Full": 2}
    for name in ("Off", "HessianOnly", "Full"):
        assert not hasattr(qlt_py, name)


def test_construction_takes_unsigned_values_only():
    assert QuasiStaticInertiaMode(2) == QuasiStaticInertiaMode.Full
    assert QuasiStaticInertiaMode(4294967295).value == 4294967295
    with pytest.raises(TypeError):
        QuasiStaticInertiaMode(-1)
    with pytest.raises(TypeError):
        QuasiStaticInertiaMode(1.0)

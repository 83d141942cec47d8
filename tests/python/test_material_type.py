# MaterialType: scoped enum over a signed 32-bit value, values exported to the module.
import pickle

import pytest

import qlt_py
from qlt_py import MaterialType


def test_members_values_and_module_attributes():
    assert {k: int(v) for k, v in MaterialType.__members__.items()} == \
        {"Cloth": 0, "Tetrahedral": 1, "Rigid": 2, "Rod": 3}
    for name, member in MaterialType.__members__.items():
        assert getattr(qlt_py, name) is member
        assert member.name == name and member.value == int(member) == hash(member)


def test_comparison_is_strict():
    assert MaterialType(2) == MaterialType.Rigid
    assert MaterialType.Rigid != 2 and not (MaterialType.Rigid == 2)
    assert MaterialType.Cloth != qlt_py.QuasiStaticInertiaMode.Off
    with pytest.raises(TypeError):
        MaterialType.Cloth < MaterialType.Rod


def test_any_int32_constructs_and_pickles_through_its_value():
    assert MaterialType(7).value == 7
    assert MaterialType(value=-1).value == -1
    assert pickle.loads(pickle.dumps(MaterialType.Rod)) == MaterialType.Rod
    with pytest.raises(TypeError):
        MaterialType(2 ** 31)

# PyPRPDebugInfo: three dicts, and the snapshot of the solver's debug maps.
import pytest

import qlt_py_testing
from qlt_py import PyPRPDebugInfo


def test_properties_are_the_member_dicts_and_take_only_dicts():
    info = PyPRPDebugInfo()
    assert (info.bool_stats, info.uint_stats, info.float_stats) == ({}, {}, {})
    info.bool_stats["a"] = True
    assert info.bool_stats == {"a": True}

    class Stats(dict):
        pass

    replacement = Stats(n=1)
    info.uint_stats = replacement
    assert info.uint_stats is replacement
    with pytest.raises(TypeError):
        info.uint_stats = 5
    with pytest.raises(TypeError):
        info.float_stats = [("x", 1.0)]


def test_a_snapshot_copies_the_maps():
    holder = qlt_py_testing.SceneParamsHolder()
    holder.set_debug_stats({"prp.c0.ok": True}, {"narrow_phase_count": 4294967295},
                           {"max_dq": 0.1, "cut\0after": 2.0})
    snapshot = holder.prp_debug_info()
    assert snapshot.bool_stats == {"prp.c0.ok": True}
    assert snapshot.uint_stats == {"narrow_phase_count": 4294967295}
    assert snapshot.float_stats == {"max_dq": 0.10000000149011612, "cut": 2.0}
    snapshot.bool_stats.clear()
    holder.set_debug_stats({}, {"narrow_phase_count": 1}, {})
    assert holder.prp_debug_info().bool_stats == {"prp.c0.ok": True}
    assert snapshot.uint_stats == {"narrow_phase_count": 4294967295}

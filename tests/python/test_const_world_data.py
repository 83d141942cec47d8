# ConstWorldData: a read-only view of a registered copy, found at every read.
import numpy as np
import pytest

import qlt_py
import qlt_py_testing


def test_a_view_reads_the_registered_copy_as_world_data_reads_itself(make_world_data):
    objects = qlt_py_testing.ObjectList()
    w = make_world_data("first").set_translation(1, 0, 0).set_rotation(0.5, 0, 0).set_scale(2)
    w.add_fixed_point_by_indices([2, 0])
    assert objects.add(w) == 0
    assert objects.add(w.set_name("second")) == 1
    first, second = objects.view(0), objects.view(1)
    w.set_name("changed").set_translation(9, 9, 9)
    assert (first.get_name(), second.get_name()) == ("first", "second")
    assert (first.get_registration_index(), second.get_registration_index()) == (0, 1)
    assert w.get_registration_index() == 4294967295
    assert first.get_fixed_point_indices() == [2, 0]
    assert (first.get_rest_translation(), first.get_rest_rotation(), first.get_rest_scale()) == \
        ([1.0, 0.0, 0.0], [0.5, 0.0, 0.0], [2.0, 2.0, 2.0])
    expected = make_world_data().set_translation(1, 0, 0).set_rotation(0.5, 0, 0).set_scale(2)
    np.testing.assert_array_equal(first.get_rest_positions(), expected.get_rest_positions())
    # Growing the list moves its elements; the views still read their objects.
    for _ in range(100):
        objects.add(w)
    assert (first.get_name(), second.get_name()) == ("first", "second")


def test_a_view_of_an_object_no_longer_there_raises(make_world_data):
    objects = qlt_py_testing.ObjectList()
    objects.add(make_world_data())
    view = objects.view(0)
    objects.clear()
    with pytest.raises(RuntimeError, match=r"^Object 0 is no longer in the list\.$"):
        view.get_rest_positions()


def test_members_are_the_readers_only():
    members = [k for k in vars(qlt_py.ConstWorldData) if not k.startswith("_")]
    assert members == ["get_name", "get_registration_index", "get_fixed_point_indices", "get_rest_positions",
                       "get_rest_translation", "get_rest_rotation", "get_rest_scale"]
    assert qlt_py.ConstWorldData.get_rest_positions.__doc__.endswith(
        "Return rest positions (after object transform) as an (N,3) float32 numpy array\n")

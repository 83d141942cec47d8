# Fixtures shared by the qlt_py tests. qlt_py_testing (built beside qlt_py)
# hands out what otherwise only a solver hands out.
import numpy as np
import pytest

import qlt_py_testing


@pytest.fixture
def config():
    """The live process-wide SceneParams; a fresh default record for each test."""
    holder = qlt_py_testing.SceneParamsHolder()
    yield holder.get_config()


@pytest.fixture
def quad():
    """A unit square in the x-z plane, two triangles: (vertices, triangles)."""
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], np.float64)
    triangles = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    return vertices, triangles


@pytest.fixture
def make_world_data(quad):
    def make(name="quad", vertices=None, triangles=None):
        v, t = quad
        return qlt_py_testing.world_data_from_arrays(name, v if vertices is None else vertices,
                                                     t if triangles is None else triangles)
    return make

# Fixtures shared by the qlt_py tests.
import gc

import numpy as np
import pytest

import qlt_py


@pytest.fixture(autouse=True)
def collect_garbage():
    """A solver caught in a reference cycle (a traceback keeps the frame that
    holds it) would outlive its test, and with it the process-wide SceneParams
    the next test expects fresh: collect such cycles after every test."""
    yield
    gc.collect()


@pytest.fixture
def config():
    """The live process-wide SceneParams; a fresh default record for each test."""
    yield qlt_py.NewtonSolver().get_config()  # the record keeps its solver alive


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
        return qlt_py.NewtonSolver().create_world_data_from_array(name, v if vertices is None else vertices,
                                                     t if triangles is None else triangles)
    return make

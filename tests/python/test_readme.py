# The README's Python quick start, run exactly as printed from the repository's root, and what its
# placement and pin paragraphs say of the calls.
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import qlt_py

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_the_quick_start_runs_as_printed_and_drapes_the_cloth_over_the_box():
    text = open(os.path.join(REPO, "README.md")).read()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)
    assert len(blocks) == 1
    env = dict(os.environ, PYTHONPATH=os.path.dirname(qlt_py.__file__))
    ran = subprocess.run([sys.executable, "-c", blocks[0]], cwd=REPO, env=env, capture_output=True, text=True,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr[-4000:]
    found = re.fullmatch(r"cloth after 1 s: 441 vertices, lowest (\S+) m, highest (\S+) m\n", ran.stdout)
    assert found, ran.stdout
    lowest, highest = map(float, found.groups())
    # It lies on the 0.3 m box and its corners hang down to the ground, above both.
    assert 0.0 <= lowest < 0.05 and 0.3 < highest < 0.35


def readme_turn(x, y, z):
    """Rx(-x) Ry(-y) Rz(z), right-handed turns about the axes: what the README says a rotation is."""
    def about(axis, a):
        c, s = np.cos(a), np.sin(a)
        m = np.eye(3)
        i, j = [(1, 2), (2, 0), (0, 1)][axis]
        m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
        return m
    return about(0, -x) @ about(1, -y) @ about(2, z)


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_the_readme_s_placement_and_pin_calls_do_as_it_says(step):
    """The README's Placement and Pins paragraphs: rotations are Euler angles in radians; a rigid body pinned
    with "All" follows update_per_body_animation and the vertex calls refuse it; a cloth's pinned vertex follows
    update_object_vertex_animation_targets and update_per_body_animation refuses the cloth."""
    text = " ".join(open(os.path.join(REPO, "README.md")).read().split())
    solver = qlt_py.NewtonSolver()
    try:
        unit = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], np.float64)
        faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1], [2, 3, 7], [2, 7, 6],
                          [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.int32)
        cloth = solver.create_world_data_from_array("cloth", 0.1 * unit[unit[:, 1] > 0] + [0.0, 0.5, 0.0],
                                                    np.array([[0, 2, 1], [1, 2, 3]], np.int32))
        cloth.add_fixed_point_by_indices(np.array([0], np.int32), stiffness=1e6)
        solver.register_world_data(cloth)
        box = solver.create_world_data_from_array("box", 0.1 * unit, faces)
        box.set_physics_material_rigid().add_fixed_point_by_method("All", stiffness=1e6)
        angles, t = (0.3, 0.5, 0.7), np.array([1.0, 0.3, 0.0])
        box.set_rotation(*angles).set_translation(*t)
        solver.register_world_data(box)
        solver.init_device("cpu")
        solver.init_solver()

        def box_at(angles, t):
            return 0.1 * unit @ readme_turn(*angles).T + t
        assert np.abs(solver.get_object_sim_result_by_registration_id(1)[0] - box_at(angles, t)).max() < 1e-6

        for call, message in [(lambda: solver.update_object_vertex_animation_targets(1, np.zeros((8, 3))),
                               "Vertex 0 in mesh 1 (Sorted = 1) is not a pinned vertex. Cannot update position."),
                              (lambda: solver.update_per_body_animation(0, np.zeros(3), np.zeros(3)),
                               "Mesh 0 (SortedIdx = 0) is not a pinned rigid body. Cannot update state.")]:
            assert message in text
            with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
                call()

        angles, t = (-0.2, 0.4, 1.1), np.array([1.1, 0.35, -0.1])
        solver.update_per_body_animation(1, t, np.array(angles))
        targets = solver.get_object_sim_result_by_registration_id(0)[0].copy()
        targets[0] += [0.02, 0.0, 0.0]
        solver.update_object_vertex_animation_targets(0, targets)
        for _ in range(10):
            getattr(solver, step)()
        assert np.abs(solver.get_object_sim_result_by_registration_id(1)[0] - box_at(angles, t)).max() < 1e-5
        assert np.abs(solver.get_object_sim_result_by_registration_id(0)[0][0] - targets[0]).max() < 1e-3
    finally:
        solver.cleanup_device()

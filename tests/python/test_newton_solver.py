# NewtonSolver: device binding, initialisation, stepping, scene building and
# result queries on a small cloth.
import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import qlt_py
from test_debug_data import check_contour_data, check_curves

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def grid(n=6, y=0.3):
    """An n x n cloth of side 0.5 m at height y: (vertices, triangles)."""
    xs = np.linspace(-0.25, 0.25, n)
    vertices = np.array([[x, y, z] for z in xs for x in xs], np.float64)
    triangles = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            triangles += [[a, a + n, a + 1], [a + 1, a + n, a + n + 1]]
    return vertices, np.array(triangles, np.int32)


@pytest.fixture
def solver():
    s = qlt_py.NewtonSolver()
    yield s
    s.cleanup_device()


def test_a_fresh_solver_has_no_device_and_no_objects(solver):
    assert (solver.get_device_ptr(), solver.get_stream_ptr(), solver.num_meshes()) == (0, 0, 0)


def test_device_binding_errors(solver):
    with pytest.raises(RuntimeError, match=r"^Device not initialized\. Call create_device\(\) or "
                                           r"set_device_from_pointers\(\) first\.$"):
        solver.init_solver()
    solver.init_device("cpu")
    assert solver.get_device_ptr() != 0 and solver.get_stream_ptr() != 0
    with pytest.raises(RuntimeError, match=r"^Device already initialized\. Call cleanup_device\(\) firstor"):
        solver.init_device("cpu")
    with pytest.raises(RuntimeError, match=r"^device_ptr and stream_ptr must be non-null\.$"):
        solver.set_device(0, 5)
    with pytest.raises(RuntimeError, match=r"^Device already initialized\. Call cleanup_device\(\) first\.$"):
        solver.set_device(solver.get_device_ptr(), solver.get_stream_ptr())
    for bad in [(1.5, 2), (-1, 2)]:
        with pytest.raises(TypeError):
            solver.set_device(*bad)
    solver.cleanup_device()
    assert solver.get_device_ptr() == 0
    solver.init_device("cpu")


@pytest.mark.parametrize("method, args", [("physics_step_gpu", ()), ("physics_step_cpu", ()), ("restart_system", ()),
                                          ("get_sim_result", ()), ("get_surface_edges", ()),
                                          ("get_object_by_registration_id", (0,)), ("query_vert_adj_edges", (0,)),
                                          ("query_local_vid_from_global_vid", (0,)),
                                          ("get_material_position_data", ()), ("get_visualize_curves", ()),
                                          ("get_intersection_contour_data", ()), ("get_response_pair_data", ()),
                                          ("get_collision_buffer_bytes", ())])
def test_calls_before_init_solver_are_refused(solver, method, args):
    with pytest.raises(RuntimeError, match=r"^Solver not initialized\. Call init_solver\(\) first\.$"):
        getattr(solver, method)(*args)


def test_a_device_address_this_process_did_not_create_is_refused(solver):
    with pytest.raises(RuntimeError):
        solver.set_device(12345, 67890)
    assert solver.get_device_ptr() == 0


def test_registration_copies_the_handle_and_numbers_in_order(solver):
    w = solver.create_world_data_from_array("cloth", *grid())
    assert [solver.register_world_data(w) for _ in range(3)] == [0, 1, 2]
    assert solver.num_meshes() == 3 and w.get_id() == 4294967295


def collapsed_grid():
    """grid() with its second row of vertices moved onto the first."""
    vertices, triangles = grid()
    vertices[6:12, 2] = vertices[0:6, 2]
    return vertices, triangles


# An edge of zero length leaves its vertices no room for a contact shell: such
# an object would never move, so registration refuses it and keeps the list.
@pytest.mark.parametrize("mesh, message", [
    ((np.array([[0, .3, 0], [0, .3, 0], [.1, .3, 0], [0, .3, .1]]), np.array([[0, 1, 2], [1, 3, 2]])),
     "Object 'cloth': edge 0 has zero length: its vertices 0 and 1 are both at (0, 0.3, 0)."),
    (collapsed_grid(), "Object 'cloth': edge 1 has zero length: its vertices 0 and 6 are both at (-0.25, 0.3, -0.25)."),
])
def test_an_object_with_a_zero_length_edge_is_refused_at_registration(solver, mesh, message):
    w = solver.create_world_data_from_array("cloth", *mesh)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        solver.register_world_data(w)
    assert solver.num_meshes() == 0


# Two sheets at the same place touch at zero distance, where the barrier has
# no direction to push along: the step names them instead of freezing, with
# untangling on or off, and is undone.
@pytest.mark.parametrize("untangling", [False, True])
@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_objects_touching_at_zero_distance_are_named_by_the_step(solver, untangling, step):
    vertices, triangles = grid(y=0.3)
    for name in ("a", "b"):
        solver.register_world_data(solver.create_world_data_from_array(name, vertices, triangles))
    config = solver.get_config()
    config.use_untangling = untangling
    try:
        solver.init_device("cpu")
        solver.init_solver()
        with pytest.raises(RuntimeError, match=r"^Objects 'a' and 'b' touch at zero distance \(vertex \d+ of 'a' "
                           r"lies on face \d+ of 'b'\): a contact without distance has no direction to push along, "
                           r"so the step cannot move them\. Separate them before stepping\.$"):
            getattr(solver, step)()
        assert all(np.array_equal(x, vertices.astype(np.float32)) for x in solver.get_sim_result()[0])
        # Once an untangling scene is under way, the intersection removal can
        # rest one surface on another for an iteration: it takes no step and
        # the scene goes on.
        if untangling:
            config.current_frame = 1
            getattr(solver, step)()
            assert config.current_frame == 2
    finally:
        config.use_untangling = False
        config.current_frame = 0


def test_untangling_settings_no_pass_can_run_are_refused_and_the_default_is_not_written(solver):
    solver.register_world_data(solver.create_world_data_from_array("cloth", *grid()))
    solver.init_device("cpu")
    config = solver.get_config()
    config.use_untangling = True
    try:
        solver.init_solver()  # PRP by default
        assert not config.use_untangling_PRP
        for settings, message in [
                ({"use_untangling_ICM": True, "use_untangling_GIA": True},
                 r"^Invalid untangling configuration: multiple methods enabled"),
                ({"use_untangling_ICM": True, "use_gpu_untangling": True},
                 r"^Invalid untangling configuration: use_gpu_untangling is only supported for PRP"),
                ({"use_untangling_GIA": True, "use_gpu_untangling": True},
                 r"^Invalid untangling configuration: use_gpu_untangling is only supported for PRP"),
                ({"PRP_cpu_contour_batch_size": 0}, r"^PRP_cpu_contour_batch_size must be positive"),
                ({"untangling_process_contours_count": 2 ** 23 + 1},
                 r"^untangling_process_contours_count must not exceed 8388608")]:
            saved = {name: getattr(config, name) for name in settings}
            for name, value in settings.items():
                setattr(config, name, value)
            for step in ("physics_step_gpu", "physics_step_cpu"):
                with pytest.raises(RuntimeError, match=message):
                    getattr(solver, step)()
            for name, value in saved.items():
                setattr(config, name, value)
        solver.physics_step_cpu()
    finally:
        config.use_untangling = False


# PRP chosen or by default, on both steps, by the host pass or with
# use_gpu_untangling by the device pass (told apart by its profile file).
@pytest.mark.parametrize("chosen", [True, False])
@pytest.mark.parametrize("gpu_untangling", [False, True])
@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_prp_runs_on_both_steps_and_both_pipelines(solver, tmp_path, monkeypatch, chosen, gpu_untangling, step):
    monkeypatch.chdir(tmp_path)  # the pass writes its profile file below the working directory
    vertices, triangles = grid(n=6, y=0.0)
    crossing = vertices[:, [1, 0, 2]] + [0.0137, 0.0, 0.0]  # the plane x = 0.0137, through the first cloth
    for name, v in [("flat", vertices), ("upright", crossing)]:
        solver.register_world_data(solver.create_world_data_from_array(name, v, triangles))
    config = solver.get_config()
    config.use_floor = False  # the upright cloth reaches 0.25 m below the ground's plane
    config.use_untangling = config.use_self_collision = True
    config.use_untangling_PRP = chosen
    config.use_gpu_untangling = gpu_untangling
    config.prp_debug = True
    try:
        solver.init_device("cpu")
        solver.init_solver()
        getattr(solver, step)()
        assert config.use_untangling_PRP == chosen  # the default is never written
        stats = solver.get_prp_debug_info()
        contours = stats.uint_stats["num_contours"]
        assert contours > 0
        # Neighbouring contours may give their response to the largest one.
        assert max(stats.uint_stats[f"prp.c{c}.eval.hit_count"] for c in range(contours)) > 0
        assert stats.uint_stats["prp_response_contour_count"] >= 1
        assert stats.uint_stats["prp_pass_frame"] == 0  # the statistics of the frame just stepped
        profiles = tmp_path / "ResearchLog" / "Tmp"
        assert (profiles / "prp_profile_latest_gpu.json").exists() == gpu_untangling
        assert (profiles / "prp_profile_latest_cpu.json").exists() != gpu_untangling
    finally:
        # The record is process-wide: later tests must not inherit the choice.
        config.use_untangling = config.use_untangling_PRP = config.use_gpu_untangling = config.prp_debug = False
        config.use_floor = True


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_a_cloth_falls_and_keeps_its_topology(solver, step):
    vertices, triangles = grid()
    solver.register_world_data(solver.create_world_data_from_array("cloth", vertices, triangles))
    solver.init_device("cpu")
    solver.init_solver()
    assert solver.get_mesh_names() == ["cloth"]
    for _ in range(3):
        getattr(solver, step)()
    (x,), (f,) = solver.get_sim_result()
    assert x.dtype == np.float32 and x.shape == vertices.shape and f.dtype == np.uint32
    assert np.array_equal(f, triangles)
    assert np.all(np.isfinite(x)) and np.all(x[:, 1] < 0.3)
    one_x, one_f = solver.get_object_sim_result_by_registration_id(0)
    assert np.array_equal(one_x, x) and np.array_equal(one_f, f)
    solver.restart_system()
    assert np.allclose(solver.get_sim_result()[0][0], vertices)
    n = len(vertices)
    assert [solver.query_local_vid_from_global_vid(n - 1), solver.query_registration_id_from_global_vid(n - 1),
            solver.query_global_vid_from_registration_id_and_local_vid(0, 3)] == [n - 1, 0, 3]
    assert solver.query_local_vid_from_global_vid(n) == 4294967295
    (edges,) = solver.get_surface_edges()
    assert edges.shape[1] == 2 and sorted(solver.query_vert_adj_edges(0)) == sorted(
        i for i, e in enumerate(edges.tolist()) if 0 in e)
    view = solver.get_object_by_registration_id(0)
    assert view.get_name() == "cloth"
    with pytest.raises(RuntimeError, match=r"^Invalid registration_id 1\. Out of range\.$"):
        solver.get_object_sim_result_by_registration_id(1)
    with pytest.raises(RuntimeError, match=r"^Invalid registration_id 1\. Out of range\.$"):
        solver.set_object_vertex_positions(1, vertices)
    with pytest.raises(RuntimeError, match=r"^Invalid registration_id 1\. Out of range\.$"):
        solver.get_object_by_registration_id(1)


def test_the_json_scene_registers_its_shells_from_any_folder(solver, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # the scene names its meshes relative to its own folder
    solver.load_scene_from_json(os.path.join(REPO, "scenes", "cloth_over_box.json"))
    assert solver.num_meshes() == 2
    solver.init_device("cpu")
    solver.init_solver()
    assert sorted(solver.get_mesh_names()) == ["box", "cloth"]


def test_a_relative_scene_path_is_found_from_the_current_folder(solver, monkeypatch):
    monkeypatch.chdir(REPO)
    solver.load_scene_from_json(os.path.join("scenes", "cloth_over_box.json"))
    assert solver.num_meshes() == 2


@pytest.mark.parametrize("shell, mesh", [({"relative_path": "none.obj", "model_name": "sheet"}, "none.obj"),
                                         ({"absolute_path": "sub/none.obj", "model_name": "sheet"}, "sub/none.obj")])
def test_a_shell_whose_mesh_is_found_nowhere_refuses_the_whole_file(solver, tmp_path, monkeypatch, shell, mesh):
    """Tried from the current folder (a folder above the scene's), then beside the scene file."""
    vertices, triangles = grid()
    (tmp_path / "cloth.obj").write_text("".join(f"v {x} {y} {z}\n" for x, y, z in vertices.tolist()) +
                                        "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in triangles.tolist()))
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({"pcg_iter_count": 7, "shells": [{"relative_path": "cloth.obj"}, shell]}))
    monkeypatch.chdir(tmp_path.parent)
    config = solver.get_config()
    before = config.pcg_iter_count
    with pytest.raises(RuntimeError) as error:
        solver.load_scene_from_json(str(scene))
    message = str(error.value)
    assert message.startswith(f"Scene file '{scene}': shells[1] ('sheet'): no mesh file found (checked '{mesh}', ")
    assert message.endswith(f", '{tmp_path / mesh}').")
    assert solver.num_meshes() == 0
    assert config.pcg_iter_count == before
    # The same file with its mesh beside it loads both shells from here.
    (tmp_path / mesh).parent.mkdir(exist_ok=True)
    (tmp_path / mesh).write_text((tmp_path / "cloth.obj").read_text())
    solver.load_scene_from_json(str(scene))
    assert solver.num_meshes() == 2


def test_a_scene_file_that_cannot_be_opened_registers_nothing(solver, capfd, tmp_path, monkeypatch):
    solver.load_scene_from_json("/nonexistent/scene.json")
    assert solver.num_meshes() == 0
    monkeypatch.chdir(tmp_path)
    solver.load_scene_from_json("missing/scene.json")
    assert solver.num_meshes() == 0
    log = capfd.readouterr().err
    assert "Cannot find json file at provided path 'missing/scene.json' (checked 'missing/scene.json', '" in log
    assert "using default scene params" in log


@pytest.mark.parametrize("order", ["solver_first", "config_first", "exit_alive"])
def test_teardown_in_any_order_is_safe(order):
    script = (
        "import qlt_py\n"
        "s = qlt_py.NewtonSolver()\n"
        "s.init_device('cpu')\n"
        "c = s.get_config()\n"
        + {"solver_first": "del s\nc.dt\ndel c\n",
           "config_first": "del c\ns.cleanup_device()\ndel s\n",
           "exit_alive": ""}[order]
        + "print('ok')\n"
    )
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0 and ran.stdout.strip().endswith("ok"), ran.stderr


def test_the_demo_writes_one_line_and_one_obj_per_frame(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(qlt_py.__file__))
    ran = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "demo.py"), "0.02", str(tmp_path)], cwd=REPO,
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert [l.split()[:2] for l in lines[1:3]] == [["frame", "1"], ["frame", "2"]]
    assert lines[-1].startswith("demo: 2 frames")
    assert sorted(p.name for p in tmp_path.glob("*.obj")) == ["frame_0001.obj", "frame_0002.obj"]


@pytest.fixture
def pinned_cloth(solver):
    """An initialised solver holding a grid cloth pinned at vertex 0."""
    vertices, triangles = grid()
    w = solver.create_world_data_from_array("cloth", vertices, triangles)
    w.add_fixed_point_by_indices(np.array([0], np.int32))
    solver.register_world_data(w)
    solver.init_device("cpu")
    solver.init_solver()
    return solver, vertices.astype(np.float32)


def test_positions_and_animation_targets_from_arrays(pinned_cloth):
    solver, rest = pinned_cloth
    moved = rest + np.float32([0.0, 0.0, 0.01])
    solver.set_object_vertex_positions(0, moved)
    assert np.allclose(solver.get_sim_result()[0][0], moved)
    target = moved + np.float32([0.05, 0.0, 0.0])
    solver.update_object_vertex_animation_targets(0, target)
    solver.physics_step_gpu()
    # The pin is soft: the pinned vertex moves toward its target, the others do not follow in x.
    x = solver.get_sim_result()[0][0]
    assert x[0, 0] > moved[0, 0] + 1e-3 and abs(x[-1, 0] - moved[-1, 0]) < 1e-3
    solver.update_per_vertex_animation(0, 0, np.array([0.0, 0.3, 0.0]))
    bad = [("set_object_vertex_positions", (0, rest[:, :2]), r"^positions must be \(N, 3\) float array$"),
           ("update_object_vertex_animation_targets", (0, rest[:-1]),
            r"^positions vertex count does not match registered object vertex count$"),
           ("update_object_vertex_animation_targets", (1, rest), r"^Invalid registration_id 1\. Out of range\.$"),
           ("update_per_vertex_animation", (0, 0, np.zeros(2)), r"^target_pos must be a 1-D array of length 3"),
           ("update_per_body_animation", (0, np.zeros((1, 3)), np.zeros(3)),
            r"^target_translation must be a 1-D array of length 3"),
           ("update_per_body_animation", (0, np.zeros(3), np.zeros(4)),
            r"^target_rotation must be a 1-D array of length 3")]
    for method, args, message in bad:
        with pytest.raises(RuntimeError, match=message):
            getattr(solver, method)(*args)


def cube(center, half=0.1):
    """A closed cube with outward faces: (vertices, triangles)."""
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], np.float64)
    faces = [[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
             [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]
    return center + half * corners, np.array(faces, np.int32)


def build_scene(solver, with_box):
    """The grid cloth pinned at vertex 0 (id 0) and, with_box, a box pinned as a body beside it (id 1)."""
    w = solver.create_world_data_from_array("cloth", *grid())
    w.add_fixed_point_by_indices(np.array([0], np.int32))
    solver.register_world_data(w)
    if with_box:
        box = solver.create_world_data_from_array("box", *cube([1.0, 0.3, 0.0]))
        box.set_physics_material_rigid().add_fixed_point_by_indices(np.array([0], np.int32))
        solver.register_world_data(box)
    solver.init_device("cpu")
    solver.init_solver()


def with_row(solver, registration_id, row, column, bad):
    rows = solver.get_object_sim_result_by_registration_id(registration_id)[0].copy()
    rows[row, column] = bad
    return rows


def rewrite_line(path, line, bad):
    """Line `line` (from 1) of the file becomes a vertex record holding `bad`; returns the path."""
    lines = open(path).read().splitlines()
    lines[line - 1] = f"v 0 {bad} 0"
    open(path, "w").write("\n".join(lines) + "\n")
    return path


def saved_state(solver, tmp_path):
    path = str(tmp_path / "frame.state")
    solver.save_current_state(path)
    return path


def saved_obj(solver, tmp_path):
    path = str(tmp_path / "frame.obj")
    solver.save_sim_result(path)
    return path


VALUE = r"\([^)]*{bad}[^)]*\)"
# (entry point, scene with the box, call(solver, tmp_path, bad), message pattern with {bad}).
NON_FINITE_CASES = [
    ("set_object_vertex_positions", False,
     lambda s, d, bad: s.set_object_vertex_positions(0, with_row(s, 0, 4, 1, bad)),
     r"^Object 'cloth' \(registration id 0\): vertex 4 has the non-finite position " + VALUE +
     r"; nothing was written\.$"),
    ("set_object_vertex_positions of a body", True,
     lambda s, d, bad: s.set_object_vertex_positions(1, with_row(s, 1, 3, 2, bad)),
     r"^Object 'box' \(registration id 1\): vertex 3 has the non-finite position " + VALUE),
    ("set_object_vertex_positions_with_animation_targets", False,
     lambda s, d, bad: s.set_object_vertex_positions_with_animation_targets(0, with_row(s, 0, 0, 0, bad)),
     r"^Object 'cloth' \(registration id 0\): vertex 0 has the non-finite position " + VALUE),
    ("update_object_vertex_animation_targets", False,
     lambda s, d, bad: s.update_object_vertex_animation_targets(0, with_row(s, 0, 0, 2, bad)),
     r"^Object 'cloth' \(registration id 0\): vertex 0 has the non-finite target " + VALUE),
    ("update_per_vertex_animation", False,
     lambda s, d, bad: s.update_per_vertex_animation(0, 0, np.array([bad, 0.3, 0.0])),
     r"^Object 'cloth' \(registration id 0\): vertex 0 has the non-finite target " + VALUE),
    ("update_per_body_animation translation", True,
     lambda s, d, bad: s.update_per_body_animation(1, np.array([1.0, bad, 0.0]), np.zeros(3)),
     r"^Object 'box' \(registration id 1\): the body has the non-finite target translation " + VALUE +
     r"; nothing was written\.$"),
    ("update_per_body_animation rotation", True,
     lambda s, d, bad: s.update_per_body_animation(1, np.array([1.0, 0.3, 0.0]), np.array([0.0, bad, 0.0])),
     r"^Object 'box' \(registration id 1\): the body has the non-finite target rotation " + VALUE),
    # Line 4 holds the position of DOF 2; the box's velocities follow its four DOFs after the cloth's 36.
    ("load_target_state", True,
     lambda s, d, bad: s.load_target_state(rewrite_line(saved_state(s, d), 4, bad)),
     r"^Line 4 of state file .* is not a vertex of three finite numbers: v 0 {bad} 0\. It holds the position of "
     r"vertex 2 of object 'cloth' \(registration id 0\); nothing was loaded\.$"),
    ("load_target_state body velocity", True,
     lambda s, d, bad: s.load_target_state(rewrite_line(saved_state(s, d), 1 + 40 + 1 + 38, bad)),
     r"^Line 80 of state file .* It holds the velocity of DOF 1 of body 'box' \(registration id 1\); nothing was "
     r"loaded\.$"),
    # Line 1 is the header, line 2 the object's name.
    ("load_target_state_from_obj", False,
     lambda s, d, bad: s.load_target_state_from_obj(rewrite_line(saved_obj(s, d), 2 + 7, bad)),
     r"^Line 9 of OBJ file .* is not a vertex of three finite numbers: v 0 {bad} 0\. It holds the position of "
     r"vertex 6 of object 'cloth' \(registration id 0\); nothing was loaded\.$"),
]


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("entry, with_box, call, message", NON_FINITE_CASES, ids=[c[0] for c in NON_FINITE_CASES])
def test_non_finite_input_after_init_is_refused_and_changes_nothing(solver, tmp_path, entry, with_box, call,
                                                                    message, bad):
    build_scene(solver, with_box)
    solver.physics_step_gpu()  # the frame state is no longer the rest state
    before = [x.copy() for x in solver.get_sim_result()[0]]
    with pytest.raises(RuntimeError, match=message.format(bad=str(bad))):
        call(solver, tmp_path, bad)
    assert all(np.array_equal(a, b) for a, b in zip(solver.get_sim_result()[0], before))
    for step in ("physics_step_gpu", "physics_step_cpu"):
        getattr(solver, step)()
    assert all(np.all(np.isfinite(x)) for x in solver.get_sim_result()[0])


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_a_step_whose_arithmetic_overflows_raises_and_is_undone(pinned_cloth, tmp_path, step):
    solver, rest = pinned_cloth
    config = solver.get_config()
    solver.update_object_vertex_animation_targets(0, rest + np.float32([0.05, 0.0, 0.0]))  # the pin moves
    getattr(solver, step)()
    far = solver.get_sim_result()[0][0].copy()
    near = far.copy()
    far[5] = [1e6, 1e6, 1e6]  # finite, but the stretch gradient overflows single precision
    solver.set_object_vertex_positions(0, far)
    before, frame = open(saved_state(solver, tmp_path)).read(), config.current_frame
    with pytest.raises(RuntimeError, match=rf"^{step}: .* The first value out of range is at vertex \d+ of object "
                       r"'cloth' \(registration id 0\)\. The step was undone: positions, velocities and the frame "
                       r"counter are as they were before it\.$"):
        getattr(solver, step)()
    assert open(saved_state(solver, tmp_path)).read() == before and config.current_frame == frame
    solver.set_object_vertex_positions(0, near)
    getattr(solver, step)()
    assert config.current_frame == frame + 1 and np.all(np.isfinite(solver.get_sim_result()[0][0]))


# Static mode predicts every frame from the initial state, an affine body's
# too: a pinned box stays where it was written.
@pytest.mark.parametrize("pinned", [False, True], ids=["free box", "pinned box"])
@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_static_mode_steps_beside_an_affine_body(solver, step, pinned):
    vertices, triangles = grid(n=11, y=0.001)
    solver.register_world_data(solver.create_world_data_from_array("cloth", vertices * [1.2, 1.0, 1.2], triangles))
    box = solver.create_world_data_from_array("box", *cube([0.7, 0.6, 0.0]))
    box.set_physics_material_rigid()
    if pinned:
        box.add_fixed_point_by_indices(np.array([0], np.int32))
    solver.register_world_data(box)
    config = solver.get_config()
    config.use_static_mode = True
    try:
        solver.init_device("cpu")
        solver.init_solver()
        for _ in range(5):
            getattr(solver, step)()
        cloth, x = solver.get_sim_result()[0]
        assert np.all(np.isfinite(cloth)) and np.all(np.isfinite(x))
        assert np.all(cloth[:, 1] > 0.0)  # the ground holds the cloth
        if pinned:
            assert np.allclose(x, cube([0.7, 0.6, 0.0])[0], atol=1e-5)
    finally:
        config.use_static_mode = False


def test_an_obj_state_is_refused_beside_an_affine_body_and_changes_nothing(solver, tmp_path):
    build_scene(solver, with_box=True)
    solver.physics_step_gpu()
    path = saved_obj(solver, tmp_path)
    solver.physics_step_gpu()
    before = [x.copy() for x in solver.get_sim_result()[0]]
    with pytest.raises(RuntimeError, match=r"^Size of position buffer and q buffer do not match in sim data\. "
                                           r"Cannot load OBJ file\.$"):
        solver.load_target_state_from_obj(path)
    assert all(np.array_equal(a, b) for a, b in zip(solver.get_sim_result()[0], before))


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_a_json_scenes_pin_animations_play_when_asked_before_each_step(solver, tmp_path, step):
    """The cloth's left edge pinned by the scene file, sliding at 0.2 m/s along x: 0.2 m in one second."""
    vertices, triangles = grid()
    mesh = tmp_path / "cloth.obj"
    mesh.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in vertices.tolist()) +
                    "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in triangles.tolist()))
    pin = {"method": "Left", "fixed_info": {"use_translate": True, "translate": [0.2, 0.0, 0.0]}}
    scene = {"implicit_dt": 0.05, "use_floor": False,
             "shells": [{"model_name": "cloth", "absolute_path": str(mesh), "material_type": "Cloth",
                         "fixed_points": [pin]}]}
    (tmp_path / "scene.json").write_text(json.dumps(scene))
    config = solver.get_config()
    saved = config.implicit_dt, config.use_floor
    try:
        solver.load_scene_from_json(str(tmp_path / "scene.json"))
        solver.init_device("cpu")
        solver.init_solver()
        rest = solver.get_sim_result()[0][0].copy()
        left = rest[:, 0] == rest[:, 0].min()
        assert left.sum() == 6
        for frame in range(1, 21):
            solver.update_default_animations()
            getattr(solver, step)()
            # The scene's pins hold at 1e6 times their inertia: within 1e-5 m of where they are driven.
            moved = solver.get_sim_result()[0][0][left] - rest[left]
            assert np.allclose(moved, [0.2 * frame * 0.05, 0.0, 0.0], rtol=0.0, atol=1e-5), frame
    finally:
        config.implicit_dt, config.use_floor = saved
    assert np.allclose(moved[:, 0], 0.2, rtol=0.0, atol=1e-5)


# Settings no step can run with are refused at init_solver and at every step,
# naming the field and the value; nothing moves.
@pytest.mark.parametrize("settings, message", [
    ({"stiffness_collision": 0.0}, "Invalid stiffness_collision 0: the value must be positive and finite."),
    ({"pcg_iter_count": 0}, "Invalid pcg_iter_count 0: the linear solve needs at least one iteration."),
    ({"use_untangling": True, "PRP_use_blended_intrinsic_coordinates": True, "PRP_intrinsic_blend_weight": np.nan},
     "Invalid PRP_intrinsic_blend_weight nan: the blend weight must be finite."),
])
@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_settings_no_step_can_run_with_are_refused_at_init_and_at_the_step(solver, settings, message, step):
    w = solver.create_world_data_from_array("cloth", *grid())
    solver.register_world_data(w)
    solver.init_device("cpu")
    config = solver.get_config()
    defaults = {name: getattr(config, name) for name in settings}
    for name, value in settings.items():
        setattr(config, name, value)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        solver.init_solver()
    for name, value in defaults.items():
        setattr(config, name, value)
    solver.init_solver()
    rest = solver.get_sim_result()[0][0]
    for name, value in settings.items():
        setattr(config, name, value)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        getattr(solver, step)()
    assert config.current_frame == 0
    np.testing.assert_array_equal(solver.get_sim_result()[0][0], rest)
    for name, value in defaults.items():
        setattr(config, name, value)


# Calls on one solver from several threads wait for each other: both steps
# at once and reads of its state in between never abort or mix their work.
def test_one_solver_stepped_from_two_threads_runs_one_call_at_a_time(pinned_cloth):
    solver, _ = pinned_cloth
    config = solver.get_config()
    frames, errors = 6, []

    def run(calls):
        try:
            for _ in range(frames):
                for call in calls:
                    getattr(solver, call)()
        except Exception as e:  # noqa: BLE001 - the test reports any failure
            errors.append(e)

    threads = [threading.Thread(target=run, args=(calls,)) for calls in
               (["physics_step_gpu"], ["physics_step_cpu"], ["get_sim_result", "get_prp_debug_info"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert config.current_frame == 2 * frames
    x = solver.get_sim_result()[0][0]
    assert np.all(np.isfinite(x)) and np.all(x[:, 1] > 0.0)


def test_rows_of_free_vertices_are_not_targets_whatever_they_hold(pinned_cloth):
    solver, rest = pinned_cloth
    targets = np.full_like(rest, np.nan)
    targets[0] = rest[0] + [0.05, 0.0, 0.0]
    solver.update_object_vertex_animation_targets(0, targets)
    solver.physics_step_gpu()
    x = solver.get_sim_result()[0][0]
    assert np.all(np.isfinite(x)) and x[0, 0] > rest[0, 0] + 1e-3


def test_state_files_round_trip(pinned_cloth, tmp_path):
    solver, _ = pinned_cloth
    solver.physics_step_gpu()
    state, obj = str(tmp_path / "frame.state"), str(tmp_path / "frame.obj")
    solver.save_current_state(state)
    solver.save_sim_result(obj)
    saved = solver.get_sim_result()[0][0]
    solver.physics_step_gpu()
    solver.load_target_state(state)
    assert np.allclose(solver.get_sim_result()[0][0], saved)
    solver.restart_system()
    solver.load_target_state_from_obj(obj)
    assert np.allclose(solver.get_sim_result()[0][0], saved, atol=1e-5)


DATA = os.path.join(REPO, "tests", "data")


def obj_vertices(path):
    return np.array([[float(t) for t in line.split()[1:4]] for line in open(path) if line.startswith("v ")])


def within_six_digits(values, written):
    """Each value equals its written six-significant-digit form to one unit in the sixth digit, besides a
    micrometre: values built in single precision from DOFs of a few metres round by that much."""
    unit = 10.0 ** (np.floor(np.log10(np.maximum(np.abs(written), 1e-30))) - 5)
    return np.all(np.abs(values - written) <= unit + 1e-6)


def off_centre_box_scene(solver):
    """A cloth above a free box whose vertices are written about (1.5, 0.4, -0.8), moved by (-1.4, -0.1, 0.9)
    and turned: a body far from its mesh origin, with a translation, a rotation and a cloth before it."""
    solver.register_world_data(solver.create_world_data_from_array("cloth", *grid(y=0.6)))
    box = solver.create_world_data_from_array("box", *cube([1.5, 0.4, -0.8]))
    box.set_physics_material_rigid()
    box.set_translation(-1.4, -0.1, 0.9)
    box.set_rotation(0.35, 0.2, 0.1)
    solver.register_world_data(box)
    solver.init_device("cpu")
    solver.init_solver()


def test_a_state_file_keeps_body_translations_about_the_mesh_origin(solver, tmp_path):
    """off_centre_box.state was written 12 CPU-step frames into the scene by a build whose body DOFs acted about
    the mesh origin, with the positions after loading it: the file loads to the same positions and is written back
    as it was read. The positions six frames on are this build's."""
    off_centre_box_scene(solver)
    solver.load_target_state(os.path.join(DATA, "off_centre_box.state"))
    assert within_six_digits(np.concatenate(solver.get_sim_result()[0]),
                             obj_vertices(os.path.join(DATA, "off_centre_box_loaded.obj")))
    saved = str(tmp_path / "again.state")
    solver.save_current_state(saved)
    assert within_six_digits(obj_vertices(saved), obj_vertices(os.path.join(DATA, "off_centre_box.state")))
    for _ in range(6):
        solver.physics_step_cpu()
    stepped = np.concatenate(solver.get_sim_result()[0])
    # The box rolls on the ground: rounding grows to some 5e-5 m in six frames.
    assert np.abs(stepped - obj_vertices(os.path.join(DATA, "off_centre_box_stepped.obj"))).max() < 1e-4


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_a_pinned_body_follows_targets_about_its_mesh_origin(solver, step):
    """The box of build_scene is written 1 m from its mesh origin and pinned: it stays where it is, and a target
    (translation t, rotation r) puts each vertex at t + R(r) p of its written position p: its centroid at once,
    its turn within some six frames."""
    build_scene(solver, with_box=True)
    rest = solver.get_object_sim_result_by_registration_id(1)[0].copy()
    for _ in range(3):
        getattr(solver, step)()
    assert np.abs(solver.get_object_sim_result_by_registration_id(1)[0] - rest).max() < 1e-6
    t, r = np.array([0.2, 0.1, -0.3]), 0.5
    solver.update_per_body_animation(1, t, np.array([0.0, r, 0.0]))
    turn = np.array([[np.cos(r), 0.0, -np.sin(r)], [0.0, 1.0, 0.0], [np.sin(r), 0.0, np.cos(r)]])  # make_model_matrix's
    target = rest @ turn.T + t
    getattr(solver, step)()
    assert np.abs(solver.get_object_sim_result_by_registration_id(1)[0].mean(axis=0) - target.mean(axis=0)).max() < 1e-6
    for _ in range(8):
        getattr(solver, step)()
    assert np.abs(solver.get_object_sim_result_by_registration_id(1)[0] - target).max() < 1e-6


def test_debug_data_of_a_solver(solver):
    """Two cloths crossing along a line: the debug data after one frame."""
    vertices, triangles = grid(n=6, y=0.0)
    crossing = vertices[:, [1, 0, 2]] + [0.0137, 0.0, 0.0]  # the plane x = 0.0137, through the first cloth
    for name, v in [("flat", vertices), ("upright", crossing)]:
        solver.register_world_data(solver.create_world_data_from_array(name, v, triangles))
    config = solver.get_config()
    config.use_floor = False  # the upright cloth reaches 0.25 m below the ground's plane
    config.use_untangling = config.use_untangling_ICM = config.use_self_collision = True
    solver.init_device("cpu")
    solver.init_solver()
    assert isinstance(solver.get_collision_buffer_bytes(), int) and solver.get_collision_buffer_bytes() > 0
    solver.physics_step_gpu()

    d = solver.get_intersection_contour_data()
    n, _ = check_contour_data(d)
    vertices_c, edges_c, colors_c = curves = solver.get_visualize_curves()
    check_curves(curves)
    assert len(vertices_c) == n  # no response pairs: one curve vertex per EF pair
    r = solver.get_response_pair_data()
    assert r["num_template_pairs"].tolist() == [0] and r["target_point_template_pairs_indices"].shape == (0, 4)
    m = solver.get_material_position_data()
    assert [p.shape for p in m["mesh_positions"]] == [(36, 2), (36, 2)] and m["global_positions"].shape == (72, 2)
    # Material space is the (x, z) plane of each object's own positions.
    assert np.allclose(m["mesh_positions"][0], vertices[:, [0, 2]], atol=1e-6)


def square(n, origin, du, dv):
    """An n x n grid from origin along du and dv: (vertices, triangles), triangulated as grid()."""
    i, j = np.meshgrid(np.arange(n), np.arange(n))
    vertices = np.asarray(origin) + i.reshape(-1, 1) * np.asarray(du) + j.reshape(-1, 1) * np.asarray(dv)
    return vertices.astype(np.float64), grid(n)[1]


def dome_through_square(n=20, size=0.6, depth=0.006, rise=0.02, radius=0.3, turn=0.07):
    """A flat square at y = 0 and, `depth` below it and turned about the vertical, a square whose smooth dome
    rises `rise` through it: one closed intersection curve inside both. [(name, vertices, triangles)]"""
    h, c, co, si = size / (n - 1), -0.5 * size, np.cos(turn), np.sin(turn)
    flat = square(n, [c, 0.0, c], [h, 0.0, 0.0], [0.0, 0.0, h])
    vertices, triangles = square(n, [co * c + si * c, -depth, -si * c + co * c], [co * h, 0.0, -si * h],
                                 [si * h, 0.0, co * h])
    u, w = np.meshgrid(np.arange(n) * h + c, np.arange(n) * h + c)
    r = np.hypot(u, w).reshape(-1)
    vertices[:, 1] += np.where(r < radius * size, rise * np.cos(0.5 * np.pi * r / (radius * size)) ** 2, 0.0)
    return [("flat",) + flat, ("domed", vertices, triangles)]


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_a_contour_is_exported_as_both_sides_grown_by_their_rings(solver, tmp_path, step):
    for name, v, t in dome_through_square():
        solver.register_world_data(solver.create_world_data_from_array(name, v, t))
    config = solver.get_config()
    saved = config.use_untangling, config.use_self_collision, config.use_floor
    config.use_untangling, config.use_self_collision, config.use_floor = True, True, False
    try:
        solver.init_device("cpu")
        solver.init_solver()
        getattr(solver, step)()
        paths = solver.export_contour_submeshes(str(tmp_path), 0, 2)
    finally:
        config.use_untangling, config.use_self_collision, config.use_floor = saved
    assert paths == [f"{tmp_path}/export_contour_0_ring_2.obj"]

    # The expected sides: the contour's edge vertices on the edge's side, its face vertices on the other,
    # each grown by two rings of mesh edges, with the faces whose corners all made it.
    positions, faces = solver.get_sim_result()
    offsets = np.cumsum([0] + [len(x) for x in positions])
    x = np.concatenate(positions)
    triangles = [tuple(int(k) for k in f + o) for fs, o in zip(faces, offsets) for f in fs]
    neighbours = [set() for _ in x]
    for t in triangles:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            neighbours[a].add(b)
            neighbours[b].add(a)
    d = solver.get_intersection_contour_data()
    ids, side = d["narrow_phase_list_ef"], d["ef_pair_mesh_index"]
    prefix = d["intersection_contours_prefix"]
    contour = d["intersection_contours_data"][prefix[0]:prefix[1]]
    assert len(contour) > 0
    seeds = [set(), set()]
    for p in contour:
        seeds[side[p]] |= set(ids[p, :2].tolist())
        seeds[1 - side[p]] |= set(ids[p, 2:].tolist())
    expected = []
    for s in (0, 1):
        ring, frontier = set(seeds[s]), set(seeds[s])
        for _ in range(2):
            frontier = {u for v in frontier for u in neighbours[v]} - ring
            ring |= frontier
        expected.append((sorted(ring), [t for t in triangles if set(t) <= ring]))

    lines = open(paths[0]).read().splitlines()
    assert lines[:2] == ["# contour submesh export", "o contour_0_ring_2"]
    sides = []  # per side: its header, its vertex rows, its faces as 0-based line numbers of the file's vertices
    for line in lines[2:]:
        if line.startswith("# side "):
            sides.append((line, [], []))
        else:
            kind, *values = line.split()
            sides[-1][1 if kind == "v" else 2].append([float(k) for k in values] if kind == "v" else
                                                      [int(k) - 1 for k in values])
    assert len(sides) == 2
    written = []  # the global vertex of each vertex line
    meshes = []
    for s, ((header, rows, face_lines), (vertices, kept)) in enumerate(zip(sides, expected)):
        meshes.append(solver.query_registration_id_from_global_vid(vertices[0]))
        assert header == f"# side {s}, mesh {meshes[-1]}"
        assert len(vertices) > len(seeds[s]) and len(kept) > 0
        assert np.allclose(rows, x[vertices], rtol=1e-5, atol=1e-7)  # six significant digits
        written += vertices
        assert [tuple(written[k] for k in f) for f in face_lines] == kept
    assert sorted(meshes) == [0, 1]


@pytest.mark.parametrize("gpu_untangling", [False, True], ids=["host pass", "device pass"])
def test_response_points_are_the_step_start_points_on_both_steps(gpu_untangling):
    """Two cloths crossing along a line, one Newton iteration: the pass runs at the step start."""
    vertices, triangles = grid(n=6, y=0.0)
    crossing = vertices[:, [1, 0, 2]] + [0.0137, 0.0, 0.0]
    start = np.concatenate([vertices, crossing]).astype(np.float32)
    data = {}
    for step in ("physics_step_cpu", "physics_step_gpu"):
        solver = qlt_py.NewtonSolver()
        for name, v in [("flat", vertices), ("upright", crossing)]:
            solver.register_world_data(solver.create_world_data_from_array(name, v, triangles))
        config = solver.get_config()
        iterations = config.nonlinear_iter_count
        config.use_untangling = config.use_self_collision = True
        config.use_gpu_untangling = gpu_untangling
        config.nonlinear_iter_count = 1
        config.use_floor = False  # the upright cloth reaches 0.25 m below the ground's plane
        try:
            solver.init_device("cpu")
            solver.init_solver()
            getattr(solver, step)()
            data[step] = solver.get_response_pair_data()
        finally:
            config.use_untangling = config.use_self_collision = config.use_gpu_untangling = False
            config.nonlinear_iter_count = iterations
            config.use_floor = True
            solver.cleanup_device()
    cpu, gpu = data["physics_step_cpu"], data["physics_step_gpu"]
    assert cpu["num_template_pairs"][0] > 0
    for key in ("target_point_template_pair_indices", "target_point_template_pair_collision_type",
                "target_point_template_pairs_indices"):
        assert np.array_equal(cpu[key], gpu[key]), key
    # The weighted points of the step-start positions.
    ids, w, types = (cpu[f"target_point_template_pair_{k}"] for k in ("indices", "weights", "collision_type"))
    p = start[ids] * w[:, :, None]
    vertex_face = types == 4
    want_src = np.where(vertex_face[:, None], p[:, 0], p[:, 0] + p[:, 1])
    want_dst = np.where(vertex_face[:, None], p[:, 1] + p[:, 2] + p[:, 3], p[:, 2] + p[:, 3])
    assert np.all(np.isin(types, [4, 8]))
    for d in (cpu, gpu):
        assert np.allclose(d["target_point_template_pair_src"], want_src, atol=1e-6)
        assert np.allclose(d["target_point_template_pair_dst"], want_dst, atol=1e-6)


def test_an_intersection_free_scene_has_empty_debug_data(pinned_cloth):
    solver, _ = pinned_cloth
    solver.physics_step_gpu()
    assert check_contour_data(solver.get_intersection_contour_data()) == (0, 0)
    assert all(len(a) == 0 for a in solver.get_visualize_curves())
    assert solver.get_response_pair_data()["num_template_pairs"].tolist() == [0]


def test_prp_debug_info_is_a_snapshot_of_the_live_maps(solver):
    import qlt_py_testing
    holder = qlt_py_testing.SceneParamsHolder()  # adopts the solver's live record
    holder.set_debug_stats({"prp.c0.ok": True}, {"narrow_phase_count": 3}, {"max_dq": 0.5})
    first, second = solver.get_prp_debug_info(), solver.get_prp_debug_info()
    assert isinstance(first, qlt_py.PyPRPDebugInfo) and first is not second
    assert (first.bool_stats["prp.c0.ok"], first.uint_stats["narrow_phase_count"], first.float_stats["max_dq"]) == (
        True, 3, 0.5)
    assert first.uint_stats == second.uint_stats and first.uint_stats is not second.uint_stats
    first.uint_stats["narrow_phase_count"] = 9
    assert solver.get_prp_debug_info().uint_stats["narrow_phase_count"] == 3


def test_members_register_in_order_with_their_docstrings():
    members = [k for k in vars(qlt_py.NewtonSolver) if not k.startswith("_")]
    assert members[:41] == [
        "create_world_data_from_array", "create_world_data_from_file_path", "register_world_data",
        "load_scene_from_json", "num_meshes", "get_mesh_names", "print_registered_meshes_info", "init_device",
        "set_device", "cleanup_device", "get_device_ptr", "get_stream_ptr", "get_config", "init_solver",
        "physics_step_cpu", "physics_step_gpu", "restart_system", "update_per_vertex_animation",
        "update_per_body_animation", "get_sim_result", "get_material_position_data", "get_visualize_curves",
        "get_intersection_contour_data", "get_response_pair_data", "get_collision_buffer_bytes",
        "query_local_vid_from_global_vid", "query_registration_id_from_global_vid",
        "query_global_vid_from_registration_id_and_local_vid", "query_vert_adj_edges",
        "get_object_sim_result_by_registration_id", "get_object_by_registration_id", "set_object_vertex_positions",
        "update_object_vertex_animation_targets", "set_object_vertex_positions_with_animation_targets",
        "save_sim_result", "save_current_state", "export_contour_submeshes", "load_target_state",
        "load_target_state_from_obj", "get_prp_debug_info", "get_surface_edges"]
    docs = {"get_material_position_data": ("dict", "Return PRP material-space positions in both global vertex order "
                                                   "and per-mesh registration order"),
            "get_visualize_curves": ("tuple", "Return visualize curves as a tuple (curve_vertices, curve_edges, "
                                              "curve_edge_colors) of numpy arrays"),
            "get_intersection_contour_data": ("dict", "Return contour data dict with EF pairs, adjacency (CSR), "
                                                      "contour index and contour membership"),
            "get_response_pair_data": ("dict", "Return response pair dict from target_point_template_pairs and "
                                               "target_point_template_pairs_indices"),
            "get_collision_buffer_bytes": ("int", "Return total bytes of all collision-detection buffers (GPU "
                                                  "working set)"),
            "get_prp_debug_info": ("qlt_py.PyPRPDebugInfo", None)}
    for name, (result, text) in docs.items():
        signature = f"{name}(self: qlt_py.NewtonSolver) -> {result}\n"
        assert getattr(qlt_py.NewtonSolver, name).__doc__ == signature + ("" if text is None else f"\n{text}\n"), name

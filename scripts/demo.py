"""The default scene: a cloth draped over an affine box on the ground.

Runs a few seconds of simulated time from the JSON scene kept in the
repository, prints one line per frame (frame, ms, Newton and PCG iterations),
writes every frame as an OBJ file into the output folder and ends with a
one-line summary. Run from the repository root (the scene names its meshes
relative to it):
    PYTHONPATH=build/python .venv/bin/python scripts/demo.py [seconds] [output folder]
"""
import os
import sys
import time

import qlt_py

SCENE = "scenes/cloth_over_box.json"


def write_obj(path, names, vertices_list, faces_list):
    """Every object of the frame as one group of one OBJ file."""
    with open(path, "w") as f:
        first = 1
        for name, vertices, faces in zip(names, vertices_list, faces_list):
            f.write(f"o {name}\n")
            f.write("".join(f"v {x:.6f} {y:.6f} {z:.6f}\n" for x, y, z in vertices.tolist()))
            f.write("".join(f"f {a + first} {b + first} {c + first}\n" for a, b, c in faces.tolist()))
            first += len(vertices)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    out_dir = sys.argv[2] if len(sys.argv) > 2 else "demo_output"
    os.makedirs(out_dir, exist_ok=True)

    # The solver logs every Newton iteration on standard error: keep that in
    # a file so that the terminal shows one line per frame.
    log_path = os.path.join(out_dir, "solver.log")
    saved_stderr = os.dup(2)
    with open(log_path, "w") as log:
        os.dup2(log.fileno(), 2)
    try:
        run(seconds, out_dir, log_path)
    finally:
        os.dup2(saved_stderr, 2)
        os.close(saved_stderr)


def run(seconds, out_dir, log_path):
    solver = qlt_py.NewtonSolver()
    solver.load_scene_from_json(os.path.abspath(SCENE))
    if solver.num_meshes() == 0:
        sys.exit(f"demo: no object could be loaded from {SCENE}")
    config = solver.get_config()
    solver.init_device("cpu")
    solver.init_solver()
    names = solver.get_mesh_names()
    frames = max(1, round(seconds / config.implicit_dt))
    print(f"demo: {SCENE}, {frames} frames of {config.implicit_dt * 1e3:g} ms, OBJ frames into {out_dir}/, solver log in {log_path}")

    before = solver.get_step_statistics()
    wall_start = time.perf_counter()
    python_seconds = 0.0
    for frame in range(1, frames + 1):
        t0 = time.perf_counter()
        solver.update_default_animations()  # the scene's pin animations, if it has any
        solver.physics_step_gpu()
        t1 = time.perf_counter()
        now = solver.get_step_statistics()
        step = now["step_seconds"] - before["step_seconds"]
        # Binding and conversion cost of the frame: the call minus the C++ step.
        python_seconds += (t1 - t0) - step
        newton = now["newton_iterations"] - before["newton_iterations"]
        pcg = now["pcg_iterations"] - before["pcg_iterations"]
        before = now
        print(f"frame {frame:4d}  {(t1 - t0) * 1e3:8.2f} ms  newton {newton:3d}  pcg {pcg:5d}", flush=True)
        write_obj(os.path.join(out_dir, f"frame_{frame:04d}.obj"), names, *solver.get_sim_result())
    wall = time.perf_counter() - wall_start
    total = solver.get_step_statistics()
    print(f"demo: {frames} frames ({frames * config.implicit_dt:g} s simulated) in {wall:.2f} s, "
          f"{total['step_seconds'] / frames * 1e3:.2f} ms/frame in the step, "
          f"Python overhead {python_seconds / max(total['step_seconds'], 1e-12) * 100:.2f}% of a frame, "
          f"{total['newton_iterations']} Newton and {total['pcg_iterations']} PCG iterations, frames in {out_dir}/")


if __name__ == "__main__":
    main()

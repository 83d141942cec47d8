"""Python-side cost of a frame beside the C++ step it drives.

A cloth of 100 x 100 = 10^4 vertices falls for a few frames. Per frame it
prints the C++ step time (the stepper's own clock), the binding overhead of
the step call (call time minus step time) and the array conversion of reading
the frame back (get_sim_result), then the totals as a share of the step.
    PYTHONPATH=build/python .venv/bin/python bench/python_overhead.py [frames] [vertices per side]
"""
import os
import sys
import time

import numpy as np

import qlt_py


def cloth(n, size=1.0, y=0.5):
    xs = np.linspace(-size / 2, size / 2, n)
    vertices = np.array([[x, y, z] for z in xs for x in xs], np.float64)
    j, i = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (j * n + i).ravel()
    triangles = np.concatenate([np.stack([a, a + n, a + 1], 1), np.stack([a + 1, a + n, a + n + 1], 1)])
    return vertices, triangles.astype(np.int32)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    solver = qlt_py.NewtonSolver()
    solver.register_world_data(solver.create_world_data_from_array("cloth", *cloth(n)))
    solver.init_device("cpu")
    solver.init_solver()
    print(f"python_overhead: {n * n} vertices, {frames} frames")
    step_total = binding_total = conversion_total = 0.0
    before = solver.get_step_statistics()["step_seconds"]
    for frame in range(1, frames + 1):
        t0 = time.perf_counter()
        solver.physics_step_gpu()
        t1 = time.perf_counter()
        solver.get_sim_result()
        t2 = time.perf_counter()
        now = solver.get_step_statistics()["step_seconds"]
        step, before = now - before, now
        binding, conversion = (t1 - t0) - step, t2 - t1
        step_total += step
        binding_total += binding
        conversion_total += conversion
        print(f"frame {frame:3d}  C++ step {step * 1e3:9.3f} ms  binding {binding * 1e3:7.3f} ms  "
              f"get_sim_result {conversion * 1e3:7.3f} ms")
    overhead = binding_total + conversion_total
    print(f"python_overhead: C++ step {step_total / frames * 1e3:.3f} ms/frame, Python side "
          f"{overhead / frames * 1e3:.3f} ms/frame ({overhead / step_total * 100:.3f}% of the step; goal < 2%)")


if __name__ == "__main__":
    # The solver logs every Newton iteration on standard error; keep the
    # figures alone on the terminal.
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        main()
    finally:
        os.dup2(saved, 2)
        os.close(saved)

# The README's Python quick start, run exactly as printed from the repository's root.
import os
import re
import subprocess
import sys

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

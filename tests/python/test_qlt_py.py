# Module entry: version check, registration order, module attributes.
import os
import shutil
import subprocess
import sys

import pytest

import qlt_py


def test_classes_register_in_order_with_the_module_docstring():
    names = [k for k in vars(qlt_py) if not k.startswith("__")]
    assert names == ["MaterialType", "Cloth", "Tetrahedral", "Rigid", "Rod", "QuasiStaticInertiaMode",
                     "MakeFixedPointsInterface", "WorldData", "ConstWorldData", "PyPRPDebugInfo", "NewtonSolver", "Float3", "SceneParams"]
    assert qlt_py.__doc__ == "Python bindings for basic NewtonSolver scene building (lightweight)"
    # A signature names a class by its Python name once that class is registered.
    assert "qlt_py.MaterialType" in qlt_py.WorldData.set_simulation_type.__doc__


@pytest.mark.parametrize("cls", [qlt_py.SceneParams, qlt_py.WorldData, qlt_py.ConstWorldData])
def test_classes_handed_out_by_a_solver_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def other_interpreter():
    """A working CPython other than 3.13 (shims that cannot run are skipped)."""
    for name in ("python3.12", "python3.11", "python3.10"):
        for path in [shutil.which(name), f"/usr/bin/{name}", f"/usr/local/bin/{name}"]:
            if path and os.access(path, os.X_OK):
                ran = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                     capture_output=True, text=True, timeout=60)
                if ran.returncode == 0 and ran.stdout.strip() != "(3, 13)":
                    return path
    return None


def test_another_interpreter_gets_the_version_mismatch_import_error():
    python = other_interpreter()
    if python is None:
        pytest.skip("no interpreter other than 3.13 on PATH")
    # Lazy binding lets the module's entry run its check before any symbol
    # that only 3.13 has is needed.
    script = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "path = sys.argv[1]\n"
        "loader = importlib.machinery.ExtensionFileLoader('qlt_py', path)\n"
        "spec = importlib.util.spec_from_file_location('qlt_py', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    result = subprocess.run([python, "-c", script, qlt_py.__file__], capture_output=True, text=True, timeout=60,
                            env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    message, version = result.stdout.splitlines()
    assert message == ("Python version mismatch: module was compiled for Python 3.13, but the interpreter "
                       f"version is incompatible: {version}.")

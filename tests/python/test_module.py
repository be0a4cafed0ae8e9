"""The module entry: docstring, registration, and the interpreter-version guard."""

import glob
import os
import subprocess

import pytest

import _quorvane


def test_module_doc_and_functions():
    assert _quorvane.__doc__ == "HNSW ANN bindings"
    assert _quorvane.l2_sqr.__doc__.rstrip().endswith("Compute squared L2 distance between two vectors")
    assert _quorvane.dot.__doc__.rstrip().endswith("Compute dot product between two vectors")


def _other_interpreters():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() or os.path.expanduser(
        "~/.pyenv"
    )
    found = sorted(glob.glob(os.path.join(root, "versions", "3.1[3-9]*", "bin", "python3")))
    return found[:1]


@pytest.mark.parametrize("python", _other_interpreters() or [None])
def test_import_under_another_python_version_fails_with_mismatch(python):
    if python is None:
        pytest.skip("no CPython other than 3.12 found under pyenv")
    # Lazy binding: with Python's default RTLD_NOW the loader stops earlier, on a 3.12-only symbol
    # of the C API, and the module's own guard never runs.
    loader = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "loader = importlib.machinery.ExtensionFileLoader('_quorvane', sys.argv[1])\n"
        "spec = importlib.util.spec_from_file_location('_quorvane', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    sys.exit(0)\n"
        "sys.exit('imported')\n"
    )
    out = subprocess.run([python, "-c", loader, _quorvane.__file__], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception, match="_quorvane"):
            interpreters.run_string(interp, "import _quorvane")
    finally:
        interpreters.destroy(interp)

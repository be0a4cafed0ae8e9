"""Run by an interpreter other than the one a wheel was built for: loading that wheel's module
must fail with the import guard's message naming the version it was built for.

Usage: python refuses_interpreter.py MODULE_PATH BUILT_FOR (e.g. 3.13). Exits non-zero otherwise.
"""

import importlib.machinery
import importlib.util
import os
import sys

path, built_for = sys.argv[1], sys.argv[2]
# Lazy binding: with Python's default RTLD_NOW the loader stops earlier, on a symbol of the other
# version's C API, and the module's own guard never runs.
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("_quorvane", path)
spec = importlib.util.spec_from_file_location("_quorvane", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    expected = (
        f"Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {sys.version}."
    )
    if str(error) != expected:
        sys.exit(f"unexpected ImportError: {error}\nexpected: {expected}")
    print(f"a module built for {built_for} refuses Python {sys.version.split()[0]}")
    sys.exit(0)
sys.exit(f"a module built for {built_for} imported under Python {sys.version.split()[0]}")

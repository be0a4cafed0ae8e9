"""Smoke test of an installed wheel: run by `make wheel` in a fresh virtual environment that has
nothing but the wheel and its dependencies. Exits non-zero on any failure."""

import os
import sys
import tempfile

import numpy as np

import _quorvane
import quorvane

# The package and the module must come from the environment, not from a source tree.
for module in (quorvane, _quorvane):
    assert os.path.realpath(module.__file__).startswith(os.path.realpath(sys.prefix)), module

rng = np.random.default_rng(0)
rows = rng.random((200, 8), dtype=np.float32)
ids = [f"doc-{i}" for i in range(len(rows))]
with tempfile.TemporaryDirectory() as directory:
    os.chdir(directory)  # the builds' scratch files land in the working directory
    with quorvane.Collection(os.path.join(directory, "smoke"), dim=8) as col:
        col.add(ids, rows)
        result = col.search(rows[:5], k=3)
        assert list(result.ids[:, 0]) == ids[:5], result.ids
        assert (result.distances[:, 0] == 0).all(), result.distances
        assert len(col) == len(rows) and "doc-7" in col
    os.chdir("/")
print(f"quorvane {quorvane.__version__}: wheel smoke test passed")
